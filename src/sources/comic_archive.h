#pragma once
// Comic archives of every kind, read and written only through outside tools.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

namespace ikm {

extern const char* const SEVENZIP;          // "7z" ("7zz" on macOS)
extern const char* const EXTRACTION_ERROR;  // "Failed to extract archive. Try extracting file outside of IKM."

// Tool names present, in the order tar, 7-Zip, unar, unrar; probed once per process.
const std::vector<std::string>& available_archive_tools();

class ComicArchive {
public:
    // Throws IoError("File not found.") when filepath is not an existing regular file.
    explicit ComicArchive(const std::filesystem::path& filepath);

    // Archive type in upper case ("ZIP", "RAR", "RAR5", "7Z", "TAR"...); computed once.
    const std::string& type();
    // Unpacks everything into the existing folder targetdir; afterwards nothing below
    // targetdir points or lies outside it. Returns targetdir.
    std::filesystem::path extract(const std::filesystem::path& targetdir);
    // Adds or replaces one file at the top level of the archive.
    void addFile(const std::filesystem::path& sourcefile);
    // The archive's top-level ComicInfo.xml, parsed; empty when absent or not well-formed.
    std::optional<pugi::xml_document> extractMetadata();

    const std::filesystem::path& path() const { return filepath_; }

private:
    std::filesystem::path filepath_;
    std::filesystem::path dirname_;
    std::string basename_;
    std::optional<std::string> type_;
};

}  // namespace ikm
