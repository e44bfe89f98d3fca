#pragma once
// ComicInfo.xml: the fields the converter uses, read from and written to a loose file or an archive.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "sources/comic_archive.h"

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

    bool operator==(const ComicInfoData&) const = default;
};

// One page of a book as its ComicInfo.xml lists it.
struct ComicInfoPage {
    std::uintmax_t size = 0;  // bytes of the page file
    int width = -1;           // pixels; -1 when unknown
    int height = -1;
};

// What a book we write says about itself in its ComicInfo.xml.
struct BookComicInfo {
    std::string title;                 // the book's (or volume's) resolved title
    std::vector<std::string> authors;  // the resolved authors
    std::string summary;               // the resolved summary, empty when none
    bool rightToLeft = false;
    std::vector<ComicInfoPage> pages;  // in reading order; the first is the front cover
    // The source's own ComicInfo.xml, empty when it had none: its other fields are carried over.
    std::string source;
};

// A ComicInfo.xml valid against the ComicInfo v2.0 schema: Title, the source's fields in the
// schema's order (values the schema would refuse are left out), the authors as Writer unless
// they are the source's own creators (then the source's creator elements stay), PageCount,
// Manga ("YesAndRightToLeft" for a right-to-left book, otherwise the source's value) and a
// Pages list with sizes and dimensions, the first page Type="FrontCover". A source that is
// not well-formed contributes nothing. UTF-8, our declaration, no indentation.
std::string writeComicInfo(const BookComicInfo& book);

// The metadata file at the top of folder: "ComicInfo.xml" when it exists, else the first (in
// code-point order) regular file whose name is that in another letter case; none otherwise.
std::optional<std::filesystem::path> findComicInfo(const std::filesystem::path& folder);

class MetadataParser {
public:
    // source: a path ending in ".xml" (loose file, may not exist yet) or an archive path.
    // A loose file named "ComicInfo.xml" in any letter case stands for its folder's metadata:
    // when it does not exist, findComicInfo's file is read. Reads at once. Throws std::runtime_error for a
    // loose file that is not well-formed, UserWarning for archive I/O errors (a damaged archive,
    // a tool past its limits). limits bound every tool run on an archive.
    explicit MetadataParser(const std::filesystem::path& source, ArchiveLimits limits = {});
    MetadataParser(const MetadataParser&) = delete;
    MetadataParser& operator=(const MetadataParser&) = delete;

    // Fills `data` from the parsed document (nothing happens without one). Single texts and
    // creator names lose one level of escaping; creator lists are split at ", ", deduplicated and
    // sorted; Page elements with Image and Bookmark give the bookmarks in document order.
    // Throws std::runtime_error for an Image that is not an integer; `data` is then unchanged.
    void parseXML();
    // Writes `data` back: into the existing document (other content untouched) or into a new
    // one, then to the loose file or, through a temporary folder, into the archive. A folder's
    // or an archive's metadata is written as "ComicInfo.xml" and its other spellings at the top
    // are removed afterwards, so that readers find one file. Neither a loose file nor an archive
    // is ever left half-written: the new one is made beside it and renamed over it, keeping its
    // mode (ComicArchive::replaceMetadata); a link stays a link and its target is edited.
    // Throws UserWarning for archive I/O errors, NotSupported for RAR archives,
    // std::runtime_error when an emptied element is not a direct child of the root.
    void saveXML();

    ComicInfoData data;
    // Archive type ("ZIP", "RAR", "RAR5", ...), empty for a loose file.
    std::string format;
    bool hasDocument() const { return rawdata_.has_value(); }

private:
    std::filesystem::path source_;
    ArchiveLimits limits_;
    std::optional<pugi::xml_document> rawdata_;
};

}  // namespace ikm
