#pragma once
// Reading UTF-8 one character at a time, by Unicode's table of well-formed byte sequences
// (no overlong forms, no surrogates, nothing past U+10FFFF).
#include <cstddef>
#include <string_view>

namespace ikm {

struct Utf8Sequence {
    bool valid = false;
    std::size_t length = 1;  // bytes taken: the character, or the maximal ill-formed subpart (>= 1)
    char32_t codepoint = 0;  // valid only
};

// The sequence that starts at bytes[at] (at < bytes.size()).
Utf8Sequence readUtf8(std::string_view bytes, std::size_t at);

}  // namespace ikm
