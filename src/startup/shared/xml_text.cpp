/*
 * Prepares text for XML in two steps: xmlCharacters decodes and filters it, then xmlText escapes
 * the result.
 */
#include "startup/shared/xml_text.h"

#include <cstdint>

#include "startup/shared/html_stripper.h"
#include "startup/shared/utf8.h"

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

}  // namespace

std::string xmlCharacters(std::string_view text) {
    std::string out;
    // A guess, not a limit: a bad byte grows into the three bytes of REPLACEMENT.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Sequence seq = readUtf8(text, i);
        if (!seq.valid) {
            out += REPLACEMENT;
        } else if (allowedInXml(seq.codepoint)) {
            // Copies the original bytes, so nothing is encoded again; disallowed characters vanish
            // without a replacement.
            out.append(text.substr(i, seq.length));
        }
        // The length is at least 1 even for invalid input, so the loop ends.
        i += seq.length;
    }
    return out;
}

std::string xmlText(std::string_view text) { return htmlEscape(xmlCharacters(text)); }

}  // namespace ikm
