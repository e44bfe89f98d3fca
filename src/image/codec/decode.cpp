/*
 * Turns encoded image bytes into an Image by passing them to the one decoder that matches the
 * format found in the data. The path overload reads the file and joins the span overload, and the
 * pixel limit travels on unchanged, for the decoders to enforce through checkPixelLimit. PNG
 * decoding also comes back here to flatten its alpha.
 */
#include "image/codec/decode.h"

#include <stdexcept>
#include <string>

#include "image/codec/decoders.h"
#include "image/codec/image_format.h"
#include "startup/shared/file_bytes.h"

namespace ikm {

void checkPixelLimit(std::uint64_t width, std::uint64_t height, std::uint64_t limit) {
    // Both sides fit in 32 bits in every format, so the product cannot overflow.
    const std::uint64_t pixels = width * height;
    // A size equal to the limit still passes.
    if (pixels > limit) {
        throw std::runtime_error("Image size (" + std::to_string(pixels) + " pixels) exceeds the limit of " +
                                 std::to_string(limit) + " pixels.");
    }
}

Image decodeImage(const std::filesystem::path& file, std::uint64_t pixelLimit) {
    // Must outlive the call below, which only views these bytes.
    const std::vector<std::uint8_t> data = readFile(file);
    return decodeImage(data, pixelLimit);
}

Image decodeImage(std::span<const std::uint8_t> data, std::uint64_t pixelLimit) {
    switch (detectImageFormat(data)) {
        case ImageFormat::Jpeg:
            return codec::decodeJpeg(data, pixelLimit);
        case ImageFormat::Png:
            return codec::decodePng(data, pixelLimit);
        case ImageFormat::Gif:
            return codec::decodeGif(data, pixelLimit);
        case ImageFormat::WebP:
            return codec::decodeWebp(data, pixelLimit);
        case ImageFormat::Jp2:
            return codec::decodeJpeg2000(data, false, pixelLimit);
        case ImageFormat::J2k:
            return codec::decodeJpeg2000(data, true, pixelLimit);
        case ImageFormat::Avif:
            return codec::decodeAvif(data, pixelLimit);
        case ImageFormat::Unknown:
            break;
    }
    throw std::runtime_error("cannot identify image file");
}

namespace codec {

// Alpha is the last channel of each src pixel; dst needs count * (channels - 1) bytes, without row
// padding.
void flattenOnWhite(const std::uint8_t* src, int channels, std::uint8_t* dst, std::size_t count) {
    const int colours = channels - 1;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = src + i * static_cast<std::size_t>(channels);
        const unsigned a = p[colours];
        std::uint8_t* q = dst + i * static_cast<std::size_t>(colours);
        for (int c = 0; c < colours; ++c) {
            // Adding 127 rounds to nearest: value 100 at alpha 128 gives (12800 + 32385 + 127) /
            // 255 = 177. Alpha 0 gives 255, alpha 255 keeps the value.
            q[c] = static_cast<std::uint8_t>((p[c] * a + 255u * (255u - a) + 127u) / 255u);
        }
    }
}

}  // namespace codec

}  // namespace ikm
