#include "startup/shared/decimal_text.h"

#include <array>
#include <charconv>
#include <stdexcept>

namespace ikm {

std::string fixedText(double value, int decimals) {
    // Room for the 309 integer digits of the largest double, sign, point and the fraction.
    std::array<char, 400> text{};
    if (decimals < 0 || decimals > 60) {
        throw std::invalid_argument("fixedText: decimals out of range");
    }
    const auto [end, ec] =
        std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, decimals);
    if (ec != std::errc{}) {
        throw std::invalid_argument("fixedText: value cannot be written");
    }
    return std::string(text.data(), end);
}

}  // namespace ikm
