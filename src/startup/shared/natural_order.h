#pragma once
// The two orders in which names are sorted: natural order and the file browser's (OS) order.
#include <string>
#include <string_view>
#include <vector>

namespace ikm {

// Natural order: lower-cased, ASCII digit runs compare by value, other runs by code point.
bool naturalLess(std::string_view a, std::string_view b);

// Sorts both lists in place into natural order (stable).
void walkSort(std::vector<std::string>& dirnames, std::vector<std::string>& filenames);
void naturalSort(std::vector<std::string>& names);

// Sort key for the file browser's order (numeric runs by value, case ignored). Compare bytewise.
std::string OS_SORT_KEY(std::string_view name);
bool osLess(std::string_view a, std::string_view b);
void osSort(std::vector<std::string>& names);

}  // namespace ikm
