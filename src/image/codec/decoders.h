#pragma once
// The decoder of each format, behind decodeImage. Each checks the pixel limit before it
// allocates and follows the contract of decode.h.
#include <cstdint>
#include <span>

#include "image/image.h"

namespace ikm::codec {

using Bytes = std::span<const std::uint8_t>;

Image decodeJpeg(Bytes data, std::uint64_t pixelLimit);
Image decodePng(Bytes data, std::uint64_t pixelLimit);
Image decodeGif(Bytes data, std::uint64_t pixelLimit);
Image decodeWebp(Bytes data, std::uint64_t pixelLimit);
Image decodeJpeg2000(Bytes data, bool bareCodestream, std::uint64_t pixelLimit);
Image decodeAvif(Bytes data, std::uint64_t pixelLimit);

// Lays `count` pixels of `channels` bytes each (2: grey + alpha, 4: RGB + alpha) over white
// and writes them without alpha (1 or 3 bytes each) to dst; dst may equal src.
void flattenOnWhite(const std::uint8_t* src, int channels, std::uint8_t* dst, std::size_t count);

}  // namespace ikm::codec
