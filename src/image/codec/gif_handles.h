/*
 * Gives giflib's file handles and colour maps owners that release them when they go out of scope,
 * each with the matching giflib call.
 */
#pragma once
// giflib handles owned by unique_ptr.
#include <gif_lib.h>

#include <memory>

namespace ikm::gif {

struct DecoderDeleter {
    void operator()(GifFileType* g) const {
        int error = 0;
        DGifCloseFile(g, &error);
    }
};
struct EncoderDeleter {
    // A deleter can't report a failed close, so the error is dropped; encodeGif releases the
    // handle and closes it itself to see it.
    void operator()(GifFileType* g) const {
        int error = 0;
        EGifCloseFile(g, &error);
    }
};
struct MapDeleter {
    void operator()(ColorMapObject* m) const { GifFreeMapObject(m); }
};
using Decoder = std::unique_ptr<GifFileType, DecoderDeleter>;
using Encoder = std::unique_ptr<GifFileType, EncoderDeleter>;
using ColorMap = std::unique_ptr<ColorMapObject, MapDeleter>;

}  // namespace ikm::gif
