// WebP decoding through libwebp. Still images decode incrementally, so a file that ends
// early keeps the rows it holds; an animation gives its first frame.
#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/codec/decode.h"
#include "image/codec/decoders.h"
#include "image/codec/webp_handles.h"
#include "image/geometry.h"

namespace ikm::codec {

namespace {

// Puts three bytes together with the lowest first: 0x34 0x12 0x00 gives 0x1234. It does no bounds
// check, so the caller must know that three bytes are there.
std::uint32_t le24(const std::uint8_t* p) {
    return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
}
std::uint32_t le32(const std::uint8_t* p) { return le24(p) | (std::uint32_t{p[3]} << 24); }
void putLe24(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
}
void putLe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    putLe24(out, v);
    out.push_back(static_cast<std::uint8_t>(v >> 24));
}

// Serves both whole still files and the small file that firstFrame builds. Without alpha, libwebp
// writes straight into the image; with alpha, it writes to a 4-byte buffer that is flattened
// afterwards.
Image decodeStill(Bytes data, std::uint64_t pixelLimit) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(data.data(), data.size(), &features) != VP8_STATUS_OK) {
        throw std::runtime_error("WebP decoder: damaged header");
    }
    // Must come before the image and the alpha buffer are allocated, as the sizes are taken from
    // the file.
    checkPixelLimit(static_cast<std::uint64_t>(features.width), static_cast<std::uint64_t>(features.height),
                    pixelLimit);
    const int width = features.width;
    const int height = features.height;
    const bool alpha = features.has_alpha != 0;
    Image image(width, height, ImageMode::RGB);
    // Declared before the decoder, which writes into this memory through a plain pointer, so the
    // buffer outlives it.
    std::vector<std::uint8_t> withAlpha;
    std::uint8_t* buffer = image.pixels().data();
    std::size_t stride = image.stride();
    if (alpha) {
        stride = static_cast<std::size_t>(width) * 4;
        // Rows the data does not reach stay transparent, so they end up white.
        withAlpha.assign(stride * static_cast<std::size_t>(height), 0);
        buffer = withAlpha.data();
    }
    webp::IncrementalDecoder decoder(WebPINewRGB(alpha ? MODE_RGBA : MODE_RGB, buffer,
                                                 stride * static_cast<std::size_t>(height),
                                                 static_cast<int>(stride)));
    if (!decoder) {
        throw std::runtime_error("WebP decoder: out of memory");
    }
    const VP8StatusCode status = WebPIUpdate(decoder.get(), data.data(), data.size());
    // SUSPENDED means libwebp wants more bytes than the file has. That counts as success here, and
    // the rows decoded so far are used.
    if (status != VP8_STATUS_OK && status != VP8_STATUS_SUSPENDED) {
        throw std::runtime_error("WebP decoder: damaged data (status " + std::to_string(status) + ")");
    }
    if (alpha) {
        flattenOnWhite(withAlpha.data(), 4, image.pixels().data(),
                       static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    }
    return image;
}

// The first ANMF frame as a file of its own, with its place on the canvas.
struct Frame {
    // A complete WebP file in memory, starting at its RIFF header, that decodeStill can read like
    // any other.
    std::vector<std::uint8_t> file;
    // The offset of the frame's left edge on the canvas in pixels, already doubled from the stored
    // value; y is the same for the top edge.
    int x = 0;
    int y = 0;
};

// Walks the chunks until it meets an ANMF chunk with its full 16-byte frame header, and wraps the
// chunks inside in a new RIFF header. Gives nullopt when the data ends first.
std::optional<Frame> firstFrame(Bytes data) {
    // Skips "RIFF", the 4-byte size and "WEBP"; the first chunk starts right behind them.
    std::size_t at = 12;
    while (at + 8 <= data.size()) {
        const std::uint8_t* chunk = data.data() + at;
        const std::size_t size = le32(chunk + 4);
        // The chunk size comes from the file and may go past its end, so reads and copies use this
        // clamped count. The loop condition keeps the subtraction from wrapping below zero.
        const std::size_t available = std::min(size, data.size() - at - 8);
        if (std::memcmp(chunk, "ANMF", 4) == 0 && available >= 16) {
            Frame frame;
            // Offsets are stored halved and sides less one: a stored x of 5 means pixel 10, a
            // stored width of 99 means 100 pixels.
            frame.x = static_cast<int>(le24(chunk + 8)) * 2;
            frame.y = static_cast<int>(le24(chunk + 11)) * 2;
            const std::uint32_t width = le24(chunk + 14) + 1;
            const std::uint32_t height = le24(chunk + 17) + 1;
            // The 8-byte chunk header and the 16-byte frame header are left out; what follows is
            // the frame's own chunks.
            const std::uint8_t* body = chunk + 8 + 16;
            const std::size_t bodySize = available - 16;
            const bool hasAlphaChunk = bodySize >= 4 && std::memcmp(body, "ALPH", 4) == 0;
            std::vector<std::uint8_t>& f = frame.file;
            f.insert(f.end(), {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'});
            if (hasAlphaChunk) {
                // An alpha chunk is only valid in the extended format.
                f.insert(f.end(), {'V', 'P', '8', 'X', 10, 0, 0, 0, 0x10, 0, 0, 0});
                // The extended header stores the sides less one, as the frame header does. These
                // two fields fill the last 6 of its 10 payload bytes.
                putLe24(f, width - 1);
                putLe24(f, height - 1);
            }
            f.insert(f.end(), body, body + bodySize);
            // The RIFF size leaves out the first 8 bytes and is known only now, so it replaces the
            // four zeros written above. A 100-byte body without alpha makes a 112-byte file and a
            // size of 104.
            const auto riffSize = static_cast<std::uint32_t>(f.size() - 8);
            std::vector<std::uint8_t> sizeBytes;
            putLe32(sizeBytes, riffSize);
            std::copy(sizeBytes.begin(), sizeBytes.end(), f.begin() + 4);
            return frame;
        }
        // Chunks are padded to an even length that the size field does not count: a size of 5
        // moves on by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return std::nullopt;
}

}  // namespace

Image decodeWebp(Bytes data, std::uint64_t pixelLimit) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(data.data(), data.size(), &features) != VP8_STATUS_OK) {
        throw std::runtime_error("WebP decoder: damaged header");
    }
    if (features.has_animation == 0) {
        return decodeStill(data, pixelLimit);
    }
    // Checks the canvas, which placeOnCanvas has to fill. decodeStill checks the frame's own size
    // separately, since that comes from other header fields.
    checkPixelLimit(static_cast<std::uint64_t>(features.width), static_cast<std::uint64_t>(features.height),
                    pixelLimit);
    const std::optional<Frame> frame = firstFrame(data);
    if (!frame) {
        throw std::runtime_error("WebP decoder: animation without frames");
    }
    const Image first = decodeStill(frame->file, pixelLimit);
    // The frame has already been flattened on white, so a white canvas matches its transparent
    // parts.
    return placeOnCanvas(first, features.width, features.height, frame->x, frame->y, WHITE);
}

}  // namespace ikm::codec
