#include "image/codec/decode.h"

#include <stdexcept>
#include <string>

namespace ikm {

void checkPixelLimit(std::uint64_t width, std::uint64_t height, std::uint64_t limit) {
    if (width * height > limit) {
        throw std::runtime_error("Image of " + std::to_string(width * height) + " pixels exceeds the limit of " +
                                 std::to_string(limit) + " pixels");
    }
}
Image decodeImage(const std::filesystem::path&, std::uint64_t) { throw std::logic_error("not implemented yet"); }
Image decodeImage(std::span<const std::uint8_t>, std::uint64_t) { throw std::logic_error("not implemented yet"); }

}  // namespace ikm
