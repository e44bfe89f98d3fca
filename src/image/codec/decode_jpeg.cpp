// JPEG decoding through libjpeg(-turbo). The functions that call into libjpeg set the jump
// target and hold no objects with destructors; everything else lives in decodeJpeg.
#include <stdexcept>
#include <string>
#include <vector>

#include "image/codec/decode.h"
#include "image/codec/decoders.h"
#include "image/codec/exif.h"
#include "image/codec/jpeg_handles.h"

namespace ikm::codec {

namespace {

bool readHeader(jpeg::Decompressor& d, const std::uint8_t* data, std::size_t size) {
    if (setjmp(d.err.jump) != 0) {
        return false;
    }
    d.created = true;
    jpeg_create_decompress(&d.info);
    jpeg_mem_src(&d.info, data, static_cast<unsigned long>(size));
    jpeg_read_header(&d.info, TRUE);
    return true;
}

// Reads every scanline into buffer (rows of `stride` bytes); *rowsDone counts the rows
// delivered so far, so a later failure still leaves them usable.
bool readRows(jpeg::Decompressor& d, std::uint8_t* buffer, std::size_t stride, int* rowsDone) {
    if (setjmp(d.err.jump) != 0) {
        return false;
    }
    jpeg_start_decompress(&d.info);
    while (d.info.output_scanline < d.info.output_height) {
        JSAMPROW row = buffer + static_cast<std::size_t>(d.info.output_scanline) * stride;
        jpeg_read_scanlines(&d.info, &row, 1);
        *rowsDone = static_cast<int>(d.info.output_scanline);
    }
    jpeg_finish_decompress(&d.info);
    return true;
}

std::runtime_error failure(const jpeg::Decompressor& d) {
    return std::runtime_error(std::string("JPEG decoder: ") + d.err.message);
}

// The pixels as stored, before the EXIF orientation.
Image decodeStored(Bytes data, std::uint64_t pixelLimit) {
    jpeg::Decompressor d;
    if (!readHeader(d, data.data(), data.size())) {
        throw failure(d);
    }
    const int width = static_cast<int>(d.info.image_width);
    const int height = static_cast<int>(d.info.image_height);
    checkPixelLimit(d.info.image_width, d.info.image_height, pixelLimit);

    const J_COLOR_SPACE space = d.info.jpeg_color_space;
    const bool cmyk = space == JCS_CMYK || space == JCS_YCCK;
    const bool grey = space == JCS_GRAYSCALE;
    // libjpeg cannot turn CMYK into RGB itself; it gives CMYK (YCCK converted) and the
    // conversion happens below.
    d.info.out_color_space = cmyk ? JCS_CMYK : (grey ? JCS_GRAYSCALE : JCS_RGB);

    // Rows the decoder could not give stay black; the rest is written by it, so no zero fill first.
    Image image(width, height, grey ? ImageMode::Grey : ImageMode::RGB, Uninitialised{});
    const auto blackFrom = [&](int row) {
        std::fill(image.pixels().begin() +
                      static_cast<std::ptrdiff_t>(image.stride() * static_cast<std::size_t>(row)),
                  image.pixels().end(), std::uint8_t{0});
    };
    int rowsDone = 0;
    if (!cmyk) {
        if (!readRows(d, image.pixels().data(), image.stride(), &rowsDone) && rowsDone == 0) {
            throw failure(d);
        }
        blackFrom(rowsDone);
        return image;
    }

    std::vector<std::uint8_t> inks(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
    const bool ok = readRows(d, inks.data(), static_cast<std::size_t>(width) * 4, &rowsDone);
    if (!ok && rowsDone == 0) {
        throw failure(d);
    }
    // Adobe applications store CMYK inverted (0 = full ink); the product of the inverted
    // ink and the inverted black is then the channel's light.
    const bool inverted = d.info.saw_Adobe_marker != 0;
    std::uint8_t* rgb = image.pixels().data();
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(rowsDone);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* p = &inks[4 * i];
        const unsigned k = inverted ? p[3] : 255u - p[3];
        for (int c = 0; c < 3; ++c) {
            const unsigned ink = inverted ? p[c] : 255u - p[c];
            rgb[3 * i + static_cast<std::size_t>(c)] = static_cast<std::uint8_t>((ink * k + 127u) / 255u);
        }
    }
    blackFrom(rowsDone);
    image.setOriginalMode(ImageMode::RGB);
    return image;
}

}  // namespace

Image decodeJpeg(Bytes data, std::uint64_t pixelLimit) {
    return applyOrientation(decodeStored(data, pixelLimit), jpegOrientation(data));
}

}  // namespace ikm::codec
