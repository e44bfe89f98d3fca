/*
 * Works out the size a page takes in a box and resamples it there. The sizes come from
 * whole-number arithmetic: the two ratios are compared by cross products, one side is pinned to
 * the box and the other rounded half to even. The padding path reuses that size, centres it, lets
 * the resize write into an uninitialised canvas and then paints the surroundings, so those two
 * steps together must cover every pixel. The cutting path instead passes a fractional source box
 * to the resize, and the thumbnail size is computed separately in floating point.
 */
#include "image/fit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "image/geometry.h"

namespace ikm {

namespace {

// numerator / denominator rounded to the nearest whole number, halves to even.
std::int64_t roundHalfEven(std::int64_t numerator, std::int64_t denominator) {
    // Expects a numerator of at least 0 and a positive denominator. Twice the remainder is
    // compared with the denominator, so no fraction is lost: 5 / 2 is a tie with even q = 2 and
    // stays 2, while 7 / 2 has odd q = 3 and becomes 4.
    const std::int64_t q = numerator / denominator;
    const std::int64_t twice = 2 * (numerator % denominator);
    if (twice > denominator || (twice == denominator && q % 2 != 0)) {
        return q + 1;
    }
    return q;
}

// -1 when the page is relatively taller than the box, 1 when wider, 0 for equal ratios.
int compareRatio(Size page, Size box) {
    // Cross products avoid division, so equal ratios compare as exactly equal; 64 bits hold the
    // product of any two int sides.
    const std::int64_t pageSide = std::int64_t{page.width} * box.height;
    const std::int64_t boxSide = std::int64_t{box.width} * page.height;
    return pageSide > boxSide ? 1 : (pageSide < boxSide ? -1 : 0);
}

struct Offset {
    int x = 0;
    int y = 0;
};

// Where a picture of `size` goes on a canvas of `box` in pad: centred along the side that falls
// short.
Offset centredOffset(Size size, Size box) {
    // At most one side falls short, because containSize pins the other to the box. An odd gap
    // cannot be split evenly: 67 spare columns give 33.5, so 34 go left and 33 right.
    if (size.width != box.width) {
        return {static_cast<int>(roundHalfEven(box.width - size.width, 2)), 0};
    }
    return {0, static_cast<int>(roundHalfEven(box.height - size.height, 2))};
}

// Fills every pixel of the canvas outside `inner` with `background`, row by row from one row of
// it.
void fillAround(Image& canvas, const Rect& inner, Colour background) {
    // A canvas row inside the rectangle gets only its left and right strips, which leaves the
    // resized picture untouched. The rectangle must lie within the canvas.
    const Image line(canvas.width(), 1, canvas.mode(), background);
    const std::size_t c = static_cast<std::size_t>(canvas.channels());
    const std::size_t left = static_cast<std::size_t>(inner.left) * c;
    const std::size_t right = static_cast<std::size_t>(inner.right) * c;
    for (int y = 0; y < canvas.height(); ++y) {
        std::uint8_t* row = canvas.row(y);
        if (y < inner.top || y >= inner.bottom) {
            std::memcpy(row, line.row(0), canvas.stride());
        } else {
            std::memcpy(row, line.row(0), left);
            std::memcpy(row + right, line.row(0) + right, canvas.stride() - right);
        }
    }
}

}  // namespace

Size containSize(Size page, Size box) {
    const int order = compareRatio(page, box);
    if (order > 0) {
        // The product is formed in 64 bits before dividing. A very flat page could round to height
        // 0, hence the minimum of 1.
        const auto h = roundHalfEven(std::int64_t{page.height} * box.width, page.width);
        return {box.width, static_cast<int>(std::max<std::int64_t>(h, 1))};
    }
    if (order < 0) {
        // A 1000 x 1500 page in a 600 x 800 box gives 533.33, so the result is 533 x 800.
        const auto w = roundHalfEven(std::int64_t{page.width} * box.height, page.height);
        return {static_cast<int>(std::max<std::int64_t>(w, 1)), box.height};
    }
    return box;
}

Image contain(const ImagePart& source, Size box, ResampleFilter filter) {
    const Size size = containSize(source.size(), box);
    // At the same size the pixels are taken over without resampling.
    if (size == source.size()) {
        return toImage(source);
    }
    return resize(source, size.width, size.height, filter);
}

Image fit(const ImagePart& source, Size box, ResampleFilter filter) {
    const double w = source.size().width;
    const double h = source.size().height;
    double cutWidth = w;
    double cutHeight = h;
    const int order = compareRatio(source.size(), box);
    if (order > 0) {
        // One side of the cut keeps the full page length. For a 1000 x 1500 page and a 600 x 800
        // box the other branch gives a cut height of 1333.33, starting at row 83.33.
        cutWidth = h * box.width / box.height;
    } else if (order < 0) {
        cutHeight = w * box.height / box.width;
    }
    const double left = (w - cutWidth) / 2.0;
    const double top = (h - cutHeight) / 2.0;
    return resize(source, box.width, box.height, filter,
                  SourceBox{left, top, left + cutWidth, top + cutHeight});
}

Image pad(const ImagePart& source, Size box, Colour background, ResampleFilter filter) {
    const Size size = containSize(source.size(), box);
    if (size == box) {
        return contain(source, box, filter);
    }
    const Offset at = centredOffset(size, box);
    if (size == source.size()) {
        return placeOnCanvas(toImage(source), box.width, box.height, at.x, at.y, background);
    }
    Image canvas(box.width, box.height, source.image->mode(), Uninitialised{});
    resizeInto(source, size.width, size.height, filter,
               SourceBox{0.0, 0.0, static_cast<double>(source.size().width),
                         static_cast<double>(source.size().height)},
               canvas, at.x, at.y);
    fillAround(canvas, Rect{at.x, at.y, at.x + size.width, at.y + size.height}, background);
    // A new canvas takes its own mode as original mode, so the source's has to be carried over.
    canvas.setOriginalMode(source.image->originalMode());
    return canvas;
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
    // The box is relatively at least as wide as the page, so the height is pinned and the width
    // computed.
    if (static_cast<double>(box.width) / box.height >= aspect) {
        const double y = box.height;
        size.width = pick(y * aspect, [&](double n) { return std::fabs(aspect - n / y); });
    } else {
        const double x = box.width;
        // A floor of 0 would divide by zero; error 0 selects it instead, and pick then raises it
        // to 1.
        size.height = pick(x / aspect, [&](double n) { return n == 0 ? 0.0 : std::fabs(aspect - x / n); });
    }
    return size;
}

}  // namespace ikm
