#pragma once
// Reduction to a palette: Floyd-Steinberg error diffusion, plain nearest mapping and an
// adaptive (median cut) palette for colour pages.
#include <cstdint>
#include <vector>

#include "image/image.h"

namespace ikm {

// Maps the image (Grey, RGB or Palette, taken as RGB) onto `palette` (flat R,G,B triples,
// 1 to 256 entries) with Floyd-Steinberg error diffusion: rows top to bottom, pixels left to
// right; each pixel plus the error carried to it (kept exactly, rounded to the nearest level
// with halves up when it is added), clamped to 0..255, takes the nearest entry by squared
// RGB distance (the lowest index on a tie) and passes its error on 7/16 right, 3/16 below
// left, 5/16 below, 1/16 below right. Returns a Palette image holding
// `palette`. Throws std::invalid_argument for an empty or malformed palette.
Image quantizeFloydSteinberg(const Image& image, const std::vector<std::uint8_t>& palette);

// The same mapping without error diffusion.
Image quantizeNearest(const Image& image, const std::vector<std::uint8_t>& palette);

// A Palette image of at most maxColours (1..256) colours: exact when the image holds no
// more distinct colours, otherwise a median-cut palette with nearest mapping.
Image quantizeAdaptive(const Image& image, int maxColours = 256);

}  // namespace ikm
