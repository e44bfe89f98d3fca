#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "image/filter.h"
#include "image/fit.h"
#include "image/geometry.h"

using namespace ikm;

TEST(Fit, ContainSizes) {
    struct Case {
        Size page;
        Size box;
        Size expected;
    };
    const Case cases[] = {
        {{1000, 1360}, {1072, 1448}, {1065, 1448}},  // taller: 1064.7
        {{900, 1360}, {1072, 1448}, {958, 1448}},
        {{3000, 2000}, {2144, 1448}, {2144, 1429}},  // wider: 1429.3
        {{3000, 2000}, {1920, 1920}, {1920, 1280}},
        {{1072, 1448}, {300, 470}, {300, 405}},
        {{1200, 1200}, {1072, 1448}, {1072, 1072}},
        {{100, 200}, {50, 100}, {50, 100}},  // equal ratios
        {{10, 20}, {100, 100}, {50, 100}},   // enlarges
        {{4, 2}, {3, 3}, {3, 2}},            // 1.5 -> 2 (even)
        {{4, 2}, {5, 5}, {5, 2}},            // 2.5 -> 2 (even)
        {{2, 4}, {7, 7}, {4, 7}},            // 3.5 -> 4 (even)
        {{40, 10}, {2, 2}, {2, 1}},          // 0.5 would be 0: at least 1
    };
    for (const Case& c : cases) {
        EXPECT_EQ(containSize(c.page, c.box), c.expected)
            << c.page.width << "x" << c.page.height << " in " << c.box.width << "x" << c.box.height;
    }
}

TEST(Fit, ContainResizesOnlyWhenNeeded) {
    const Image page(1072, 1448, ImageMode::Grey, Colour{9, 9, 9});
    const Image same = contain(page, {1072, 1448}, ResampleFilter::Lanczos);
    EXPECT_TRUE(std::equal(same.pixels().begin(), same.pixels().end(), page.pixels().begin()));
    EXPECT_EQ(same.size(), page.size());
    EXPECT_EQ(contain(Image(900, 1360, ImageMode::RGB), {1072, 1448}, ResampleFilter::Bicubic).size(),
              (Size{958, 1448}));
}

TEST(Fit, FitCutsAroundTheCentre) {
    // Three vertical bands, dark | light | dark: fitting into a square keeps the middle band.
    Image wide(300, 100, ImageMode::Grey, BLACK);
    for (int y = 0; y < 100; ++y) {
        std::fill(wide.row(y) + 100, wide.row(y) + 200, 200);
    }
    const Image square = fit(wide, {50, 50}, ResampleFilter::Lanczos);
    ASSERT_EQ(square.size(), (Size{50, 50}));
    // The kernel reaches a little past the cut, so only the outermost columns darken.
    for (int y = 0; y < 50; ++y) {
        for (int x = 0; x < 50; ++x) {
            ASSERT_EQ(square.row(y)[x] == 200, x >= 3 && x < 47) << x;
        }
        ASSERT_GT(square.row(y)[0], 150);
    }
    // The same along the height for a tall page, and the exact size for near ratios.
    const Image tall = fit(Image(100, 300, ImageMode::RGB, WHITE), {10, 20}, ResampleFilter::Bicubic);
    EXPECT_EQ(tall.size(), (Size{10, 20}));
    EXPECT_EQ(fit(Image(1000, 1360, ImageMode::Grey), {1072, 1448}, ResampleFilter::Bicubic).size(),
              (Size{1072, 1448}));
}

TEST(Fit, PadCentresOnTheBorderColour) {
    const Image page(1200, 1200, ImageMode::Grey, BLACK);
    const Image padded = pad(page, {1072, 1448}, WHITE, ResampleFilter::Lanczos);
    ASSERT_EQ(padded.size(), (Size{1072, 1448}));
    // (1448 - 1072) / 2 = 188 rows of border above and below.
    EXPECT_EQ(padded.row(187)[500], 255);
    EXPECT_EQ(padded.row(188)[500], 0);
    EXPECT_EQ(padded.row(1259)[500], 0);
    EXPECT_EQ(padded.row(1260)[500], 255);

    // Odd shortfalls: offsets 0.5 -> 0 and 1.5 -> 2.
    const Image one(10, 10, ImageMode::RGB, Colour{1, 2, 3});
    const Image a = pad(one, {10, 11}, BLACK, ResampleFilter::Lanczos);
    EXPECT_EQ(a.row(0)[0], 1);
    EXPECT_EQ(a.row(10)[0], 0);
    const Image b = pad(one, {13, 10}, WHITE, ResampleFilter::Lanczos);
    EXPECT_EQ(b.row(0)[3 * 1], 255);
    EXPECT_EQ(b.row(0)[3 * 2], 1);
    EXPECT_EQ(b.row(0)[3 * 11], 1);
    EXPECT_EQ(b.row(0)[3 * 12], 255);
    // A page of the right ratio needs no canvas.
    EXPECT_EQ(pad(Image(536, 724, ImageMode::Grey), {1072, 1448}, WHITE, ResampleFilter::Bicubic).size(),
              (Size{1072, 1448}));
}

TEST(Fit, ThumbnailSizes) {
    struct Case {
        Size page;
        Size box;
        Size expected;
    };
    const Case cases[] = {
        {{2000, 3000}, {1072, 1448}, {965, 1448}},  // 965.33: floor keeps the ratio closer
        {{3000, 2000}, {1072, 1448}, {1072, 715}},  // 714.67: ceiling is closer
        {{800, 1000}, {1072, 1448}, {800, 1000}},   // never enlarged
        {{1860, 2480}, {1860, 1920}, {1440, 1920}}, {{5000, 1}, {100, 100}, {100, 1}},  // at least 1
    };
    for (const Case& c : cases) {
        EXPECT_EQ(thumbnailSize(c.page, c.box), c.expected) << c.page.width << "x" << c.page.height;
    }
}

TEST(Fit, APartGivesWhatItsCutOutMappedCopyGives) {
    // Pad writes its resize straight into the canvas and fills only the borders: canvas, offset
    // and every pixel must be those of the old way (resize the copy, then place it on a canvas),
    // for tall and wide parts, odd shortfalls, a border colour that is not grey, a part that
    // needs no resize and one of the box's ratio.
    Image img(130, 120, ImageMode::Grey);
    std::mt19937 rng(5);
    for (auto& v : img.pixels()) {
        v = static_cast<std::uint8_t>(rng());
    }
    struct Case {
        const char* name;
        bool rgb;
        Rect part;
        Size box;
    };
    const Case cases[] = {
        {"tall part, border left and right", false, {5, 0, 65, 120}, {50, 70}},
        {"wide part, border above and below", true, {0, 10, 130, 70}, {61, 70}},
        {"odd shortfall", true, {1, 2, 100, 101}, {40, 47}},
        {"enlarged", false, {30, 30, 50, 60}, {75, 91}},
        {"no resize needed", true, {10, 10, 40, 50}, {30, 47}},
        {"the box's ratio", false, {0, 0, 100, 120}, {50, 60}},
    };
    const Lut table = stretchLut(40, 210);
    for (const Case& c : cases) {
        const Image source = c.rgb ? [&] {
            Image rgb(img.width(), img.height(), ImageMode::RGB);
            for (std::size_t i = 0; i < rgb.pixels().size(); ++i) {
                rgb.pixels()[i] = static_cast<std::uint8_t>(img.pixels()[i / 3] + i % 3 * 50);
            }
            return rgb;
        }()
                                   : img;
        const Image cut = mapped(crop(source, c.part), table);
        const ImagePart part(source, c.part, &table);
        const auto same = [](const Image& a, const Image& b) {
            return a.size() == b.size() && a.mode() == b.mode() &&
                   std::equal(a.pixels().begin(), a.pixels().end(), b.pixels().begin(), b.pixels().end());
        };
        for (const ResampleFilter f : {ResampleFilter::Lanczos, ResampleFilter::Bicubic}) {
            const Colour border{250, 20, 90};
            const Image resized = contain(cut, c.box, f);
            // Half the shortfall, halves to even.
            const auto half = [](int d) { return d / 2 + (d % 4 == 3 ? 1 : 0); };
            const Image expected =
                resized.size() == c.box
                    ? resized
                    : placeOnCanvas(resized, c.box.width, c.box.height, half(c.box.width - resized.width()),
                                    half(c.box.height - resized.height()), border);
            EXPECT_TRUE(same(pad(part, c.box, border, f), expected)) << c.name;
            EXPECT_TRUE(same(pad(part, c.box, border, f), pad(cut, c.box, border, f))) << c.name;
            EXPECT_TRUE(same(contain(part, c.box, f), resized)) << c.name;
            EXPECT_TRUE(same(fit(part, c.box, f), fit(cut, c.box, f))) << c.name;
        }
    }
}
