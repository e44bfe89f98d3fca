#pragma once
// Comic archives of every kind. ZIP files of stored and deflated entries are listed, typed,
// unpacked and their ComicInfo.xml read by our own reader (sources/zip_reader.h), exactly as
// 7-Zip would; everything else, and every write, goes through outside tools (7-Zip, with tar,
// unar and unrar as extraction fall-backs). Every tool runs in the archive's folder and gets
// the archive's file name only ("./-x.cbz" for a name that could pass for an option).
#include <chrono>
#include <cstddef>
#include <cstdint>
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

// Bounds of the tool runs on one archive. Every run gets baseTime plus timePerMiB for each MiB
// of the archive; past it, or past its output cap, the tool is killed and the call fails with
// an IoError that says so.
struct ArchiveLimits {
    std::chrono::milliseconds baseTime{60'000};
    std::chrono::milliseconds timePerMiB{1'000};
    std::size_t listingBytes = std::size_t{64} << 20;   // output of one listing
    std::size_t metadataBytes = std::size_t{64} << 20;  // a ComicInfo.xml read from the archive
    std::uint64_t maxEntries = 100'000;                 // entries an archive may hold to be unpacked
};

// One entry of an archive as its 7-Zip listing shows it.
struct ArchiveEntry {
    std::string path;  // as listed ("./ComicInfo.xml" in a tar made of ".")
    bool folder = false;
    bool link = false;  // symbolic or hard link
};

// The path without the "./" parts in front that tar keeps.
std::string_view withoutDotPrefix(std::string_view path);

class ComicArchive {
public:
    // Throws IoError("File not found.") when filepath is not an existing regular file. tools
    // (names as available_archive_tools() gives them) decide which of the optional fall-backs,
    // unar and unrar, are tried; 7-Zip and tar always are.
    explicit ComicArchive(const std::filesystem::path& filepath,
                          std::vector<std::string> tools = available_archive_tools(),
                          ArchiveLimits limits = {});

    // Archive type in upper case ("ZIP", "RAR", "RAR5", "7Z", "TAR"...) as the tool lists it
    // ("ZIP", without a tool, for what our reader takes); computed once. Throws IoError(EXTRACTION_ERROR)
    // when no tool can list the file.
    const std::string& type();
    // Unpacks everything into the existing folder targetdir and returns it (made absolute, links
    // resolved). A ZIP our reader takes is unpacked by it, threads sharing the entries; one
    // whose data fails a check there goes on to the tools. Refused before any tool writes: more than
    // limits.maxEntries entries, a link entry, more than the free space, entries that share their data.
    // Tries 7-Zip, tar, then unar and unrar
    // where present (unar first on macOS; tar first for a single compressed stream such as .tar.xz); files of
    // a failed attempt stay. Afterwards no link and no special file is left below targetdir and nothing lies
    // outside it. Throws IoError("Target directory doesn't exist."); UserWarning for an image file name;
    // IoError with EXTRACTION_ERROR, the encrypted-archive message or the install message.
    // A stop request kills the running tool and throws UserWarning "Conversion interrupted.".
    std::filesystem::path extract(const std::filesystem::path& targetdir, std::stop_token stop = {});
    // Adds or replaces one file at the top level of the archive, under its own name.
    // Throws NotSupported for "RAR"/"RAR5", IoError("Failed to add the file.") on failure.
    void addFile(const std::filesystem::path& sourcefile);
    // Deletes the top-level file entry of exactly that name (as listed), never a folder of that
    // name nor what lies below one; nothing happens when there is none.
    // Throws NotSupported for "RAR"/"RAR5", IoError("Failed to remove the file.") on failure.
    void removeFile(const std::string& name);
    // Makes file (a ComicInfo.xml) the archive's one metadata file: stored at the top as
    // "ComicInfo.xml", other top-level spellings removed. The work is done on a private copy
    // beside the archive, checked (entries, the new file's bytes, the tool's test) and renamed
    // over the archive, whose mode it keeps; the archive is untouched on any failure. A link
    // to the archive stays a link: its target is edited. Throws NotSupported for "RAR"/"RAR5",
    // IoError when the archive holds a folder named "ComicInfo.xml" or any step fails.
    void replaceMetadata(const std::filesystem::path& file);
    // Every entry of the archive, in listing order. Throws IoError(EXTRACTION_ERROR) when the
    // archive cannot be listed.
    std::vector<ArchiveEntry> entries();
    // The names, as listed, of the top-level regular files that isComicInfoName accepts ("./"
    // in front counts as top level): "ComicInfo.xml" first when present, the others in
    // code-point order. Throws IoError(EXTRACTION_ERROR) when the archive cannot be listed.
    std::vector<std::string> metadataEntries();
    // The archive's top-level metadata file, the first of metadataEntries(), parsed; empty when
    // absent or not well-formed. Throws IoError(EXTRACTION_ERROR) when the tool fails, IoError
    // when the file is larger than limits.metadataBytes.
    std::optional<pugi::xml_document> extractMetadata();

    const std::filesystem::path& path() const { return filepath_; }

private:
    bool hasTool(std::string_view tool) const;
    // The bytes of one entry, written by the tool to standard output, at most limits.metadataBytes.
    std::string readEntry(const std::string& name);
    // How long one tool run on this archive may take.
    std::chrono::milliseconds timeLimit() const;

    std::vector<std::string> tools_;
    ArchiveLimits limits_;
    std::filesystem::path filepath_;
    std::filesystem::path dirname_;
    std::string basename_;
    std::optional<std::string> type_;
};

}  // namespace ikm
