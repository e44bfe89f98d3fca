#pragma once
// Content boxes of a page for margin cropping, optionally without a lone page number printed
// below the content.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "image/colour.h"
#include "image/filter.h"
#include "image/geometry.h"
#include "image/image.h"

namespace ikm {

// A shape of the page-number search; all four bounds inclusive, so a one-pixel box has
// width (x1 - x0) and height (y1 - y0) 0.
struct Box {
    int x0 = 0;
    int x1 = 0;
    int y0 = 0;
    int y1 = 0;

    bool operator==(const Box&) const = default;
};

// Distance up to which two shapes touch: dx across, dy down, in pixels.
struct BoxDistance {
    double dx = 0;
    double dy = 0;
};

// The content box (ink bounding box) of a page, or none for a page without ink.
// `power` is the cropping power (see threshold_from_power); `background_color` is "white"
// or "black" (black pages are analysed inverted). `grey`, when given, is the page's grey
// conversion, which the caller already has. `levels`, when given, receives the grey histogram of
// the page that the analysis counted anyway.
std::optional<Rect> get_bbox_crop_margin(const Image& img, double power, std::string_view background_color,
                                         const Image* grey = nullptr, Histogram* levels = nullptr);

// As get_bbox_crop_margin, but a lone small shape at the bottom of the content (a page number)
// is left out of the box. None when no ink remains.
std::optional<Rect> get_bbox_crop_margin_page_number(const Image& img, double power,
                                                     std::string_view background_color,
                                                     const Image* grey = nullptr,
                                                     Histogram* levels = nullptr);

// The ink of one row of a processed page: first and last ink column in [from, to) (-1 for
// none) and the number of ink pixels there.
class InkRow {
public:
    virtual ~InkRow() = default;
    virtual int first(int from, int to) const = 0;
    virtual int last(int from, int to) const = 0;
    virtual std::uint32_t count(int from, int to) const = 0;
};

// What the margin crop needs of the page's ink mask, kept per row so that the mask itself is
// never built: rows are added in order, then the edge bands are cleared, and the bounding box
// of the remaining ink is read for any run of rows from the top.
class InkProfile {
public:
    InkProfile(int width, int height);
    // Row y of the processed page; rows 0, 1, 2... in order.
    void addRow(int y, const InkRow& row);
    // Clears each of the four edge bands (2 % of the page; top, bottom, left, right in that
    // order, each judged on what the ones before it left) whose share of ink is above 0 and
    // below 2 %: a few specks along a border are dropped, a frame or art reaching it is kept.
    void ignorePixelsNearEdge();
    // Bounding box of the ink in rows [0, rowEnd), or none.
    std::optional<Rect> boundingBox(int rowEnd) const;

private:
    struct Row {
        int first = -1;           // first ink column, -1 for none
        int last = -1;            // last ink column
        int firstInner = -1;      // first ink column right of the left band
        int lastInner = -1;       // last ink column left of the right band
        std::uint32_t all = 0;    // ink pixels (rows of the top and bottom bands only)
        std::uint32_t left = 0;   // ink pixels in the left band
        std::uint32_t right = 0;  // ink pixels in the right band
        bool cleared = false;
    };
    int width_;
    int height_;
    int bandW_;
    int bandH_;
    int bottomStart_;
    int rightStart_;
    bool leftCleared_ = false;
    bool rightCleared_ = false;
    std::vector<Row> rows_;
};

// The instructions blurredInkProfile may use: the best the processor has, the best short of
// AVX-512, or the portable code alone. All give the same profile.
enum class InkPath { Best, NoAvx512, Portable };

// One row at a time of the processed page that is the 3 x 3 box blur of lut applied to `grey`,
// ink where the blurred value is at most `limit`, found without blurring the page: only the
// columns asked about are blurred, and of those only the ones next to a source value the
// table maps to ink (each source row is searched for them once). Refers to grey and lut,
// which must outlive it.
class BlurredInkRow : public InkRow {
public:
    BlurredInkRow(const Image& grey, const Lut& lut, int limit, InkPath path = InkPath::Best);
    // Row y of the processed page; any row, best in order (each source row is read once).
    void select(int y);
    int first(int from, int to) const override;
    int last(int from, int to) const override;
    std::uint32_t count(int from, int to) const override;
    // Appends x - offset for every ink column x in [from, to), in order.
    void inkColumns(int from, int to, int offset, std::vector<int>& out) const;

    // What a block of the row needs of the table and the limit: the blurred value, the rounded
    // mean of nine table values, is ink exactly when their sum is at most 9 x limit + 4, and
    // only if one of them is ink itself, which needs a source value in [inkLo, inkLo + inkSpan].
    struct Rule {
        const Lut* lut = nullptr;
        int width = 0;
        unsigned sumLimit = 0;
        std::uint8_t inkLo = 0;
        std::uint8_t inkSpan = 0;
    };
    // Bit i set where column x0 + i (i < n <= 64) of the row blurred from rows[0..2] is ink;
    // pixels past the border repeat the edge pixel.
    using BlockFn = std::uint64_t (*)(const std::array<const std::uint8_t*, 3>& rows, const Rule& rule,
                                      int x0, int n);
    // The first (or last) ink column in [from, to) of the row blurred from rows[0..2], or -1.
    using SearchFn = int (*)(const std::array<const std::uint8_t*, 3>& rows, const Rule& rule, int from,
                             int to);
    // The first (or last) column of a source row of width w holding a value in [lo, lo + span], or -1.
    using CandidateFn = int (*)(const std::uint8_t* row, int w, std::uint8_t lo, std::uint8_t span);

private:
    struct Span {
        int first = -1;
        int last = -1;
        bool known = false;
    };
    Span span(int y);

    const Image& grey_;
    BlockFn block_ = nullptr;
    int blockWidth_ = 0;  // columns a block call covers at most
    SearchFn firstInk_ = nullptr;
    SearchFn lastInk_ = nullptr;
    CandidateFn firstCandidate_ = nullptr;
    CandidateFn lastCandidate_ = nullptr;
    Rule rule_;
    bool none_ = false;  // the table maps no value to ink
    std::vector<Span> spans_;
    std::array<const std::uint8_t*, 3> rows_{};
    int begin_ = 0;  // ink of the selected row can only lie in [begin_, end_)
    int end_ = 0;
};

// The ink profile of the processed page that is the 3 x 3 box blur of lut applied to `grey`,
// built without blurring the whole page: only the parts of each row the profile asks about are
// blurred, and of those only the columns next to a value the table maps to ink.
InkProfile blurredInkProfile(const Image& grey, const Lut& lut, int limit, InkPath path = InkPath::Best);

// True unless box2 lies wholly beyond box1 by more than the distance on some side.
bool box_intersect(const Box& box1, const Box& box2, BoxDistance max_dist);

// Repeatedly joins each box with every later box it touches (box_intersect) until no two touch;
// a joined box is moved to the end of the list.
std::vector<Box> merge_boxes(std::vector<Box> boxes, BoxDistance max_dist_tolerated);

}  // namespace ikm
