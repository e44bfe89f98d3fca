#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "image/filter.h"

using namespace ikm;

namespace {

Image grey(int w, int h, std::initializer_list<int> v) {
    Image img(w, h, ImageMode::Grey);
    std::copy(v.begin(), v.end(), img.pixels().begin());
    return img;
}

std::vector<int> values(const Image& img) { return {img.pixels().begin(), img.pixels().end()}; }

}  // namespace

TEST(Filter, BoxBlurRepeatsEdgesAndRounds) {
    // A single bright pixel in a corner: with the edge repeated it counts 4 times for
    // (0,0), twice for its edge neighbours and once for the inner one.
    const Image img = grey(3, 3, {90, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(values(boxBlur3(img)), (std::vector<int>{40, 20, 0, 20, 10, 0, 0, 0, 0}));
    // Means 78 / 9 = 8.67 and 39 / 9 = 4.33, rounded to the nearest level.
    EXPECT_EQ(values(boxBlur3(grey(3, 1, {13, 0, 0}))), (std::vector<int>{9, 4, 0}));
    EXPECT_EQ(boxBlur3(grey(1, 1, {77})).row(0)[0], 77);

    // RGB channels blur independently and a flat image stays flat.
    const Image flat(9, 7, ImageMode::RGB, Colour{3, 130, 250});
    EXPECT_EQ(values(boxBlur3(flat)), values(flat));
}

namespace {

// The blur written out plainly: per channel the rounded mean of the nine table values around
// each pixel, edges repeated.
Image plainBlur(const Image& img, const Lut* lut) {
    const int w = img.width();
    const int h = img.height();
    const int c = img.channels();
    Image out(w, h, img.mode());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int k = 0; k < c; ++k) {
                int sum = 0;
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dx = -1; dx <= 1; ++dx) {
                        const std::uint8_t v =
                            img.row(std::clamp(y + dy, 0, h - 1))[std::clamp(x + dx, 0, w - 1) * c + k];
                        sum += lut != nullptr ? (*lut)[v] : v;
                    }
                }
                out.row(y)[x * c + k] = static_cast<std::uint8_t>((sum + 4) / 9);
            }
        }
    }
    return out;
}

// The rows boxBlur3Rows gives for [rowBegin, rowEnd), as an image of the whole page's size with
// the other rows 0.
Image blurredRows(const Image& img, const Lut* lut, int rowBegin, int rowEnd, std::vector<int>& seen) {
    Image out(img.width(), img.height(), img.mode());
    boxBlur3Rows(img, lut, rowBegin, rowEnd, [&](int y, const std::uint8_t* row) {
        seen.push_back(y);
        std::copy_n(row, out.stride(), out.row(y));
    });
    return out;
}

}  // namespace

TEST(Filter, BlurredRowsAreThePlainMeanForAnyWidthTableAndRows) {
    // Widths around the vector lengths, one-pixel rows and columns, Grey and RGB, with no table,
    // the identity and a table with no pattern, over all rows and runs touching each end.
    std::mt19937 random(5);
    Lut scrambled{};
    for (auto& v : scrambled) {
        v = static_cast<std::uint8_t>(random());
    }
    const Lut identity = identityLut();
    const Size sizes[] = {{1, 1},  {2, 1},  {1, 3},  {3, 2},  {15, 4},  {31, 3}, {32, 3},
                          {33, 5}, {63, 2}, {64, 3}, {65, 3}, {129, 7}, {200, 4}};
    for (const ImageMode mode : {ImageMode::Grey, ImageMode::RGB}) {
        for (const Size size : sizes) {
            Image img(size.width, size.height, mode);
            for (auto& v : img.pixels()) {
                v = static_cast<std::uint8_t>(random());
            }
            for (const Lut* lut : std::vector<const Lut*>{nullptr, &identity, &scrambled}) {
                const Image expected = plainBlur(img, lut);
                const int h = size.height;
                for (const auto& [begin, end] :
                     std::vector<std::pair<int, int>>{{0, h}, {1, h - 1}, {h - 1, h}, {-2, h + 2}}) {
                    std::vector<int> seen;
                    const Image got = blurredRows(img, lut, begin, end, seen);
                    std::vector<int> rows;
                    for (int y = std::max(begin, 0); y < std::min(end, h); ++y) {
                        rows.push_back(y);
                        ASSERT_TRUE(std::equal(got.row(y), got.row(y) + got.stride(), expected.row(y)))
                            << size.width << " x " << h << (mode == ImageMode::RGB ? " RGB" : " Grey")
                            << ", row " << y << ", table "
                            << (lut == nullptr     ? "none"
                                : lut == &identity ? "identity"
                                                   : "scrambled");
                    }
                    EXPECT_EQ(seen, rows);
                }
            }
        }
    }
}

TEST(Filter, BlurRoundsEverySumOfNineLikeADivision) {
    // Three columns a sum: the middle one's mean is over nine values that add up to t, for every
    // t from 0 to 9 x 255.
    constexpr int SUMS = 9 * 255 + 1;
    Image img(3 * SUMS, 3, ImageMode::Grey);
    for (int t = 0; t < SUMS; ++t) {
        for (int k = 0; k < 9; ++k) {
            img.row(k / 3)[3 * t + k % 3] = static_cast<std::uint8_t>(t / 9 + (k < t % 9 ? 1 : 0));
        }
    }
    const Image blurred = boxBlur3(img);
    for (int t = 0; t < SUMS; ++t) {
        ASSERT_EQ(blurred.row(1)[3 * t + 1], (t + 4) / 9) << "sum " << t;
    }
    EXPECT_EQ(values(blurred), values(plainBlur(img, nullptr)));
}

TEST(Filter, EdgeKernelLeavesTheBorder) {
    // 8 x centre - the eight neighbours, clamped; border pixels keep their values.
    const Image img = grey(4, 3, {9, 9, 9, 9, 9, 40, 9, 9, 9, 9, 9, 9});
    EXPECT_EQ(values(edgeFilter(img)), (std::vector<int>{9, 9, 9, 9, 9, 248, 0, 9, 9, 9, 9, 9}));
    EXPECT_EQ(values(edgeFilter(grey(2, 2, {1, 2, 3, 4}))), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_THROW(edgeFilter(Image(3, 3, ImageMode::RGB)), std::invalid_argument);
}

TEST(Filter, LookupTables) {
    EXPECT_EQ(invertLut()[0], 255);
    EXPECT_EQ(atMostLut(176)[176], 255);
    EXPECT_EQ(atMostLut(176)[177], 0);
    EXPECT_EQ(atLeastLut(128)[127], 0);
    EXPECT_EQ(atLeastLut(128)[128], 255);
    // trunc(v x s - lo x s), s = 255 / (hi - lo), clamped.
    const Lut s = stretchLut(40, 199);
    EXPECT_EQ(s[39], 0);
    EXPECT_EQ(s[40], 0);
    EXPECT_EQ(s[41], 1);    // 1.6
    EXPECT_EQ(s[100], 96);  // 96.2
    EXPECT_EQ(s[199], 255);
    EXPECT_EQ(s[230], 255);
    EXPECT_EQ(stretchLut(50, 50), identityLut());

    Image rgb(1, 1, ImageMode::RGB, Colour{10, 20, 30});
    applyLut(rgb, identityLut());
    EXPECT_EQ(values(rgb), (std::vector<int>{10, 20, 30}));
    applyLut(rgb, invertLut());
    EXPECT_EQ(values(rgb), (std::vector<int>{245, 235, 225}));
    Image pal(1, 1, ImageMode::Palette);
    pal.setPalette({10, 20, 30});
    applyLut(pal, invertLut());
    EXPECT_EQ(pal.palette(), (std::vector<std::uint8_t>{245, 235, 225}));
    EXPECT_EQ(pal.row(0)[0], 0);
}

// Every level of every byte goes through the table, whatever the image's width and length:
// tables with no pattern, images shorter and longer than a vector block, RGB and Grey.
TEST(Filter, TablesMapEveryByteOfAnyLength) {
    std::mt19937 random(11);
    for (const auto& [w, h, mode] :
         std::vector<std::tuple<int, int, ImageMode>>{{1, 1, ImageMode::Grey},
                                                      {63, 1, ImageMode::Grey},
                                                      {64, 2, ImageMode::Grey},
                                                      {65, 3, ImageMode::Grey},
                                                      {257, 129, ImageMode::Grey},
                                                      {33, 17, ImageMode::RGB},
                                                      {1000, 31, ImageMode::RGB}}) {
        Lut lut{};
        for (auto& v : lut) {
            v = static_cast<std::uint8_t>(random());
        }
        Image img(w, h, mode);
        for (std::size_t i = 0; i < img.pixels().size(); ++i) {
            img.pixels()[i] = static_cast<std::uint8_t>(i < 256 ? i : random());  // every level once
        }
        std::vector<int> expected;
        for (const std::uint8_t v : img.pixels()) {
            expected.push_back(lut[v]);
        }
        applyLut(img, lut);
        EXPECT_EQ(values(img), expected) << w << " x " << h;
    }
}

TEST(Filter, RowAndColumnMaxima) {
    const Image img = grey(3, 2, {0, 5, 0, 0, 0, 0});
    EXPECT_EQ(rowMaxima(img), (std::vector<std::uint8_t>{5, 0}));
    EXPECT_EQ(columnMaxima(img), (std::vector<std::uint8_t>{0, 5, 0}));
    Image rgb(2, 1, ImageMode::RGB);
    rgb.pixels()[5] = 9;
    EXPECT_EQ(columnMaxima(rgb), (std::vector<std::uint8_t>{0, 9}));
    EXPECT_EQ(countAtLeast(img, 5), 1u);
}
