/*
 * Builds new images out of existing ones by moving whole pixels, and paints rectangles in place.
 * Apart from placeOnCanvas() and expand(), the functions that return an image start from like(),
 * which leaves the pixels unset, so they must write every byte before returning. paste() does the
 * clipped copying for crop() and placeOnCanvas(), expand() is placeOnCanvas() on a larger canvas,
 * and drawRectangleOutline() is four calls of fillRectangle(). No state is kept between calls.
 */
#include "image/geometry.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "image/colour.h"

namespace ikm {

namespace {

// An image of the same mode, palette and original mode whose pixels the caller writes.
Image like(const Image& image, int width, int height) {
    // The buffer starts with arbitrary bytes, so a caller that may leave pixels unwritten has to
    // fill it first, as crop() does.
    Image out(width, height, image.mode(), Uninitialised{});
    if (image.mode() == ImageMode::Palette) {
        out.setPalette(image.palette());
    }
    // The constructor sets the original mode to the pixel mode; without this line a Grey page from
    // a 1-bit source would lose its Bilevel mark.
    out.setOriginalMode(image.originalMode());
    return out;
}

// A box outside the image can come back with right less than left: {120, 0, 150, 10} on a 100 x 50
// image gives {120, 0, 100, 10}. Callers that copy or loop over the result test empty() first,
// since a negative width cast to size_t would be huge.
Rect clipped(const Rect& box, const Image& image) {
    return {std::max(box.left, 0), std::max(box.top, 0), std::min(box.right, image.width()),
            std::min(box.bottom, image.height())};
}

// A Colour cannot be written into a buffer of palette indices, so placeOnCanvas() and
// fillRectangle() call this before touching pixels.
void requireColourMode(const Image& image, const char* what) {
    if (image.mode() == ImageMode::Palette) {
        throw std::invalid_argument(std::string(what) + " needs a Grey or RGB image");
    }
}

// Scans each row from the left to its first hit and from the right to its last, so the pixels
// between are not tested. `test` gets a pointer to the first channel of a pixel. Hits at (3, 2)
// and (7, 5) give {3, 2, 8, 6}.
template <typename Test>
std::optional<Rect> boxWhere(const Image& image, Test&& test) {
    int left = image.width();
    int right = -1;
    int top = -1;
    int bottom = -1;
    const int channels = image.channels();
    for (int y = 0; y < image.height(); ++y) {
        const std::uint8_t* row = image.row(y);
        int first = -1;
        int last = -1;
        for (int x = 0; x < image.width(); ++x) {
            if (test(row + static_cast<std::ptrdiff_t>(x) * channels)) {
                first = x;
                break;
            }
        }
        if (first < 0) {
            continue;
        }
        // This loop ends in a hit, at `first` at the latest, so `last` is set for each row that
        // gets here.
        for (int x = image.width() - 1; x >= first; --x) {
            if (test(row + static_cast<std::ptrdiff_t>(x) * channels)) {
                last = x;
                break;
            }
        }
        if (top < 0) {
            top = y;
        }
        bottom = y;
        left = std::min(left, first);
        right = std::max(right, last);
    }
    if (top < 0) {
        return std::nullopt;
    }
    return Rect{left, top, right + 1, bottom + 1};
}

}  // namespace

std::optional<Rect> boundingBox(const Image& image) {
    if (image.channels() == 1) {
        return boxWhere(image, [](const std::uint8_t* p) { return *p != 0; });
    }
    return boxWhere(image, [](const std::uint8_t* p) { return (p[0] | p[1] | p[2]) != 0; });
}

std::optional<Rect> boundingBoxOf(const Image& image, std::uint8_t value) {
    if (image.channels() != 1) {
        throw std::invalid_argument("boundingBoxOf needs a single-channel image");
    }
    return boxWhere(image, [value](const std::uint8_t* p) { return *p == value; });
}

Image crop(const Image& image, const Rect& box) {
    if (box.width() < 0 || box.height() < 0) {
        throw std::invalid_argument("crop box has a negative size");
    }
    Image out = like(image, box.width(), box.height());
    // paste() writes only where box and image overlap, so a box reaching past an edge needs the
    // zero fill. A box inside the image is overwritten in full and skips that pass.
    if (clipped(box, image) != box) {
        std::fill(out.pixels().begin(), out.pixels().end(), std::uint8_t{0});  // outside the page: black
    }
    // Shifts the image so that the box corner lands on (0, 0). For the box {-10, 0, 90, 50} on a
    // 100 x 50 image the offset is +10: output columns 0 to 9 stay zero, and source columns 0 to
    // 89 land on 10 to 99.
    paste(out, image, -box.left, -box.top);
    return out;
}

void paste(Image& target, const Image& source, int x, int y) {
    if (target.mode() == ImageMode::RGB && source.mode() == ImageMode::Grey) {
        paste(target, toRGB(source), x, y);
        return;
    }
    if (target.mode() != source.mode()) {
        throw std::invalid_argument("paste needs images of one mode");
    }
    // The area is in target coordinates; subtracting x and y below turns it into source
    // coordinates. With x = -10 the area starts at target column 0, which is read from source
    // column 10.
    const Rect area = clipped(Rect{x, y, x + source.width(), y + source.height()}, target);
    if (area.empty()) {
        return;
    }
    const std::size_t channels = static_cast<std::size_t>(target.channels());
    const std::size_t bytes = static_cast<std::size_t>(area.width()) * channels;
    for (int ty = area.top; ty < area.bottom; ++ty) {
        std::memcpy(target.row(ty) + static_cast<std::size_t>(area.left) * channels,
                    source.row(ty - y) + static_cast<std::size_t>(area.left - x) * channels, bytes);
    }
}

Image rotate(const Image& image, QuarterTurn turn) {
    const int w = image.width();
    const int h = image.height();
    const std::size_t c = static_cast<std::size_t>(image.channels());
    if (turn == QuarterTurn::Half) {
        Image out = like(image, w, h);
        for (int y = 0; y < h; ++y) {
            const std::uint8_t* src = image.row(y);
            std::uint8_t* dst = out.row(h - 1 - y);
            for (int x = 0; x < w; ++x) {
                std::memcpy(dst + static_cast<std::size_t>(w - 1 - x) * c,
                            src + static_cast<std::size_t>(x) * c, c);
            }
        }
        return out;
    }
    // For a 4 x 3 image the output is 3 x 4, and pixel (0, 0) goes to (0, 3) counter-clockwise or
    // to (2, 0) clockwise.
    Image out = like(image, h, w);
    // Tiles keep both the reads and the writes within cache.
    constexpr int TILE = 64;
    const bool ccw = turn == QuarterTurn::CounterClockwise;
    for (int y0 = 0; y0 < h; y0 += TILE) {
        for (int x0 = 0; x0 < w; x0 += TILE) {
            // Tiles at the right and bottom are cut short when the size is no multiple of TILE: a
            // width of 100 gives columns 0 to 63 and 64 to 99.
            const int y1 = std::min(h, y0 + TILE);
            const int x1 = std::min(w, x0 + TILE);
            for (int y = y0; y < y1; ++y) {
                const std::uint8_t* src = image.row(y);
                for (int x = x0; x < x1; ++x) {
                    // Counter-clockwise: (x, y) goes to (y, w - 1 - x); clockwise: (h - 1 - y, x).
                    const int ox = ccw ? y : h - 1 - y;
                    const int oy = ccw ? w - 1 - x : x;
                    std::uint8_t* dst = out.row(oy) + static_cast<std::size_t>(ox) * c;
                    const std::uint8_t* s = src + static_cast<std::size_t>(x) * c;
                    for (std::size_t k = 0; k < c; ++k) {
                        dst[k] = s[k];
                    }
                }
            }
        }
    }
    return out;
}

Image flipHorizontal(const Image& image) {
    Image out = like(image, image.width(), image.height());
    const std::size_t c = static_cast<std::size_t>(image.channels());
    const int w = image.width();
    for (int y = 0; y < image.height(); ++y) {
        const std::uint8_t* src = image.row(y);
        std::uint8_t* dst = out.row(y);
        for (int x = 0; x < w; ++x) {
            // Pixels move as groups of c bytes, so the channel order within an RGB pixel survives
            // the reversal of the row.
            std::memcpy(dst + static_cast<std::size_t>(w - 1 - x) * c, src + static_cast<std::size_t>(x) * c,
                        c);
        }
    }
    return out;
}

Image flipVertical(const Image& image) {
    Image out = like(image, image.width(), image.height());
    for (int y = 0; y < image.height(); ++y) {
        // Whole rows can be copied because like() gives the same width and mode, hence the same
        // stride.
        std::memcpy(out.row(image.height() - 1 - y), image.row(y), image.stride());
    }
    return out;
}

Image placeOnCanvas(const Image& image, int width, int height, int x, int y, Colour background) {
    requireColourMode(image, "placeOnCanvas");
    // The fill covers whatever the pasted image leaves free, which the unset pixels of like()
    // would not.
    Image out(width, height, image.mode(), background);
    out.setOriginalMode(image.originalMode());
    paste(out, image, x, y);
    return out;
}

Image expand(const Image& image, int left, int top, int right, int bottom, Colour background) {
    if (left < 0 || top < 0 || right < 0 || bottom < 0) {
        throw std::invalid_argument("expand needs borders of zero or more pixels");
    }
    return placeOnCanvas(image, image.width() + left + right, image.height() + top + bottom, left, top,
                         background);
}

Image removeRows(const Image& image, const std::vector<int>& rows) {
    std::vector<bool> drop(static_cast<std::size_t>(image.height()), false);
    int dropped = 0;
    for (const int r : rows) {
        // Counting only newly set flags keeps `dropped` equal to the rows skipped below, even with
        // repeats or indices out of range: {2, 2, 9} on 5 rows drops one. A higher count would
        // make `out` too small for the rows copied into it.
        if (r >= 0 && r < image.height() && !drop[static_cast<std::size_t>(r)]) {
            drop[static_cast<std::size_t>(r)] = true;
            ++dropped;
        }
    }
    Image out = like(image, image.width(), image.height() - dropped);
    int oy = 0;
    for (int y = 0; y < image.height(); ++y) {
        if (!drop[static_cast<std::size_t>(y)]) {
            std::memcpy(out.row(oy++), image.row(y), image.stride());
        }
    }
    return out;
}

Image removeColumns(const Image& image, const std::vector<int>& columns) {
    std::vector<bool> drop(static_cast<std::size_t>(image.width()), false);
    int dropped = 0;
    for (const int col : columns) {
        if (col >= 0 && col < image.width() && !drop[static_cast<std::size_t>(col)]) {
            drop[static_cast<std::size_t>(col)] = true;
            ++dropped;
        }
    }
    // Runs of kept columns, copied with one memcpy each per row.
    std::vector<std::pair<int, int>> runs;
    // Runs are half-open: a width of 10 without columns 3 and 4 gives (0, 3) and (5, 10). Their
    // lengths add up to the output width, so the copies below fill each output row exactly.
    for (int x = 0; x < image.width();) {
        if (drop[static_cast<std::size_t>(x)]) {
            ++x;
            continue;
        }
        const int start = x;
        while (x < image.width() && !drop[static_cast<std::size_t>(x)]) {
            ++x;
        }
        runs.emplace_back(start, x);
    }
    Image out = like(image, image.width() - dropped, image.height());
    const std::size_t c = static_cast<std::size_t>(image.channels());
    for (int y = 0; y < image.height(); ++y) {
        const std::uint8_t* src = image.row(y);
        std::uint8_t* dst = out.row(y);
        for (const auto& [a, b] : runs) {
            const std::size_t n = static_cast<std::size_t>(b - a) * c;
            std::memcpy(dst, src + static_cast<std::size_t>(a) * c, n);
            dst += n;
        }
    }
    return out;
}

void fillRectangle(Image& image, const Rect& box, Colour colour, std::uint8_t alpha) {
    requireColourMode(image, "fillRectangle");
    const Rect area = clipped(box, image);
    if (area.empty() || alpha == 0) {
        return;
    }
    const bool grey = image.mode() == ImageMode::Grey;
    const std::uint8_t g = greyValue(colour);
    const unsigned a = alpha;
    // Adding 127 rounds to the nearest level: 10 over 0 at alpha 100 is 1000 / 255 = 3.92 and
    // yields 4. Alpha 255 gives `over` exactly.
    const auto blend = [a](unsigned over, unsigned under) {
        return static_cast<std::uint8_t>((over * a + under * (255 - a) + 127) / 255);
    };
    for (int y = area.top; y < area.bottom; ++y) {
        std::uint8_t* row = image.row(y);
        for (int x = area.left; x < area.right; ++x) {
            if (grey) {
                row[x] = blend(g, row[x]);
                continue;
            }
            std::uint8_t* p = row + 3 * static_cast<std::size_t>(x);
            p[0] = blend(colour.r, p[0]);
            p[1] = blend(colour.g, p[1]);
            p[2] = blend(colour.b, p[2]);
        }
    }
}

void drawRectangleOutline(Image& image, const Rect& box, Colour colour, int width) {
    if (box.empty() || width <= 0) {
        return;
    }
    // A band thicker than the box would paint outside it, so the width is held to the shorter
    // side.
    const int w = std::min({width, box.width(), box.height()});
    fillRectangle(image, {box.left, box.top, box.right, box.top + w}, colour);
    fillRectangle(image, {box.left, box.bottom - w, box.right, box.bottom}, colour);
    // The side bands cover only the rows between the top and bottom bands. In a box 10 wide and 5
    // high with w = 4 they would run from row 4 to row 1, which counts as empty, so
    // fillRectangle() paints nothing.
    fillRectangle(image, {box.left, box.top + w, box.left + w, box.bottom - w}, colour);
    fillRectangle(image, {box.right - w, box.top + w, box.right, box.bottom - w}, colour);
}

}  // namespace ikm
