#pragma once
// Decoding of page images: PNG, JPEG, GIF, WebP, JPEG 2000 (JP2 and bare J2K) and AVIF,
// recognised by their content, not their name.
//
// Results are Grey or RGB, 8 bits per channel, with originalMode() telling what the file
// held (Bilevel for 1-bit grey PNGs, Grey, Palette for palette PNGs and GIFs, RGB).
// - Alpha (and palette transparency) is flattened onto white: e-ink pages have a white
//   background, and the colour stored under transparent pixels is arbitrary (often black).
// - 16-bit samples are scaled to 8 bits with rounding.
// - CMYK/YCCK JPEGs become RGB (Adobe files store inverted CMYK).
// - A GIF gives its first frame on its logical screen.
// - A JPEG's EXIF orientation is applied: pages come out upright, as viewers show them.
// - Files whose data ends early decode as far as their data goes (the rest is filled with a
//   plain colour: mid-grey for JPEG, white for GIF and transparent PNG, else black); a file
//   damaged within its header, or not an image, throws std::runtime_error with the
//   decoder's message (AVIF needs its whole data).
#include <cstdint>
#include <filesystem>
#include <span>

#include "image/image.h"

namespace ikm {

// Images above this many pixels (about 2 GiB of three-byte pixels) are suspicious...
inline constexpr std::uint64_t MAX_IMAGE_PIXELS = 715827882;
// ...and images above twice that are refused.
inline constexpr std::uint64_t DEFAULT_PIXEL_LIMIT = 2 * MAX_IMAGE_PIXELS;

// Throws std::runtime_error naming the pixel count and the limit when width x height
// exceeds `limit`. Used by the decoders before they allocate.
void checkPixelLimit(std::uint64_t width, std::uint64_t height, std::uint64_t limit);

Image decodeImage(const std::filesystem::path& file, std::uint64_t pixelLimit = DEFAULT_PIXEL_LIMIT);
Image decodeImage(std::span<const std::uint8_t> data, std::uint64_t pixelLimit = DEFAULT_PIXEL_LIMIT);

}  // namespace ikm
