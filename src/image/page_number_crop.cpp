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

struct Mask {
    Image processed;  // grey page after stretch and blur
    Image ink;        // 255 = ink, edge specks removed
    double threshold = 0;
};

Mask buildMask(const Image& img, double power, std::string_view background_color) {
    Mask m;
    m.processed = processedGreyForCrop(img, background_color);
    m.threshold = threshold_from_power(power);
    m.ink = inkMask(m.processed, m.threshold);
    ignore_pixels_near_edge(m.ink);
    return m;
}

// Clears the band when its ink share is above 0 and below the limit.
void clearSparseBand(Image& mask, int x0, int x1, int y0, int y1) {
    if (x1 <= x0 || y1 <= y0) {
        return;
    }
    std::uint64_t ink = 0;
    for (int y = y0; y < y1; ++y) {
        const std::uint8_t* row = mask.row(y);
        ink += static_cast<std::uint64_t>(std::count_if(row + x0, row + x1, [](std::uint8_t v) { return v != 0; }));
    }
    const double share = static_cast<double>(ink) / (static_cast<double>(x1 - x0) * (y1 - y0));
    if (share > 0 && share < EDGE_MAX_INK_SHARE) {
        for (int y = y0; y < y1; ++y) {
            std::fill(mask.row(y) + x0, mask.row(y) + x1, std::uint8_t{0});
        }
    }
}

// Bounding box of the ink in rows [0, rowEnd) (page coordinates).
std::optional<Rect> inkBoxAbove(const Image& ink, int rowEnd) {
    rowEnd = std::clamp(rowEnd, 0, ink.height());
    if (rowEnd == ink.height()) {
        return boundingBox(ink);
    }
    if (rowEnd == 0) {
        return std::nullopt;
    }
    return boundingBox(crop(ink, Rect{0, 0, ink.width(), rowEnd}));
}

}  // namespace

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
    return boundingBox(buildMask(img, power, background_color).ink);
}

std::optional<Rect> get_bbox_crop_margin_page_number(const Image& img, double power,
                                                     std::string_view background_color) {
    const Mask m = buildMask(img, power, background_color);
    const auto content = boundingBox(m.ink);
    if (!content) {
        return std::nullopt;
    }
    const int w = img.width();
    const int h = img.height();
    const int wh = static_cast<int>(h * WINDOW_H);
    const int windowTop = content->bottom - wh;

    // Shapes of dark pixels in the bottom strip of the content; rows above the page are background.
    std::vector<Box> boxes;
    std::vector<int> dark;
    for (int i = 0; i < wh; ++i) {
        const int y = windowTop + i;
        if (y < 0) {
            continue;
        }
        dark.clear();
        const std::uint8_t* row = m.processed.row(y);
        for (int x = content->left; x < content->right; ++x) {
            if (row[x] <= m.threshold) {
                dark.push_back(x - content->left);
            }
        }
        for (const auto& [x0, x1] : group_close_values(dark, MAX_DIST_W * w)) {
            boxes.push_back({x0, x1, i, i});
        }
    }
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
    return inkBoxAbove(m.ink, windowTop + candidates[0].y0 - 1);
}

}  // namespace ikm
