/*
 * Tests the steps a comic page goes through on its way to disk: the colour decision, crop, tone,
 * resize and save. Most tests build options with screen(), change the few that matter, wrap a
 * synthetic image with page(), call one or more steps, and look at the resulting pixels, size or
 * file. A page may hold back its crop and contrast until a later step needs them, so several tests
 * compare such a page with a reference made from finished pixels. Tests that save work in
 * temporary folders of their own. The random tests use fixed seeds, so a failing round can be
 * repeated.
 */
#include "image/comic_page.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "image/codec/decode.h"
#include "image/codec/encode.h"
#include "image/colour.h"
#include "image/geometry.h"
#include "image/mozjpeg.h"
#include "options/profiles.h"
#include "startup/shared/file_bytes.h"
#include "startup/shared/temp_folder.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;

// The base that tests adjust. The profile gamma of 1.0 makes automatic gamma do nothing unless a
// test changes it, and the quality of 85 is repeated in the mozjpeg test, which compares encoded
// bytes, so the two must change together.
Options screen(int width, int height) {
    Options o;
    o.profileData = ProfileData{"Test", width, height, palettes::Palette16(), 1.0};
    o.jpegquality = 85;
    return o;
}

// The fixed source name matters to the save tests: their expected file names start with its stem,
// "ikm-0007". The folder may stay empty for pages that are never saved.
ComicPage page(const Options& o, Image image, PageKind kind = PageKind::N, std::string fill = "white",
               const fs::path& folder = {}) {
    return ComicPage(pageSettings(o), kind, SourceFile{folder, "ikm-0007.png"}, std::move(image),
                     std::move(fill));
}

// An RGB colour whose JFIF chroma is exactly (cb, cr).
Colour withChroma(int cb, int cr) {
    // Rounding and clamping to RGB can shift the chroma, so each candidate is converted back and
    // accepted only when both values survive. Mid-grey comes first because it leaves the most room
    // before a channel clips.
    for (int y = 0; y < 256; ++y) {
        // Even y steps up and odd y steps down: 0, 1, 2, 3 give 128, 127, 129, 126, and the last
        // two, 254 and 255, give 255 and 0. Each luma is thus tried exactly once.
        const int yy = (128 + (y % 2 == 0 ? y / 2 : -(y / 2 + 1)) + 256) % 256;  // from mid-grey outwards
        const Colour c = fromYCbCr(static_cast<std::uint8_t>(yy), static_cast<std::uint8_t>(cb),
                                   static_cast<std::uint8_t>(cr));
        const YCbCr back = toYCbCr(c.r, c.g, c.b);
        if (back.cb == cb && back.cr == cr) {
            return c;
        }
    }
    throw std::logic_error("no RGB colour with that chroma");
}

// A 100 x 100 RGB page whose Cb and Cr histograms both hold the given (level, count) bins.
Image chromaPage(const std::vector<std::pair<int, int>>& bins) {
    // The counts must add up to 10000, the number of pixels. The loop does not stop at the end of
    // the image, so a larger sum would write past it before the check below runs; a smaller one
    // leaves pixels outside the wanted bins.
    Image img(100, 100, ImageMode::RGB);
    std::size_t i = 0;
    for (const auto& [level, count] : bins) {
        // The same level serves for Cb and Cr, so one list of bins describes both histograms.
        const Colour c = withChroma(level, level);
        for (int n = 0; n < count; ++n, ++i) {
            img.pixels()[3 * i] = c.r;
            img.pixels()[3 * i + 1] = c.g;
            img.pixels()[3 * i + 2] = c.b;
        }
    }
    EXPECT_EQ(i, 10000u);
    return img;
}

Image greyPage(int w, int h, std::uint8_t v = 128) { return Image(w, h, ImageMode::Grey, Colour{v, v, v}); }

// Red and blue halves: colour by any measure.
Image colourPage() {
    // The halves are strongly coloured in opposite directions, so small edits, such as a few grey
    // pixels or one changed byte, leave the page a colour page.
    Image img(64, 64, ImageMode::RGB);
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            const Colour c = x < 32 ? Colour{200, 30, 30} : Colour{30, 30, 200};
            img.row(y)[3 * x] = c.r;
            img.row(y)[3 * x + 1] = c.g;
            img.row(y)[3 * x + 2] = c.b;
        }
    }
    return img;
}

// In the first case the outer bins hold 20 and 280 pixels, so the 0.2 % cut removes exactly the
// 107 and 149 bins and the 3 % cut also removes 119 and 137. Each other case but the last moves
// one bin by a single level, so that one pass alone changes its answer. A level that reaches the
// distance counts as colour: 128 - 22 = 106 is colour while 107 is not. The last case spans only
// 166 - 160 = 6 levels and stays grey, although it lies 32 or more from 128.
TEST(ComicPageColour, ThreePassesWithTheirBounds) {
    // 10000 pixels: the 0.2 % cut removes 20 from each end, the 3 % cut 300.
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> bins;
        bool colour;
    };
    const std::vector<Case> cases = {
        {"within 107..149 / 119..137 / 125..131 is grey",
         {{107, 20}, {119, 280}, {125, 1000}, {128, 7400}, {131, 1000}, {137, 280}, {149, 20}},
         false},
        {"one pixel at 106 is colour in the first pass",
         {{106, 1}, {107, 19}, {119, 280}, {125, 1000}, {128, 7400}, {131, 1000}, {137, 280}, {149, 20}},
         true},
        {"150 at the top is colour in the first pass",
         {{107, 20}, {119, 280}, {125, 1000}, {128, 7400}, {131, 1000}, {137, 280}, {150, 20}},
         true},
        {"118 after the 0.2 % cut is colour",
         {{107, 20}, {118, 280}, {125, 1000}, {128, 7400}, {131, 1000}, {137, 280}, {149, 20}},
         true},
        {"138 after the 0.2 % cut is colour",
         {{107, 20}, {119, 280}, {125, 1000}, {128, 7400}, {131, 1000}, {138, 280}, {149, 20}},
         true},
        {"124 after the 3 % cut is colour",
         {{107, 20}, {119, 280}, {124, 1000}, {128, 7400}, {131, 1000}, {137, 280}, {149, 20}},
         true},
        {"132 after the 3 % cut is colour",
         {{107, 20}, {119, 280}, {125, 1000}, {128, 7400}, {132, 1000}, {137, 280}, {149, 20}},
         true},
        {"spread under 7 is grey however far from neutral", {{160, 5000}, {166, 5000}}, false},
    };
    for (const Case& c : cases) {
        // The free function and the page are asked separately, since a page comes to its answer
        // through its own settings.
        const Image img = chromaPage(c.bins);
        EXPECT_EQ(calculate_color(img, false), c.colour) << c.name;
        ComicPage p = page(screen(1072, 1448), img);
        EXPECT_EQ(p.color(), c.colour) << c.name;
    }
}

TEST(ComicPageColour, StoppingTheScanEarlyNeverChangesTheDecision) {
    // Pages of faint and strong tints placed anywhere: the decision must be the three passes
    // over the histograms of every pixel.
    std::mt19937 random(3);
    for (int round = 0; round < 200; ++round) {
        Image img(40, 60, ImageMode::RGB, Colour{200, 200, 200});
        const int spots = static_cast<int>(random() % 6);
        for (int s = 0; s < spots; ++s) {
            const int x = static_cast<int>(random() % 40);
            const int y = static_cast<int>(random() % 60);
            // The tint is 0 to 59 levels up or down on one channel, so 200 becomes 141 to 259
            // before clamping to 255. Small tints give pages near the thresholds, large ones
            // settle the matter in the first pass.
            const int tint = static_cast<int>(random() % 60);
            std::uint8_t* p = img.row(y) + 3 * x;
            p[random() % 3] =
                static_cast<std::uint8_t>(std::clamp(200 + (random() % 2 ? tint : -tint), 0, 255));
        }
        for (const bool force : {false, true}) {
            // The reference has no shortcut: it counts every pixel first and only then applies the
            // passes, so it differs from calculate_color as soon as an early stop there changes a
            // result.
            const ChromaHistograms all = chromaHistograms(img);
            bool expected = false;
            // The passes run from no cut with a wide distance to a 3 % cut with a narrow one. The
            // first that returns a value decides, be it colour or grey; an empty result hands over
            // to the next, and a page no pass decides is grey. The order therefore matters.
            for (const auto& [cutoff, distance] : {std::pair{0.0, 22}, {0.2, 10}, {3.0, 4}}) {
                if (const auto d = color_precision(all.cb, all.cr, cutoff, distance, force)) {
                    expected = *d;
                    break;
                }
            }
            EXPECT_EQ(calculate_color(img, force), expected) << "round " << round << ", forcecolor " << force;
        }
    }
}

TEST(ComicPageColour, ACroppedPageIsDecidedOnWhatTheCropKept) {
    // The decision on a page whose crop is still pending must be the decision on the cut-out
    // page: spots and bands of tint in the kept part (across several strips of rows, near their
    // edges) or only in the margins cut away, faint or strong, with and without forcecolor.
    std::mt19937 random(11);
    for (int round = 0; round < 150; ++round) {
        Image img(37, 300, ImageMode::RGB, Colour{200, 200, 200});
        const int spots = static_cast<int>(random() % 5);
        for (int s = 0; s < spots; ++s) {
            const int x = static_cast<int>(random() % 37);
            const int y = static_cast<int>(random() % 300);
            const int tint = static_cast<int>(random() % 60);
            img.row(y)[3 * x + random() % 3] =
                static_cast<std::uint8_t>(std::clamp(200 + (random() % 2 ? tint : -tint), 0, 255));
        }
        if (round % 2 == 0) {  // a faintly tinted band: only the later passes can see it
            const int y0 = static_cast<int>(random() % 280);
            const int tint = 3 + static_cast<int>(random() % 10);
            // The end of the band is drawn again before every row, so a band has 5 to 44 rows and
            // stops at row 300 at the latest. Changing this loop shifts all random numbers after
            // it, and with them the pages of later rounds.
            for (int y = y0; y < std::min(300, y0 + 5 + static_cast<int>(random() % 40)); ++y) {
                for (int x = 0; x < 37; ++x) {
                    img.row(y)[3 * x + 2] = static_cast<std::uint8_t>(200 + tint);
                }
            }
        }
        // The ranges keep the box inside the 37 x 300 page: left 0 to 4, top 0 to 69, right 32 to
        // 37, bottom 230 to 300. The smallest box is 28 x 161, so it is never empty, and braces
        // evaluate left to right, which keeps the four draws in a fixed order.
        const Rect kept{static_cast<int>(random() % 5), static_cast<int>(random() % 70),
                        32 + static_cast<int>(random() % 6), 230 + static_cast<int>(random() % 71)};
        for (const bool force : {false, true}) {
            Options o = screen(1072, 1448);
            o.forcecolor = force;
            ComicPage p = page(o, img);
            // color() is asked straight after the crop and before image(), so that the decision is
            // made while the crop may still be pending. Reading the image first could cut it out
            // and leave the interesting path untested.
            p.maybeCrop(RealBox{static_cast<double>(kept.left), static_cast<double>(kept.top),
                                static_cast<double>(kept.right), static_cast<double>(kept.bottom)},
                        0.0);
            EXPECT_EQ(p.color(), calculate_color(crop(img, kept), force))
                << "round " << round << ", forcecolor " << force;
            // Without this check a crop that was silently skipped could pass whenever the margins
            // made no difference to the colour.
            EXPECT_EQ(p.image().size(), (Size{kept.width(), kept.height()}));
        }
    }
}

TEST(ComicPageColour, ForcecolorSeesATintAndGreySourcesStayGrey) {
    // Every pixel has chroma 131, three levels from neutral with no spread at all. That is grey by
    // the normal rules, while forcecolor accepts it as colour.
    const Image tint = chromaPage({{131, 10000}});
    EXPECT_FALSE(calculate_color(tint, false));
    EXPECT_TRUE(calculate_color(tint, true));

    Options force = screen(1072, 1448);
    force.forcecolor = true;
    EXPECT_FALSE(page(force, greyPage(50, 50)).color());
    // The pixels are one grey channel, but the image remembers that it came from a bilevel source.
    // The page must report that original mode and still not count as colour under forcecolor.
    Image bilevel = greyPage(50, 50, 0);
    bilevel.setOriginalMode(ImageMode::Bilevel);
    ComicPage bw = page(force, std::move(bilevel));
    EXPECT_EQ(bw.original_color_mode(), ImageMode::Bilevel);
    EXPECT_FALSE(bw.color());

    // With webtoon set the channel layout decides, not the pixel values: the same grey pixels
    // count as colour when stored as RGB and as grey when stored in one channel.
    Options webtoon = screen(1072, 1448);
    webtoon.webtoon = true;
    EXPECT_TRUE(page(webtoon, toRGB(greyPage(50, 50))).color());
    EXPECT_FALSE(page(webtoon, greyPage(50, 50)).color());
}

// An option of 0.0 means automatic: a grey page takes the profile's gamma and a colour page 1.0,
// while an explicit value applies to both. The expected levels are 255 x (128 / 255)^gamma with
// the fraction dropped: gamma 2.0 gives 64.25, so 64, and gamma 1.8 gives about 73.7, so 73 and
// not 74.
TEST(ComicPageTone, Gamma) {
    struct Case {
        const char* name;
        double optionGamma;
        double profileGamma;
        bool colour;
        std::uint8_t expected;  // from 128
    };
    const std::vector<Case> cases = {
        {"auto with the table's 1.0: nothing", 0.0, 1.0, false, 128},
        {"explicit 2.0", 2.0, 1.0, false, 64},
        {"explicit 2.0 on colour", 2.0, 1.0, true, 64},
        {"auto takes the profile's gamma", 0.0, 1.8, false, 73},
        {"auto on a colour page stays 1.0", 0.0, 1.8, true, 128},
    };
    for (const Case& c : cases) {
        Options o = screen(1072, 1448);
        o.gamma = c.optionGamma;
        o.profileData.gamma = c.profileGamma;
        Image img = c.colour ? colourPage() : greyPage(64, 64);
        // Sets the one byte that is checked. On the colour page it is the red of the first pixel,
        // and the rest of the page keeps it a colour page.
        img.pixels()[0] = 128;
        ComicPage p = page(o, std::move(img));
        p.gammaCorrectImage();
        EXPECT_EQ(p.image().pixels()[0], c.expected) << c.name;
    }
}

// The range is the lightest level minus the darkest, and 159 is the first that is stretched: 209 -
// 50 = 159 becomes 0 to 255, while 208 - 50 = 158 stays. The two skip cases use a range of 200, so
// only their option can be what holds the stretch back.
TEST(ComicPageTone, AutocontrastThresholdAndSkips) {
    const auto twoLevels = [](std::uint8_t lo, std::uint8_t hi) {
        Image img = greyPage(20, 20, hi);
        for (int x = 0; x < 20; ++x) {
            img.row(0)[x] = lo;
        }
        return img;
    };
    struct Case {
        const char* name;
        std::uint8_t lo, hi;
        bool webtoon = false;
        bool noautocontrast = false;
        std::pair<std::uint8_t, std::uint8_t> expected;
    };
    const std::vector<Case> cases = {
        {"range 150 is left alone", 40, 190, false, false, {40, 190}},
        {"range 158 is left alone", 50, 208, false, false, {50, 208}},
        {"range 159 is stretched", 50, 209, false, false, {0, 255}},
        {"webtoon", 50, 250, true, false, {50, 250}},
        {"noautocontrast", 50, 250, false, true, {50, 250}},
    };
    for (const Case& c : cases) {
        Options o = screen(1072, 1448);
        o.webtoon = c.webtoon;
        o.noautocontrast = c.noautocontrast;
        ComicPage p = page(o, twoLevels(c.lo, c.hi));
        p.autocontrastImage();
        EXPECT_EQ(greyExtrema(p.image()), c.expected) << c.name;
    }
}

// After a crop the contrast step stretches the levels that are left, not those the crop cut
// away: dark specks in the margin must not hold the black point down. Grey and RGB pages.
TEST(ComicPageTone, AutocontrastSeesOnlyWhatTheCropKept) {
    // The drawing alone spans 60 to 200, a range of 140, which is too small to be stretched, so
    // the test counts on some of the white staying inside the cut. Then 60 to 255 is stretched and
    // 60 becomes 0. Had a cut-away speck been counted, the range would already be 0 to 255 and 60
    // would stay 60.
    Image art = greyPage(200, 300, 255);
    for (int y = 40; y < 260; ++y) {
        for (int x = 30; x < 170; ++x) {
            art.row(y)[x] = static_cast<std::uint8_t>(60 + (x + y) % 141);  // 60..200
        }
    }
    art.row(150)[1] = 0;  // specks in the margins, cut away with them
    art.row(2)[120] = 0;
    for (const bool rgb : {false, true}) {
        const Options o = screen(1072, 1448);
        ComicPage p = page(o, rgb ? toRGB(art) : art);
        p.cropPageNumber(1.0, 0.0);
        ASSERT_LT(p.image().width(), 200) << "the margins are cut";
        // The copy must be taken before p is stretched: it holds the cropped but unstretched
        // levels, so both pages start the contrast step from the same pixels.
        ComicPage fresh = page(o, p.image());  // the same pixels, nothing known about them
        fresh.autocontrastImage();
        p.autocontrastImage();
        EXPECT_EQ(greyExtrema(p.image()).first, 0) << (rgb ? "RGB" : "Grey");
        EXPECT_TRUE(std::equal(p.image().pixels().begin(), p.image().pixels().end(),
                               fresh.image().pixels().begin(), fresh.image().pixels().end()))
            << (rgb ? "RGB" : "Grey");
    }
}

TEST(ComicPageTone, ColourPagesNeedColorautocontrast) {
    // Grey range 20..230 with saturated colours.
    Image img = colourPage();
    // Eight grey pixels set the extremes. The red and blue areas have channels between 30 and 200,
    // so any weighted mean of them falls inside 20 to 230. That range of 210 would be stretched on
    // a grey page, so only the page's colour holds it back.
    for (int x = 0; x < 8; ++x) {
        std::uint8_t* px = img.row(0) + 3 * x;
        px[0] = px[1] = px[2] = x < 4 ? 20 : 230;
    }
    const auto before = greyExtrema(img);
    ASSERT_EQ(before, (std::pair<std::uint8_t, std::uint8_t>{20, 230}));
    Options o = screen(1072, 1448);
    ComicPage plain = page(o, img);
    plain.autocontrastImage();
    EXPECT_EQ(greyExtrema(plain.image()), before);

    o.colorautocontrast = true;
    ComicPage stretched = page(o, img);
    stretched.autocontrastImage();
    EXPECT_EQ(stretched.image().mode(), ImageMode::RGB);
    EXPECT_EQ(greyExtrema(stretched.image()), (std::pair<std::uint8_t, std::uint8_t>{0, 255}));
}

// Level 30 fills 397 of the 400 pixels. With levelling it becomes the black point, and the 10
// below it is clamped to 0; without levelling the black point is the darkest level, 10. The pixels
// at 10 and 250 end at 0 and 255 either way, so only 30 and 31 tell the two apart.
TEST(ComicPageTone, AutolevelMakesTheCommonestDarkLevelBlack) {
    // Most pixels at 30, a few at 10 and 250.
    Image img = greyPage(20, 20, 30);
    img.row(0)[0] = 10;
    img.row(0)[1] = 250;
    img.row(0)[2] = 31;
    for (const bool autolevel : {false, true}) {
        Options o = screen(1072, 1448);
        o.autolevel = autolevel;
        ComicPage p = page(o, img);
        p.autocontrastImage();
        const std::uint8_t* row = p.image().row(0);
        EXPECT_EQ(row[0], 0);
        EXPECT_EQ(row[1], 255);
        // 255 / 240 x 20 = 21.25 without levelling; with the black point at 30, 30 is black.
        EXPECT_EQ(p.image().row(1)[0], autolevel ? 0 : 21) << autolevel;
        EXPECT_EQ(row[2], autolevel ? 1 : 22) << autolevel;  // 255 / 220 x 1 and 255 / 240 x 21
    }
}

// The sizes follow from a 1072 x 1448 screen, whose height over width is 1.351. A 1000 x 1360 page
// has 1.360, within 0.015, so it is fitted to the whole screen. A 3000 x 4000 page has 1.333,
// which is 0.017 off, so hq keeps its ratio: the width is 1072 x 1.5 = 1608 and the height 1608 x
// 4 / 3 = 2144. An unturned spread may be twice the screen's width, 2144, which gives 2144 x 2000
// / 3000 = 1429 rows; the Kindle case stops at 1920 instead.
TEST(ComicPageResize, TargetSizes) {
    struct Case {
        const char* name;
        Size pageSize;
        std::function<void(Options&)> set;
        PageKind kind;
        Size expected;
    };
    const auto none = [](Options&) {};
    const std::vector<Case> cases = {
        {"smaller page keeps its size", {1000, 1360}, none, PageKind::N, {1000, 1360}},
        {"upscale, ratio within 0.015: fit",
         {1000, 1360},
         [](Options& o) { o.upscale = true; },
         PageKind::N,
         {1072, 1448}},
        {"upscale, other ratio: contain",
         {900, 1360},
         [](Options& o) { o.upscale = true; },
         PageKind::N,
         {958, 1448}},
        {"stretch", {500, 500}, [](Options& o) { o.stretch = true; }, PageKind::N, {1072, 1448}},
        {"larger page: contain", {2000, 2000}, none, PageKind::N, {1072, 1072}},
        {"CBZ pads to the screen",
         {1200, 1200},
         [](Options& o) { o.format = "CBZ"; },
         PageKind::N,
         {1072, 1448}},
        {"PDF pads to the screen",
         {1200, 1200},
         [](Options& o) { o.format = "PDF"; },
         PageKind::N,
         {1072, 1448}},
        {"KFX pads to the screen", {1200, 1200}, [](Options& o) { o.kfx = true; }, PageKind::N, {1072, 1448}},
        {"CBZ with white borders: contain",
         {1200, 1200},
         [](Options& o) {
             o.format = "CBZ";
             o.white_borders = true;
         },
         PageKind::N,
         {1072, 1072}},
        {"hq enlarges the target", {3000, 4000}, [](Options& o) { o.hq = true; }, PageKind::N, {1608, 2144}},
        {"page already of the target size", {1072, 1448}, none, PageKind::N, {1072, 1448}},
        {"unturned spread, not Kindle",
         {3000, 2000},
         [](Options& o) { o.norotate = true; },
         PageKind::R,
         {2144, 1429}},
        {"unturned spread, Kindle EPUB",
         {3000, 2000},
         [](Options& o) {
             o.norotate = true;
             o.kindle_azw3 = true;
         },
         PageKind::R,
         {1920, 1280}},
        {"unturned spread within bounds",
         {2000, 1400},
         [](Options& o) { o.norotate = true; },
         PageKind::R,
         {2000, 1400}},
        {"rotatefirst spread too",
         {3000, 2000},
         [](Options& o) {
             o.norotate = true;
             o.rotatefirst = true;
         },
         PageKind::R,
         {2144, 1429}},
    };
    for (const Case& c : cases) {
        Options o = screen(1072, 1448);
        c.set(o);
        ComicPage p = page(o, greyPage(c.pageSize.width, c.pageSize.height), c.kind);
        p.resizeImage();
        EXPECT_EQ(p.image().size(), c.expected) << c.name;
    }
}

// Bicubic is chosen only when both sides are smaller than the screen. One side that equals the
// screen's, as in 1072 x 1000, is enough for Lanczos.
TEST(ComicPageResize, FilterChoice) {
    const Options o = screen(1072, 1448);
    EXPECT_EQ(page(o, greyPage(1071, 1447)).resize_method(), ResampleFilter::Bicubic);
    EXPECT_EQ(page(o, greyPage(1072, 1000)).resize_method(), ResampleFilter::Lanczos);
    EXPECT_EQ(page(o, greyPage(500, 1448)).resize_method(), ResampleFilter::Lanczos);
}

// The square page shrinks to 1072 x 1072 and sits in rows 188 to 1259, leaving rows 0 to 187 and
// 1260 to 1447 for the bands. Testing both sides of each edge catches a shift of a single row, and
// column 536 is the middle of the page.
TEST(ComicPageResize, PaddingUsesTheBorderColourCentred) {
    Options o = screen(1072, 1448);
    o.format = "CBZ";
    ComicPage p = page(o, greyPage(1200, 1200, 128), PageKind::N, "black");
    p.resizeImage();
    const Image& img = p.image();
    ASSERT_EQ(img.size(), (Size{1072, 1448}));
    EXPECT_EQ(img.row(187)[536], 0);  // band above: (1448 - 1072) / 2 = 188 rows
    EXPECT_EQ(img.row(188)[536], 128);
    EXPECT_EQ(img.row(1259)[536], 128);
    EXPECT_EQ(img.row(1260)[536], 0);
}

// The crop and the contrast table wait for the resize, which reads them in place: every way of
// resizing must give exactly what it gives for a page that holds the cropped, stretched pixels,
// and a page that is not resized must hold those pixels.
TEST(ComicPageResize, ACroppedStretchedPageGivesWhatItsPixelsGive) {
    // The drawing spans 40 to 200, a range of 160, so it is stretched whether or not any white is
    // left around it. The speck at 0 would turn the range into 0 to 255 and make the stretch do
    // nothing, so a crop that still counted it would show.
    Image art = greyPage(200, 300, 255);
    for (int y = 40; y < 263; ++y) {
        for (int x = 31; x < 170; ++x) {
            art.row(y)[x] = static_cast<std::uint8_t>(40 + (x * 7 + y * 3) % 161);  // 40..200
        }
    }
    art.row(150)[1] = 0;  // a speck in the margin, cut away
    struct Case {
        const char* name;
        bool rgb;
        Size screen;  // 0 x 0: the crop's size halved, which keeps its ratio
        void (*set)(Options&);
        PageKind kind;
    };
    const auto none = [](Options&) {};
    const Case cases[] = {
        {"CBZ: padded", false, {100, 120}, [](Options& o) { o.format = "CBZ"; }, PageKind::N},
        {"CBZ: padded, colour", true, {100, 120}, [](Options& o) { o.format = "CBZ"; }, PageKind::N},
        {"EPUB: contained", false, {100, 120}, [](Options& o) { o.format = "EPUB"; }, PageKind::N},
        {"the screen's ratio: fitted", true, {0, 0}, none, PageKind::N},
        {"stretched", false, {90, 90}, [](Options& o) { o.stretch = true; }, PageKind::N},
        {"smaller, enlarged", true, {300, 400}, [](Options& o) { o.upscale = true; }, PageKind::N},
        {"smaller, kept", false, {300, 400}, none, PageKind::N},
        {"unturned spread", false, {40, 100}, [](Options& o) { o.norotate = true; }, PageKind::R},
        {"unturned spread within bounds",
         true,
         {400, 400},
         [](Options& o) { o.norotate = true; },
         PageKind::R},
    };
    for (const Case& c : cases) {
        const Image source = c.rgb ? toRGB(art) : art;
        Options o = screen(c.screen.width, c.screen.height);
        if (c.screen.width == 0) {
            // The size of the crop is not known beforehand, so a throwaway page makes the same
            // crop and is measured. This has to come before c.set(o), because o is replaced as a
            // whole and anything set earlier would be lost.
            ComicPage probe = page(o, source);
            probe.cropMargin(1.0, 0.0);
            o = screen(probe.image().width() / 2, probe.image().height() / 2);
        }
        c.set(o);
        // The reference path: reading image() here, before any resize, yields the cropped and
        // stretched pixels themselves. The asserts below make sure that both steps really changed
        // the page, since otherwise the comparison would prove nothing.
        ComicPage settled = page(o, source, c.kind);
        settled.cropMargin(1.0, 0.0);
        settled.autocontrastImage();
        const Image pixels = settled.image();
        ASSERT_LT(pixels.width(), 200) << c.name << ": the margins are cut";
        ASSERT_EQ(greyExtrema(pixels), (std::pair<std::uint8_t, std::uint8_t>{0, 255})) << c.name;

        // The path under test makes the same calls but does not read image() before resizeImage(),
        // so crop and contrast can still be pending when the resize starts. Reading the image in
        // between would make this the same as the reference path.
        ComicPage inPlace = page(o, source, c.kind);
        inPlace.cropMargin(1.0, 0.0);
        inPlace.autocontrastImage();
        inPlace.resizeImage();
        Options plain = o;
        // These pixels are already stretched, so the reference page is left with nothing to do but
        // resize them.
        plain.noautocontrast = true;
        ComicPage fresh = page(plain, pixels, c.kind);
        fresh.resizeImage();
        const Image& got = inPlace.image();
        const Image& want = fresh.image();
        EXPECT_EQ(got.size(), want.size()) << c.name;
        EXPECT_EQ(got.mode(), want.mode()) << c.name;
        EXPECT_TRUE(
            std::equal(got.pixels().begin(), got.pixels().end(), want.pixels().begin(), want.pixels().end()))
            << c.name;
    }
}

// Building the page is allowed even without a screen size, since that happens outside the
// expectation; the refusal comes only when a target size is needed.
TEST(ComicPageResize, ProfileWithoutScreenSizeIsRefused) {
    ComicPage p = page(screen(0, 0), greyPage(100, 100));
    EXPECT_THROW(p.resizeImage(), std::invalid_argument);
}

// Bit depth and colour type from a PNG's header chunk.
std::pair<int, int> pngDepthAndType(const fs::path& file) {
    // A PNG starts with an 8-byte signature, then the header chunk's length and type of 4 bytes
    // each, then width and height of 4 bytes each. The bit depth is therefore at 8 + 8 + 8 = 24,
    // with the colour type right after it. at() throws on a file that is too short.
    const std::vector<std::uint8_t> bytes = readFile(file);
    return {bytes.at(24), bytes.at(25)};
}

// The name is the source's stem, a suffix chosen by the page kind, and the extension. For a whole
// spread, rotatefirst swaps the suffix from d to a, so it sorts before the halves b and c instead
// of after them. With norotate the suffix d stays, but the "Rotated" flag goes. Flags are compared
// as a list, so their order counts too.
TEST(ComicPageSave, NamesAndFlags) {
    struct Case {
        const char* name;
        PageKind kind;
        bool norotate;
        bool rotatefirst;
        const char* fill;
        PageResult expected;
    };
    const std::vector<Case> cases = {
        {"ordinary page", PageKind::N, false, false, "white", {"ikm-0007-ikm-x.jpg", {}}},
        {"first half", PageKind::S1, false, false, "white", {"ikm-0007-ikm-b.jpg", {}}},
        {"second half", PageKind::S2, false, false, "white", {"ikm-0007-ikm-c.jpg", {}}},
        {"whole spread last", PageKind::R, false, false, "white", {"ikm-0007-ikm-d.jpg", {"Rotated"}}},
        {"whole spread first", PageKind::R, false, true, "white", {"ikm-0007-ikm-a.jpg", {"Rotated"}}},
        {"unturned spread", PageKind::R, true, false, "white", {"ikm-0007-ikm-d.jpg", {}}},
        {"black background", PageKind::N, false, false, "black", {"ikm-0007-ikm-x.jpg", {"BlackBackground"}}},
        {"both flags in order",
         PageKind::R,
         false,
         false,
         "black",
         {"ikm-0007-ikm-d.jpg", {"Rotated", "BlackBackground"}}},
    };
    for (const Case& c : cases) {
        const TempFolder dir;
        // A real source file is put in place so that the last check can see saveToDir() remove it
        // once the page has been written.
        writeFile(dir.path() / "ikm-0007.png", encodePng(greyPage(10, 10)));
        Options o = screen(1072, 1448);
        o.norotate = c.norotate;
        o.rotatefirst = c.rotatefirst;
        ComicPage p = page(o, greyPage(10, 10), c.kind, c.fill, dir.path());
        EXPECT_EQ(p.saveToDir(), c.expected) << c.name;
        EXPECT_TRUE(fs::exists(dir.path() / c.expected.fileName)) << c.name;
        EXPECT_FALSE(fs::exists(dir.path() / "ikm-0007.png")) << c.name << ": source kept";
    }
}

// forcepng alone does not settle the format: for a Kindle it gives GIF in MOBI and EPUB but PNG in
// CBZ, and for other devices PNG. No source file exists in these folders, so saving must also work
// when there is none to remove.
TEST(ComicPageSave, Extensions) {
    struct Case {
        const char* name;
        bool forcepng;
        bool iskindle;
        const char* format;
        const char* fileName;
    };
    const std::vector<Case> cases = {
        {"default JPEG", false, true, "MOBI", "ikm-0007-ikm-x.jpg"},
        {"Kindle MOBI", true, true, "MOBI", "ikm-0007-ikm-x.gif"},
        {"Kindle EPUB", true, true, "EPUB", "ikm-0007-ikm-x.gif"},
        {"Kindle CBZ", true, true, "CBZ", "ikm-0007-ikm-x.png"},
        {"Kobo EPUB", true, false, "EPUB", "ikm-0007-ikm-x.png"},
    };
    for (const Case& c : cases) {
        const TempFolder dir;
        Options o = screen(1072, 1448);
        o.forcepng = c.forcepng;
        o.iskindle = c.iskindle;
        o.format = c.format;
        ComicPage p = page(o, greyPage(16, 16), PageKind::N, "white", dir.path());
        EXPECT_EQ(p.saveToDir().fileName, c.fileName) << c.name;
        EXPECT_NO_THROW(decodeImage(dir.path() / c.fileName)) << c.name;
    }
}

// Sixteen levels fit in 4 bits a pixel and four levels in 2 bits, and the file must use that depth
// instead of 8. The gradient holds every grey level, so quantizing has to map all of them to the
// palette.
TEST(ComicPageSave, PalettePngAtTheSmallestBitDepth) {
    Image gradient(256, 8, ImageMode::Grey);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 256; ++x) {
            gradient.row(y)[x] = static_cast<std::uint8_t>(x);
        }
    }
    struct Case {
        const std::vector<std::uint8_t>& palette;
        int depth;
    };
    for (const Case& c : {Case{palettes::Palette16(), 4}, Case{palettes::Palette4(), 2}}) {
        const TempFolder dir;
        Options o = screen(1072, 1448);
        o.forcepng = true;
        o.profileData.palette = c.palette;
        ComicPage p = page(o, gradient, PageKind::N, "white", dir.path());
        p.convertToGrayscale();
        p.quantizeImage();
        ASSERT_EQ(p.image().mode(), ImageMode::Palette);
        EXPECT_EQ(p.image().palette(), c.palette);
        const fs::path file = dir.path() / p.saveToDir().fileName;
        // Colour type 3 is PNG's indexed colour, so this also catches a page that was written as
        // plain grey.
        EXPECT_EQ(pngDepthAndType(file), (std::pair<int, int>{c.depth, 3}));
        const Image back = toGrey(decodeImage(file));
        for (const std::uint8_t v : back.pixels()) {
            // The 16 levels are multiples of 17 and the 4 levels multiples of 85, both running
            // from 0 to 255, so a remainder shows a level that the palette does not have.
            ASSERT_EQ(v % (c.depth == 4 ? 17 : 85), 0) << "level " << int(v) << " is not in the palette";
        }
    }
}

// The page starts as RGB, so a single channel in the decoded file shows that the grey conversion
// reached the encoder and was not stored as three equal channels.
TEST(ComicPageSave, GreyPagesAreOneChannelJpegs) {
    const TempFolder dir;
    ComicPage p = page(screen(1072, 1448), colourPage(), PageKind::N, "white", dir.path());
    p.convertToGrayscale();
    const Image back = decodeImage(dir.path() / p.saveToDir().fileName);
    EXPECT_EQ(back.mode(), ImageMode::Grey);
    EXPECT_EQ(back.originalMode(), ImageMode::Grey);
}

// The limit itself is not split: 1920 rows give one "whole" file, while 1921 give 1920 rows above
// and a single row below. For a split page saveToDir() returns the name of the upper part.
TEST(ComicPageSave, ScribeSplitsAt1920Rows) {
    struct Case {
        int height;
        std::vector<std::pair<std::string, int>> files;  // name and height
    };
    const std::vector<Case> cases = {
        {2480, {{"ikm-0007-ikm-x-above.jpg", 1920}, {"ikm-0007-ikm-x-below.jpg", 560}}},
        {1921, {{"ikm-0007-ikm-x-above.jpg", 1920}, {"ikm-0007-ikm-x-below.jpg", 1}}},
        {1920, {{"ikm-0007-ikm-x-whole.jpg", 1920}}},
        {1900, {{"ikm-0007-ikm-x-whole.jpg", 1900}}},
    };
    for (const Case& c : cases) {
        const TempFolder dir;
        Options o = screen(1860, 2480);
        o.kindle_azw3 = true;
        o.kindle_scribe_azw3 = true;
        ComicPage p = page(o, greyPage(1860, c.height), PageKind::N, "white", dir.path());
        EXPECT_EQ(p.saveToDir().fileName, c.files.front().first) << c.height;
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            // The temporary folder may also hold its marker file, which is not a page and must not
            // be counted. The count catches leftovers, such as an unsplit page written next to its
            // two parts.
            count += entry.path().filename() != OWNER_MARKER ? 1 : 0;
        }
        EXPECT_EQ(count, c.files.size()) << c.height;
        for (const auto& [name, height] : c.files) {
            EXPECT_EQ(decodeImage(dir.path() / name).size(), (Size{1860, height})) << name;
        }
    }
}

// The link carries the very name the page will be saved under and points into another folder.
// Writing through it would overwrite the victim, so the test checks three things: the victim's
// bytes are intact, the link is gone, and a readable image stands in its place.
TEST(ComicPageSave, ALinkAtTheTargetNameIsReplacedNotFollowed) {
    const TempFolder dir;
    const TempFolder outside;
    const fs::path victim = outside.path() / "victim.txt";
    writeFile(victim, std::vector<std::uint8_t>{'k', 'e', 'e', 'p'});
    fs::create_symlink(victim, dir.path() / "ikm-0007-ikm-x.jpg");
    ComicPage p = page(screen(1072, 1448), greyPage(10, 10), PageKind::N, "white", dir.path());
    p.saveToDir();
    EXPECT_EQ(readFile(victim), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
    EXPECT_FALSE(fs::is_symlink(dir.path() / "ikm-0007-ikm-x.jpg"));
    EXPECT_NO_THROW(decodeImage(dir.path() / "ikm-0007-ikm-x.jpg"));
}

// The job finds jpegtran once; a page takes the one in its settings and looks for none itself.
TEST(ComicPageSave, MozjpegUsesTheJpegtranOfTheSettings) {
    const TempFolder dir;
    const fs::path marker = dir.path() / "ran";
    const fs::path fake = dir.path() / "jpegtran";
    std::ofstream(fake) << "#!/bin/sh\ntouch \"" << marker.string() << "\"\ncat\n";
    fs::permissions(fake, fs::perms::owner_all);
    Options o = screen(1072, 1448);
    o.mozjpeg = true;
    const Image grey = greyPage(10, 10);

    ComicPage found(pageSettings(o, fake), PageKind::N, SourceFile{dir.path(), "a.png"}, grey, "white");
    const fs::path written = dir.path() / found.saveToDir().fileName;
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_EQ(readFile(written), encodeJpeg(grey, JpegSettings{.quality = 85}));

    // Without a path in the settings the page can still be built, as this line is outside the try
    // block. The failure belongs to saveToDir(), with exactly the shared message, even if the
    // machine has a jpegtran installed.
    ComicPage missing(pageSettings(o), PageKind::N, SourceFile{dir.path(), "b.png"}, grey, "white");
    try {
        missing.saveToDir();
        FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), JPEGTRAN_NOT_FOUND);
    }
}

TEST(ComicPageSave, WriteFailureNamesTheReason) {
    const TempFolder dir;
    // The folder was never created, so the write has to fail; saving must not create it.
    ComicPage p = page(screen(1072, 1448), greyPage(10, 10), PageKind::N, "white", dir.path() / "missing");
    try {
        p.saveToDir();
        FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        // rfind with position 0 can match only at the very start, so this is a prefix test. The
        // size check then demands that some reason follows the fixed words, without tying the test
        // to the system's wording.
        EXPECT_EQ(text.rfind("Cannot save image. ", 0), 0u) << text;
        EXPECT_GT(text.size(), std::string("Cannot save image. ").size());
    }
}

}  // namespace
}  // namespace ikm
