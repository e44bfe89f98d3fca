#pragma once
// A read position in a byte buffer for the read callbacks of C decoders that pull their input
// (giflib, libpng, OpenJPEG): it never throws, so no C++ exception has to cross the library's
// frames. The buffer must outlive the source.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

namespace ikm::codec {

class ByteSource {
public:
    explicit ByteSource(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

    std::size_t size() const noexcept { return bytes_.size(); }
    std::size_t position() const noexcept { return position_; }
    std::size_t remaining() const noexcept { return bytes_.size() - position_; }

    // Copies up to n bytes to out and moves past them; returns how many were copied (0 at the end).
    std::size_t read(void* out, std::size_t n) noexcept {
        n = std::min(n, remaining());
        if (n > 0) {
            std::memcpy(out, bytes_.data() + position_, n);
        }
        position_ += n;
        return n;
    }
    // Moves to an absolute position; false (and no move) beyond the end.
    bool seek(std::size_t position) noexcept {
        if (position > bytes_.size()) {
            return false;
        }
        position_ = position;
        return true;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

}  // namespace ikm::codec
