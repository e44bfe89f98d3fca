#pragma once
// The two orders in which names are sorted: natural order and the file browser's (OS) order.
#include <string>
#include <string_view>
#include <vector>

namespace ikm {

// Natural order: names are lower-cased and split into alternating runs (text, ASCII digits,
// text, ...); text runs compare by code point, digit runs by value (any length); a name whose
// runs are a prefix of the other's comes first. Names with equal runs ("a01", "A1") are equal.
bool naturalLess(std::string_view a, std::string_view b);

// Sorts both lists in place into natural order (stable).
void walkSort(std::vector<std::string>& dirnames, std::vector<std::string>& filenames);
void naturalSort(std::vector<std::string>& names);

// Sort key for the file browser's order: digit runs by numeric value, letter case ignored,
// accents still counted. Compare bytewise. Names are UTF-8; invalid bytes sort as U+FFFD.
std::string OS_SORT_KEY(std::string_view name);
// OS order with code-point order breaking ties between equal keys ("A" before "a"), so that
// the result does not depend on the order a folder was listed in.
bool osLess(std::string_view a, std::string_view b);
void osSort(std::vector<std::string>& names);

}  // namespace ikm
