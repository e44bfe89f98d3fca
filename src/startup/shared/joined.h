#pragma once
// Lists of words as one text: help lines, error messages, ComicInfo creator lists.
#include <string>
#include <string_view>
#include <vector>

namespace ikm {

// The items with separator between each two ("a, b, c"); empty for no items.
std::string joined(const std::vector<std::string>& items, std::string_view separator);

}  // namespace ikm
