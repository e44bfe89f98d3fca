// The XML text function on arbitrary bytes: its result is always a well-formed element's
// text and attribute value, reads back as the cleaned characters, and cleaning is idempotent.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <unicode/utf8.h>
#include <pugixml.hpp>

#include "startup/shared/xml_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string clean = ikm::xmlCharacters(input);
    // Checked with ICU's decoder: well-formed UTF-8 of characters XML 1.0 allows.
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(clean.size());) {
        UChar32 c = 0;
        U8_NEXT(clean.data(), i, static_cast<std::int32_t>(clean.size()), c);
        const bool allowed = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
                             (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
        if (c < 0 || !allowed) {
            __builtin_trap();
        }
    }
    if (ikm::xmlCharacters(clean) != clean) {
        __builtin_trap();
    }
    const std::string text = ikm::xmlText(input);
    const std::string doc = "<a b=\"" + text + "\" c='" + text + "'>" + text + "</a>";
    pugi::xml_document parsed;
    // White-space-only text is kept, as the documents we write keep it.
    const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata;
    if (!parsed.load_buffer(doc.data(), doc.size(), options, pugi::encoding_utf8)) {
        __builtin_trap();
    }
    // pugixml turns "\r\n" and a lone "\r" into "\n" in text, as every XML reader must.
    std::string expected;
    for (std::size_t i = 0; i < clean.size(); ++i) {
        if (clean[i] == '\r') {
            expected += '\n';
            if (i + 1 < clean.size() && clean[i + 1] == '\n') {
                ++i;
            }
        } else {
            expected += clean[i];
        }
    }
    if (parsed.child("a").text().get() != expected) {
        __builtin_trap();
    }
    return 0;
}
