#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "image/colour.h"
#include "image/geometry.h"

using namespace ikm;

TEST(Colour, GreyValueIsRoundedBt601) {
    struct Case {
        Colour c;
        int grey;
    };
    const Case cases[] = {
        {{255, 0, 0}, 76}, {{0, 255, 0}, 150}, {{0, 0, 255}, 29},      {{255, 255, 255}, 255},
        {{0, 0, 0}, 0},    {{1, 1, 1}, 1},     {{100, 150, 200}, 141},  // 140.75
        {{10, 0, 0}, 3},                                                // 2.99
        {{5, 0, 0}, 1},                                                 // 1.495
    };
    for (const Case& c : cases) {
        EXPECT_EQ(greyValue(c.c), c.grey) << int{c.c.r} << "," << int{c.c.g} << "," << int{c.c.b};
    }
    // Against the formula over a grid of colours.
    for (int r = 0; r < 256; r += 15) {
        // Steps of 15 and 17 both land on 255, so the grid includes full red and full green; blue,
        // in steps of 13, ends at 247.
        for (int g = 0; g < 256; g += 17) {
            for (int b = 0; b < 256; b += 13) {
                const double exact = 0.299 * r + 0.587 * g + 0.114 * b;
                // Rounding to nearest can be off by half a level at most. The extra 1e-9 absorbs
                // floating-point error when the exact value lies on a tie.
                EXPECT_NEAR(greyValue(static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                                      static_cast<std::uint8_t>(b)),
                            exact, 0.5 + 1e-9);
            }
        }
    }
}

TEST(Colour, YCbCrFollowsJfif) {
    std::mt19937 rng(5);
    for (int i = 0; i < 5000; ++i) {
        const auto r = static_cast<std::uint8_t>(rng());
        const auto g = static_cast<std::uint8_t>(rng());
        const auto b = static_cast<std::uint8_t>(rng());
        const YCbCr ycc = toYCbCr(r, g, b);
        // The clamp matters at the corners: pure blue gives 128 + 127.5 = 255.5, which no byte can
        // hold.
        const double cb = std::clamp(128 - 0.168736 * r - 0.331264 * g + 0.5 * b, 0.0, 255.0);
        const double cr = std::clamp(128 + 0.5 * r - 0.418688 * g - 0.081312 * b, 0.0, 255.0);
        ASSERT_EQ(ycc.y, greyValue(r, g, b));
        ASSERT_NEAR(ycc.cb, cb, 0.51);
        ASSERT_NEAR(ycc.cr, cr, 0.51);
        // The inverse gives the colour back within rounding.
        const Colour back = fromYCbCr(ycc.y, ycc.cb, ycc.cr);
        // Half a level lost in Y and in Cb grows on the way back, as blue is about Y + 1.772 x (Cb
        // - 128): 0.5 + 0.886 is nearly 1.4 before the result is rounded again. Hence a tolerance
        // of 3 and not 1.
        ASSERT_NEAR(back.r, r, 3);
        ASSERT_NEAR(back.g, g, 3);
        ASSERT_NEAR(back.b, b, 3);
    }
    // Neutral greys have neutral chroma.
    for (int v = 0; v < 256; ++v) {
        const YCbCr ycc =
            toYCbCr(static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v));
        ASSERT_EQ(ycc.cb, 128);
        ASSERT_EQ(ycc.cr, 128);
    }
}

TEST(Colour, ConversionsBetweenModes) {
    Image rgb(2, 1, ImageMode::RGB);
    const std::uint8_t px[] = {255, 0, 0, 0, 0, 255};
    std::copy(std::begin(px), std::end(px), rgb.pixels().begin());
    // A mode unlike the real one shows that toGrey carries the original mode over instead of
    // deriving it from its input.
    rgb.setOriginalMode(ImageMode::Palette);
    const Image grey = toGrey(rgb);
    EXPECT_EQ(grey.mode(), ImageMode::Grey);
    EXPECT_EQ(grey.originalMode(), ImageMode::Palette);
    EXPECT_EQ(grey.row(0)[0], 76);
    EXPECT_EQ(grey.row(0)[1], 29);
    const Image again = toRGB(grey);
    EXPECT_EQ(std::vector<int>(again.pixels().begin(), again.pixels().end()),
              (std::vector<int>{76, 76, 76, 29, 29, 29}));

    Image pal(3, 1, ImageMode::Palette);
    // Entries are RGB triples, so these six bytes make two colours and the valid indices are 0 and
    // 1.
    pal.setPalette({10, 20, 30, 200, 100, 0});
    pal.row(0)[0] = 1;
    pal.row(0)[1] = 0;
    pal.row(0)[2] = 7;  // past the palette: black
    const Image palRgb = toRGB(pal);
    EXPECT_EQ(std::vector<int>(palRgb.pixels().begin(), palRgb.pixels().end()),
              (std::vector<int>{200, 100, 0, 10, 20, 30, 0, 0, 0}));
    EXPECT_EQ(toGrey(pal).row(0)[0], greyValue(200, 100, 0));

    // Moving a Grey image through toGrey keeps its buffer.
    Image g(50, 50, ImageMode::Grey);
    // The address has to be read before the move; g is not used afterwards.
    const std::uint8_t* data = g.pixels().data();
    EXPECT_EQ(toGrey(std::move(g)).pixels().data(), data);
}

TEST(Colour, ToGreyMatchesGreyValueForEveryColourAndLength) {
    // Every colour once: 4096 x 4096 pixels.
    Image all(4096, 4096, ImageMode::RGB);
    std::uint8_t* p = all.pixels().data();
    // The counter is the colour itself, red in the top byte. The largest index, 3 x (2^24 - 1) +
    // 2, still fits 32 bits.
    for (std::uint32_t c = 0; c < (1u << 24); ++c) {
        p[3 * c] = static_cast<std::uint8_t>(c >> 16);
        p[3 * c + 1] = static_cast<std::uint8_t>(c >> 8);
        p[3 * c + 2] = static_cast<std::uint8_t>(c);
    }
    const Image grey = toGrey(all);
    const std::uint8_t* g = grey.pixels().data();
    std::uint32_t mismatches = 0;
    for (std::uint32_t c = 0; c < (1u << 24); ++c) {
        // Adding up the comparisons gives one assertion at the end instead of 16.7 million.
        mismatches += g[c] != greyValue(p[3 * c], p[3 * c + 1], p[3 * c + 2]);
    }
    EXPECT_EQ(mismatches, 0u);

    // Short rows reach the loop's tail after any number of whole vectors.
    std::mt19937 rng(7);
    for (int width = 1; width <= 40; ++width) {
        Image rgb(width, 1, ImageMode::RGB);
        for (auto& v : rgb.pixels()) {
            v = static_cast<std::uint8_t>(rng());
        }
        const Image row = toGrey(rgb);
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* c = rgb.row(0) + 3 * x;
            ASSERT_EQ(row.row(0)[x], greyValue(c[0], c[1], c[2])) << "width " << width << " x " << x;
        }
    }
}

// The chroma rows the colour decision counts hold toYCbCr's values for every colour: each row of
// 4096 colours (every colour once over 4096 rows) gives the counts of its own pixels.
TEST(Colour, ChromaCountsMatchYCbCrForEveryColour) {
    std::uint32_t mismatchedRows = 0;
    for (std::uint32_t row = 0; row < 4096; ++row) {
        Image rgb(4096, 1, ImageMode::RGB);
        Histogram cb{};
        Histogram cr{};
        for (std::uint32_t x = 0; x < 4096; ++x) {
            const std::uint32_t c = row * 4096 + x;
            const auto r = static_cast<std::uint8_t>(c >> 16);
            const auto g = static_cast<std::uint8_t>(c >> 8);
            const auto b = static_cast<std::uint8_t>(c);
            std::uint8_t* p = rgb.row(0) + 3 * x;
            p[0] = r;
            p[1] = g;
            p[2] = b;
            const YCbCr ycc = toYCbCr(r, g, b);
            ++cb[ycc.cb];
            ++cr[ycc.cr];
        }
        const ChromaHistograms h = chromaHistograms(rgb);
        mismatchedRows += h.cb != cb || h.cr != cr;
    }
    EXPECT_EQ(mismatchedRows, 0u);
}

TEST(Colour, PlanesSplitAndMerge) {
    // 77 columns: the chroma histograms' vector loops and their tails both run.
    Image rgb(77, 8, ImageMode::RGB);
    std::mt19937 rng(9);
    for (auto& v : rgb.pixels()) {
        v = static_cast<std::uint8_t>(rng());
    }
    const YCbCrPlanes planes = splitYCbCr(rgb);
    const YCbCr first = toYCbCr(rgb.row(0)[0], rgb.row(0)[1], rgb.row(0)[2]);
    EXPECT_EQ(planes.y.row(0)[0], first.y);
    EXPECT_EQ(planes.cb.row(0)[0], first.cb);
    EXPECT_EQ(planes.cr.row(0)[0], first.cr);
    const Image back = mergeYCbCr(planes);
    for (std::size_t i = 0; i < back.pixels().size(); ++i) {
        ASSERT_NEAR(back.pixels()[i], rgb.pixels()[i], 3);
    }
    const ChromaHistograms h = chromaHistograms(rgb);
    EXPECT_TRUE(h.complete);
    EXPECT_EQ(h.cb, histograms(planes.cb)[0]);
    EXPECT_EQ(h.cr, histograms(planes.cr)[0]);
    EXPECT_THROW(mergeYCbCr({planes.y, planes.cb, Image(3, 3, ImageMode::Grey)}), std::invalid_argument);
}

TEST(Colour, ChromaScanStopsOnceTheRangesSettleTheQuestion) {
    // 10 x 40 neutral grey with one blue pixel in row 20: the ranges show it after the band of
    // rows that holds it, and the scan stops there with those rows counted.
    Image rgb(10, 40, ImageMode::RGB, Colour{90, 90, 90});
    rgb.row(20)[3 * 4 + 2] = 255;
    std::vector<ChromaRange> seen;
    // Returning true ends the scan. The callback gets the ranges so far, so the first call sees
    // only neutral rows and the second sees the blue pixel.
    const ChromaHistograms h = chromaHistograms(rgb, [&](const ChromaRange& r) {
        seen.push_back(r);
        return r.cbHi > 128;
    });
    EXPECT_FALSE(h.complete);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].cbLo, 128);
    EXPECT_EQ(seen[0].cbHi, 128);
    EXPECT_GT(seen[1].cbHi, 128);
    std::uint64_t counted = 0;
    for (const std::uint64_t n : h.cb) {
        counted += n;
    }
    // Two calls and 32 rows mean bands of 16: row 20 lies in the second, rows 16 to 31.
    EXPECT_EQ(counted, 32u * 10u);
    EXPECT_EQ(h.cb[128], 32u * 10u - 1u);
    // Without the question every row is counted.
    EXPECT_EQ(chromaHistograms(rgb).cb[128], 40u * 10u - 1u);
}

// A part read in place through a table counts what the cut-out, mapped copy counts, including
// where a question stops the scan.
TEST(Colour, ChromaOfAPartThroughATableIsThatOfItsMappedCopy) {
    std::mt19937 random(7);
    Image rgb(70, 90, ImageMode::RGB);
    for (std::uint8_t& v : rgb.pixels()) {
        v = static_cast<std::uint8_t>(100 + random() % 40);
    }
    rgb.row(60)[3 * 30 + 2] = 250;  // one blue pixel, inside every part below but the first
    std::array<std::uint8_t, 256> stretch{};
    for (int v = 0; v < 256; ++v) {
        stretch[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(std::clamp(2 * v - 200, 0, 255));
    }
    const auto question = [](std::vector<ChromaRange>& seen) {
        return [&seen](const ChromaRange& r) {
            seen.push_back(r);
            return r.cbHi > 200;
        };
    };
    const Rect parts[] = {{0, 0, 70, 50}, {0, 0, 70, 90}, {3, 5, 67, 89}, {30, 60, 31, 61}, {69, 0, 70, 90}};
    for (const Rect& part : parts) {
        for (const bool mapped : {false, true}) {
            SCOPED_TRACE(std::to_string(part.left) + "," + std::to_string(part.top) + " " +
                         std::to_string(part.right) + "," + std::to_string(part.bottom) +
                         (mapped ? " mapped" : ""));
            Image copy = crop(rgb, part);
            if (mapped) {
                for (std::uint8_t& v : copy.pixels()) {
                    v = stretch[v];
                }
            }
            const auto* lut = mapped ? &stretch : nullptr;
            const ChromaHistograms whole = chromaHistograms(copy);
            const ChromaHistograms inPlace = chromaHistograms(rgb, part, lut);
            EXPECT_EQ(inPlace.cb, whole.cb);
            EXPECT_EQ(inPlace.cr, whole.cr);
            std::vector<ChromaRange> seenCopy;
            std::vector<ChromaRange> seenPart;
            const ChromaHistograms stoppedCopy = chromaHistograms(copy, question(seenCopy));
            const ChromaHistograms stoppedPart = chromaHistograms(rgb, part, lut, question(seenPart));
            EXPECT_EQ(stoppedPart.complete, stoppedCopy.complete);
            EXPECT_EQ(stoppedPart.cb, stoppedCopy.cb);
            EXPECT_EQ(seenPart.size(), seenCopy.size());
        }
    }
}

TEST(Colour, HistogramsAndExtrema) {
    Image rgb(4, 1, ImageMode::RGB);
    const std::uint8_t px[] = {0, 10, 20, 0, 10, 30, 5, 255, 20, 0, 11, 20};
    std::copy(std::begin(px), std::end(px), rgb.pixels().begin());
    const auto h = histograms(rgb);
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[0][0], 3u);
    EXPECT_EQ(h[0][5], 1u);
    EXPECT_EQ(h[1][255], 1u);
    EXPECT_EQ(h[2][20], 3u);
    const auto e = extrema(rgb);
    EXPECT_EQ(e[0], (std::pair<std::uint8_t, std::uint8_t>{0, 5}));
    EXPECT_EQ(e[1], (std::pair<std::uint8_t, std::uint8_t>{10, 255}));
    EXPECT_EQ(e[2], (std::pair<std::uint8_t, std::uint8_t>{20, 30}));
    // Grey extrema come from each pixel's grey value, not from the channel extrema: the four
    // pixels give 8, 9, 153 and 9.
    const auto [lo, hi] = greyExtrema(rgb);
    EXPECT_EQ(lo, greyValue(0, 10, 20));
    EXPECT_EQ(hi, greyValue(5, 255, 20));
    // An image without pixels yields {0, 0} instead of failing.
    EXPECT_EQ(extrema(Image(0, 0, ImageMode::Grey))[0], (std::pair<std::uint8_t, std::uint8_t>{0, 0}));
}

TEST(Colour, HistogramCutWalksInFromBothEnds) {
    Histogram h{};
    h[0] = 3;
    h[1] = 4;
    h[100] = 986;
    h[254] = 2;
    h[255] = 5;  // n = 1000
    // 1 %: 10 counts from each end: bins 0 and 1 emptied (7), 3 more from bin 100; then bin
    // 255 and 254 emptied (7), 3 more from bin 100.
    const Histogram cut = cutHistogram(h, 1.0);
    EXPECT_EQ(cut[0], 0u);
    EXPECT_EQ(cut[1], 0u);
    EXPECT_EQ(cut[100], 980u);
    EXPECT_EQ(cut[254], 0u);
    EXPECT_EQ(cut[255], 0u);
    EXPECT_EQ(histogramRange(cut), (std::pair{100, 100}));
    // floor(1000 x 0.2 / 100) = 2: only part of bin 0 and of bin 255.
    const Histogram small = cutHistogram(h, 0.2);
    EXPECT_EQ(small[0], 1u);
    EXPECT_EQ(small[255], 3u);
    EXPECT_EQ(histogramRange(small), (std::pair{0, 255}));
    // A cut of zero must leave the histogram untouched, and one without counts has no range to
    // report.
    EXPECT_EQ(cutHistogram(h, 0.0), h);
    EXPECT_FALSE(histogramRange(Histogram{}).has_value());
}

// The histogram of a part, counted on its own or from the whole page less what a crop cuts
// away, is that of the part's own pixels: margins on any side, small and large parts, RGB and
// Grey pages.
TEST(Colour, HistogramOfAPartMatchesThePartItself) {
    std::mt19937 random(5);
    for (const ImageMode mode : {ImageMode::Grey, ImageMode::RGB, ImageMode::Palette}) {
        Image page(37, 29, mode);
        if (mode == ImageMode::Palette) {
            std::vector<std::uint8_t> palette(3 * 200);
            for (auto& v : palette) {
                v = static_cast<std::uint8_t>(random());
            }
            page.setPalette(palette);  // indices from 200 on are black
        }
        for (auto& v : page.pixels()) {
            v = static_cast<std::uint8_t>(random());
        }
        const Histogram whole = greyHistogram(page);
        for (const Rect& kept : {Rect{0, 0, 37, 29}, Rect{3, 0, 37, 29}, Rect{0, 0, 30, 29},
                                 Rect{0, 4, 37, 29}, Rect{0, 0, 37, 20}, Rect{2, 3, 35, 27},
                                 Rect{10, 10, 12, 11}, Rect{0, 0, 37, 1}, Rect{36, 0, 37, 29}}) {
            Image part = page;
            part.keepPart(kept.left, kept.top, kept.width(), kept.height());
            const Image partGrey = toGrey(part);
            Histogram expected{};
            for (const std::uint8_t v : partGrey.pixels()) {
                ++expected[v];
            }
            EXPECT_EQ(greyHistogram(part), expected) << kept.left << "," << kept.top;
            EXPECT_EQ(greyHistogram(page, kept), expected) << kept.left << "," << kept.top;
            EXPECT_EQ(greyHistogramOfPart(whole, page, kept), expected) << kept.left << "," << kept.top;
        }
    }
}

// Grey and chroma levels are counted in blocks of bytes, with runs of one level taken at once:
// every count matches a plain count of the pixels, for widths around the block size, 1-pixel rows
// and columns, flat pages, runs that end just inside or just past a block, and parts that
// start at odd columns.
TEST(Colour, GreyHistogramCountsEveryPixelOnceWhateverTheBlocks) {
    struct Case {
        int width;
        int height;
        int runLength;  // 0: random levels; else runs of this many equal levels
    };
    const Case cases[] = {{1, 1, 0},   {31, 1, 0},  {32, 1, 1000}, {33, 3, 1000}, {1, 70, 0},
                          {64, 2, 31}, {95, 3, 33}, {97, 5, 32},   {40, 9, 1},    {200, 4, 64}};
    std::mt19937 random(11);
    for (const Case& c : cases) {
        Image page(c.width, c.height, ImageMode::Grey);
        std::uint8_t level = 255;
        std::size_t i = 0;
        for (auto& v : page.pixels()) {
            if (c.runLength == 0) {
                level = static_cast<std::uint8_t>(random());
            } else if (i > 0 && i % static_cast<std::size_t>(c.runLength) == 0) {
                level = static_cast<std::uint8_t>(random());
            }
            v = level;
            ++i;
        }
        // A block of equal levels but its last byte.
        if (page.pixels().size() >= 64) {
            std::fill_n(page.pixels().begin(), 64, std::uint8_t{7});
            page.pixels()[31] = 8;
        }
        const auto plainCount = [&](const Rect& r) {
            Histogram h{};
            for (int y = r.top; y < r.bottom; ++y) {
                for (int x = r.left; x < r.right; ++x) {
                    ++h[page.row(y)[x]];
                }
            }
            return h;
        };
        const std::string what =
            std::to_string(c.width) + "x" + std::to_string(c.height) + " runs " + std::to_string(c.runLength);
        EXPECT_EQ(greyHistogram(page), plainCount(Rect{0, 0, c.width, c.height})) << what;
        const Rect part{std::min(3, c.width - 1), 0, c.width, c.height};
        EXPECT_EQ(greyHistogram(page, part), plainCount(part)) << what;

        // The chroma of an RGB page whose rows hold these levels, shifted per channel.
        Image rgb(c.width, c.height, ImageMode::RGB);
        Histogram cb{};
        Histogram cr{};
        for (std::size_t p = 0; p < page.pixels().size(); ++p) {
            const std::uint8_t v = page.pixels()[p];
            const std::uint8_t g = static_cast<std::uint8_t>(v / 2 + 60);
            rgb.pixels()[3 * p] = v;
            rgb.pixels()[3 * p + 1] = g;
            rgb.pixels()[3 * p + 2] = 40;
            const YCbCr ycc = toYCbCr(v, g, 40);
            ++cb[ycc.cb];
            ++cr[ycc.cr];
        }
        const ChromaHistograms chroma = chromaHistograms(rgb);
        EXPECT_TRUE(chroma.complete) << what;
        EXPECT_EQ(chroma.cb, cb) << what;
        EXPECT_EQ(chroma.cr, cr) << what;
    }
}

// Pages large enough to be counted two bytes at a time: the counts match a plain count of the
// pixels whatever the page holds (random levels, runs shorter and longer than a block, clean
// paper before the first mark, a row that ends mid-block), for the whole page, parts at odd
// columns and rows (odd row lengths; narrow sides and parts just under and over 512 columns), and
// the grey levels and chroma of an RGB page (the chroma asked a question that never settles).
TEST(Colour, LargePagesCountEveryLevelOnceOnThePairTables) {
    enum class Fill { Random, Runs, WhiteThenMarks, Dark, Smooth };
    struct Case {
        int width;
        int height;
        Fill fill;
    };
    const Case cases[] = {{515, 513, Fill::Random},
                          {512, 520, Fill::Runs},
                          {517, 511, Fill::WhiteThenMarks},
                          {1031, 300, Fill::Dark},
                          {519, 515, Fill::Smooth}};
    std::mt19937 random(23);
    for (const Case& c : cases) {
        Image page(c.width, c.height, ImageMode::Grey);
        auto pixels = page.pixels();
        std::uint8_t level = 0;
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            switch (c.fill) {
                case Fill::Random:
                    level = static_cast<std::uint8_t>(random());
                    break;
                case Fill::Runs:
                    // Runs of 1 to 80 equal levels, many of them whole blocks.
                    if (random() % 40 == 0) {
                        level = static_cast<std::uint8_t>(random());
                    }
                    break;
                case Fill::WhiteThenMarks:
                    // Clean paper for 300 rows and part of a row, then sparse marks at odd places.
                    level = i < 300u * c.width + 77 || random() % 97 != 0
                                ? 255
                                : static_cast<std::uint8_t>(random());
                    break;
                case Fill::Smooth: {
                    // Paper-like noise a few levels wide around a level that drifts over the whole
                    // range, both ends included: blocks inside and outside a narrow window.
                    const int base = static_cast<int>((i / 700) % 300) - 22;
                    const int spread = 1 + static_cast<int>((i / 2100) % 11);
                    level = static_cast<std::uint8_t>(
                        std::clamp(base + static_cast<int>(random() % spread), 0, 255));
                    break;
                }
                case Fill::Dark:
                    // Level 0 first (the run a counter starts with), then near-black noise.
                    level = i < 4096 ? 0 : static_cast<std::uint8_t>(random() % 3);
                    break;
            }
            pixels[i] = level;
        }
        const auto plainCount = [&](const Rect& r) {
            Histogram h{};
            for (int y = r.top; y < r.bottom; ++y) {
                for (int x = r.left; x < r.right; ++x) {
                    ++h[page.row(y)[x]];
                }
            }
            return h;
        };
        const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height);
        const Rect all{0, 0, c.width, c.height};
        const Histogram whole = greyHistogram(page);
        EXPECT_EQ(whole, plainCount(all)) << what;
        for (const Rect& part :
             {Rect{1, 0, c.width, c.height}, Rect{0, 3, c.width - 2, c.height - 1},
              Rect{5, 7, c.width - 6, c.height - 9}, Rect{0, 0, c.width, 40},
              Rect{c.width - 1, 0, c.width, c.height}, Rect{0, 0, 37, c.height},
              Rect{3, 0, std::min(c.width, 514), c.height}, Rect{2, 1, std::min(c.width, 515), c.height}}) {
            const std::string where =
                what + " part " + std::to_string(part.left) + "," + std::to_string(part.top);
            EXPECT_EQ(greyHistogram(page, part), plainCount(part)) << where;
            EXPECT_EQ(greyHistogramOfPart(whole, page, part), plainCount(part)) << where;
        }

        // Chroma rows of an RGB page from these levels, with the question asked after each band.
        Image rgb(c.width, c.height, ImageMode::RGB);
        Histogram cb{};
        Histogram cr{};
        for (std::size_t p = 0; p < pixels.size(); ++p) {
            const std::uint8_t v = pixels[p];
            const std::uint8_t g = static_cast<std::uint8_t>(255 - v / 3);
            rgb.pixels()[3 * p] = v;
            rgb.pixels()[3 * p + 1] = g;
            rgb.pixels()[3 * p + 2] = v;
            const YCbCr ycc = toYCbCr(v, g, v);
            ++cb[ycc.cb];
            ++cr[ycc.cr];
        }
        // Its grey levels, whole and of a part with odd edges.
        const Rect odd{3, 1, c.width - 2, c.height};
        Histogram grey{};
        Histogram greyOfPart{};
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                const std::uint8_t* px = rgb.row(y) + 3 * x;
                const std::uint8_t level = greyValue(px[0], px[1], px[2]);
                ++grey[level];
                if (x >= odd.left && x < odd.right && y >= odd.top) {
                    ++greyOfPart[level];
                }
            }
        }
        EXPECT_EQ(greyHistogram(rgb), grey) << what;
        EXPECT_EQ(greyHistogram(rgb, odd), greyOfPart) << what;
        int asked = 0;
        const ChromaHistograms chroma = chromaHistograms(rgb, [&](const ChromaRange&) {
            ++asked;
            return false;
        });
        EXPECT_GT(asked, 0) << what;
        EXPECT_TRUE(chroma.complete) << what;
        EXPECT_EQ(chroma.cb, cb) << what;
        EXPECT_EQ(chroma.cr, cr) << what;
        EXPECT_EQ(chromaHistograms(rgb).cb, cb) << what;
    }
}

// The neutral test with the grey conversion in its pass gives what greyIfNeutral and then toGrey
// give: a neutral RGB page becomes Grey with no second image, a tinted one (tint in the first,
// a middle or the last row, or in the last pixel) keeps its pixels and gets its grey values,
// Grey and Palette pages pass as they are; the original mode is kept.
TEST(Colour, NeutralTestWithGreyMatchesTheTwoSteps) {
    struct Case {
        int width;
        int height;
        ImageMode mode;
        int tintRow;  // -1: neutral
        int tintColumn;
        int tintChannel = 1;  // green or blue
    };
    const Case cases[] = {{37, 23, ImageMode::RGB, -1, 0},     {37, 23, ImageMode::RGB, 0, 0},
                          {37, 23, ImageMode::RGB, 11, 36},    {37, 23, ImageMode::RGB, 22, 36},
                          {1, 40, ImageMode::RGB, 39, 0},      {1, 1, ImageMode::RGB, -1, 0},
                          {129, 3, ImageMode::RGB, 1, 64},     {37, 23, ImageMode::Grey, -1, 0},
                          {37, 23, ImageMode::Palette, -1, 0}, {0, 0, ImageMode::RGB, -1, 0},
                          {37, 23, ImageMode::RGB, 5, 7, 2},   {2001, 4, ImageMode::RGB, 2, 1999, 2},
                          {2001, 4, ImageMode::RGB, 3, 15, 1}, {2000, 9, ImageMode::RGB, -1, 0}};
    std::mt19937 random(31);
    for (const Case& c : cases) {
        Image page(c.width, c.height, c.mode);
        if (c.mode == ImageMode::Palette) {
            page.setPalette({10, 20, 30, 200, 100, 0, 90, 90, 90});
        }
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                const auto v = static_cast<std::uint8_t>(random());
                if (c.mode == ImageMode::RGB) {
                    std::fill_n(page.row(y) + 3 * x, 3, v);
                } else {
                    page.row(y)[x] = c.mode == ImageMode::Palette ? static_cast<std::uint8_t>(v % 3) : v;
                }
            }
        }
        if (c.tintRow >= 0) {
            std::uint8_t* px = page.row(c.tintRow) + 3 * c.tintColumn;
            px[c.tintChannel] = static_cast<std::uint8_t>(px[0] ^ 1);
        }
        page.setOriginalMode(ImageMode::Palette);
        const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) + " mode " +
                                 std::to_string(static_cast<int>(c.mode)) + " tint row " +
                                 std::to_string(c.tintRow);
        Image copy = page;
        const Image expected = greyIfNeutral(std::move(copy));
        const Image expectedGrey = expected.mode() == ImageMode::Grey ? Image{} : toGrey(expected);
        const WithGrey got = greyIfNeutralWithGrey(Image(page));
        // What the test must find, from the pixels themselves.
        const bool neutralRgb = c.mode == ImageMode::RGB && c.tintRow < 0;
        EXPECT_EQ(expected.mode(), neutralRgb ? ImageMode::Grey : c.mode) << what;
        if (c.mode == ImageMode::RGB) {
            const Image& greyValues = neutralRgb ? expected : expectedGrey;
            for (int y = 0; y < c.height; ++y) {
                for (int x = 0; x < c.width; ++x) {
                    const std::uint8_t* px = page.row(y) + 3 * x;
                    ASSERT_EQ(greyValues.row(y)[x], greyValue(px[0], px[1], px[2]))
                        << what << " at " << x << "," << y;
                }
            }
        }
        EXPECT_EQ(got.image.mode(), expected.mode()) << what;
        EXPECT_EQ(got.image.size(), expected.size()) << what;
        EXPECT_TRUE(std::ranges::equal(got.image.pixels(), expected.pixels())) << what;
        EXPECT_EQ(got.image.originalMode(), ImageMode::Palette) << what;
        EXPECT_EQ(got.grey.empty(), expectedGrey.empty()) << what;
        EXPECT_TRUE(std::ranges::equal(got.grey.pixels(), expectedGrey.pixels())) << what;
        if (!got.grey.empty()) {
            EXPECT_EQ(got.grey.mode(), ImageMode::Grey) << what;
            EXPECT_EQ(got.grey.size(), got.image.size()) << what;
            EXPECT_EQ(got.grey.originalMode(), ImageMode::Palette) << what;
        }
    }
}

// A nearly neutral page holds a few chroma levels per row, which are counted level by level: the
// counts match a plain count for rows of one to a dozen levels and widths around the vector
// width, with the early question asked or not.
TEST(Colour, FewChromaLevelsPerRowAreCountedExactly) {
    struct Case {
        int width;
        int tints;  // how many blue offsets the pixels of a row take
    };
    const Case cases[] = {{1, 1}, {63, 3}, {64, 7}, {65, 8}, {130, 9}, {129, 12}, {2000, 5}, {7, 2}};
    std::mt19937 random(41);
    for (const Case& c : cases) {
        constexpr int HEIGHT = 40;
        Image rgb(c.width, HEIGHT, ImageMode::RGB);
        Histogram cb{};
        Histogram cr{};
        for (int y = 0; y < HEIGHT; ++y) {
            const auto grey = static_cast<std::uint8_t>(40 + 4 * y);
            for (int x = 0; x < c.width; ++x) {
                // Blue offsets of 0, 2, 4...: one Cb level apart or more.
                const auto b = static_cast<std::uint8_t>(grey + 2 * static_cast<int>(random() % c.tints));
                std::uint8_t* p = rgb.row(y) + 3 * x;
                p[0] = grey;
                p[1] = grey;
                p[2] = b;
                const YCbCr ycc = toYCbCr(grey, grey, b);
                ++cb[ycc.cb];
                ++cr[ycc.cr];
            }
        }
        const std::string what = std::to_string(c.width) + " wide, " + std::to_string(c.tints) + " tints";
        const ChromaHistograms plain = chromaHistograms(rgb);
        EXPECT_EQ(plain.cb, cb) << what;
        EXPECT_EQ(plain.cr, cr) << what;
        const ChromaHistograms asked = chromaHistograms(rgb, [](const ChromaRange&) { return false; });
        EXPECT_EQ(asked.cb, cb) << what;
        EXPECT_EQ(asked.cr, cr) << what;
    }
}
