// PNG encoding through libpng into memory. The function that calls into libpng sets the
// jump target and holds no objects with destructors.
#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

#include "image/codec/byte_sink.h"
#include "image/codec/encode.h"
#include "image/codec/png_handles.h"

namespace ikm {

namespace {

extern "C" void ikmPngWriteToSink(png_structp png, png_bytep data, png_size_t length) {
    if (!static_cast<codec::ByteSink*>(png_get_io_ptr(png))->append(data, length)) {
        png_error(png, "out of memory");
    }
}

extern "C" void ikmPngFlushNothing(png_structp) {}

struct Job {
    const std::uint8_t* pixels;
    std::size_t stride;
    int width;
    int height;
    int colourType;
    int bitDepth;
    const png_color* palette;
    int paletteSize;
    int level = 9;  // zlib compression level
};

bool compress(png::Writer& w, codec::ByteSink* sink, const Job* job) {
    if (setjmp(png_jmpbuf(w.png())) != 0) {
        return false;
    }
    png_set_write_fn(w.png(), sink, ikmPngWriteToSink, ikmPngFlushNothing);
    png_set_IHDR(w.png(), w.info(), static_cast<png_uint_32>(job->width),
                 static_cast<png_uint_32>(job->height), job->bitDepth, job->colourType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (job->colourType == PNG_COLOR_TYPE_PALETTE) {
        png_set_PLTE(w.png(), w.info(), job->palette, job->paletteSize);
    }
    png_set_compression_level(w.png(), job->level);
    if (job->level <= 1) {
        // Files meant to be read back at once: trying every row filter would cost more than
        // the compression it buys; the difference to the left pixel suits pictures well.
        png_set_filter(w.png(), PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    }
    png_write_info(w.png(), w.info());
    if (job->bitDepth < 8) {
        // Rows are given one index per byte; libpng packs them.
        png_set_packing(w.png());
    }
    for (int y = 0; y < job->height; ++y) {
        png_write_row(w.png(), job->pixels + static_cast<std::size_t>(y) * job->stride);
    }
    png_write_end(w.png(), nullptr);
    return true;
}

int paletteBitDepth(int entries) {
    if (entries <= 2) {
        return 1;
    }
    if (entries <= 4) {
        return 2;
    }
    return entries <= 16 ? 4 : 8;
}

}  // namespace

std::vector<std::uint8_t> encodePng(const Image& image) { return encodePng(image, 9); }

std::vector<std::uint8_t> encodePng(const Image& image, int level) {
    if (image.empty()) {
        throw std::invalid_argument("PNG needs an image of at least 1 x 1 pixels");
    }
    Job job{image.pixels().data(),
            image.stride(),
            image.width(),
            image.height(),
            PNG_COLOR_TYPE_GRAY,
            8,
            nullptr,
            0,
            std::clamp(level, 0, 9)};
    std::array<png_color, 256> palette{};
    if (image.mode() == ImageMode::RGB) {
        job.colourType = PNG_COLOR_TYPE_RGB;
    } else if (image.mode() == ImageMode::Palette) {
        // Indices past the palette would make an invalid file: such entries become black.
        const std::uint8_t highest = *std::max_element(image.pixels().begin(), image.pixels().end());
        const int entries = std::max(image.paletteSize(), int{highest} + 1);
        for (int i = 0; i < image.paletteSize(); ++i) {
            palette[static_cast<std::size_t>(i)] = {image.palette()[3 * static_cast<std::size_t>(i)],
                                                    image.palette()[3 * static_cast<std::size_t>(i) + 1],
                                                    image.palette()[3 * static_cast<std::size_t>(i) + 2]};
        }
        job.colourType = PNG_COLOR_TYPE_PALETTE;
        job.bitDepth = paletteBitDepth(entries);
        job.palette = palette.data();
        job.paletteSize = entries;
    }
    png::Writer writer;
    if (!writer.valid()) {
        throw std::runtime_error("PNG encoder: out of memory");
    }
    codec::ByteSink sink;
    if (!compress(writer, &sink, &job)) {
        throw std::runtime_error(std::string("PNG encoder: ") + writer.state().message);
    }
    return sink.bytes();
}

}  // namespace ikm
