#pragma once
// What margin cropping and inter-panel cropping share: the ink threshold, runs of close
// positions, the ink mask of a page and the box arithmetic of a page crop.
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "image/colour.h"
#include "image/filter.h"
#include "image/geometry.h"
#include "image/image.h"

namespace ikm {

// A crop rectangle (left, top, right, bottom; right and bottom exclusive) before it is
// rounded to whole pixels.
struct RealBox {
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;

    bool operator==(const RealBox&) const = default;
};

// Grey level at or below which a processed pixel counts as ink: 240 - 64 x power
// (176 for 1.0, 112 for 2.0, 208 for 0.5). Powers above 3.75 give a negative threshold: no ink.
double threshold_from_power(double power);

// Splits ascending positions into runs (first, last): a position at most `max_dist_tolerated`
// after the last one of the current run extends it, a later one starts a new run.
// An empty list gives no runs.
std::vector<std::pair<int, int>> group_close_values(std::span<const int> vals, double max_dist_tolerated);

// The grey page the ink search starts from and the table (inversion, stretch) through which
// its blur reads it: the processed page below is the 3 x 3 box blur of lut applied to grey().
// Refers to the page it was made from (or to `grey`, the page's grey conversion when the
// caller has it), which must outlive it.
struct CropGrey {
    const Image* page = nullptr;  // Grey: the page itself or the caller's conversion
    Image converted;              // the grey conversion made here
    Lut lut{};
    Histogram levels{};  // of grey(), as it is (before the table)
    const Image& grey() const { return page->mode() == ImageMode::Grey ? *page : converted; }
};
CropGrey cropGrey(const Image& img, std::string_view background_color, const Image* grey = nullptr);

// The page as the ink search sees it: 8-bit grey (inverted unless `background_color` is "white",
// so the background is always light), contrast stretched with a 1 % cut-off at each end, then
// blurred with a 3 x 3 box (edges repeated). Any pixel format is accepted.
Image processedGreyForCrop(const Image& img, std::string_view background_color);

// 8-bit mask of `processed` (a grey image): 255 where the value is at most `threshold`, else 0.
// A processed page given up by the caller becomes the mask in place.
Image inkMask(const Image& processed, double threshold);
Image inkMask(Image&& processed, double threshold);

// Limits the cut to a tenth of the page on each side: left <= 0.1 w, top <= 0.1 h,
// right >= 0.9 w, bottom >= 0.9 h.
RealBox limitCropToTenth(const Rect& box, int width, int height);

// Gives back `percent` % of each cut margin (0 leaves the box as it is).
RealBox preserveMargin(const RealBox& box, int width, int height, int percent);

// The whole-pixel box to crop to (coordinates rounded to nearest, halves to even), or none when
// the box keeps less than `minimum` of the page area (a ratio, 0 keeps every box) or would be empty.
std::optional<Rect> keptCropBox(const RealBox& box, int width, int height, double minimum);

}  // namespace ikm
