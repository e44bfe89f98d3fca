#include "image/image.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "image/codec/decode.h"
#include "image/colour.h"

namespace ikm {

namespace {

// Negative sizes are refused before the casts, which would turn -1 into a huge unsigned number.
// The overflow test divides instead of multiplying, so it cannot overflow itself, and a width of 0
// skips it to avoid dividing by zero.
std::size_t bufferSize(int width, int height, ImageMode mode) {
    if (width < 0 || height < 0) {
        throw std::invalid_argument("Image size must not be negative");
    }
    if (mode == ImageMode::Bilevel) {
        throw std::invalid_argument("Bilevel is only an original mode; store such pixels as Grey");
    }
    const auto w = static_cast<std::uint64_t>(width);
    const auto h = static_cast<std::uint64_t>(height);
    const auto c = static_cast<std::uint64_t>(channelCount(mode));
    if (w != 0 && h > std::numeric_limits<std::size_t>::max() / w / c) {
        throw std::invalid_argument("Image size overflows memory");
    }
    // Every size that follows from input (a screen, a joined strip, a canvas) meets the limit the
    // decoders apply, so that an absurd one is an error with a text, not an allocator failure.
    checkPixelLimit(w, h, DEFAULT_PIXEL_LIMIT);
    return static_cast<std::size_t>(w * h * c);
}

}  // namespace

// The explicit 0 selects the allocator's construct() with a value and so clears the buffer; the
// constructor below omits it and leaves the bytes unset.
Image::Image(int width, int height, ImageMode mode)
    : width_(width),
      height_(height),
      mode_(mode),
      originalMode_(mode),
      pixels_(bufferSize(width, height, mode), 0) {}

Image::Image(int width, int height, ImageMode mode, Uninitialised)
    : width_(width),
      height_(height),
      mode_(mode),
      originalMode_(mode),
      pixels_(bufferSize(width, height, mode)) {}

void Image::keepPart(int left, int top, int width, int height) {
    if (left < 0 || top < 0 || width < 0 || height < 0 || width > width_ - left || height > height_ - top) {
        throw std::invalid_argument("The kept part must lie inside the image");
    }
    const std::size_t channels = static_cast<std::size_t>(this->channels());
    const std::size_t oldStride = stride();
    const std::size_t newStride = static_cast<std::size_t>(width) * channels;
    std::uint8_t* base = pixels_.data();
    if (newStride == oldStride) {
        // Whole rows: one block, and none at all when the top row stays.
        if (top > 0 && height > 0) {
            std::memmove(base, base + static_cast<std::size_t>(top) * oldStride,
                         static_cast<std::size_t>(height) * oldStride);
        }
        height_ = height;
        pixels_.resize(static_cast<std::size_t>(height) * newStride);
        return;
    }
    // Each row moves to a lower address than its source, so rows in order never overwrite
    // one still to be read.
    for (int y = 0; y < height; ++y) {
        std::memmove(
            base + static_cast<std::size_t>(y) * newStride,
            base + static_cast<std::size_t>(top + y) * oldStride + static_cast<std::size_t>(left) * channels,
            newStride);
    }
    width_ = width;
    height_ = height;
    pixels_.resize(static_cast<std::size_t>(height) * newStride);
}

Image::Image(int width, int height, ImageMode mode, Colour fill)
    : Image(width, height, mode, Uninitialised{}) {
    if (mode == ImageMode::Palette) {
        throw std::invalid_argument("A Palette image cannot be filled with a colour");
    }
    if (mode == ImageMode::Grey) {
        std::fill(pixels_.begin(), pixels_.end(), greyValue(fill));
        return;
    }
    // Equal channels make all bytes the same, so one plain fill does for white, black and greys.
    if (fill.r == fill.g && fill.g == fill.b) {
        std::fill(pixels_.begin(), pixels_.end(), fill.r);
        return;
    }
    // Written as i + 2 because size() - 2 would wrap around for an empty image.
    for (std::size_t i = 0; i + 2 < pixels_.size(); i += 3) {
        pixels_[i] = fill.r;
        pixels_[i + 1] = fill.g;
        pixels_[i + 2] = fill.b;
    }
}

void Image::setPalette(std::vector<std::uint8_t> palette) {
    if (mode_ != ImageMode::Palette) {
        throw std::invalid_argument("Only Palette images have a palette");
    }
    if (palette.size() % 3 != 0 || palette.size() > 256 * 3) {
        throw std::invalid_argument("A palette is up to 256 R,G,B triples");
    }
    palette_ = std::move(palette);
}

}  // namespace ikm
