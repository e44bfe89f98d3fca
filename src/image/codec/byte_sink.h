#pragma once
// A growable byte buffer for the write callbacks of C encoders: it never throws (a failed
// allocation is reported by append returning false), so no C++ exception has to cross
// the library's frames.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ikm::codec {

class ByteSink {
public:
    ByteSink() = default;
    ~ByteSink() { std::free(data_); }
    ByteSink(const ByteSink&) = delete;
    ByteSink& operator=(const ByteSink&) = delete;

    bool append(const void* bytes, std::size_t n) noexcept {
        if (!reserve(size_ + n)) {
            return false;
        }
        std::memcpy(data_ + size_, bytes, n);
        size_ += n;
        return true;
    }
    // Makes room for at least `capacity` bytes in total.
    bool reserve(std::size_t capacity) noexcept {
        if (capacity <= capacity_) {
            return true;
        }
        std::size_t grown = capacity_ == 0 ? 65536 : capacity_;
        while (grown < capacity) {
            grown *= 2;
        }
        auto* bigger = static_cast<std::uint8_t*>(std::realloc(data_, grown));
        if (bigger == nullptr) {
            return false;
        }
        data_ = bigger;
        capacity_ = grown;
        return true;
    }
    std::uint8_t* data() noexcept { return data_; }
    std::size_t capacity() const noexcept { return capacity_; }
    std::size_t size() const noexcept { return size_; }
    void setSize(std::size_t size) noexcept { size_ = size; }

    std::vector<std::uint8_t> bytes() const { return std::vector<std::uint8_t>(data_, data_ + size_); }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace ikm::codec
