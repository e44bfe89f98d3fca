#pragma once
// Letter case of ASCII text: file endings, archive types, tag names. Only 'A'-'Z' and 'a'-'z'
// change; every other byte (UTF-8 sequences included) stays as it is, whatever the locale.
#include <string>
#include <string_view>

namespace ikm {

std::string asciiLower(std::string_view text);
std::string asciiUpper(std::string_view text);

// True when text ends with suffix, ASCII letters compared without case (".PDF" ends ".pdf").
bool endsWithNoCase(std::string_view text, std::string_view suffix);

}  // namespace ikm
