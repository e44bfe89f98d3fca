#pragma once
// libwebp handles owned by unique_ptr.
#include <webp/decode.h>

#include <memory>

namespace ikm::webp {

struct IncrementalDeleter {
    void operator()(WebPIDecoder* d) const { WebPIDelete(d); }
};
// Decodes into a caller's buffer as far as the data goes.
using IncrementalDecoder = std::unique_ptr<WebPIDecoder, IncrementalDeleter>;

}  // namespace ikm::webp
