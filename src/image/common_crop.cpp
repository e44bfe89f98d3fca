/*
 * Prepares a page for the ink search and turns the box found on it into whole-pixel crop
 * coordinates. cropGrey settles which grey page to read and folds inversion and contrast stretch
 * into one table, processedGreyForCrop runs the blur through that table, and inkMask thresholds
 * the result. On the box side, limitCropToTenth and preserveMargin work in fractions of pixels,
 * and rounding waits until keptCropBox. The functions share no state beyond the CropGrey passed
 * between them.
 */
#include "image/common_crop.h"

#include <algorithm>
#include <cmath>

#include "image/colour.h"
#include "image/filter.h"

namespace ikm {

double threshold_from_power(double power) { return 240.0 - 64.0 * power; }

// Gaps are measured from the previous value, not from the start of the run: with a tolerance of 5,
// the values 10, 14, 19, 30 give (10, 19) and (30, 30).
std::vector<std::pair<int, int>> group_close_values(std::span<const int> vals, double max_dist_tolerated) {
    std::vector<std::pair<int, int>> runs;
    if (vals.empty()) {
        return runs;
    }
    int first = vals.front();
    int last = first;
    for (const int v : vals.subspan(1)) {
        if (v - last <= max_dist_tolerated) {
            last = v;
        } else {
            runs.emplace_back(first, last);
            first = v;
            last = v;
        }
    }
    runs.emplace_back(first, last);
    return runs;
}

CropGrey cropGrey(const Image& img, std::string_view background_color, const Image* grey) {
    CropGrey g;
    // For a colour page this points at img itself and grey() returns `converted` instead, so a
    // returned CropGrey holds no pointer into itself.
    g.page = grey != nullptr && grey->mode() == ImageMode::Grey && grey->size() == img.size() ? grey : &img;
    if (g.page->mode() != ImageMode::Grey) {
        g.converted = toGrey(img);
    }
    // Inversion and stretch folded into one table, which the blur applies as it reads.
    const bool invert = background_color != "white";
    g.levels = greyHistogram(g.grey());
    Histogram histogram = g.levels;
    Lut lut = identityLut();
    if (invert) {
        // Reversing the counts equals counting an inverted page, as level v moves to 255 - v;
        // `levels` keeps the original order.
        std::reverse(histogram.begin(), histogram.end());
        lut = invertLut();
    }
    const Histogram cut = cutHistogram(histogram, 1.0);
    if (const auto range = histogramRange(cut); range && range->second > range->first) {
        const Lut stretch = stretchLut(range->first, range->second);
        for (auto& v : lut) {
            // Stretch comes second: its range was measured on the already inverted levels.
            v = stretch[v];
        }
    }
    g.lut = lut;
    return g;
}

Image processedGreyForCrop(const Image& img, std::string_view background_color) {
    const CropGrey g = cropGrey(img, background_color);
    Image out(img.width(), img.height(), ImageMode::Grey, Uninitialised{});
    out.setOriginalMode(img.originalMode());
    boxBlur3Rows(g.grey(), &g.lut, 0, img.height(),
                 [&](int y, const std::uint8_t* row) { std::copy_n(row, out.stride(), out.row(y)); });
    return out;
}

namespace {

Lut inkMaskLut(double threshold) {
    // Levels are whole numbers, so v <= t is v <= floor(t); below 0 nothing is ink.
    const int limit = static_cast<int>(std::clamp(std::floor(threshold), -1.0, 255.0));
    return atMostLut(limit);
}

}  // namespace

Image inkMask(const Image& processed, double threshold) { return mapped(processed, inkMaskLut(threshold)); }

Image inkMask(Image&& processed, double threshold) {
    applyLut(processed, inkMaskLut(threshold));
    return std::move(processed);
}

RealBox limitCropToTenth(const Rect& box, int width, int height) {
    return {std::min(0.1 * width, static_cast<double>(box.left)),
            std::min(0.1 * height, static_cast<double>(box.top)),
            std::max(0.9 * width, static_cast<double>(box.right)),
            std::max(0.9 * height, static_cast<double>(box.bottom))};
}

RealBox preserveMargin(const RealBox& box, int width, int height, int percent) {
    if (percent == 0) {
        return box;
    }
    // With 20 percent on a page 1000 wide, left 100 becomes 80 and right 900 becomes 920.
    const double r = 1.0 - percent / 100.0;
    return {box.left * r, box.top * r, box.right + (width - box.right) * (1.0 - r),
            box.bottom + (height - box.bottom) * (1.0 - r)};
}

std::optional<Rect> keptCropBox(const RealBox& box, int width, int height, double minimum) {
    const double pageArea = static_cast<double>(width) * height;
    if (pageArea <= 0) {
        return std::nullopt;
    }
    const double area = (box.right - box.left) * (box.bottom - box.top);
    // The share is tested on the unrounded box. A sliver such as 10.4 to 10.5 can pass with a
    // minimum of 0, yet both edges round to 10, hence the second test below.
    if (area / pageArea < minimum) {
        return std::nullopt;
    }
    // nearbyint rounds halves to even in the default rounding mode. The box is kept inside the
    // page: a preserved margin above 100 % would otherwise pad the page with black.
    const auto toPixel = [](double v, int limit) {
        return static_cast<int>(std::clamp(std::nearbyint(v), 0.0, static_cast<double>(limit)));
    };
    const Rect rect{toPixel(box.left, width), toPixel(box.top, height), toPixel(box.right, width),
                    toPixel(box.bottom, height)};
    if (rect.empty()) {
        return std::nullopt;
    }
    return rect;
}

}  // namespace ikm
