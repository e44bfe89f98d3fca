#pragma once
// The native KF8 (AZW3) writer: turns an unpacked fixed-layout EPUB volume, as the EPUB
// assembly makes it, into a Kindle book without KindleGen.
//
// Every spine document becomes one skeleton (the page without its body content) and one
// fragment (the body content); its links become kindle:embed (images), kindle:flow (style
// sheets) and kindle:pos (other pages) links. Style sheets are flows after the text. The
// chapters of toc.ncx become the navigation index. Images are stored byte for byte, followed by
// the RESC (metas and spine with page sides) and, for a book with a cover, its thumbnail.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

namespace ikm {

// The screen a book is made for, in pixels (portrait).
struct Azw3Screen {
    int width = 0;
    int height = 0;
};

struct Azw3Settings {
    // Book identifier (EXTH 113, part of the device's cover thumbnail name); empty: the
    // package's identifier without its "urn:uuid:" prefix.
    std::string asin;
    bool personalDocument = false;      // document type "PDOC" instead of "EBOK"
    std::optional<std::uint32_t> time;  // creation time in Unix seconds; default now
    std::stop_token stop;               // the job's stop: checked per page and per image
    // The job's screen, for a package that names no original-resolution (a custom size or the
    // profile of another reader): the book is a fixed-layout comic all the same.
    std::optional<Azw3Screen> screen;
    int thumbnailQuality = 85;  // JPEG quality of the thumbnail record made from the cover
};

// Writes the book of volume (the folder holding META-INF/container.xml and the package) to
// output, replacing it: header and record list first, then the records, each image copied from
// its file (none is held in memory). Nothing is left at output when it fails. Throws
// UserWarning when the volume cannot be a KF8 book (no pages, an image type Kindles do not
// show, too large, more pages or chapters than its indexes or records can hold) and
// "Conversion interrupted." when settings.stop is requested, a
// std::runtime_error for a damaged volume or an image that changes while it is written, and
// the file system's errors.
void writeAZW3(const std::filesystem::path& volume, const std::filesystem::path& output,
               const Azw3Settings& settings = {});

}  // namespace ikm
