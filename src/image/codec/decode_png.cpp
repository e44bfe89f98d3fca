// PNG decoding through libpng. The functions that call into libpng set the jump target and
// hold no objects with destructors; everything else lives in decodePng.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/codec/byte_source.h"
#include "image/codec/decode.h"
#include "image/codec/decoders.h"
#include "image/codec/png_handles.h"

namespace ikm::codec {

namespace {

struct Source {
    ByteSource bytes;
    bool ended = false;  // the data ran out: a truncated file rather than a damaged one
};

extern "C" void ikmPngReadFromMemory(png_structp png, png_bytep out, png_size_t length) {
    auto* source = static_cast<Source*>(png_get_io_ptr(png));
    if (length > source->bytes.remaining()) {
        source->ended = true;
        png_error(png, "file ends early");
    }
    source->bytes.read(out, length);
}

struct Header {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int bitDepth = 0;
    int colourType = 0;
};

bool readHeader(png::Reader& reader, Source* source, Header* header) {
    if (setjmp(png_jmpbuf(reader.png())) != 0) {
        return false;
    }
    png_set_read_fn(reader.png(), source, ikmPngReadFromMemory);
    // Comic pages can be large; the pixel limit is ours to enforce.
    png_set_user_limits(reader.png(), 0x7fffffff, 0x7fffffff);
    png_read_info(reader.png(), reader.info());
    header->width = png_get_image_width(reader.png(), reader.info());
    header->height = png_get_image_height(reader.png(), reader.info());
    header->bitDepth = png_get_bit_depth(reader.png(), reader.info());
    header->colourType = png_get_color_type(reader.png(), reader.info());
    return true;
}

// 8 bits per sample, palette and transparency expanded; gives the channels per pixel
// (1 grey, 2 grey + alpha, 3 RGB, 4 RGB + alpha) and the number of interlace passes.
bool configure(png::Reader& reader, int* channels, int* passes) {
    if (setjmp(png_jmpbuf(reader.png())) != 0) {
        return false;
    }
    png_set_expand(reader.png());
    png_set_scale_16(reader.png());
    *passes = png_set_interlace_handling(reader.png());
    png_read_update_info(reader.png(), reader.info());
    *channels = png_get_channels(reader.png(), reader.info());
    return true;
}

bool readRows(png::Reader& reader, std::uint8_t* buffer, std::size_t stride, int height, int passes,
              int* rowsDone) {
    if (setjmp(png_jmpbuf(reader.png())) != 0) {
        return false;
    }
    for (int pass = 0; pass < passes; ++pass) {
        for (int y = 0; y < height; ++y) {
            png_read_row(reader.png(), buffer + static_cast<std::size_t>(y) * stride, nullptr);
            *rowsDone += 1;
        }
    }
    png_read_end(reader.png(), nullptr);
    return true;
}

std::runtime_error failure(png::Reader& reader) {
    return std::runtime_error(std::string("PNG decoder: ") + reader.state().message);
}

// The data up to the first ancillary chunk that claims more bytes than the file has left:
// libpng allocates the whole claimed length of a text or profile chunk before it reads it, so
// a file of a hundred bytes could ask for gigabytes. Such a file is damaged from there on.
// Image data chunks are read piece by piece and stay, so that a cut file decodes as far as
// its data goes.
Bytes withoutOverlongChunks(Bytes data) {
    std::size_t at = 8;
    while (at + 8 <= data.size()) {
        const std::uint64_t length = (std::uint64_t{data[at]} << 24) | (std::uint64_t{data[at + 1]} << 16) |
                                     (std::uint64_t{data[at + 2]} << 8) | data[at + 3];
        const bool ancillary = (data[at + 4] & 0x20) != 0;
        if (length + 12 > data.size() - at) {
            return ancillary ? data.first(at) : data;
        }
        at += static_cast<std::size_t>(length) + 12;
    }
    return data;
}

}  // namespace

Image decodePng(Bytes data, std::uint64_t pixelLimit) {
    png::Reader reader;
    if (!reader.valid()) {
        throw std::runtime_error("PNG decoder: out of memory");
    }
    // The size is known from the first chunk; refuse a huge image before libpng reads on.
    if (data.size() >= 24 && std::memcmp(data.data() + 12, "IHDR", 4) == 0) {
        const auto be32 = [&](std::size_t at) {
            return (std::uint64_t{data[at]} << 24) | (std::uint64_t{data[at + 1]} << 16) |
                   (std::uint64_t{data[at + 2]} << 8) | data[at + 3];
        };
        checkPixelLimit(be32(16), be32(20), pixelLimit);
    }
    Source source{ByteSource(withoutOverlongChunks(data))};
    Header header;
    if (!readHeader(reader, &source, &header)) {
        throw failure(reader);
    }
    checkPixelLimit(header.width, header.height, pixelLimit);
    int channels = 0;
    int passes = 1;
    if (!configure(reader, &channels, &passes)) {
        throw failure(reader);
    }
    const int width = static_cast<int>(header.width);
    const int height = static_cast<int>(header.height);
    const bool grey = channels <= 2;
    const bool alpha = channels == 2 || channels == 4;
    // A plain (one-pass, opaque) image is written row by row straight into the page, so it
    // needs no zero fill first: rows past the end of a short file are blacked afterwards.
    const bool direct = passes == 1 && !alpha;
    Image image = direct ? Image(width, height, grey ? ImageMode::Grey : ImageMode::RGB, Uninitialised{})
                         : Image(width, height, grey ? ImageMode::Grey : ImageMode::RGB);

    ImageMode original = grey ? ImageMode::Grey : ImageMode::RGB;
    if (header.colourType == PNG_COLOR_TYPE_PALETTE) {
        original = ImageMode::Palette;
    } else if (header.colourType == PNG_COLOR_TYPE_GRAY && header.bitDepth == 1) {
        original = ImageMode::Bilevel;
    }
    image.setOriginalMode(original);

    std::vector<std::uint8_t> withAlpha;
    std::uint8_t* buffer = image.pixels().data();
    std::size_t stride = image.stride();
    if (alpha) {
        stride = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
        withAlpha.assign(stride * static_cast<std::size_t>(height), 0);
        buffer = withAlpha.data();
    }
    int rowsDone = 0;
    const bool complete = readRows(reader, buffer, stride, height, passes, &rowsDone);
    // A file that ends early keeps the rows read so far (the rest stays black); data that is
    // damaged otherwise (bad compressed stream, bad checksum) is an error, unless every row
    // was already read and only the trailing chunks are affected.
    if (!complete && !source.ended && rowsDone < height * passes) {
        throw failure(reader);
    }
    if (direct) {
        std::fill(
            image.pixels().begin() + static_cast<std::ptrdiff_t>(stride * static_cast<std::size_t>(rowsDone)),
            image.pixels().end(), std::uint8_t{0});
    }
    if (alpha) {
        flattenOnWhite(withAlpha.data(), channels, image.pixels().data(),
                       static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    }
    return image;
}

}  // namespace ikm::codec
