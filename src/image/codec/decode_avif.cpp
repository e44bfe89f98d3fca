// AVIF decoding through libavif (first image of a sequence).
#include <stdexcept>
#include <string>
#include <vector>

#include "image/codec/avif_handles.h"
#include "image/codec/decode.h"
#include "image/codec/decoders.h"

namespace ikm::codec {

namespace {

// Joins libavif's generic text for the result with the decoder's own detail, if it recorded one.
// The detail lives inside the decoder, so this has to run before the decoder is destroyed.
std::runtime_error failure(avifResult result, const avifDecoder& decoder) {
    std::string text = std::string("AVIF decoder: ") + avifResultToString(result);
    if (decoder.diag.error[0] != '\0') {
        text += std::string(": ") + decoder.diag.error;
    }
    return std::runtime_error(text);
}

}  // namespace

Image decodeAvif(Bytes data, std::uint64_t pixelLimit) {
    avif::Decoder decoder = avif::makeDecoder();
    if (!decoder) {
        throw std::runtime_error("AVIF decoder: out of memory");
    }
    // Tall strips may exceed libavif's default side limit; our pixel limit applies instead.
    // (Its total size limit of 16384 x 16384 pixels can only be lowered, so it stays.)
    decoder->imageDimensionLimit = 0;
    // libavif reads from the caller's buffer without copying it, so the data must stay valid as
    // long as the decoder does.
    avifResult result = avifDecoderSetIOMemory(decoder.get(), data.data(), data.size());
    if (result == AVIF_RESULT_OK) {
        result = avifDecoderParse(decoder.get());
    }
    if (result != AVIF_RESULT_OK) {
        throw failure(result, *decoder);
    }
    // Parsing yields the dimensions without decoding pixels, so an oversized picture is refused
    // before the expensive step.
    checkPixelLimit(decoder->image->width, decoder->image->height, pixelLimit);
    result = avifDecoderNextImage(decoder.get());
    if (result != AVIF_RESULT_OK) {
        throw failure(result, *decoder);
    }
    // The frame belongs to the decoder and is released with it.
    avifImage* frame = decoder->image;
    const bool alpha = decoder->alphaPresent != 0 && frame->alphaPlane != nullptr;
    const int width = static_cast<int>(frame->width);
    const int height = static_cast<int>(frame->height);
    Image image(width, height, ImageMode::RGB);
    std::vector<std::uint8_t> withAlpha;

    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, frame);
    // The defaults copy the frame's depth, so a 10-bit file would otherwise produce two-byte
    // samples that fit neither buffer.
    rgb.depth = 8;
    rgb.format = alpha ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
    // With alpha, the conversion goes through an RGBA scratch buffer of four bytes per pixel; an
    // opaque frame is converted straight into the page, using the page's own stride.
    if (alpha) {
        withAlpha.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
        rgb.pixels = withAlpha.data();
        rgb.rowBytes = static_cast<std::uint32_t>(width) * 4;
    } else {
        rgb.pixels = image.pixels().data();
        rgb.rowBytes = static_cast<std::uint32_t>(image.stride());
    }
    result = avifImageYUVToRGB(frame, &rgb);
    if (result != AVIF_RESULT_OK) {
        throw failure(result, *decoder);
    }
    if (alpha) {
        // Both buffers are treated as one run of width x height pixels, which relies on page rows
        // having no padding.
        flattenOnWhite(withAlpha.data(), 4, image.pixels().data(),
                       static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    }
    return image;
}

}  // namespace ikm::codec
