/*
 * Folds case one byte at a time through two small range-checking helpers, so a converted text has
 * as many bytes as its input.
 */
#include "startup/shared/ascii_case.h"

#include <algorithm>

namespace ikm {

namespace {

// Not std::tolower: its answer depends on the process locale, which a GUI may change.
char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upperChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string asciiLower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lowerChar);
    return out;
}

std::string asciiUpper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), upperChar);
    return out;
}

bool endsWithNoCase(std::string_view text, std::string_view suffix) {
    // This check has to come first: with a longer suffix, the start computed below would lie
    // before the beginning of text. An empty suffix passes it and matches every text.
    if (text.size() < suffix.size()) {
        return false;
    }
    return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, char b) { return lowerChar(a) == lowerChar(b); });
}

}  // namespace ikm
