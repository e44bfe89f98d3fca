#include "image/comic_page_parser.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "image/codec/decode.h"
#include "image/colour.h"
#include "image/geometry.h"

namespace ikm {

namespace {

// Bounding box of the pixels of one colour, grown pixel by pixel.
struct Extent {
    int left = std::numeric_limits<int>::max();
    int top = std::numeric_limits<int>::max();
    int right = -1;  // inclusive while growing
    int bottom = -1;
    bool empty() const { return right < 0; }
    void add(int x, int y) {
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
    }
    double area() const {
        return static_cast<double>(right - left + 1) * static_cast<double>(bottom - top + 1);
    }
};

// Start of each 5-wide strip over `length` pixels: 0, 5, 10... with a strip that would run
// past the end moved back so that it ends at the last pixel.
std::vector<std::pair<int, int>> strips(int length) {
    constexpr int STRIP = 5;
    std::vector<std::pair<int, int>> result;
    for (int start = 0; start < length; start += STRIP) {
        const int s = start + STRIP > length ? std::max(0, length - STRIP) : start;
        result.emplace_back(s, std::min(length, s + STRIP));
    }
    return result;
}

int stripScore(const std::vector<bool>& hasBlack, const std::vector<bool>& hasWhite, int from, int to) {
    bool black = false;
    bool white = false;
    for (int i = from; i < to; ++i) {
        black = black || hasBlack[static_cast<std::size_t>(i)];
        white = white || hasWhite[static_cast<std::size_t>(i)];
    }
    if (!black) {
        return -1;
    }
    return white ? 0 : 1;
}

// Which colours (below 128: black, else white) a row of n grey values holds, also flagged per
// column in colBlack and colWhite.
struct RowColours {
    std::uint8_t black = 0;
    std::uint8_t white = 0;
};
[[gnu::always_inline]] inline RowColours rowColoursLoop(const std::uint8_t* row, int n,
                                                        std::uint8_t* __restrict colBlack,
                                                        std::uint8_t* __restrict colWhite) {
    std::uint8_t anyBlack = 0;
    std::uint8_t anyWhite = 0;
    for (int x = 0; x < n; ++x) {
        const std::uint8_t b = row[x] < 128 ? 1 : 0;
        colBlack[x] |= b;
        colWhite[x] |= b ^ 1;
        anyBlack |= b;
        anyWhite |= b ^ 1;
    }
    return {anyBlack, anyWhite};
}

#if defined(__x86_64__)
__attribute__((target("avx512f,avx512bw"))) RowColours rowColoursAvx512(const std::uint8_t* row, int n,
                                                                        std::uint8_t* colBlack,
                                                                        std::uint8_t* colWhite) {
    return rowColoursLoop(row, n, colBlack, colWhite);
}
#endif

// The AVX-512 copy where the processor has it, chosen at the call rather than by an ifunc
// resolver, which runs before a sanitizer's runtime is ready.
RowColours rowColours(const std::uint8_t* row, int n, std::uint8_t* colBlack, std::uint8_t* colWhite) {
#if defined(__x86_64__)
    static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    if (avx512) {
        return rowColoursAvx512(row, n, colBlack, colWhite);
    }
#endif
    return rowColoursLoop(row, n, colBlack, colWhite);
}

}  // namespace

int getImageHistogram(const Image& image) {
    const Image grey = image.mode() == ImageMode::Grey ? Image{} : toGrey(image);
    const Image& g = image.mode() == ImageMode::Grey ? image : grey;
    bool black = false;
    bool white = false;
    for (const std::uint8_t v : g.pixels()) {
        (v < 128 ? black : white) = true;
    }
    if (!black) {
        return -1;
    }
    return white ? 0 : 1;
}

std::string detectBorderColour(const Image& image) {
    const Image converted = image.mode() == ImageMode::Grey ? Image{} : toGrey(image);
    const Image& grey = image.mode() == ImageMode::Grey ? image : converted;
    const int w = grey.width();
    const int h = grey.height();

    // One pass: per row and per column, which colours occur. The bounding box of a colour
    // spans its first and last flagged row and column, so no per-pixel extent is kept; the
    // byte flags (not vector<bool>) let the inner loop vectorise.
    std::vector<std::uint8_t> rowBlackB(static_cast<std::size_t>(h)), rowWhiteB(static_cast<std::size_t>(h));
    std::vector<std::uint8_t> colBlackB(static_cast<std::size_t>(w)), colWhiteB(static_cast<std::size_t>(w));
    for (int y = 0; y < h; ++y) {
        const RowColours colours = rowColours(grey.row(y), w, colBlackB.data(), colWhiteB.data());
        rowBlackB[static_cast<std::size_t>(y)] = colours.black;
        rowWhiteB[static_cast<std::size_t>(y)] = colours.white;
    }
    const auto extent = [](const std::vector<std::uint8_t>& rows, const std::vector<std::uint8_t>& cols) {
        Extent e;
        const auto firstRow = std::find(rows.begin(), rows.end(), 1);
        if (firstRow == rows.end()) {
            return e;
        }
        e.top = static_cast<int>(firstRow - rows.begin());
        e.bottom = static_cast<int>(rows.rend() - std::find(rows.rbegin(), rows.rend(), 1)) - 1;
        e.left = static_cast<int>(std::find(cols.begin(), cols.end(), 1) - cols.begin());
        e.right = static_cast<int>(cols.rend() - std::find(cols.rbegin(), cols.rend(), 1)) - 1;
        return e;
    };
    const Extent white = extent(rowWhiteB, colWhiteB);
    const Extent black = extent(rowBlackB, colBlackB);
    const auto bits = [](const std::vector<std::uint8_t>& v) {
        return std::vector<bool>(v.begin(), v.end());
    };
    const std::vector<bool> rowBlack = bits(rowBlackB), rowWhite = bits(rowWhiteB);
    const std::vector<bool> colBlack = bits(colBlackB), colWhite = bits(colWhiteB);

    if (!white.empty() && !black.empty()) {
        const double aw = white.area();
        const double ab = black.area();
        const double larger = std::max(aw, ab);
        const double smaller = std::min(aw, ab);
        const double d = (larger - smaller) / smaller * 100.0;
        if (d > 0.5) {
            return ab < aw ? "white" : "black";
        }
    }

    int score = 0;
    for (const auto& [from, to] : strips(h)) {
        score += stripScore(rowBlack, rowWhite, from, to);
    }
    for (const auto& [from, to] : strips(w)) {
        score += stripScore(colBlack, colWhite, from, to);
    }
    return score > 0 ? "black" : "white";
}

ComicPageParser::ComicPageParser(SourceFile source, const PageSettings& options)
    : opt_(options),
      source_(std::move(source)),
      size_{options.profileData.width, options.profileData.height},
      image_(decodeImage(source_.path())) {
    // Grey art stored as RGB is never colour (its chroma is exactly neutral), and every step
    // gives the same pixels on one channel as on three: the chain runs on a third of the
    // data. Webtoon pages are colour by their mode, so they keep their three channels.
    // The grey conversion serves the border colour here and the crop analysis later; for a
    // colour page it is made in the pass of the neutral test.
    const bool wantGrey = opt_.bordersColor.empty();
    if (!opt_.webtoon && wantGrey) {
        WithGrey page = greyIfNeutralWithGrey(std::move(image_));
        image_ = std::move(page.image);
        grey_ = std::move(page.grey);
    } else if (!opt_.webtoon) {
        image_ = greyIfNeutral(std::move(image_));
    } else if (wantGrey && image_.mode() != ImageMode::Grey) {
        grey_ = toGrey(image_);
    }
    fill_ = fillCheck();
    splitCheck();
}

std::string ComicPageParser::fillCheck() const {
    if (!opt_.bordersColor.empty()) {
        return opt_.bordersColor;
    }
    return detectBorderColour(grey_.empty() ? image_ : grey_);
}

void ComicPageParser::append(PageKind kind, Image image, Image grey) {
    payload.push_back(ParsedPage{kind, source_, std::move(image), fill_, std::move(grey)});
}

void ComicPageParser::splitCheck() {
    const int w = image_.width();
    const int h = image_.height();
    const int W = size_.width;
    const int H = size_.height;
    const bool mismatch = (w > h) != (W > H);

    if (opt_.maximizestrips) {
        // Each part is pasted straight from the page, shifted so that the canvas clips it: a
        // wider right part loses its last column.
        const Image rgb = toRGB(std::exchange(image_, Image{}));
        const int half = w / 2;
        Image canvas(half, 2 * h, ImageMode::RGB, BLACK);
        paste(canvas, rgb, opt_.righttoleft ? -half : 0, 0);
        paste(canvas, rgb, opt_.righttoleft ? 0 : -half, h);
        append(PageKind::N, std::move(canvas));
        return;
    }

    // Parts of the source keep its original pixel format (a bilevel scan stays bilevel).
    const auto part = [&](const Rect& box) {
        Image p = crop(image_, box);
        p.setOriginalMode(image_.originalMode());
        return p;
    };
    const auto whole = [&] {
        if (opt_.norotate) {
            return image_;
        }
        Image turned = rotate(image_, QuarterTurn::CounterClockwise);
        turned.setOriginalMode(image_.originalMode());
        return turned;
    };

    if (mismatch && w <= H && h <= W && !opt_.webtoon && opt_.splitter == 1) {
        append(PageKind::R, whole());
        return;
    }
    if (mismatch && !opt_.webtoon) {
        // The turned page is made first: the halves then take the page's own pixels.
        Image turned = opt_.splitter > 0 ? whole() : Image{};
        if (opt_.splitter != 1) {
            const Rect first = w > h ? Rect{0, 0, w / 2, h} : Rect{0, 0, w, h / 2};  // left or top
            const Rect second = w > h ? Rect{w / 2, 0, w, h} : Rect{0, h / 2, w, h};
            // The second half is copied out; the first keeps the page's buffer, its rows moved
            // into place (none at all for a top half).
            Image secondImage = part(second);
            Image secondGrey = grey_.empty() ? Image{} : crop(grey_, second);
            Image firstImage = std::exchange(image_, Image{});
            firstImage.keepPart(first.left, first.top, first.width(), first.height());
            Image firstGrey = std::exchange(grey_, Image{});
            if (!firstGrey.empty()) {
                firstGrey.keepPart(first.left, first.top, first.width(), first.height());
            }
            if (opt_.righttoleft) {
                append(PageKind::S1, std::move(secondImage), std::move(secondGrey));
                append(PageKind::S2, std::move(firstImage), std::move(firstGrey));
            } else {
                append(PageKind::S1, std::move(firstImage), std::move(firstGrey));
                append(PageKind::S2, std::move(secondImage), std::move(secondGrey));
            }
        }
        if (opt_.splitter > 0) {
            append(PageKind::R, std::move(turned));
        }
        return;
    }
    append(PageKind::N, std::move(image_), std::move(grey_));
}

}  // namespace ikm
