#pragma once
// Variable-width integers of the Kindle indexes and trailing entries: 7 bits per byte, most
// significant group first. The forward form marks its last byte with 0x80 (read left to
// right); the backward form marks its first byte (read from the end of a record).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "packaging/kf8/bytes.h"

namespace ikm::kf8 {

Bytes encodeVwi(std::uint64_t value);
Bytes encodeBackwardVwi(std::uint64_t value);

struct DecodedVwi {
    std::uint64_t value = 0;
    std::size_t length = 0;  // bytes used
};
// Reads a forward integer starting at data[pos]; none when the data ends before its last byte
// or it holds more than 9 bytes.
std::optional<DecodedVwi> decodeVwi(ByteView data, std::size_t pos = 0);
// Reads a backward integer ending at the last byte of data; none as above.
std::optional<DecodedVwi> decodeBackwardVwi(ByteView data);

// Base-32 digits 0-9A-V, zero-padded to width, as the kindle: links spell record and fragment
// numbers.
std::string toBase32(std::uint64_t value, std::size_t width);

}  // namespace ikm::kf8
