/*
 * Checks the reduction of pages to a limited palette: error diffusion, plain nearest mapping and
 * palettes built from the page itself. Small images with hand-computed errors pin the diffusion
 * weights, then a slow reference in floating point is compared index by index on a larger noisy
 * page. Helpers build flat byte palettes and grey pages and turn results back into index lists or
 * a mean grey level. Tests share no state, and the noisy pages come from fixed seeds, so each run
 * sees the same input.
 */
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "image/colour.h"
#include "image/dither.h"

using namespace ikm;

namespace {

// Each level becomes three equal bytes, so entry i starts at byte 3 * i and indices follow the
// list order. Levels must lie in 0..255, since the cast would wrap others.
std::vector<std::uint8_t> greyPalette(std::initializer_list<int> levels) {
    std::vector<std::uint8_t> p;
    for (const int v : levels) {
        p.insert(p.end(), 3, static_cast<std::uint8_t>(v));
    }
    return p;
}

std::vector<std::uint8_t> palette16() {
    std::vector<std::uint8_t> p;
    for (int i = 0; i < 16; ++i) {
        // The step 17 spreads 16 entries over the full range, as 17 * 15 = 255.
        p.insert(p.end(), 3, static_cast<std::uint8_t>(17 * i));
    }
    return p;
}

Image greyImage(int w, int h, std::initializer_list<int> v) {
    Image img(w, h, ImageMode::Grey);
    // Values fill the image row by row. The copy has no bounds check, so the list must not hold
    // more than w * h values.
    std::copy(v.begin(), v.end(), img.pixels().begin());
    return img;
}

Image randomGrey(int w, int h, unsigned seed) {
    Image img(w, h, ImageMode::Grey);
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // A slope plus noise of 0..39, wrapped at 256, gives smooth areas and hard jumps. The
            // remainder is taken from the raw generator because its sequence is fixed by the
            // standard, unlike that of the library distributions.
            img.row(y)[x] = static_cast<std::uint8_t>((x * 3 + y * 2 + static_cast<int>(rng() % 40)) % 256);
        }
    }
    return img;
}

std::vector<int> indices(const Image& img) { return {img.pixels().begin(), img.pixels().end()}; }

// Textbook Floyd-Steinberg on grey values, the carried error kept exactly and rounded to
// the nearest level (halves up) when it is added to a pixel.
std::vector<int> textbook(const Image& img, const std::vector<int>& levels) {
    const int w = img.width();
    const int h = img.height();
    std::vector<double> v(img.pixels().size(), 0.0);  // carried error
    std::vector<int> out(v.size());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Halves go up for negative errors too: -48.56 becomes floor(-48.06) = -49, and -2.5
            // becomes -2. The clamp comes before the error is measured, so an overshoot past 0 or
            // 255 is not carried on.
            const double value = std::clamp(img.row(y)[x] + std::floor(v[y * w + x] + 0.5), 0.0, 255.0);
            int best = 0;
            for (int i = 1; i < static_cast<int>(levels.size()); ++i) {
                // The strict comparison keeps the lowest index on a tie.
                if (std::fabs(value - levels[i]) < std::fabs(value - levels[best])) {
                    best = i;
                }
            }
            out[y * w + x] = best;
            const double e = value - levels[best];
            // The shares 7, 3, 5 and 1 add up to 16, and a share that would leave the image is
            // dropped. Targets come later in scan order, so one pass is enough. The error is a
            // whole number, which makes its sixteenths exact in a double.
            if (x + 1 < w) v[y * w + x + 1] += e * 7 / 16;
            if (y + 1 < h) {
                if (x > 0) v[(y + 1) * w + x - 1] += e * 3 / 16;
                v[(y + 1) * w + x] += e * 5 / 16;
                if (x + 1 < w) v[(y + 1) * w + x + 1] += e / 16;
            }
        }
    }
    return out;
}

// Goes through grey values because the pixels of a quantized image are indices, not levels. The
// image must not be empty, or the division is 0 / 0.
double meanLevel(const Image& quantized) {
    const Image grey = toGrey(quantized);
    double s = 0;
    for (const auto v : grey.pixels()) {
        s += v;
    }
    return s / static_cast<double>(grey.pixels().size());
}

}  // namespace

TEST(Dither, ErrorGoesRightAndDown) {
    const auto bw = greyPalette({0, 255});
    // 100 -> black (error +100); the right neighbour gets 7/16: 144 -> white (error -111);
    // then 100 - 49 = 51 -> black.
    EXPECT_EQ(indices(quantizeFloydSteinberg(greyImage(3, 1, {100, 100, 100}), bw)),
              (std::vector<int>{0, 1, 0}));
    // Down a column 5/16: 100 -> 0; 131 -> 255; 100 - 39 = 61 -> 0.
    EXPECT_EQ(indices(quantizeFloydSteinberg(greyImage(1, 3, {100, 100, 100}), bw)),
              (std::vector<int>{0, 1, 0}));
    // Below left 3/16 and below right 1/16: 200 -> white (error -55) gives (0,1) -10 and
    // (2,1) -3: 132 - 10 = 122 -> black and 130 - 3 = 127 -> black.
    EXPECT_EQ(indices(quantizeFloydSteinberg(greyImage(3, 2, {0, 200, 0, 132, 255, 130}), bw)),
              (std::vector<int>{0, 1, 0, 0, 1, 0}));
}

TEST(Dither, AgreesWithTheTextbookAndKeepsTheMean) {
    const auto palette = palette16();
    std::vector<int> levels;
    for (int i = 0; i < 16; ++i) {
        levels.push_back(17 * i);
    }
    const Image img = randomGrey(97, 61, 11);
    const Image out = quantizeFloydSteinberg(img, palette);
    ASSERT_EQ(out.mode(), ImageMode::Palette);
    EXPECT_EQ(out.palette(), palette);
    EXPECT_EQ(indices(out), textbook(img, levels));

    // A flat 40 on 0/85/170/255: plain nearest mapping makes it all black (mean 0); error
    // diffusion keeps the mean.
    const auto palette4 = greyPalette({0, 85, 170, 255});
    const Image flat(64, 64, ImageMode::Grey, Colour{40, 40, 40});
    // Only 0 and 85 are near, so about 47% of the pixels must turn 85 (40 / 85). The tolerance
    // covers the error lost at the borders.
    EXPECT_NEAR(meanLevel(quantizeFloydSteinberg(flat, palette4)), 40.0, 1.0);
    EXPECT_EQ(meanLevel(quantizeNearest(flat, palette4)), 0.0);
    // Levels of the palette pass unchanged.
    EXPECT_EQ(meanLevel(quantizeFloydSteinberg(Image(9, 9, ImageMode::Grey, Colour{85, 85, 85}), palette4)),
              85.0);
}

TEST(Dither, RgbPathGivesTheSameResultOnGreyPages) {
    const Image grey = randomGrey(50, 40, 3);
    // 238 is left out, so the last gap is 34 wide and a value of 238 lies 17 from both neighbours:
    // the two paths must also break ties alike.
    const auto palette = greyPalette({0, 17, 34, 51, 68, 85, 102, 119, 136, 153, 170, 187, 204, 221, 255});
    EXPECT_EQ(indices(quantizeFloydSteinberg(grey, palette)),
              indices(quantizeFloydSteinberg(toRGB(grey), palette)));
}

TEST(Dither, ColourPalettes) {
    // Nearest by squared RGB distance, lowest index on a tie.
    const std::vector<std::uint8_t> palette = {255, 0, 0, 0, 0, 255, 0, 0, 255};
    Image rgb(2, 1, ImageMode::RGB);
    const std::uint8_t px[] = {200, 30, 30, 0, 10, 250};
    std::copy(std::begin(px), std::end(px), rgb.pixels().begin());
    // The first pixel is 55² + 30² + 30² = 4825 from red. The second is 125 from both blue
    // entries, and index 1 wins over 2.
    EXPECT_EQ(indices(quantizeNearest(rgb, palette)), (std::vector<int>{0, 1}));
    EXPECT_THROW(quantizeFloydSteinberg(rgb, {}), std::invalid_argument);
    EXPECT_THROW(quantizeNearest(rgb, {1, 2}), std::invalid_argument);
}

TEST(Dither, AdaptivePalette) {
    // Few colours: exact.
    Image few(4, 1, ImageMode::RGB);
    const std::uint8_t px[] = {1, 2, 3, 9, 9, 9, 1, 2, 3, 200, 0, 0};
    std::copy(std::begin(px), std::end(px), few.pixels().begin());
    const Image exact = quantizeAdaptive(few);
    // (1, 2, 3) occurs twice but takes one entry. The colours are compared after expansion, which
    // leaves the order of the palette open.
    EXPECT_EQ(exact.paletteSize(), 3);
    const Image exactRgb = toRGB(exact);
    EXPECT_EQ(std::vector<int>(exactRgb.pixels().begin(), exactRgb.pixels().end()),
              std::vector<int>(std::begin(px), std::end(px)));

    // Many colours: at most the asked number, and close to the page.
    Image many(64, 64, ImageMode::RGB);
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            std::uint8_t* p = many.row(y) + 3 * x;
            // Channels peak at 252, so nothing wraps, and the 4096 pixels all differ in colour.
            p[0] = static_cast<std::uint8_t>(x * 4);
            p[1] = static_cast<std::uint8_t>(y * 4);
            p[2] = static_cast<std::uint8_t>((x + y) * 2);
        }
    }
    const Image reduced = quantizeAdaptive(many, 64);
    EXPECT_LE(reduced.paletteSize(), 64);
    const Image back = toRGB(reduced);
    double error = 0;
    for (std::size_t i = 0; i < back.pixels().size(); ++i) {
        error += std::abs(int{back.pixels()[i]} - int{many.pixels()[i]});
    }
    EXPECT_LT(error / static_cast<double>(back.pixels().size()), 10.0);
}
