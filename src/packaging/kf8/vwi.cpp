/*
 * Converts integers to and from 7-bit groups and writes base-32 numbers. Both encoders share one
 * group list and differ in the byte that carries the 0x80 mark; each decoder reads towards that
 * mark and gives up without it.
 */
#include "packaging/kf8/vwi.h"

#include <algorithm>
#include <string>

namespace ikm::kf8 {

namespace {

// Collects the lowest group first, then reverses. The do loop gives zero one byte; 300 becomes
// 0x02 0x2C.
Bytes groups(std::uint64_t value) {
    Bytes out;
    do {
        out.push_back(static_cast<std::uint8_t>(value & 0x7F));
        value >>= 7;
    } while (value != 0);
    std::reverse(out.begin(), out.end());
    return out;
}

// Nine groups carry 63 bits, so no shift in the decoders pushes bits out of the 64-bit value.
constexpr std::size_t MAX_VWI_BYTES = 9;

}  // namespace

Bytes encodeVwi(std::uint64_t value) {
    Bytes out = groups(value);
    out.back() |= 0x80;
    return out;
}

Bytes encodeBackwardVwi(std::uint64_t value) {
    Bytes out = groups(value);
    out.front() |= 0x80;
    return out;
}

std::optional<DecodedVwi> decodeVwi(ByteView data, std::size_t pos) {
    DecodedVwi result;
    while (pos + result.length < data.size() && result.length < MAX_VWI_BYTES) {
        const std::uint8_t byte = data[pos + result.length];
        ++result.length;
        result.value = (result.value << 7) | (byte & 0x7F);
        if ((byte & 0x80) != 0) {
            return result;
        }
    }
    return std::nullopt;
}

std::optional<DecodedVwi> decodeBackwardVwi(ByteView data) {
    DecodedVwi result;
    unsigned shift = 0;
    while (result.length < data.size() && result.length < MAX_VWI_BYTES) {
        const std::uint8_t byte = data[data.size() - 1 - result.length];
        ++result.length;
        result.value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        shift += 7;
        if ((byte & 0x80) != 0) {
            return result;
        }
    }
    return std::nullopt;
}

std::string toBase32(std::uint64_t value, std::size_t width) {
    static constexpr char DIGITS[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
    std::string out;
    do {
        out.push_back(DIGITS[value % 32]);
        value /= 32;
    } while (value != 0);
    // Digits are still reversed here, so the zeros end up in front: 33 with width 4 gives "0011".
    // Longer numbers are not cut.
    if (out.size() < width) {
        out.append(width - out.size(), '0');
    }
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace ikm::kf8
