#pragma once
// libwebp buffers owned by unique_ptr.
#include <webp/decode.h>

#include <cstdint>
#include <memory>

namespace ikm::webp {

struct Deleter {
    void operator()(std::uint8_t* p) const { WebPFree(p); }
};
using Buffer = std::unique_ptr<std::uint8_t, Deleter>;

}  // namespace ikm::webp
