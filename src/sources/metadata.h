#pragma once
// ComicInfo.xml: the fields the converter uses, read from and written to a loose file or an archive.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pugixml.hpp>

namespace ikm {

struct ComicInfoData {
    std::string Series;
    std::string Volume;
    std::string Number;
    std::vector<std::string> Writers;
    std::vector<std::string> Pencillers;
    std::vector<std::string> Inkers;
    std::vector<std::string> Colorists;
    std::string Summary;
    std::vector<std::pair<int, std::string>> Bookmarks;
    std::string Title;
};

class MetadataParser {
public:
    // source: a path ending in ".xml" (loose file) or an archive path. Reads at once.
    explicit MetadataParser(const std::filesystem::path& source);
    MetadataParser(const MetadataParser&) = delete;
    MetadataParser& operator=(const MetadataParser&) = delete;

    void parseXML();
    void saveXML();

    ComicInfoData data;
    // Archive type ("ZIP", "RAR", "RAR5", ...), empty for a loose file.
    std::string format;
    bool hasDocument() const { return rawdata_.has_value(); }

private:
    std::filesystem::path source_;
    std::optional<pugi::xml_document> rawdata_;
};

}  // namespace ikm
