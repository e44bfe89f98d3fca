/*
 * Checks the image container itself: its memory layout, fill colours, the shapes and palettes it
 * refuses, and moves. Rows are packed without padding, and the mode decides the bytes per pixel.
 * The original mode is stored separately and starts out equal to the mode.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "image/image.h"

using namespace ikm;

TEST(Image, LayoutFollowsTheMode) {
    struct Case {
        ImageMode mode;
        int channels;
    };
    for (const Case c : {Case{ImageMode::Grey, 1}, Case{ImageMode::Palette, 1}, Case{ImageMode::RGB, 3}}) {
        const Image img(7, 5, c.mode);
        EXPECT_EQ(img.channels(), c.channels);
        EXPECT_EQ(img.stride(), 7u * static_cast<std::size_t>(c.channels));
        EXPECT_EQ(img.pixels().size(), img.stride() * 5);
        // For RGB the stride is 21 bytes, so row 4 starts at byte 84 of 105.
        EXPECT_EQ(img.row(4) - img.row(0), static_cast<std::ptrdiff_t>(4 * img.stride()));
        EXPECT_EQ(img.originalMode(), c.mode);
        for (const auto v : img.pixels()) {
            ASSERT_EQ(v, 0);
        }
    }
    EXPECT_TRUE(Image().empty());
    // A zero width is a valid empty image; only negative sizes are refused.
    EXPECT_TRUE(Image(0, 9, ImageMode::RGB).empty());
}

TEST(Image, FillColour) {
    const Image rgb(3, 2, ImageMode::RGB, Colour{10, 20, 30});
    EXPECT_EQ(rgb.row(1)[6], 10);
    EXPECT_EQ(rgb.row(1)[7], 20);
    EXPECT_EQ(rgb.row(1)[8], 30);
    // Grey images take the colour's grey value.
    const Image grey(3, 2, ImageMode::Grey, Colour{255, 0, 0});
    // The usual luma weight for red gives 0.299 * 255 = 76.2.
    EXPECT_EQ(grey.row(1)[2], 76);
    EXPECT_THROW(Image(2, 2, ImageMode::Palette, WHITE), std::invalid_argument);
}

TEST(Image, RejectsInvalidShapes) {
    EXPECT_THROW(Image(-1, 5, ImageMode::Grey), std::invalid_argument);
    // Bilevel can be recorded as an original mode but is no storage mode.
    EXPECT_THROW(Image(4, 4, ImageMode::Bilevel), std::invalid_argument);
    // Beyond the decoders' pixel limit: a clear error before any allocation.
    for (const auto& [w, h] : {std::pair{40000, 40000}, std::pair{99999, 99999}, std::pair{2147483647, 2}}) {
        try {
            // 2147483647 * 2 does not fit a 32-bit int, so the limit check needs a wider product.
            Image(w, h, ImageMode::RGB);
            ADD_FAILURE() << w << " x " << h << " allocated";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("exceeds the limit"), std::string::npos) << e.what();
        }
    }
    Image grey(2, 2, ImageMode::Grey);
    EXPECT_THROW(grey.setPalette({0, 0, 0}), std::invalid_argument);
    Image pal(2, 2, ImageMode::Palette);
    EXPECT_THROW(pal.setPalette({0, 0}), std::invalid_argument);
    // 257 entries are one more than a byte index can reach.
    EXPECT_THROW(pal.setPalette(std::vector<std::uint8_t>(257 * 3)), std::invalid_argument);
    pal.setPalette({0, 0, 0, 255, 255, 255});
    EXPECT_EQ(pal.paletteSize(), 2);
}

TEST(Image, MovesKeepTheBuffer) {
    Image a(100, 100, ImageMode::RGB);
    a.setOriginalMode(ImageMode::Bilevel);
    const std::uint8_t* data = a.pixels().data();
    Image b = std::move(a);
    // The same address shows that the move handed over the buffer instead of copying it.
    EXPECT_EQ(b.pixels().data(), data);
    EXPECT_EQ(b.originalMode(), ImageMode::Bilevel);
    Image c(1, 1, ImageMode::Grey);
    // The target already has another size and mode, and both must give way along with its old
    // buffer.
    c = std::move(b);
    EXPECT_EQ(c.pixels().data(), data);
    EXPECT_EQ(c.size(), (Size{100, 100}));
}
