#pragma once
// Arbitrary bytes as an argument list: arguments are separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ikm::fuzz {

inline std::vector<std::string> argumentsOf(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.emplace_back();
        } else {
            args.back() += static_cast<char>(data[i]);
        }
    }
    return args;
}

}  // namespace ikm::fuzz
