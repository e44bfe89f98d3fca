#pragma once
// Test images built in code, for the suites that link the image layer (header only: every
// test binary compiles tests/common/*.cpp, the lowest ones without images).
#include <concepts>
#include <cstdint>

#include "image/image.h"

namespace ikm::test {

// A grey image whose pixel at column x, row y is value(x, y).
template <std::invocable<int, int> Value>
Image greyImage(int width, int height, const Value& value) {
    Image img(width, height, ImageMode::Grey);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            img.row(y)[x] = static_cast<std::uint8_t>(value(x, y));
        }
    }
    return img;
}

}  // namespace ikm::test
