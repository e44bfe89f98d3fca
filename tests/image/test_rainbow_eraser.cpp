/*
 * Checks the rainbow filter at three levels: whole pages, the damping step on a hand-made
 * spectrum, and the Fourier transform with its inverse. A page goes to frequencies, the high
 * diagonal ones are scaled to a tenth, and the result is transformed back; on colour pages this
 * touches brightness only. The page tests use patterns whose frequencies are known in advance, so
 * the expected pixels can be worked out by hand.
 */
#include "image/rainbow_eraser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "common/test_images.h"
#include "image/geometry.h"

namespace ikm {
namespace {

using test::greyImage;

// With even sides this pattern is just the mean, 127.5, plus one wave at half a cycle per pixel in
// both directions, the highest diagonal frequency there is.
Image checkerboard(int width, int height) {
    return greyImage(width, height,
                     [](int x, int y) { return (x + y) % 2 ? std::uint8_t{255} : std::uint8_t{0}; });
}

bool samePixels(const Image& a, const Image& b) {
    // Size and mode come first because the pixel comparison takes its length from the first image
    // alone.
    return a.size() == b.size() && a.mode() == b.mode() &&
           std::equal(a.pixels().begin(), a.pixels().end(), b.pixels().begin());
}

TEST(EraseRainbowArtifacts, CutsADiagonalCheckerboardToATenth) {
    const Image out = erase_rainbow_artifacts(checkerboard(64, 48), false);
    ASSERT_EQ(out.mode(), ImageMode::Grey);
    ASSERT_EQ(out.size(), (Size{64, 48}));
    const auto [lo, hi] = std::minmax_element(out.pixels().begin(), out.pixels().end());
    // 127.5 +- 12.75 instead of 0 and 255.
    EXPECT_NEAR(*lo, 115, 1);
    EXPECT_NEAR(*hi, 140, 1);
}

TEST(EraseRainbowArtifacts, StraightAndCoarseDiagonalStripesPassUnchanged) {
    // 128 + 100 cos(2 pi (x + y) / 6) is whole at every pixel: one frequency at 0.236 cycles per
    // pixel (period across the stripes 4.24 pixels), below the 0.3 limit.
    const double levels[] = {228, 178, 78, 28, 78, 178};
    struct Case {
        std::string what;
        Image page;
    };
    // The patterned pages are 48 x 36, a multiple of every stripe period used, so each pattern
    // wraps without a seam. A partial period would spread energy to other frequencies, some of
    // which could be damped, and exact equality would no longer hold.
    const std::vector<Case> cases{
        {"horizontal stripes",
         greyImage(48, 36, [](int, int y) { return y % 2 ? std::uint8_t{255} : std::uint8_t{0}; })},
        {"vertical stripes", greyImage(48, 36, [](int x, int) { return std::uint8_t(x % 3 ? 200 : 10); })},
        {"diagonal stripes",
         greyImage(48, 36, [&](int x, int y) { return std::uint8_t(levels[(x + y) % 6]); })},
        {"a flat page of odd width", Image(1071, 4, ImageMode::Grey, Colour{90, 90, 90})},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(samePixels(erase_rainbow_artifacts(c.page, false), c.page)) << c.what;
    }
}

TEST(EraseRainbowArtifacts, OddWidthsComeBackWhole) {
    // The half spectrum has 1071 / 2 + 1 = 536 columns, the same as for width 1070, so the odd
    // width cannot be recovered from the spectrum and has to be carried along separately.
    const Image out = erase_rainbow_artifacts(checkerboard(1071, 6), false);
    EXPECT_EQ(out.size(), (Size{1071, 6}));
}

TEST(EraseRainbowArtifacts, NonColourPagesComeBackGrey) {
    Image rgb(16, 16, ImageMode::RGB, Colour{200, 100, 50});
    const Image grey = erase_rainbow_artifacts(rgb, false);
    EXPECT_EQ(grey.mode(), ImageMode::Grey);
    EXPECT_EQ(grey.row(3)[3], 124);  // BT.601 luma of (200, 100, 50)

    Image palette(16, 16, ImageMode::Palette);
    palette.setPalette({0, 0, 0, 255, 255, 255});
    // Asking for colour does not turn a palette page into RGB.
    EXPECT_EQ(erase_rainbow_artifacts(palette, true).mode(), ImageMode::Grey);
}

TEST(EraseRainbowArtifacts, ColourPagesKeepTheirChroma) {
    // Flat colours come back exactly, including the corners of the RGB cube.
    for (const Colour c :
         {Colour{255, 0, 0}, Colour{12, 200, 77}, Colour{255, 255, 255}, Colour{0, 0, 255}}) {
        // A flat page has only its mean coefficient, which is never damped, so any difference
        // would come from the colour conversion and its rounding.
        const Image flat(10, 8, ImageMode::RGB, c);
        EXPECT_TRUE(samePixels(erase_rainbow_artifacts(flat, true), flat))
            << int(c.r) << "," << int(c.g) << "," << int(c.b);
    }
    // A two-colour checkerboard: brightness detail is cut, U and V stay per pixel.
    Image page(32, 32, ImageMode::RGB);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            // With BT.601 luma these are about 134.5 and 49.7, a swing of 85 that should shrink to
            // about 8.5. Both colours lie well inside 0..255, so the changed brightness does not
            // clip a channel and disturb U or V.
            const Colour c = (x + y) % 2 ? Colour{180, 120, 90} : Colour{80, 40, 20};
            std::uint8_t* px = page.row(y) + 3 * x;
            px[0] = c.r;
            px[1] = c.g;
            px[2] = c.b;
        }
    }
    const Image out = erase_rainbow_artifacts(page, true);
    ASSERT_EQ(out.mode(), ImageMode::RGB);
    const YuvPlanes before = rgb_to_yuv(page);
    const YuvPlanes after = rgb_to_yuv(out);
    const auto [lo, hi] = std::minmax_element(after.y.values.begin(), after.y.values.end());
    const auto [lo0, hi0] = std::minmax_element(before.y.values.begin(), before.y.values.end());
    // The tolerance covers the rounding of the output to whole RGB values before it is converted
    // back.
    EXPECT_NEAR(*hi - *lo, (*hi0 - *lo0) / 10, 1.5);
    for (std::size_t i = 0; i < before.u.values.size(); ++i) {
        ASSERT_NEAR(after.u.values[i], before.u.values[i], 0.65)
            << i;  // rounding RGB moves U, V by at most 0.62
        ASSERT_NEAR(after.v.values[i], before.v.values[i], 0.65) << i;
    }
}

// Row r stands for r / height, less 1 from the middle row on, so row 6 of 8 is -0.25. Damping
// needs both a radius of about 0.3 or more and an angle near a diagonal: in the second case (0.2,
// 0.25) lies at 38.7 degrees and is damped, while (0.4, 0.25) at 58 degrees is not, although its
// radius is larger.
TEST(AttenuateDiagonalFrequencies, DampsOnlyHighDiagonalCoefficients) {
    struct Coefficient {
        int r;
        int c;
        bool damped;
    };
    struct Case {
        std::string what;
        int height;
        int width;
        std::vector<Coefficient> coefficients;
    };
    // Rows: 0, positive, then negative frequencies; columns c / (2 (cols - 1)).
    const std::vector<Case> cases{
        {"8 x 8",
         8,
         8,
         {{4, 4, true},  // (-0.5, 0.5): 315 degrees
          {2, 2, true},  // (0.25, 0.25): 45 degrees, radius 0.35
          {6, 2, true},  // (-0.25, 0.25): 315 degrees
          {3, 3, true},
          {1, 1, false},  // radius 0.18
          {2, 3, false},  // 33.7 degrees
          {0, 4, false},  // 0 degrees
          {4, 0, false},  // 270 degrees
          {0, 0, false}}},
        // Width 9 gives 5 columns, read as width 8: column 2 is 0.25, not 2/9, so (0.2, 0.25)
        // reaches the radius 0.3 (it would not at 2/9).
        {"10 x 9", 10, 9, {{2, 2, true}, {4, 2, false}, {5, 4, true}, {1, 4, false}}},
    };
    for (const auto& c : cases) {
        const int cols = c.width / 2 + 1;
        // Every coefficient starts at 1, so its real part afterwards is the very factor that was
        // applied.
        Spectrum s{c.height, cols,
                   std::vector<std::complex<double>>(static_cast<std::size_t>(c.height * cols), {1, 0})};
        attenuate_diagonal_frequencies(s);
        for (const auto& k : c.coefficients) {
            EXPECT_DOUBLE_EQ(s.values[static_cast<std::size_t>(k.r * cols + k.c)].real(),
                             k.damped ? 0.1 : 1.0)
                << c.what << " at " << k.r << "," << k.c;
        }
    }
}

TEST(EraseRainbowArtifacts, RunsOnManyThreadsAtOnce) {
    // Page workers filter in parallel; planning transforms must not race.
    const Image page = checkerboard(40, 30);
    const Image expected = erase_rainbow_artifacts(page, false);
    // Each thread writes only its own element, so no lock is needed. The elements must stay
    // separate objects: std::vector<bool> packs its bits, and neighbouring writes would race.
    std::vector<int> same(8, 0);
    {
        // The inner scope makes the jthread destructors join every worker before the counts are
        // compared.
        std::vector<std::jthread> workers;
        for (std::size_t t = 0; t < same.size(); ++t) {
            // The index is captured by value because the loop goes on changing it while the
            // workers run.
            workers.emplace_back([&, t] {
                for (int i = 0; i < 20; ++i) {
                    same[t] += samePixels(erase_rainbow_artifacts(page, false), expected) ? 1 : 0;
                }
            });
        }
    }
    EXPECT_EQ(same, std::vector<int>(8, 20));
}

TEST(FourierTransformImage, RoundTripsPlanesOfAnyWidth) {
    // Covers the single column, the smallest even width, and an odd and an even width whose half
    // spectra have 4 and 5 columns.
    for (const int width : {1, 2, 7, 8}) {
        Plane plane{width, 3, {}};
        for (int i = 0; i < width * 3; ++i) {
            plane.values.push_back((i * 37) % 256);
        }
        const Spectrum s = fourier_transform_image(plane);
        ASSERT_EQ(s.cols, width / 2 + 1);
        // The first coefficient is the plain sum of the values, not their mean, so the forward
        // transform is unscaled and the inverse has to divide by the number of pixels.
        EXPECT_NEAR(s.values[0].real(), std::accumulate(plane.values.begin(), plane.values.end(), 0.0), 1e-9);
        const Plane back = inverse_fourier_transform_image(s, false, 3, width);
        EXPECT_EQ(back.values, plane.values) << "width " << width;
    }
    // Five columns is right for width 8, so what must be rejected is the empty value list, where 3
    // x 5 = 15 coefficients are needed.
    EXPECT_THROW(inverse_fourier_transform_image(Spectrum{3, 5, {}}, false, 3, 8), std::invalid_argument);
}

}  // namespace
}  // namespace ikm
