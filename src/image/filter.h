#pragma once
// Neighbourhood filters, point maps through 8-bit lookup tables, and row/column ranks.
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "image/image.h"

namespace ikm {

// 3 x 3 mean: every value becomes the mean of itself and its eight neighbours, rounded to
// the nearest level; pixels past the border repeat the edge pixel. Per channel, Grey and RGB.
Image boxBlur3(const Image& image);

// A point map: value v becomes lut[v].
using Lut = std::array<std::uint8_t, 256>;

// Rows [rowBegin, rowEnd) of boxBlur3(mapped(image, *lut)) (of boxBlur3(image) when lut is
// null), computed one at a time without building either image: sink(y, row) gets each blurred
// row (stride bytes), valid only during the call. Grey and RGB.
void boxBlur3Rows(const Image& image, const Lut* lut, int rowBegin, int rowEnd,
                  const std::function<void(int, const std::uint8_t*)>& sink);

// 3 x 3 edge kernel (8 at the centre, -1 at the eight neighbours), clamped to 0..255. The
// outermost rows and columns are not filtered and keep their values. Grey only
// (std::invalid_argument otherwise).
Image edgeFilter(const Image& grey);

Lut identityLut();
// 255 - v.
Lut invertLut();
// 255 where v <= limit, else 0 (ink masks: dark is ink).
Lut atMostLut(int limit);
// 255 where v >= limit, else 0.
Lut atLeastLut(int limit);
// Linear stretch with preserved tone: v becomes trunc(v x s - lo x s) clamped to 0..255,
// s = 255 / (hi - lo). With hi <= lo the identity.
Lut stretchLut(int lo, int hi);

// dst[i] = lut[src[i]] for i < n; dst may be src.
void mapBytes(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, const Lut& lut);

// Applies the same table to every channel in place (Grey and RGB; Palette images map
// their palette entries instead of the indices).
void applyLut(Image& image, const Lut& lut);
Image mapped(const Image& image, const Lut& lut);

// Largest value of each row (height entries) or each column (width entries) over all
// channels; the cheap test for blank rows and columns of a mask.
std::vector<std::uint8_t> rowMaxima(const Image& image);
std::vector<std::uint8_t> columnMaxima(const Image& image);

// Number of pixels (Grey) with a value at least `limit`, inside the whole image.
std::uint64_t countAtLeast(const Image& grey, int limit);

}  // namespace ikm
