#pragma once
// Opening one source page and deciding what pages it yields: the page as it is, the two
// halves of a double-page spread, the spread turned a quarter turn, or halves and turned
// spread together; in strip mode a row of panels becomes two rows. Also finds the page's
// border colour ("white" or "black").
#include <filesystem>
#include <string>
#include <vector>

#include "image/image.h"
#include "image/page_settings.h"

namespace ikm {

// Where a source page lies.
struct SourceFile {
    std::filesystem::path folder;
    std::string name;  // file name with extension, without folder
    std::filesystem::path path() const { return folder / name; }
};

// What a page of the payload is. N: the page unchanged (or a joined strip page); R: the whole
// spread (turned unless norotate); S1, S2: first and second half in reading order.
enum class PageKind { N, R, S1, S2 };

// One page of a source: kind, where it came from, its pixels (in the source's pixel format;
// a joined strip page is RGB) and the border colour of the source.
struct ParsedPage {
    PageKind kind = PageKind::N;
    SourceFile source;
    Image image;
    std::string fill;  // "white" or "black"
    // The grey conversion of a colour `image`, when the parser made one for the border colour
    // (the page's crop analysis starts from it); empty otherwise.
    Image grey;
};

class ComicPageParser {
public:
    // Decodes source.path() and fills `fill` and `payload`. Throws std::runtime_error with the
    // decoder's message when the file cannot be decoded or exceeds the pixel limit.
    ComicPageParser(SourceFile source, const PageSettings& options);

    // The border colour: options.bordersColor when set, else decided from the page.
    std::string fillCheck() const;

    const PageSettings& opt() const { return opt_; }
    const SourceFile& source() const { return source_; }
    // The screen of the profile, without the hq enlargement.
    Size size() const { return size_; }
    // The decoded page while the parser decides; its pixels go into the payload.
    const Image& image() const { return image_; }
    const std::string& fill() const { return fill_; }
    // One to three pages, in order. Moved out by the page stage.
    std::vector<ParsedPage> payload;

private:
    void splitCheck();
    void append(PageKind kind, Image image, Image grey = {});

    PageSettings opt_;
    SourceFile source_;
    Size size_;
    Image image_;
    Image grey_;  // grey conversion of a colour image_, made for the border colour
    std::string fill_;
};

// For a bilevel strip (Grey, values below 128 count as black): -1 when it holds no black
// pixel, otherwise 1 when it holds no white pixel, otherwise 0. An empty strip gives -1.
int getImageHistogram(const Image& image);

// The border colour of a page decided from its pixels: the colour whose bounding box reaches
// further out wins when the two boxes differ by more than 0.5 % in area; otherwise 5-pixel
// strips across the page vote ("black" when more strips hold no white than hold no black).
std::string detectBorderColour(const Image& image);

}  // namespace ikm
