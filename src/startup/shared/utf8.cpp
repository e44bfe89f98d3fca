/*
 * Decodes one UTF-8 sequence: the lead byte fixes the length and the range of the second byte,
 * then continuation bytes are checked and folded in six bits at a time.
 */
#include "startup/shared/utf8.h"

namespace ikm {

Utf8Sequence readUtf8(std::string_view bytes, std::size_t at) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    if (lead < 0x80) {
        return {true, 1, lead};
    }
    // Length and the allowed range of the second byte.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // Narrower second bytes shut out overlong forms (after E0 and F0), surrogates (after ED)
        // and values past U+10FFFF (after F4).
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    }
    if (length == 0) {
        // The defaults mean invalid with length 1, so a caller still advances.
        return {};
    }
    char32_t c = lead & (0xFF >> (length + 1));
    for (std::size_t used = 1; used < length; ++used) {
        if (at + used >= bytes.size()) {
            return {false, used, 0};
        }
        const auto b = static_cast<unsigned char>(bytes[at + used]);
        if (b < (used == 1 ? low : 0x80) || b > (used == 1 ? high : 0xBF)) {
            // The byte that broke the sequence starts anew.
            return {false, used, 0};
        }
        // E2 82 AC: 0x2, then 0x82, then 0x20AC.
        c = (c << 6) | (b & 0x3F);
    }
    return {true, length, c};
}

}  // namespace ikm
