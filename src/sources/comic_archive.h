#pragma once
// Comic archives of every kind, read and written only through outside tools (7-Zip, with tar,
// unar and unrar as extraction fall-backs). Every tool runs in the archive's folder and gets
// the archive's file name only ("./-x.cbz" for a name that could pass for an option).
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

namespace ikm {

// The 7-Zip tool: "7z" ("7zz" on macOS).
extern const char* const SEVENZIP;
// "Failed to extract archive. Try extracting file outside of IKM."
extern const char* const EXTRACTION_ERROR;

// Tool names present on the search path, in the order tar, 7-Zip, unar, unrar. Looked up anew
// on every call without running any tool: one installed meanwhile is seen. A tool found here
// may still fail when used (a 7-Zip without the RAR codec); the next extractor then tries.
std::vector<std::string> available_archive_tools();

// How a ComicInfo.xml is parsed: lenient pugixml defaults, keeping comments and the white space
// between elements so that a rewritten file keeps its layout.
inline constexpr unsigned int COMICINFO_PARSE_OPTIONS =
    pugi::parse_default | pugi::parse_comments | pugi::parse_ws_pcdata;

// The metadata file's name as we write it, and as it wins over other spellings when reading.
inline constexpr const char* COMICINFO_NAME = "ComicInfo.xml";
// True for "ComicInfo.xml" in any ASCII letter case: many tools write "comicinfo.xml", and comic
// servers and readers take every spelling.
bool isComicInfoName(std::string_view name);

class ComicArchive {
public:
    // Throws IoError("File not found.") when filepath is not an existing regular file. tools
    // (names as available_archive_tools() gives them) decide which of the optional fall-backs,
    // unar and unrar, are tried; 7-Zip and tar always are.
    explicit ComicArchive(const std::filesystem::path& filepath,
                          std::vector<std::string> tools = available_archive_tools());

    // Archive type in upper case ("ZIP", "RAR", "RAR5", "7Z", "TAR"...) as the tool lists it;
    // computed once. Throws IoError(EXTRACTION_ERROR) when no tool can list the file.
    const std::string& type();
    // Unpacks everything into the existing folder targetdir and returns it (made absolute, links
    // resolved). Tries 7-Zip, tar, then unar and unrar where present (unar first on macOS; tar
    // first for a single compressed stream such as .tar.xz); files of a failed attempt stay.
    // Afterwards no link and no special file is left below targetdir and nothing lies outside it.
    // Throws IoError("Target directory doesn't exist."); UserWarning for an image file name;
    // IoError with EXTRACTION_ERROR, the encrypted-archive message or the install message.
    // A stop request kills the running tool and throws UserWarning "Conversion interrupted.".
    std::filesystem::path extract(const std::filesystem::path& targetdir, std::stop_token stop = {});
    // Adds or replaces one file at the top level of the archive, under its own name.
    // Throws NotSupported for "RAR"/"RAR5", IoError("Failed to add the file.") on failure.
    void addFile(const std::filesystem::path& sourcefile);
    // Deletes the top-level entry of exactly that name; nothing happens when there is none.
    // Throws NotSupported for "RAR"/"RAR5", IoError("Failed to remove the file.") on failure.
    void removeFile(const std::string& name);
    // The names of the top-level files that isComicInfoName accepts: "ComicInfo.xml" first when
    // present, the others in code-point order. Throws IoError(EXTRACTION_ERROR) when the archive
    // cannot be listed.
    std::vector<std::string> metadataEntries();
    // The archive's top-level metadata file, the first of metadataEntries(), parsed; empty when
    // absent or not well-formed. Throws IoError(EXTRACTION_ERROR) when the tool fails.
    std::optional<pugi::xml_document> extractMetadata();

    const std::filesystem::path& path() const { return filepath_; }

private:
    bool hasTool(std::string_view tool) const;

    std::vector<std::string> tools_;
    std::filesystem::path filepath_;
    std::filesystem::path dirname_;
    std::string basename_;
    std::optional<std::string> type_;
};

}  // namespace ikm
