#include "image/page_number_crop.h"

#include <algorithm>
#include <array>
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

// Ink (a value at most `limit`) in [from, to) of a block of blurred values.
constexpr int BLOCK = 32;

int firstInk(const std::uint8_t* p, int from, int to, int limit) {
    for (int i = from; i < to; ++i) {
        if (p[i] <= limit) {
            return i;
        }
    }
    return -1;
}

int lastInk(const std::uint8_t* p, int from, int to, int limit) {
    for (int i = to - 1; i >= from; --i) {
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

// A row of the blurred page, blurred block by block when asked. The blurred value is the mean
// of nine table values; it can be at most the limit only if one of them is, so a block whose
// neighbourhood holds no source value the table maps to ink needs no blurring.
class BlurredInkRow : public InkRow {
public:
    BlurredInkRow(const Image& grey, const Lut& lut, int limit) : grey_(grey), lut_(lut), limit_(limit) {
        for (int v = 0; v < 256; ++v) {
            if (lut[static_cast<std::size_t>(v)] <= limit) {
                inkLo_ = std::min(inkLo_, v);
                inkHi_ = std::max(inkHi_, v);
            }
        }
    }
    void select(int y) {
        const int h = grey_.height();
        rows_ = {grey_.row(std::max(y - 1, 0)), grey_.row(y), grey_.row(std::min(y + 1, h - 1))};
    }
    int first(int from, int to) const override {
        std::array<std::uint8_t, BLOCK> v{};
        for (int x = from; x < to; x += BLOCK) {
            const int end = std::min(to, x + BLOCK);
            if (blur(x, end, v.data())) {
                if (const int i = firstInk(v.data(), 0, end - x, limit_); i >= 0) {
                    return x + i;
                }
            }
        }
        return -1;
    }
    int last(int from, int to) const override {
        std::array<std::uint8_t, BLOCK> v{};
        for (int x = to; x > from; x -= BLOCK) {
            const int begin = std::max(from, x - BLOCK);
            if (blur(begin, x, v.data())) {
                if (const int i = lastInk(v.data(), 0, x - begin, limit_); i >= 0) {
                    return begin + i;
                }
            }
        }
        return -1;
    }
    std::uint32_t count(int from, int to) const override {
        std::array<std::uint8_t, BLOCK> v{};
        std::uint32_t n = 0;
        for (int x = from; x < to; x += BLOCK) {
            const int end = std::min(to, x + BLOCK);
            if (blur(x, end, v.data())) {
                n += inkCount(v.data(), 0, end - x, limit_);
            }
        }
        return n;
    }

private:
    // Blurred values of columns [x0, x1) (at most BLOCK) into out; false, with out untouched,
    // when the block cannot hold ink.
    bool blur(int x0, int x1, std::uint8_t* out) const {
        const int w = grey_.width();
        const int c0 = std::max(x0 - 1, 0);
        const int c1 = std::min(x1 + 1, w);
        if (inkLo_ > inkHi_) {
            return false;
        }
        const auto span = static_cast<std::uint8_t>(inkHi_ - inkLo_);
        unsigned candidate = 0;
        for (const std::uint8_t* row : rows_) {
            for (int x = c0; x < c1; ++x) {
                candidate |= static_cast<std::uint8_t>(row[x] - inkLo_) <= span ? 1u : 0u;
            }
        }
        if (candidate == 0) {
            return false;
        }
        // Column sums of the three table values, with the edge columns repeated past the border.
        std::array<std::uint16_t, BLOCK + 2> column{};
        for (int i = 0; i < x1 - x0 + 2; ++i) {
            const int x = std::clamp(x0 - 1 + i, 0, w - 1);
            column[static_cast<std::size_t>(i)] =
                static_cast<std::uint16_t>(lut_[rows_[0][x]] + lut_[rows_[1][x]] + lut_[rows_[2][x]]);
        }
        for (int i = 0; i < x1 - x0; ++i) {
            const unsigned sum = column[static_cast<std::size_t>(i)] +
                                 column[static_cast<std::size_t>(i) + 1] +
                                 column[static_cast<std::size_t>(i) + 2];
            out[i] = static_cast<std::uint8_t>((sum + 4u) / 9u);
        }
        return true;
    }

    const Image& grey_;
    const Lut& lut_;
    int limit_;
    int inkLo_ = 256;  // source values the table maps to ink lie in [inkLo_, inkHi_]
    int inkHi_ = -1;
    std::array<const std::uint8_t*, 3> rows_{};
};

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

Analysis analyse(const Image& img, double power, std::string_view background_color, const Image* greyOfImg) {
    const double threshold = threshold_from_power(power);
    CropGrey grey = cropGrey(img, background_color, greyOfImg);
    InkProfile ink = blurredInkProfile(grey.grey(), grey.lut, inkLimit(threshold));
    ink.ignorePixelsNearEdge();
    return Analysis{std::move(grey), threshold, std::move(ink)};
}

}  // namespace

InkProfile blurredInkProfile(const Image& grey, const Lut& lut, int limit) {
    InkProfile profile(grey.width(), grey.height());
    BlurredInkRow row(grey, lut, limit);
    for (int y = 0; y < grey.height(); ++y) {
        row.select(y);
        profile.addRow(y, row);
    }
    return profile;
}

InkProfile::InkProfile(int width, int height)
    : width_(width),
      height_(height),
      bandW_(static_cast<int>(EDGE_BAND * width)),
      bandH_(static_cast<int>(EDGE_BAND * height)),
      bottomStart_(static_cast<int>((1.0 - EDGE_BAND) * height)),
      rightStart_(static_cast<int>((1.0 - EDGE_BAND) * width)),
      rows_(static_cast<std::size_t>(std::max(height, 0))) {}

void InkProfile::addRow(int y, const InkRow& ink) {
    Row& r = rows_.at(static_cast<std::size_t>(y));
    const int w = width_;
    r.first = ink.first(0, w);
    if (r.first < 0) {
        return;
    }
    r.last = ink.last(r.first, w);
    r.firstInner = r.first >= bandW_ ? r.first : ink.first(bandW_, w);
    r.lastInner = r.last < rightStart_ ? r.last : ink.last(r.first, rightStart_);
    if (r.first < bandW_) {
        r.left = ink.count(r.first, bandW_);
    }
    if (r.last >= rightStart_) {
        r.right = ink.count(rightStart_, r.last + 1);
    }
    if (y < bandH_ || y >= bottomStart_) {
        r.all = ink.count(r.first, r.last + 1);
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

std::optional<Rect> get_bbox_crop_margin(const Image& img, double power, std::string_view background_color,
                                         const Image* grey, Histogram* levels) {
    const Analysis a = analyse(img, power, background_color, grey);
    if (levels != nullptr) {
        *levels = a.grey.levels;
    }
    return a.ink.boundingBox(img.height());
}

std::optional<Rect> get_bbox_crop_margin_page_number(const Image& img, double power,
                                                     std::string_view background_color, const Image* grey,
                                                     Histogram* levels) {
    const Analysis a = analyse(img, power, background_color, grey);
    if (levels != nullptr) {
        *levels = a.grey.levels;
    }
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
    std::erase_if(
        boxes, [&](const Box& b) { return b.x1 - b.x0 < MIN_SHAPE_W * w || b.y1 - b.y0 < MIN_SHAPE_H * h; });

    std::optional<int> lowestTop;
    for (const Box& b : boxes) {
        if (b.y1 == wh - 1) {
            lowestTop = std::min(lowestTop.value_or(b.y0), b.y0);
        }
    }
    const int m0 = lowestTop.value_or(0);
    std::vector<Box> candidates;
    std::copy_if(boxes.begin(), boxes.end(), std::back_inserter(candidates),
                 [&](const Box& b) { return b.y1 >= m0; });

    const bool pageNumber = candidates.size() == 1 &&
                            candidates[0].x1 - candidates[0].x0 <= MAX_SHAPE_W * w &&
                            candidates[0].y1 - candidates[0].y0 <= std::max(MAX_SHAPE_H * h, 3.0);
    if (!pageNumber) {
        return content;
    }
    // Leave out the number's top row, the row above it and everything below.
    return a.ink.boundingBox(windowTop + candidates[0].y0 - 1);
}

}  // namespace ikm
