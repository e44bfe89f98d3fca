// GIF encoding through giflib into memory.
#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

#include "image/codec/byte_sink.h"
#include "image/codec/encode.h"
#include "image/codec/gif_handles.h"
#include "image/dither.h"

namespace ikm {

namespace {

// giflib calls this for its output and takes a count other than length as a failed write, so 0
// reports that the sink could not grow. UserData is the sink pointer given to EGifOpen.
extern "C" int ikmGifWriteToSink(GifFileType* gif, const GifByteType* data, int length) {
    auto* sink = static_cast<codec::ByteSink*>(gif->UserData);
    return sink->append(data, static_cast<std::size_t>(length)) ? length : 0;
}

// GifErrorString gives null for codes it does not know, and a std::string must not be built from
// null.
std::runtime_error failure(int error) {
    const char* text = GifErrorString(error);
    return std::runtime_error(std::string("GIF encoder: ") + (text != nullptr ? text : "unknown error"));
}

}  // namespace

std::vector<std::uint8_t> encodeGif(const Image& image) {
    if (image.empty() || image.width() > 65535 || image.height() > 65535) {
        throw std::invalid_argument("GIF holds images of 1 to 65535 pixels per side");
    }
    // After this step the pixels are palette indices in one byte each, whatever the mode of the
    // input.
    const Image indexed = image.mode() == ImageMode::Palette ? image : quantizeAdaptive(image, 256);

    // Keep only the entries some pixel uses, in their order.
    std::array<bool, 256> used{};
    for (const std::uint8_t v : indexed.pixels()) {
        used[v] = true;
    }
    // Maps old indices to new ones without gaps. If pixels use only 3, 7 and 200, these become 0,
    // 1 and 2; the three colours then get a table of 4 with one black entry at the end.
    std::array<std::uint8_t, 256> remap{};
    std::vector<GifColorType> colours;
    for (int i = 0; i < 256; ++i) {
        if (!used[static_cast<std::size_t>(i)]) {
            continue;
        }
        remap[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(colours.size());
        GifColorType c{0, 0, 0};
        // A pixel may hold an index past the palette; it keeps its own entry, which stays black.
        if (i < indexed.paletteSize()) {
            c = {indexed.palette()[3 * static_cast<std::size_t>(i)],
                 indexed.palette()[3 * static_cast<std::size_t>(i) + 1],
                 indexed.palette()[3 * static_cast<std::size_t>(i) + 2]};
        }
        colours.push_back(c);
    }
    // GIF colour tables have a power-of-two size, at least 2.
    std::size_t tableSize = 2;
    while (tableSize < colours.size()) {
        tableSize *= 2;
    }
    colours.resize(tableSize, GifColorType{0, 0, 0});
    // GifMakeMapObject accepts only power-of-two counts, hence the padding before it. It copies
    // the colours.
    gif::ColorMap map(GifMakeMapObject(static_cast<int>(tableSize), colours.data()));
    if (!map) {
        throw std::runtime_error("GIF encoder: out of memory");
    }

    // Must be declared before the encoder: when an error unwinds, the encoder's deleter closes the
    // file and may still write to the sink.
    codec::ByteSink sink;
    int error = 0;
    gif::Encoder gif(EGifOpen(&sink, ikmGifWriteToSink, &error));
    if (!gif) {
        throw failure(error);
    }
    // Has to come before EGifPutScreenDesc, which writes the version stamp as the first bytes of
    // the file.
    EGifSetGifVersion(gif.get(), true);
    // The colours go in as the global table; the null map in the image descriptor makes the frame
    // use it.
    if (EGifPutScreenDesc(gif.get(), image.width(), image.height(), map->BitsPerPixel, 0, map.get()) ==
            GIF_ERROR ||
        EGifPutImageDesc(gif.get(), 0, 0, image.width(), image.height(), false, nullptr) == GIF_ERROR) {
        throw failure(gif->Error);
    }
    std::vector<GifPixelType> line(static_cast<std::size_t>(image.width()));
    for (int y = 0; y < image.height(); ++y) {
        const std::uint8_t* row = indexed.row(y);
        std::transform(row, row + image.width(), line.begin(), [&remap](std::uint8_t v) { return remap[v]; });
        if (EGifPutLine(gif.get(), line.data(), image.width()) == GIF_ERROR) {
            throw failure(gif->Error);
        }
    }
    // Closing writes the trailer, so the sink is complete only after this call. The handle is
    // released first so that the deleter does not close it again.
    if (EGifCloseFile(gif.release(), &error) == GIF_ERROR) {
        throw failure(error);
    }
    return sink.bytes();
}

}  // namespace ikm
