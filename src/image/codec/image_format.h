#pragma once
// Recognising an image file by its first bytes.
#include <cstdint>
#include <span>
#include <string>

namespace ikm {

enum class ImageFormat { Unknown, Png, Jpeg, Gif, WebP, Jp2, J2k, Avif };

// The format whose signature the data starts with (at least 12 bytes are needed for WebP,
// JP2 and AVIF).
ImageFormat detectImageFormat(std::span<const std::uint8_t> head);

// "PNG", "JPEG", "GIF", "WEBP", "JPEG2000" (JP2 and J2K), "AVIF"; empty for Unknown.
std::string formatName(ImageFormat format);

}  // namespace ikm
