#pragma once
// Resampling with separable convolution filters.
#include "image/filter.h"
#include "image/geometry.h"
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

// The picture a resize starts from, read in place: the part `rect` of `image` (inside it), each
// value v read as (*lut)[v] when there is a table. Resizing it gives exactly what resizing that
// part cut out and mapped through the table would give, without making either copy.
struct ImagePart {
    // The whole image as it is (implicit: every image is a part of itself).
    ImagePart(const Image& image) : image(&image), rect{0, 0, image.width(), image.height()} {}
    ImagePart(const Image& image, const Rect& rect, const Lut* lut = nullptr)
        : image(&image), rect(rect), lut(lut) {}
    Size size() const { return {rect.width(), rect.height()}; }

    const Image* image;
    Rect rect;
    const Lut* lut = nullptr;
};

// The part cut out and mapped, as an image of its own (with the image's original mode).
Image toImage(const ImagePart& part);

// Resamples the whole part (or `box` of it, in the part's coordinates) to exactly width x
// height, in two separable passes with 8-bit results in between: the vertical pass first when
// the height shrinks, the horizontal one first otherwise. Weights are fixed point. Grey and RGB
// only (std::invalid_argument for Palette, for a size below 1, for a rectangle outside the
// image or a box outside the part). A part already of that size with the whole part as box
// comes back as it is (toImage).
Image resize(const ImagePart& source, int width, int height, ResampleFilter filter);
Image resize(const ImagePart& source, int width, int height, ResampleFilter filter, const SourceBox& box);
// The same result written into `target` with its top left corner at (x, y); the target must
// have the source's mode and room for the result there (std::invalid_argument otherwise).
// Nothing else of the target is written.
void resizeInto(const ImagePart& source, int width, int height, ResampleFilter filter, const SourceBox& box,
                Image& target, int x, int y);

}  // namespace ikm
