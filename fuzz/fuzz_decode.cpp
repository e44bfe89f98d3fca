// One image decoder on arbitrary bytes. A damaged file may throw std::runtime_error; anything
// else (a crash, a sanitizer report, another exception) is a finding.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "image/codec/decoders.h"

namespace {

// Small enough that a header may ask for no more than a few megabytes.
constexpr std::uint64_t PIXEL_LIMIT = 4 * 1024 * 1024;

ikm::Image decode(ikm::codec::Bytes data) {
#if defined(IKM_FUZZ_DECODER_Jpeg)
    return ikm::codec::decodeJpeg(data, PIXEL_LIMIT);
#elif defined(IKM_FUZZ_DECODER_Png)
    return ikm::codec::decodePng(data, PIXEL_LIMIT);
#elif defined(IKM_FUZZ_DECODER_Gif)
    return ikm::codec::decodeGif(data, PIXEL_LIMIT);
#elif defined(IKM_FUZZ_DECODER_Webp)
    return ikm::codec::decodeWebp(data, PIXEL_LIMIT);
#elif defined(IKM_FUZZ_DECODER_Jpeg2000)
    // Bare codestream when the first byte is odd: both paths from one corpus.
    const bool bare = !data.empty() && (data[0] & 1) != 0;
    return ikm::codec::decodeJpeg2000(data, bare, PIXEL_LIMIT);
#elif defined(IKM_FUZZ_DECODER_Avif)
    return ikm::codec::decodeAvif(data, PIXEL_LIMIT);
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const ikm::Image image = decode(std::span(data, size));
        if (static_cast<std::uint64_t>(image.width()) * static_cast<std::uint64_t>(image.height()) >
            PIXEL_LIMIT) {
            __builtin_trap();
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
