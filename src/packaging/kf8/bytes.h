#pragma once
// Byte strings of the Kindle formats: big-endian integers appended to a growing buffer.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ikm::kf8 {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline void putU8(Bytes& out, std::uint32_t v) { out.push_back(static_cast<std::uint8_t>(v)); }
inline void putU16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
inline void putU32(Bytes& out, std::uint32_t v) {
    putU16(out, v >> 16);
    putU16(out, v & 0xFFFF);
}
inline void putText(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
inline void putBytes(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
inline void putZeros(Bytes& out, std::size_t n) { out.insert(out.end(), n, 0); }
// Zero bytes up to the next multiple of four.
inline void padToFour(Bytes& out) { putZeros(out, (4 - out.size() % 4) % 4); }
// Overwrites the u32 at offset.
inline void setU32(Bytes& out, std::size_t offset, std::uint32_t v) {
    out[offset] = static_cast<std::uint8_t>(v >> 24);
    out[offset + 1] = static_cast<std::uint8_t>(v >> 16);
    out[offset + 2] = static_cast<std::uint8_t>(v >> 8);
    out[offset + 3] = static_cast<std::uint8_t>(v);
}
inline ByteView viewOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace ikm::kf8
