#pragma once
// Resampling with separable convolution filters.
#include "image/image.h"

namespace ikm {

// Lanczos: three lobes. Bicubic: Keys cubic with a = -0.5. When shrinking, the kernel is
// widened by the reduction factor so every source pixel contributes.
enum class ResampleFilter { Lanczos, Bicubic };

// A source region in pixel coordinates; fractions of a pixel are allowed.
struct SourceBox {
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;
};

// Resamples the whole image (or `box` of it) to exactly width x height, in two separable
// passes with 8-bit results in between: the vertical pass first when the height shrinks,
// the horizontal one first otherwise. Weights are fixed point. Grey and RGB only
// (std::invalid_argument for Palette, for a size below 1 or for a box outside the image).
// An image already of that size with the whole image as box is returned unchanged.
Image resize(const Image& image, int width, int height, ResampleFilter filter);
Image resize(const Image& image, int width, int height, ResampleFilter filter, const SourceBox& box);

}  // namespace ikm
