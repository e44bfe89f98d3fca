/*
 * Works out target sizes and source cuts for fitting a page into a box, leaving the pixel work to
 * resize and placeOnCanvas. compareRatio decides which side is pinned to the box, and the other
 * follows from it; pad builds on contain, which builds on containSize. thumbnailSize stands apart,
 * with its own rounding and no enlarging.
 */
#include "image/fit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "image/geometry.h"

namespace ikm {

namespace {

// numerator / denominator rounded to the nearest whole number, halves to even.
std::int64_t roundHalfEven(std::int64_t numerator, std::int64_t denominator) {
    // Expects a numerator of at least 0 and a positive denominator. 5 / 2 leaves twice equal to
    // the denominator with q = 2 even, so 2; 7 / 2 has q = 3 odd, so 4.
    const std::int64_t q = numerator / denominator;
    const std::int64_t twice = 2 * (numerator % denominator);
    if (twice > denominator || (twice == denominator && q % 2 != 0)) {
        return q + 1;
    }
    return q;
}

// -1 when the page is relatively taller than the box, 1 when wider, 0 for equal ratios.
int compareRatio(Size page, Size box) {
    // Cross-multiplying in 64 bits compares the ratios exactly, without division or int overflow.
    const std::int64_t pageSide = std::int64_t{page.width} * box.height;
    const std::int64_t boxSide = std::int64_t{box.width} * page.height;
    return pageSide > boxSide ? 1 : (pageSide < boxSide ? -1 : 0);
}

}  // namespace

Size containSize(Size page, Size box) {
    const int order = compareRatio(page, box);
    if (order > 0) {
        const auto h = roundHalfEven(std::int64_t{page.height} * box.width, page.width);
        return {box.width, static_cast<int>(std::max<std::int64_t>(h, 1))};
    }
    if (order < 0) {
        const auto w = roundHalfEven(std::int64_t{page.width} * box.height, page.height);
        return {static_cast<int>(std::max<std::int64_t>(w, 1)), box.height};
    }
    return box;
}

Image contain(const Image& image, Size box, ResampleFilter filter) {
    const Size size = containSize(image.size(), box);
    if (size == image.size()) {
        return image;
    }
    return resize(image, size.width, size.height, filter);
}

Image fit(const Image& image, Size box, ResampleFilter filter) {
    const double w = image.width();
    const double h = image.height();
    double cutWidth = w;
    double cutHeight = h;
    const int order = compareRatio(image.size(), box);
    if (order > 0) {
        // A 400 x 300 page for a 100 x 100 box is cut to width 300, columns 50 to 350, at full
        // height.
        cutWidth = h * box.width / box.height;
    } else if (order < 0) {
        cutHeight = w * box.height / box.width;
    }
    const double left = (w - cutWidth) / 2.0;
    const double top = (h - cutHeight) / 2.0;
    return resize(image, box.width, box.height, filter,
                  SourceBox{left, top, left + cutWidth, top + cutHeight});
}

Image pad(const Image& image, Size box, Colour background, ResampleFilter filter) {
    Image resized = contain(image, box, filter);
    if (resized.size() == box) {
        return resized;
    }
    int x = 0;
    int y = 0;
    // contain pins at least one side to the box, so one offset at most is needed.
    if (resized.width() != box.width) {
        x = static_cast<int>(roundHalfEven(box.width - resized.width(), 2));
    } else {
        y = static_cast<int>(roundHalfEven(box.height - resized.height(), 2));
    }
    return placeOnCanvas(resized, box.width, box.height, x, y, background);
}

Size thumbnailSize(Size page, Size box) {
    if (box.width >= page.width && box.height >= page.height) {
        return page;
    }
    const double aspect = static_cast<double>(page.width) / page.height;
    // Of floor and ceiling, the one whose ratio error is smaller (floor on a tie), at least 1.
    const auto pick = [](double exact, auto&& error) {
        const double lo = std::floor(exact);
        const double hi = std::ceil(exact);
        return static_cast<int>(std::max(error(hi) < error(lo) ? hi : lo, 1.0));
    };
    Size size = box;
    // 1000 x 700 into 128 x 128 pins the width; the exact height is 89.6, and 90 (ratio 1.422) is
    // closer to 1.4286 than 89 (1.438), so 90.
    if (static_cast<double>(box.width) / box.height >= aspect) {
        const double y = box.height;
        size.width = pick(y * aspect, [&](double n) { return std::fabs(aspect - n / y); });
    } else {
        const double x = box.width;
        // The floor can be 0 here; calling its error 0 avoids the division, and pick then raises
        // the result to 1.
        size.height = pick(x / aspect, [&](double n) { return n == 0 ? 0.0 : std::fabs(aspect - x / n); });
    }
    return size;
}

}  // namespace ikm
