/*
 * Each function here throws std::logic_error at once, leaving its unnamed parameters unread, so a
 * caller gets no bytes back, no file is opened or written, and control leaves only by the
 * exception.
 */
#include "image/codec/encode.h"

#include <stdexcept>
#include <string>

namespace ikm {

std::vector<std::uint8_t> encodeJpeg(const Image&, const JpegSettings&) { throw std::logic_error("not implemented yet"); }
std::vector<std::uint8_t> encodePng(const Image&) { throw std::logic_error("not implemented yet"); }
std::vector<std::uint8_t> encodeGif(const Image&) { throw std::logic_error("not implemented yet"); }
void writeFile(const std::filesystem::path&, std::span<const std::uint8_t>) { throw std::logic_error("not implemented yet"); }
std::vector<std::uint8_t> readFile(const std::filesystem::path&) { throw std::logic_error("not implemented yet"); }

}  // namespace ikm
