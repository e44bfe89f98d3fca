// GIF decoding through giflib: the first frame on the logical screen.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/codec/byte_source.h"
#include "image/codec/decode.h"
#include "image/codec/decoders.h"
#include "image/codec/gif_handles.h"

namespace ikm::codec {

namespace {

// Hands giflib the next bytes of the ByteSource stored in UserData. Near the end it returns fewer
// than requested, which giflib takes as a read error; a negative length counts as zero.
extern "C" int ikmGifReadFromMemory(GifFileType* gif, GifByteType* out, int length) {
    auto* source = static_cast<ByteSource*>(gif->UserData);
    return static_cast<int>(source->read(out, static_cast<std::size_t>(std::max(length, 0))));
}

// GifErrorString returns null for codes it does not know, hence the fallback text.
std::runtime_error failure(int error) {
    const char* text = GifErrorString(error);
    return std::runtime_error(std::string("GIF decoder: ") + (text != nullptr ? text : "unknown error"));
}

}  // namespace

Image decodeGif(Bytes data, std::uint64_t pixelLimit) {
    ByteSource source(data);
    int error = 0;
    // giflib keeps the address of source, which is declared first and so outlives the handle.
    gif::Decoder gif(DGifOpen(&source, ikmGifReadFromMemory, &error));
    if (!gif) {
        throw failure(error);
    }
    // -1 means that no palette index is transparent.
    int transparent = -1;
    // Steps over records until the first image descriptor, picking up the transparent index on the
    // way.
    while (true) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) {
            throw failure(gif->Error);
        }
        if (record == TERMINATE_RECORD_TYPE) {
            throw std::runtime_error("GIF decoder: no image in file");
        }
        if (record == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) {
                throw failure(gif->Error);
            }
            // block[0] is the length byte, so the flags are in block[1] and the transparent index
            // in block[4]. A block of 4, 1, 0, 0, 7 makes index 7 transparent; a later control
            // block without the flag resets it to -1.
            if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
                transparent = (block[1] & 0x01) != 0 ? block[4] : -1;
            }
            // The remaining sub-blocks have to be consumed up to the null that ends them, or the
            // next record type would be read from the middle of the extension.
            while (block != nullptr) {
                if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) {
                    throw failure(gif->Error);
                }
            }
            continue;
        }
        if (record == IMAGE_DESC_RECORD_TYPE) {
            break;
        }
    }
    // Fills gif->Image and reads the frame's local colour map, so nothing below may use them
    // earlier.
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) {
        throw failure(gif->Error);
    }
    const GifImageDesc& frame = gif->Image;
    // A broken screen size falls back to the frame's extent.
    const int width = gif->SWidth > 0 ? gif->SWidth : frame.Left + frame.Width;
    const int height = gif->SHeight > 0 ? gif->SHeight : frame.Top + frame.Height;
    checkPixelLimit(static_cast<std::uint64_t>(std::max(width, 0)),
                    static_cast<std::uint64_t>(std::max(height, 0)), pixelLimit);
    // The frame can be larger than the screen and sizes the index buffer, so it is checked
    // separately. Clamping to 0 keeps a negative side from turning into a huge unsigned number;
    // the test below then rejects it.
    checkPixelLimit(static_cast<std::uint64_t>(std::max(frame.Width, 0)),
                    static_cast<std::uint64_t>(std::max(frame.Height, 0)), pixelLimit);
    if (width <= 0 || height <= 0 || frame.Width <= 0 || frame.Height <= 0) {
        throw std::runtime_error("GIF decoder: empty image");
    }

    // Rows the data does not reach stay white, like the screen around the frame.
    const std::size_t frameWidth = static_cast<std::size_t>(frame.Width);
    std::vector<GifByteType> indices(frameWidth * static_cast<std::size_t>(frame.Height), 0);
    std::vector<bool> rowRead(static_cast<std::size_t>(frame.Height), false);
    // Marks a row only after giflib delivered it completely, so a partly read row is left white.
    const auto readRow = [&](int y) {
        if (DGifGetLine(gif.get(), &indices[static_cast<std::size_t>(y) * frameWidth], frame.Width) ==
            GIF_ERROR) {
            return false;
        }
        rowRead[static_cast<std::size_t>(y)] = true;
        return true;
    };
    bool reading = true;
    // Interlaced rows arrive in four passes: for a height of 10 these are 0, 8, then 4, then 2, 6,
    // then 1, 3, 5, 7, 9. A cut file therefore leaves gaps between rows, which is why rowRead
    // tracks each row instead of a count.
    if (frame.Interlace) {
        constexpr int start[] = {0, 4, 2, 1};
        constexpr int step[] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4 && reading; ++pass) {
            for (int y = start[pass]; y < frame.Height && reading; y += step[pass]) {
                reading = readRow(y);
            }
        }
    } else {
        for (int y = 0; y < frame.Height && reading; ++y) {
            reading = readRow(y);
        }
    }

    // The frame's own colour map takes precedence over the global one.
    const ColorMapObject* map = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
    std::uint8_t table[256][3];
    for (int i = 0; i < 256; ++i) {
        // Without a colour map, a grey ramp.
        table[i][0] = table[i][1] = table[i][2] = static_cast<std::uint8_t>(i);
    }
    if (map != nullptr) {
        // All 256 entries are filled, black beyond the map's end, so any index byte can be looked
        // up.
        for (int i = 0; i < 256; ++i) {
            const bool defined = i < map->ColorCount;
            table[i][0] = defined ? map->Colors[i].Red : 0;
            table[i][1] = defined ? map->Colors[i].Green : 0;
            table[i][2] = defined ? map->Colors[i].Blue : 0;
        }
    }
    // Has to follow the map, whose colour for this index it replaces with white.
    if (transparent >= 0) {
        table[transparent][0] = table[transparent][1] = table[transparent][2] = 255;
    }

    // The screen outside the first frame, and its transparent pixels, are white.
    Image image(width, height, ImageMode::RGB, WHITE);
    image.setOriginalMode(ImageMode::Palette);
    for (int y = 0; y < frame.Height; ++y) {
        const int sy = frame.Top + y;
        // Clips the frame to the screen: rows outside it are skipped here, columns in the inner
        // loop.
        if (sy < 0 || sy >= height || !rowRead[static_cast<std::size_t>(y)]) {
            continue;
        }
        std::uint8_t* dst = image.row(sy);
        const GifByteType* src = &indices[static_cast<std::size_t>(y) * frameWidth];
        for (int x = 0; x < frame.Width; ++x) {
            const int sx = frame.Left + x;
            if (sx < 0 || sx >= width) {
                continue;
            }
            std::memcpy(dst + 3 * static_cast<std::size_t>(sx), table[src[x]], 3);
        }
    }
    return image;
}

}  // namespace ikm::codec
