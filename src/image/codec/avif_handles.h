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

// Pixels allocated by avifRGBImageAllocatePixels, freed with the owner.
class RgbPixels {
public:
    explicit RgbPixels(avifRGBImage& rgb) : rgb_(&rgb) {}
    ~RgbPixels() { avifRGBImageFreePixels(rgb_); }
    RgbPixels(const RgbPixels&) = delete;
    RgbPixels& operator=(const RgbPixels&) = delete;

private:
    avifRGBImage* rgb_;
};

}  // namespace ikm::avif
