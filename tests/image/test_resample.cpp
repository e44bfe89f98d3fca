/*
 * Checks the image resampler from several sides. A slow floating-point model recomputes small
 * cases and must agree within one level, while larger cases are cut into columns, rows or colour
 * planes whose separate results must match the whole exactly. The model runs from kernel through
 * weights into the passes across and down, which reference puts in order. Noise comes from fixed
 * seeds, so a failure repeats. The later tests resize parts of an image, also through a lookup
 * table: the result must equal that of a cropped and mapped copy, and writing into a target must
 * leave the surrounding pixels alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>

#include "image/filter.h"
#include "image/geometry.h"
#include "image/resample.h"

using namespace ikm;

namespace {

// A straightforward floating-point model of the separable resampler: every source pixel
// whose kernel weight is non-zero contributes, weights normalised per output pixel, each
// pass rounded and clamped to 8 bits, the vertical pass first when the height shrinks.
double kernel(ResampleFilter f, double x) {
    // The value at 0 is the limit of sin(pi t) / (pi t); computing it directly would divide zero
    // by zero and spread NaN through a whole row of weights.
    const auto sinc = [](double t) {
        return t == 0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
    };
    if (f == ResampleFilter::Lanczos) {
        return std::fabs(x) < 3 ? sinc(x) * sinc(x / 3) : 0.0;
    }
    // Cubic convolution with a = -0.5. At x = 0.5 the first polynomial gives 0.5625, at 1.5 the
    // second gives -0.0625; a point midway between pixels has two neighbours at each distance, and
    // 2 * 0.5625 - 2 * 0.0625 = 1.
    const double a = -0.5;
    x = std::fabs(x);
    if (x < 1) {
        return (a + 2) * x * x * x - (a + 3) * x * x + 1;
    }
    return x < 2 ? a * x * x * x - 5 * a * x * x + 8 * a * x - 4 * a : 0.0;
}

// One row of weights per output pixel, one entry per source pixel, zeros included. That is slow
// but leaves no tap bounds to get wrong. The box edges b0 and b1 are in source pixels and may be
// fractional; out must be positive.
std::vector<std::vector<double>> weights(ResampleFilter f, int in, double b0, double b1, int out) {
    const double scale = (b1 - b0) / out;
    // When shrinking, the kernel is stretched by the scale so that no source pixel falls between
    // taps; when enlarging it keeps its natural width. For 64 to 8 the scale is 8, and Lanczos
    // reaches 24 source pixels to either side.
    const double widen = std::max(scale, 1.0);
    std::vector<std::vector<double>> w(static_cast<std::size_t>(out),
                                       std::vector<double>(static_cast<std::size_t>(in)));
    for (int o = 0; o < out; ++o) {
        // Pixel centres lie at half positions on both sides. With scale 8 and b0 = 0, output pixel
        // 0 is centred at 4.0, midway between the centres 3.5 and 4.5 of source pixels 3 and 4.
        const double centre = b0 + (o + 0.5) * scale;
        double total = 0;
        for (int i = 0; i < in; ++i) {
            total += w[o][i] = kernel(f, (i + 0.5 - centre) / widen);
        }
        // Near an image edge part of the kernel has no pixels under it. Dividing by the sum of
        // what is left keeps the brightness there, and a flat area stays flat.
        for (auto& v : w[o]) {
            v /= total;
        }
    }
    return w;
}

// Negative lobes can push a sum below 0 or above 255, so the clamp has to come before the
// narrowing cast, which would wrap 256 to 0. The bounds are long because std::clamp takes one type
// and lround returns long.
std::uint8_t to8(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

Image across(const Image& img, int ow, ResampleFilter f, double b0, double b1) {
    const int c = img.channels();
    const auto w = weights(f, img.width(), b0, b1, ow);
    Image out(ow, img.height(), img.mode());
    for (int y = 0; y < img.height(); ++y) {
        // x counts samples, not pixels: x / c picks the output pixel and with it the row of
        // weights, x % c the channel. In RGB, x = 7 is channel 1 of pixel 2.
        for (int x = 0; x < ow * c; ++x) {
            double s = 0;
            for (int i = 0; i < img.width(); ++i) {
                s += w[x / c][i] * img.row(y)[i * c + x % c];
            }
            out.row(y)[x] = to8(s);
        }
    }
    return out;
}

Image down(const Image& img, int oh, ResampleFilter f, double b0, double b1) {
    const auto w = weights(f, img.height(), b0, b1, oh);
    Image out(img.width(), oh, img.mode());
    for (int y = 0; y < oh; ++y) {
        // Going down, a sample mixes with those at the same offset in other rows, so channels need
        // no separate handling and the loop simply covers the row's bytes.
        for (std::size_t x = 0; x < img.stride(); ++x) {
            double s = 0;
            for (int i = 0; i < img.height(); ++i) {
                s += w[y][i] * img.row(i)[x];
            }
            out.row(y)[x] = to8(s);
        }
    }
    return out;
}

// The order shows in the result, because the first pass is rounded and clamped before the second
// reads it. A pass that keeps the size over the full box changes nothing: the kernels are 1 at
// distance 0 and, up to rounding error, 0 at other whole distances.
Image reference(const Image& img, int ow, int oh, ResampleFilter f, const SourceBox& box) {
    if (oh < img.height()) {
        return across(down(img, oh, f, box.top, box.bottom), ow, f, box.left, box.right);
    }
    return down(across(img, ow, f, box.left, box.right), oh, f, box.top, box.bottom);
}

Image noise(int w, int h, ImageMode mode, unsigned seed) {
    Image img(w, h, mode);
    std::mt19937 rng(seed);
    for (auto& v : img.pixels()) {
        v = static_cast<std::uint8_t>(rng());
    }
    return img;
}

// Looks at as many samples as a has, so b must be at least as large; the callers compare images of
// equal size and mode.
int maxDifference(const Image& a, const Image& b) {
    int m = 0;
    for (std::size_t i = 0; i < a.pixels().size(); ++i) {
        m = std::max(m, std::abs(int{a.pixels()[i]} - int{b.pixels()[i]}));
    }
    return m;
}

const ResampleFilter FILTERS[] = {ResampleFilter::Lanczos, ResampleFilter::Bicubic};

}  // namespace

TEST(Resample, ConstantImageStaysConstant) {
    struct Case {
        ImageMode mode;
        int w, h, ow, oh;
    };
    const Case cases[] = {{ImageMode::Grey, 200, 300, 107, 145},  // shrink
                          {ImageMode::RGB, 37, 23, 120, 90},      // enlarge
                          {ImageMode::Grey, 50, 50, 50, 13},      // one axis only
                          {ImageMode::RGB, 1000, 10, 3, 1}};      // strong reduction
    for (const ResampleFilter f : FILTERS) {
        for (const Case& c : cases) {
            const Image flat(c.w, c.h, c.mode, Colour{17, 200, 255});
            const Image out = resize(flat, c.ow, c.oh, f);
            ASSERT_EQ(out.size(), (Size{c.ow, c.oh}));
            ASSERT_EQ(out.mode(), c.mode);
            for (std::size_t i = 0; i < out.pixels().size(); ++i) {
                // The expected sample is read from the flat source, so the test need not know how
                // a colour is stored in grey. Wrapping by the source row keeps the channel: with a
                // row of 37 RGB pixels, i = 112 wraps to 1, and both are channel 1.
                ASSERT_EQ(out.pixels()[i], flat.pixels()[i % flat.stride() % flat.pixels().size()])
                    << c.w << "x" << c.h;
            }
        }
    }
}

TEST(Resample, MatchesFloatingPointModel) {
    struct Case {
        ImageMode mode;
        int w, h, ow, oh;
        SourceBox box;
    };
    const Case cases[] = {
        {ImageMode::Grey, 40, 30, 13, 11, {0, 0, 40, 30}},
        {ImageMode::RGB, 17, 19, 41, 23, {0, 0, 17, 19}},
        {ImageMode::Grey, 64, 9, 7, 9, {0, 0, 64, 9}},               // 9x reduction across only
        {ImageMode::RGB, 30, 30, 12, 20, {2.5, 0.25, 27.5, 29.75}},  // a fractional box
    };
    for (const ResampleFilter f : FILTERS) {
        for (const Case& c : cases) {
            const Image img = noise(c.w, c.h, c.mode, static_cast<unsigned>(c.w * c.h));
            const Image fast = resize(img, c.ow, c.oh, f, c.box);
            // One level of tolerance, since a tiny difference in a weight can tip a rounding. The
            // exact comparisons further down allow none.
            EXPECT_LE(maxDifference(fast, reference(img, c.ow, c.oh, f, c.box)), 1)
                << c.w << "x" << c.h << " -> " << c.ow << "x" << c.oh;
        }
    }
}

TEST(Resample, WideRowsGiveWhatEachColumnGivesAlone) {
    // Down the columns every value is computed on its own; wide rows go through the blocked
    // loops (53 columns: one block of 32, one of 16, five alone, or one masked block of 64;
    // 117: one of 64 first; 250: two of 64 side by side, one alone, a masked rest), a
    // one-column image through the plain one. Both must agree exactly, also where negative
    // lobes push sums past 0..255, with odd and even numbers of taps.
    for (const ResampleFilter f : FILTERS) {
        for (const auto& [width, oh] : {std::pair{53, 7}, std::pair{53, 20}, std::pair{53, 61},
                                        std::pair{117, 20}, std::pair{250, 20}, std::pair{250, 9}}) {
            Image img = noise(width, 29, ImageMode::Grey, static_cast<unsigned>(oh));
            // Every third row becomes a 0/255 pattern that shifts with x + y, so neighbouring
            // columns see opposite edges; the rows between keep their noise.
            for (int y = 0; y < img.height(); y += 3) {
                for (int x = 0; x < img.width(); ++x) {
                    img.row(y)[x] = (x + y) % 2 == 0 ? 0 : 255;  // hard edges for overshoot
                }
            }
            // The width is kept, so the vertical pass is the one under test. Heights 7, 9 and 20
            // shrink the 29 rows, 61 enlarges them.
            const Image whole = resize(img, img.width(), oh, f);
            for (int x = 0; x < img.width(); ++x) {
                Image column(1, img.height(), ImageMode::Grey);
                for (int y = 0; y < img.height(); ++y) {
                    column.row(y)[0] = img.row(y)[x];
                }
                const Image alone = resize(column, 1, oh, f);
                for (int y = 0; y < oh; ++y) {
                    ASSERT_EQ(whole.row(y)[x], alone.row(y)[0])
                        << "column " << x << ", row " << y << ", height " << oh;
                }
            }
        }
    }
}

TEST(Resample, TallImagesGiveWhatEachRowGivesAlone) {
    // Across the rows every row is computed on its own; a tall image is turned in blocks of
    // 16 x 16 (with ragged edges) and in bands of rows (600: two whole bands and a short one), a
    // one-row image pixel by pixel.
    for (const ResampleFilter f : FILTERS) {
        for (const auto& [ow, h] : {std::pair{9, 37}, std::pair{45, 37}, std::pair{70, 37},
                                    std::pair{70, 150}, std::pair{70, 600}}) {
            const Image img = noise(45, h, ImageMode::Grey, static_cast<unsigned>(ow));
            const Image whole = resize(img, ow, img.height(), f);
            for (int y = 0; y < img.height(); ++y) {
                Image row(img.width(), 1, ImageMode::Grey);
                // One byte per grey pixel, so the width is also the number of bytes to copy.
                std::copy_n(img.row(y), img.width(), row.row(0));
                const Image alone = resize(row, ow, 1, f);
                ASSERT_TRUE(std::equal(alone.row(0), alone.row(0) + ow, whole.row(y)))
                    << "row " << y << ", width " << ow;
            }
        }
    }
}

TEST(Resample, ColourGivesWhatEachChannelGivesAlone) {
    // Colour rows are turned pixel by pixel in tiles of 64 (sizes across tile edges here); each
    // channel must come out exactly as the same values resized as a grey image.
    struct Case {
        int w, h, ow, oh;
    };
    const Case cases[] = {{130, 70, 61, 29}, {67, 150, 140, 65}, {1, 90, 3, 40}, {90, 1, 40, 1}};
    for (const ResampleFilter f : FILTERS) {
        for (const Case& c : cases) {
            const Image rgb = noise(c.w, c.h, ImageMode::RGB, static_cast<unsigned>(c.w + c.oh));
            const Image whole = resize(rgb, c.ow, c.oh, f);
            for (int channel = 0; channel < 3; ++channel) {
                Image plane(c.w, c.h, ImageMode::Grey);
                for (int y = 0; y < c.h; ++y) {
                    for (int x = 0; x < c.w; ++x) {
                        // Takes one channel out of the interleaved row: channel 1 of pixel 4 lies
                        // at 4 * 3 + 1 = 13.
                        plane.row(y)[x] = rgb.row(y)[x * 3 + channel];
                    }
                }
                const Image alone = resize(plane, c.ow, c.oh, f);
                for (int y = 0; y < c.oh; ++y) {
                    for (int x = 0; x < c.ow; ++x) {
                        ASSERT_EQ(whole.row(y)[x * 3 + channel], alone.row(y)[x])
                            << c.w << "x" << c.h << " -> " << c.ow << "x" << c.oh << ", channel " << channel
                            << " at " << x << "," << y;
                    }
                }
            }
        }
    }
}

TEST(Resample, EverySourcePixelContributesWhenShrinking) {
    // A lone bright pixel anywhere in a 64-wide row must reach an 8-wide result.
    for (const ResampleFilter f : FILTERS) {
        for (int x = 0; x < 64; ++x) {
            Image img(64, 1, ImageMode::Grey);
            img.row(0)[x] = 255;
            const Image out = resize(img, 8, 1, f);
            // The sum over the row is tested because negative weights clamp to 0, so some outputs
            // stay dark. The nearest output gives the pixel roughly an eighth of the weight, far
            // above rounding to 0. Picking one source pixel per output would leave 56 of the 64
            // positions at zero.
            int total = 0;
            for (const auto v : out.pixels()) {
                total += v;
            }
            ASSERT_GT(total, 0) << "pixel " << x;
        }
    }
}

TEST(Resample, SizeRules) {
    const Image img = noise(10, 10, ImageMode::RGB, 1);
    const Image same = resize(img, 10, 10, ResampleFilter::Lanczos);
    EXPECT_EQ(maxDifference(same, img), 0);
    EXPECT_EQ(resize(img, 1, 1, ResampleFilter::Lanczos).size(), (Size{1, 1}));
    EXPECT_THROW(resize(img, 0, 5, ResampleFilter::Lanczos), std::invalid_argument);
    // The box may not reach past the image (11 of 10 columns), nor, in the next check, be empty
    // (left equal to right).
    EXPECT_THROW(resize(img, 5, 5, ResampleFilter::Lanczos, {0, 0, 11, 10}), std::invalid_argument);
    EXPECT_THROW(resize(img, 5, 5, ResampleFilter::Lanczos, {5, 0, 5, 10}), std::invalid_argument);
    // Palette pixels are indices, and a weighted mean of indices is no colour, so this mode must
    // be refused.
    EXPECT_THROW(resize(Image(4, 4, ImageMode::Palette), 2, 2, ResampleFilter::Bicubic),
                 std::invalid_argument);
    EXPECT_THROW(resize(Image(), 2, 2, ResampleFilter::Bicubic), std::invalid_argument);
    Image bilevel(8, 8, ImageMode::Grey);
    bilevel.setOriginalMode(ImageMode::Bilevel);
    EXPECT_EQ(resize(bilevel, 4, 4, ResampleFilter::Lanczos).originalMode(), ImageMode::Bilevel);
}

// Compares the recorded original mode too, so a resize that loses it fails even if the pixels
// agree.
bool samePixels(const Image& a, const Image& b) {
    return a.size() == b.size() && a.mode() == b.mode() && a.originalMode() == b.originalMode() &&
           std::equal(a.pixels().begin(), a.pixels().end(), b.pixels().begin(), b.pixels().end());
}

TEST(ResamplePart, GivesWhatTheCutOutMappedCopyGives) {
    // Every pass order (down first in bands, down only, across first, across only, down only
    // enlarging, no change), parts touching each edge, 1-pixel rows and columns, widths off the
    // vector widths, a fractional box at the part's own edges: a part must come out exactly as
    // its copy cut out and mapped, whose taps stop at the copy's edges and never reach the
    // pixels around it.
    struct Case {
        const char* name;
        ImageMode mode;
        // Left, top, right, bottom, the last two exclusive: {149, 0, 150, 600} is the last column
        // alone.
        Rect part;  // of a 150 x 600 image
        int ow, oh;
        SourceBox box;  // in the part; right == 0: the whole part
    };
    const Case cases[] = {
        {"down first, two bands", ImageMode::Grey, {3, 5, 140, 590}, 67, 300, {}},
        {"down first, colour, two bands", ImageMode::RGB, {1, 0, 138, 400}, 61, 150, {}},
        {"down only, left and right edges", ImageMode::Grey, {0, 7, 150, 130}, 150, 40, {}},
        {"down only, colour", ImageMode::RGB, {11, 2, 148, 97}, 137, 30, {}},
        {"across first, top edge", ImageMode::Grey, {10, 0, 40, 33}, 71, 80, {}},
        {"across first, colour, bottom edge", ImageMode::RGB, {20, 560, 57, 600}, 90, 45, {}},
        {"across only, three bands", ImageMode::Grey, {0, 0, 150, 600}, 60, 600, {}},
        {"across only, colour, three bands", ImageMode::RGB, {2, 1, 149, 300}, 70, 299, {}},
        {"across only, colour", ImageMode::RGB, {5, 3, 144, 138}, 203, 135, {}},
        {"down only enlarging, one column at the right edge",
         ImageMode::Grey,
         {149, 0, 150, 600},
         1,
         700,
         {}},
        {"one row at the bottom edge, shrunk across", ImageMode::Grey, {0, 599, 150, 600}, 70, 1, {}},
        {"one row, enlarged", ImageMode::RGB, {7, 599, 150, 600}, 200, 3, {}},
        {"one pixel", ImageMode::Grey, {75, 70, 76, 71}, 5, 4, {}},
        {"fractional box", ImageMode::RGB, {20, 30, 120, 130}, 40, 50, {2.5, 0.25, 97.5, 99.75}},
        {"box at the part's edges", ImageMode::Grey, {20, 30, 120, 130}, 33, 100, {0.5, 0, 99.5, 100}},
        {"box shifted down only", ImageMode::Grey, {20, 30, 120, 130}, 100, 90, {0, 0.5, 100, 99.5}},
        {"no change", ImageMode::RGB, {13, 17, 113, 97}, 100, 80, {}},
    };
    const Lut tables[] = {identityLut(), stretchLut(30, 200), invertLut()};
    for (const ResampleFilter f : FILTERS) {
        for (const Case& c : cases) {
            Image img = noise(150, 600, c.mode, static_cast<unsigned>(c.ow * 7 + c.oh));
            // The original mode is set to differ from the actual one, so samePixels notices if a
            // part forgets to pass it on.
            img.setOriginalMode(c.mode == ImageMode::Grey ? ImageMode::Bilevel : ImageMode::Palette);
            const SourceBox box = c.box.right > 0 ? c.box
                                                  : SourceBox{0, 0, static_cast<double>(c.part.width()),
                                                              static_cast<double>(c.part.height())};
            // Boxes are relative to the part, which is why the same box serves the part and its
            // copy.
            const Image cut = crop(img, c.part);
            ASSERT_TRUE(samePixels(resize(ImagePart(img, c.part), c.ow, c.oh, f, box),
                                   resize(cut, c.ow, c.oh, f, box)))
                << c.name;
            for (const Lut& table : tables) {
                // The table goes over the source before filtering. Applied to the finished result
                // it could give other values, because the passes round and clamp in between.
                const Image expected = resize(mapped(cut, table), c.ow, c.oh, f, box);
                ASSERT_TRUE(samePixels(resize(ImagePart(img, c.part, &table), c.ow, c.oh, f, box), expected))
                    << c.name << ", table at 100: " << int{table[100]};
            }
        }
    }
}

TEST(ResamplePart, WritesIntoItsRegionOfTheTargetOnly) {
    const Image img = noise(90, 80, ImageMode::RGB, 3);
    const Lut table = stretchLut(10, 240);
    const ImagePart part(img, Rect{4, 6, 81, 80}, &table);
    const SourceBox box{0, 0, 77, 74};
    // The part is 77 x 74, so the sizes cover both passes, down alone, across alone and no change.
    for (const auto& [ow, oh] :
         {std::pair{40, 33}, std::pair{77, 20}, std::pair{100, 74}, std::pair{77, 74}}) {
        const Image alone = resize(part, ow, oh, ResampleFilter::Lanczos, box);
        // The target is 9 wider and 5 higher than the result, which goes to 6, 2. That leaves a
        // margin on all four sides: 6 left, 3 right, 2 above, 3 below.
        Image target(ow + 9, oh + 5, ImageMode::RGB, Colour{1, 2, 3});
        resizeInto(part, ow, oh, ResampleFilter::Lanczos, box, target, 6, 2);
        for (int y = 0; y < target.height(); ++y) {
            for (int x = 0; x < target.width(); ++x) {
                const bool inside = x >= 6 && x < 6 + ow && y >= 2 && y < 2 + oh;
                for (int ch = 0; ch < 3; ++ch) {
                    // Outside the region the fill colour 1, 2, 3 must survive, which is the
                    // channel number plus one.
                    const int expected = inside ? alone.row(y - 2)[(x - 6) * 3 + ch] : ch + 1;
                    ASSERT_EQ(target.row(y)[x * 3 + ch], expected)
                        << ow << "x" << oh << " at " << x << "," << y;
                }
            }
        }
    }
    Image small(10, 10, ImageMode::RGB);
    // Refused because 3 + 8 = 11 columns do not fit into 10. The checks after it cover a target of
    // another mode, a part reaching past its image (91 of 90 columns) and a box reaching past its
    // part (78 of 77).
    EXPECT_THROW(resizeInto(part, 8, 8, ResampleFilter::Lanczos, box, small, 3, 0), std::invalid_argument);
    Image grey(100, 100, ImageMode::Grey);
    EXPECT_THROW(resizeInto(part, 8, 8, ResampleFilter::Lanczos, box, grey, 0, 0), std::invalid_argument);
    EXPECT_THROW(resize(ImagePart(img, Rect{0, 0, 91, 80}), 8, 8, ResampleFilter::Lanczos),
                 std::invalid_argument);
    EXPECT_THROW(resize(part, 8, 8, ResampleFilter::Lanczos, {0, 0, 78, 74}), std::invalid_argument);
}
