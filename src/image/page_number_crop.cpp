#include "image/page_number_crop.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "image/common_crop.h"

namespace ikm {

namespace {

// Sizes of the page-number search, as fractions of the page width and height.
constexpr double MAX_SHAPE_W = 0.045;
constexpr double MAX_SHAPE_H = 0.02;
constexpr double MIN_SHAPE_W = 0.003;
constexpr double MIN_SHAPE_H = 0.006;
constexpr double WINDOW_H = 0.02 * 1.25;
constexpr double MAX_DIST_W = 0.01;
constexpr double MAX_DIST_H = 0.002;
constexpr double EDGE_BAND = 0.02;
constexpr double EDGE_MAX_INK_SHARE = 0.02;

// A band is cleared when its share of ink is above 0 and below the limit.
bool sparseBand(std::uint64_t ink, int x0, int x1, int y0, int y1) {
    if (x1 <= x0 || y1 <= y0) {
        return false;
    }
    const double share = static_cast<double>(ink) / (static_cast<double>(x1 - x0) * (y1 - y0));
    return share > 0 && share < EDGE_MAX_INK_SHARE;
}

// Clears the band when it is sparse.
void clearSparseBand(Image& mask, int x0, int x1, int y0, int y1) {
    if (x1 <= x0 || y1 <= y0) {
        return;
    }
    std::uint64_t ink = 0;
    for (int y = y0; y < y1; ++y) {
        const std::uint8_t* row = mask.row(y);
        ink += static_cast<std::uint64_t>(std::count_if(row + x0, row + x1, [](std::uint8_t v) { return v != 0; }));
    }
    if (sparseBand(ink, x0, x1, y0, y1)) {
        for (int y = y0; y < y1; ++y) {
            std::fill(mask.row(y) + x0, mask.row(y) + x1, std::uint8_t{0});
        }
    }
}

// Scans of one processed row for ink (a value at most `limit`). Blocks of 32 are tested by
// their minimum first, which the compiler vectorises: blank stretches go by quickly.
constexpr int BLOCK = 32;

bool blockHasInk(const std::uint8_t* p, int limit) {
    std::uint8_t m = 255;
    for (int k = 0; k < BLOCK; ++k) {
        m = std::min(m, p[k]);
    }
    return m <= limit;
}

int firstInk(const std::uint8_t* p, int from, int to, int limit) {
    int i = from;
    while (i + BLOCK <= to && !blockHasInk(p + i, limit)) {
        i += BLOCK;
    }
    for (; i < to; ++i) {
        if (p[i] <= limit) {
            return i;
        }
    }
    return -1;
}

int lastInk(const std::uint8_t* p, int from, int to, int limit) {
    int i = to;
    while (i - BLOCK >= from && !blockHasInk(p + i - BLOCK, limit)) {
        i -= BLOCK;
    }
    for (--i; i >= from; --i) {
        if (p[i] <= limit) {
            return i;
        }
    }
    return -1;
}

std::uint32_t inkCount(const std::uint8_t* p, int from, int to, int limit) {
    std::uint32_t n = 0;
    for (int i = from; i < to; ++i) {
        n += p[i] <= limit ? 1u : 0u;
    }
    return n;
}

// The analysis both content boxes start from: the grey page with its table, the threshold, and
// the ink profile with the edge specks removed.
struct Analysis {
    CropGrey grey;
    double threshold;
    InkProfile ink;
};

int inkLimit(double threshold) {
    // Levels are whole numbers, so v <= t is v <= floor(t); below 0 nothing is ink.
    return static_cast<int>(std::clamp(std::floor(threshold), -1.0, 255.0));
}

Analysis analyse(const Image& img, double power, std::string_view background_color) {
    const double threshold = threshold_from_power(power);
    Analysis a{cropGrey(img, background_color), threshold, InkProfile(img.width(), img.height(), inkLimit(threshold))};
    boxBlur3Rows(a.grey.grey(), &a.grey.lut, 0, img.height(),
                 [&](int y, const std::uint8_t* row) { a.ink.addRow(y, row); });
    a.ink.ignorePixelsNearEdge();
    return a;
}

}  // namespace

InkProfile::InkProfile(int width, int height, int limit)
    : width_(width),
      height_(height),
      limit_(limit),
      bandW_(static_cast<int>(EDGE_BAND * width)),
      bandH_(static_cast<int>(EDGE_BAND * height)),
      bottomStart_(static_cast<int>((1.0 - EDGE_BAND) * height)),
      rightStart_(static_cast<int>((1.0 - EDGE_BAND) * width)),
      rows_(static_cast<std::size_t>(std::max(height, 0))) {}

void InkProfile::addRow(int y, const std::uint8_t* v) {
    Row& r = rows_.at(static_cast<std::size_t>(y));
    const int w = width_;
    r.first = firstInk(v, 0, w, limit_);
    if (r.first < 0) {
        return;
    }
    r.last = lastInk(v, r.first, w, limit_);
    r.firstInner = r.first >= bandW_ ? r.first : firstInk(v, bandW_, w, limit_);
    r.lastInner = r.last < rightStart_ ? r.last : lastInk(v, 0, rightStart_, limit_);
    if (r.first < bandW_) {
        r.left = inkCount(v, r.first, bandW_, limit_);
    }
    if (r.last >= rightStart_) {
        r.right = inkCount(v, rightStart_, r.last + 1, limit_);
    }
    if (y < bandH_ || y >= bottomStart_) {
        r.all = inkCount(v, r.first, r.last + 1, limit_);
    }
}

void InkProfile::ignorePixelsNearEdge() {
    // The same bands in the same order as on a mask; each sees what the ones before it left.
    const auto rowBand = [&](int y0, int y1) {
        std::uint64_t ink = 0;
        for (int y = std::max(y0, 0); y < y1; ++y) {
            ink += rows_[static_cast<std::size_t>(y)].cleared ? 0 : rows_[static_cast<std::size_t>(y)].all;
        }
        if (sparseBand(ink, 0, width_, y0, y1)) {
            for (int y = y0; y < y1; ++y) {
                rows_[static_cast<std::size_t>(y)].cleared = true;
            }
        }
    };
    rowBand(0, bandH_);
    rowBand(bottomStart_, height_);
    const auto columnBand = [&](int x0, int x1, std::uint32_t Row::*count) {
        std::uint64_t ink = 0;
        for (const Row& r : rows_) {
            ink += r.cleared ? 0 : r.*count;
        }
        return sparseBand(ink, x0, x1, 0, height_);
    };
    leftCleared_ = columnBand(0, bandW_, &Row::left);
    rightCleared_ = columnBand(rightStart_, width_, &Row::right);
}

std::optional<Rect> InkProfile::boundingBox(int rowEnd) const {
    rowEnd = std::clamp(rowEnd, 0, height_);
    // Columns that may still hold ink.
    const int lo = leftCleared_ ? bandW_ : 0;
    const int hi = rightCleared_ ? rightStart_ : width_;
    Rect box{width_, -1, -1, -1};
    for (int y = 0; y < rowEnd; ++y) {
        const Row& r = rows_[static_cast<std::size_t>(y)];
        if (r.cleared || r.first < 0) {
            continue;
        }
        const int first = lo == 0 ? r.first : r.firstInner;
        const int last = hi == width_ ? r.last : r.lastInner;
        if (first < 0 || last < 0 || first >= hi || last < lo) {
            continue;
        }
        box.left = std::min(box.left, first);
        box.right = std::max(box.right, last + 1);
        box.top = box.top < 0 ? y : box.top;
        box.bottom = y + 1;
    }
    if (box.top < 0) {
        return std::nullopt;
    }
    return box;
}

void ignore_pixels_near_edge(Image& bw_img) {
    const int w = bw_img.width();
    const int h = bw_img.height();
    const int bandH = static_cast<int>(EDGE_BAND * h);
    const int bandW = static_cast<int>(EDGE_BAND * w);
    const int bottomStart = static_cast<int>((1.0 - EDGE_BAND) * h);
    const int rightStart = static_cast<int>((1.0 - EDGE_BAND) * w);
    clearSparseBand(bw_img, 0, w, 0, bandH);
    clearSparseBand(bw_img, 0, w, bottomStart, h);
    clearSparseBand(bw_img, 0, bandW, 0, h);
    clearSparseBand(bw_img, rightStart, w, 0, h);
}

bool box_intersect(const Box& box1, const Box& box2, BoxDistance max_dist) {
    return !(box2.x0 - max_dist.dx > box1.x1 || box2.x1 + max_dist.dx < box1.x0 ||
             box2.y0 - max_dist.dy > box1.y1 || box2.y1 + max_dist.dy < box1.y0);
}

std::vector<Box> merge_boxes(std::vector<Box> boxes, BoxDistance max_dist_tolerated) {
    // Each merge restarts the scan at the first box. The boxes before the merge point are
    // already known to touch nothing after them except, possibly, the merged box that was just
    // put at the end; `clean` counts them so that they are tested against that box only. The
    // result is the same as rescanning everything, at quadratic instead of cubic cost.
    std::size_t clean = 0;
    std::size_t j = 0;
    while (j + 1 < boxes.size()) {
        const Box current = boxes[j];
        std::vector<std::size_t> touching;
        if (j < clean) {
            if (box_intersect(current, boxes.back(), max_dist_tolerated)) {
                touching.push_back(boxes.size() - 1);
            }
        } else {
            for (std::size_t k = j + 1; k < boxes.size(); ++k) {
                if (box_intersect(current, boxes[k], max_dist_tolerated)) {
                    touching.push_back(k);
                }
            }
        }
        if (touching.empty()) {
            ++j;
            continue;
        }
        Box merged = current;
        std::vector<Box> next(boxes.begin(), boxes.begin() + static_cast<std::ptrdiff_t>(j));
        next.reserve(boxes.size() - touching.size());
        std::size_t t = 0;
        for (std::size_t k = j + 1; k < boxes.size(); ++k) {
            if (t < touching.size() && touching[t] == k) {
                const Box& b = boxes[k];
                merged = {std::min(merged.x0, b.x0), std::max(merged.x1, b.x1), std::min(merged.y0, b.y0),
                          std::max(merged.y1, b.y1)};
                ++t;
            } else {
                next.push_back(boxes[k]);
            }
        }
        next.push_back(merged);
        boxes = std::move(next);
        clean = j;
        j = 0;
    }
    return boxes;
}

std::optional<Rect> get_bbox_crop_margin(const Image& img, double power, std::string_view background_color) {
    return analyse(img, power, background_color).ink.boundingBox(img.height());
}

std::optional<Rect> get_bbox_crop_margin_page_number(const Image& img, double power,
                                                     std::string_view background_color) {
    const Analysis a = analyse(img, power, background_color);
    const auto content = a.ink.boundingBox(img.height());
    if (!content) {
        return std::nullopt;
    }
    const int w = img.width();
    const int h = img.height();
    const int wh = static_cast<int>(h * WINDOW_H);
    const int windowTop = content->bottom - wh;

    // Shapes of dark pixels in the bottom strip of the content; rows above the page are background.
    // The processed rows of the window are computed again: cheaper than keeping the whole page.
    std::vector<Box> boxes;
    std::vector<int> dark;
    boxBlur3Rows(a.grey.grey(), &a.grey.lut, windowTop, content->bottom, [&](int y, const std::uint8_t* row) {
        dark.clear();
        for (int x = content->left; x < content->right; ++x) {
            if (row[x] <= a.threshold) {
                dark.push_back(x - content->left);
            }
        }
        for (const auto& [x0, x1] : group_close_values(dark, MAX_DIST_W * w)) {
            boxes.push_back({x0, x1, y - windowTop, y - windowTop});
        }
    });
    boxes = merge_boxes(std::move(boxes), {MAX_DIST_W * w, MAX_DIST_H * h});
    std::erase_if(boxes, [&](const Box& b) { return b.x1 - b.x0 < MIN_SHAPE_W * w || b.y1 - b.y0 < MIN_SHAPE_H * h; });

    std::optional<int> lowestTop;
    for (const Box& b : boxes) {
        if (b.y1 == wh - 1) {
            lowestTop = std::min(lowestTop.value_or(b.y0), b.y0);
        }
    }
    const int m0 = lowestTop.value_or(0);
    std::vector<Box> candidates;
    std::copy_if(boxes.begin(), boxes.end(), std::back_inserter(candidates), [&](const Box& b) { return b.y1 >= m0; });

    const bool pageNumber = candidates.size() == 1 && candidates[0].x1 - candidates[0].x0 <= MAX_SHAPE_W * w &&
                            candidates[0].y1 - candidates[0].y0 <= std::max(MAX_SHAPE_H * h, 3.0);
    if (!pageNumber) {
        return content;
    }
    // Leave out the number's top row, the row above it and everything below.
    return a.ink.boundingBox(windowTop + candidates[0].y0 - 1);
}

}  // namespace ikm
