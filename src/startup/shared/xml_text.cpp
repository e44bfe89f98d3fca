#include "startup/shared/xml_text.h"

#include <cstdint>

#include "startup/shared/html_stripper.h"

namespace ikm {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

bool allowedInXml(char32_t c) {
    if (c < 0x20) {
        return c == 0x09 || c == 0x0A || c == 0x0D;
    }
    if (c >= 0x7F && c <= 0x9F) {
        return false;
    }
    if (c >= 0xFDD0 && c <= 0xFDEF) {
        return false;
    }
    return c != 0xFFFE && c != 0xFFFF;
}

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::string xmlCharacters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            if (allowedInXml(lead)) {
                out += static_cast<char>(lead);
            }
            ++i;
            continue;
        }
        // Length and the allowed range of the second byte (Unicode's well-formed byte table),
        // which excludes overlong forms, surrogates and values past U+10FFFF.
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        }
        if (length == 0) {
            out += REPLACEMENT;
            ++i;
            continue;
        }
        std::size_t used = 1;
        char32_t c = lead & (0xFF >> (length + 1));
        bool good = true;
        for (; used < length; ++used) {
            if (i + used >= n) {
                good = false;
                break;
            }
            const unsigned char b = bytes[i + used];
            const bool inRange = used == 1 ? (b >= low && b <= high) : continuation(b);
            if (!inRange) {
                good = false;
                break;
            }
            c = (c << 6) | (b & 0x3F);
        }
        if (!good) {
            // The maximal subpart read so far is one bad sequence; the byte that broke it starts anew.
            out += REPLACEMENT;
            i += used;
            continue;
        }
        if (allowedInXml(c)) {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

std::string xmlText(std::string_view text) { return htmlEscape(xmlCharacters(text)); }

}  // namespace ikm
