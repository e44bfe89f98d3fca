#pragma once
// libavif handles owned by unique_ptr.
#include <avif/avif.h>

#include <memory>

namespace ikm::avif {

struct DecoderDeleter {
    void operator()(avifDecoder* d) const { avifDecoderDestroy(d); }
};
using Decoder = std::unique_ptr<avifDecoder, DecoderDeleter>;

inline Decoder makeDecoder() { return Decoder(avifDecoderCreate()); }

}  // namespace ikm::avif
