/*
 * Checks how a comic page is split in halves, turned, stacked into strips or left whole, and how
 * its border colour is decided. The page tests draw a synthetic image, write it as a PNG into a
 * temporary folder and build a ComicPageParser from that file and the page settings. The results
 * are ready as soon as the constructor returns, so the tests read payload and fill() straight
 * away. The border tests skip files and hand images in memory to detectBorderColour and
 * getImageHistogram. Expected pages are either listed by hand or rebuilt with crop, rotate and
 * toRGB, so a change in page order, size or rounding shows up here.
 */
#include "image/comic_page_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/test_images.h"
#include "image/codec/encode.h"
#include "image/colour.h"
#include "image/geometry.h"
#include "options/profiles.h"
#include "startup/shared/file_bytes.h"
#include "startup/shared/temp_folder.h"

namespace ikm {
namespace {

// Only the profile is set, so each test starts from the default options and changes just the ones
// it is about. The screen's width and height matter because their orientation, compared with the
// page's, decides whether a page is split.
Options screen(int width, int height) {
    Options o;
    o.profileData = ProfileData{"Test", width, height, palettes::Palette16(), 1.0};
    return o;
}

using test::greyImage;

// 60 in the first half, 200 in the second (left/right for a wide page, top/bottom for a
// tall one), 255 in the top right corner so that a quarter turn can be told apart.
Image halvesPage(int w, int h) {
    // The comparison is strict, so a square page counts as tall and gets its two values top and
    // bottom.
    const bool wide = w > h;
    return greyImage(w, h, [=](int x, int y) -> std::uint8_t {
        // Tested before the halves so that the marker wins over the 200 or 60 below it. A
        // counterclockwise quarter turn brings this corner to the top left, which is why turned
        // pages are expected to start with 255 and unturned ones with 60.
        if (x == w - 1 && y == 0) {
            return 255;
        }
        // Integer division gives the extra column or row to the second half: at width 401, columns
        // 0 to 199 are 60 and columns 200 to 400 are 200.
        const bool first = wide ? x < w / 2 : y < h / 2;
        return first ? 60 : 200;
    });
}

// The image goes through a real PNG file because the parser takes a folder and a file name, not
// pixels. The folder must outlive the building of the parser, so callers declare it first.
SourceFile writeSource(const TempFolder& dir, const Image& img, const std::string& name = "ikm-0001.png") {
    writeFile(dir.path() / name, encodePng(img));
    return SourceFile{dir.path(), name};
}

struct ExpectedPage {
    PageKind kind;
    int width;
    int height;
    std::uint8_t topLeft;  // value of the first pixel (first channel)
};

// Cases are filled in by position, so the order of these fields must match the lists below, above
// all the four flags in a row. A splitter of 0 expects the two halves, 1 the whole page as kind R,
// and 2 the halves followed by R.
struct SplitCase {
    const char* name;
    int w, h;  // page
    int W, H;  // screen
    int splitter = 0;
    bool righttoleft = false;
    bool norotate = false;
    bool webtoon = false;
    bool maximizestrips = false;
    std::vector<ExpectedPage> pages;
};

TEST(ComicPageParser, SplitAndRotateDecision) {
    using K = PageKind;
    // Pages are split or turned only where their orientation is opposite to the screen's; the
    // square page stays whole even with splitter 2. Turning does not depend on the fit: 3000x2000
    // becomes 2000x3000, larger than the screen, and is still turned. With norotate the page keeps
    // kind R but also its size and pixels. Right-to-left swaps the halves of tall pages too, so
    // the bottom one comes first. For strips, 4000x1000 gives two 2000x1000 parts stacked to
    // 2000x2000, as a single page of kind N.
    const std::vector<SplitCase> cases = {
        {"spread split",
         3000,
         2000,
         1072,
         1448,
         0,
         false,
         false,
         false,
         false,
         {{K::S1, 1500, 2000, 60}, {K::S2, 1500, 2000, 200}}},
        {"spread split manga",
         3000,
         2000,
         1072,
         1448,
         0,
         true,
         false,
         false,
         false,
         {{K::S1, 1500, 2000, 200}, {K::S2, 1500, 2000, 60}}},
        {"spread rotate (too big once turned)",
         3000,
         2000,
         1072,
         1448,
         1,
         false,
         false,
         false,
         false,
         {{K::R, 2000, 3000, 255}}},
        {"spread rotate norotate",
         3000,
         2000,
         1072,
         1448,
         1,
         false,
         true,
         false,
         false,
         {{K::R, 3000, 2000, 60}}},
        {"fits once turned",
         1400,
         1000,
         1072,
         1448,
         1,
         false,
         false,
         false,
         false,
         {{K::R, 1000, 1400, 255}}},
        {"both",
         1400,
         1000,
         1072,
         1448,
         2,
         false,
         false,
         false,
         false,
         {{K::S1, 700, 1000, 60}, {K::S2, 700, 1000, 200}, {K::R, 1000, 1400, 255}}},
        {"square page on portrait screen",
         1500,
         1500,
         1072,
         1448,
         2,
         false,
         false,
         false,
         false,
         {{K::N, 1500, 1500, 60}}},
        {"portrait page on landscape screen",
         1000,
         1500,
         1448,
         1072,
         0,
         false,
         false,
         false,
         false,
         {{K::S1, 1000, 750, 60}, {K::S2, 1000, 750, 200}}},
        {"portrait page on landscape screen, manga",
         1000,
         1500,
         1448,
         1072,
         0,
         true,
         false,
         false,
         false,
         {{K::S1, 1000, 750, 200}, {K::S2, 1000, 750, 60}}},
        {"odd width",
         2001,
         1000,
         1072,
         1448,
         0,
         false,
         false,
         false,
         false,
         {{K::S1, 1000, 1000, 60}, {K::S2, 1001, 1000, 200}}},
        {"webtoon never splits",
         3000,
         2000,
         1072,
         1448,
         2,
         false,
         false,
         true,
         false,
         {{K::N, 3000, 2000, 60}}},
        {"strips", 4000, 1000, 1072, 1448, 0, false, false, false, true, {{K::N, 2000, 2000, 60}}},
        {"strips manga", 4000, 1000, 1072, 1448, 0, true, false, false, true, {{K::N, 2000, 2000, 200}}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, since every case writes the same file name.
        const TempFolder dir;
        Options o = screen(c.W, c.H);
        o.splitter = c.splitter;
        o.righttoleft = c.righttoleft;
        o.norotate = c.norotate;
        o.webtoon = c.webtoon;
        o.maximizestrips = c.maximizestrips;
        const ComicPageParser parser(writeSource(dir, halvesPage(c.w, c.h)), pageSettings(o));
        // An assertion rather than an expectation, because the loop below indexes payload by the
        // expected count.
        ASSERT_EQ(parser.payload.size(), c.pages.size());
        for (std::size_t i = 0; i < c.pages.size(); ++i) {
            const ParsedPage& page = parser.payload[i];
            EXPECT_EQ(page.kind, c.pages[i].kind) << i;
            EXPECT_EQ(page.image.size(), (Size{c.pages[i].width, c.pages[i].height})) << i;
            // One byte is enough to tell the parts apart: 60 is the first half, 200 the second and
            // 255 the turned page.
            EXPECT_EQ(page.image.row(0)[0], c.pages[i].topLeft) << i;
            EXPECT_EQ(page.source.name, "ikm-0001.png");
            EXPECT_EQ(page.fill, parser.fill());
        }
    }
}

TEST(ComicPageParser, StripsPutTheSecondHalfBelowTheFirst) {
    const TempFolder dir;
    Options o = screen(1072, 1448);
    o.maximizestrips = true;
    const ComicPageParser parser(writeSource(dir, halvesPage(401, 100)), pageSettings(o));
    ASSERT_EQ(parser.payload.size(), 1u);
    const Image& canvas = parser.payload[0].image;
    // The canvas is RGB although the source is grey. This has to hold before the reads below,
    // which step three bytes per pixel.
    ASSERT_EQ(canvas.mode(), ImageMode::RGB);
    EXPECT_EQ(canvas.size(), (Size{200, 200}));
    EXPECT_EQ(canvas.row(99)[3 * 199], 60);  // left part on top
    EXPECT_EQ(canvas.row(100)[0], 200);      // right part below, its last column cut off
    // Canvas row 100 is source row 0, and its last pixel comes from source column 200 + 199 = 399.
    // Column 400 holds the 255 corner mark, so keeping the wrong end of the wider part would show
    // up as 255 here.
    EXPECT_EQ(canvas.row(100)[3 * 199], 200);
}

// In strip mode the canvas holds the first part above the second, each pixel from its place in
// the source: grey and colour sources, even and odd widths (the wider right part loses its last
// column), both reading orders.
TEST(ComicPageParser, StripCanvasHoldsBothPartsPixelForPixel) {
    struct Case {
        int w, h;
        bool colour;
        bool righttoleft;
    };
    const Case cases[] = {{400, 90, false, false},
                          {401, 90, true, false},
                          {401, 91, false, true},
                          {400, 90, true, true},
                          {3, 2, true, false}};
    // A fixed seed gives the same pixels on every run, so a failure can be repeated.
    std::mt19937 random(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + (c.colour ? " colour" : " grey") +
                     (c.righttoleft ? " rtl" : ""));
        Image source(c.w, c.h, c.colour ? ImageMode::RGB : ImageMode::Grey);
        for (auto& v : source.pixels()) {
            // The cast keeps the low 8 bits of each random number. Noise makes a shifted or
            // swapped pixel visible, which flat halves would hide.
            v = static_cast<std::uint8_t>(random());
        }
        const TempFolder dir;
        Options o = screen(1072, 1448);
        o.maximizestrips = true;
        o.righttoleft = c.righttoleft;
        const ComicPageParser parser(writeSource(dir, source), pageSettings(o));
        ASSERT_EQ(parser.payload.size(), 1u);
        const Image& canvas = parser.payload[0].image;
        // Both parts are this wide. At width 3 it is 1, so the canvas is 1x4, built from source
        // columns 0 and 1, and column 2 is dropped.
        const int half = c.w / 2;
        ASSERT_EQ(canvas.mode(), ImageMode::RGB);
        ASSERT_EQ(canvas.size(), (Size{half, 2 * c.h}));
        // Grey sources are widened to three channels so that one byte comparison serves both kinds
        // of source.
        const Image rgb = toRGB(source);
        for (int y = 0; y < 2 * c.h; ++y) {
            const bool firstPart = y < c.h;
            // Left to right, the upper part is the left one and the lower part the right one;
            // right to left turns both around.
            const bool rightPart = firstPart == c.righttoleft;
            // For a 401x90 page read left to right, canvas row 95 is source row 5, starting at
            // byte 3 * 200 = 600.
            const std::uint8_t* want = rgb.row(firstPart ? y : y - c.h) + 3 * (rightPart ? half : 0);
            // Stops at the first wrong row, so that one misplaced part does not report every row.
            ASSERT_TRUE(std::equal(want, want + 3 * half, canvas.row(y))) << "row " << y;
        }
    }
}

// Unlike the strip canvas, which is RGB even for a grey source, a half stays grey.
TEST(ComicPageParser, SplitHalvesKeepTheSourcePixelFormat) {
    const TempFolder dir;
    const ComicPageParser parser(writeSource(dir, halvesPage(300, 200)), pageSettings(screen(100, 150)));
    ASSERT_EQ(parser.payload.size(), 2u);
    EXPECT_EQ(parser.payload[0].image.mode(), ImageMode::Grey);
}

// Every page of a split holds exactly the pixels of its part of the source, and a colour page's
// halves come with the grey of those pixels: wide and tall pages, odd sizes, both reading orders,
// halves alone or with the turned page (turned or not), colour and grey sources. Each page is an
// image of its own: changing one leaves the others as they were.
TEST(ComicPageParser, SplitPagesHoldTheirPartOfTheSource) {
    struct Case {
        int w, h;  // page
        int W, H;  // screen
        int splitter;
        bool righttoleft;
        bool norotate;
        bool colour;
    };
    // Each page is oriented against its screen, so none stays whole. The last case, 2x1, leaves
    // halves of a single pixel.
    const Case cases[] = {
        {301, 200, 100, 150, 0, false, false, true}, {301, 200, 100, 150, 0, true, false, true},
        {200, 301, 150, 100, 0, false, false, true}, {200, 301, 150, 100, 0, true, false, false},
        {140, 100, 100, 150, 2, false, false, true}, {140, 100, 100, 150, 2, true, true, true},
        {141, 99, 100, 150, 2, false, false, false}, {2, 1, 100, 150, 0, false, false, true}};
    std::mt19937 random(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " splitter " +
                     std::to_string(c.splitter) + (c.righttoleft ? " rtl" : "") +
                     (c.norotate ? " norotate" : "") + (c.colour ? " colour" : ""));
        Image source(c.w, c.h, c.colour ? ImageMode::RGB : ImageMode::Grey);
        for (auto& v : source.pixels()) {
            v = static_cast<std::uint8_t>(random());
        }
        const TempFolder dir;
        Options o = screen(c.W, c.H);
        o.splitter = c.splitter;
        o.righttoleft = c.righttoleft;
        o.norotate = c.norotate;
        // Not const, because the end of the loop overwrites the pages.
        ComicPageParser parser(writeSource(dir, source), pageSettings(o));

        const bool wide = c.w > c.h;
        // The right and bottom edges are exclusive, so the parts meet without overlap or gap:
        // width 301 gives columns 0 to 149 and 150 to 300, that is 150 and 151 wide.
        const Rect first = wide ? Rect{0, 0, c.w / 2, c.h} : Rect{0, 0, c.w, c.h / 2};
        const Rect second = wide ? Rect{c.w / 2, 0, c.w, c.h} : Rect{0, c.h / 2, c.w, c.h};
        std::vector<std::pair<PageKind, Image>> expected;
        if (c.splitter != 1) {
            // S1 is the part read first, not the left or top one, so right-to-left swaps the
            // contents while the order of the kinds stays S1, S2.
            expected.emplace_back(PageKind::S1, crop(source, c.righttoleft ? second : first));
            expected.emplace_back(PageKind::S2, crop(source, c.righttoleft ? first : second));
        }
        if (c.splitter > 0) {
            // The turned page comes after the halves. With norotate it is the untouched source,
            // still under kind R.
            expected.emplace_back(PageKind::R,
                                  c.norotate ? source : rotate(source, QuarterTurn::CounterClockwise));
        }
        ASSERT_EQ(parser.payload.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const ParsedPage& page = parser.payload[i];
            const Image& want = expected[i].second;
            EXPECT_EQ(page.kind, expected[i].first) << i;
            EXPECT_EQ(page.image.mode(), source.mode()) << i;
            EXPECT_EQ(page.image.size(), want.size()) << i;
            EXPECT_TRUE(std::ranges::equal(page.image.pixels(), want.pixels())) << i;
            // Only the halves of a colour page carry a grey version. It stays empty for the R page
            // and for grey sources.
            if (c.colour && page.kind != PageKind::R) {
                EXPECT_EQ(page.grey.size(), want.size()) << i;
                EXPECT_TRUE(std::ranges::equal(page.grey.pixels(), toGrey(want).pixels())) << i;
            } else {
                EXPECT_TRUE(page.grey.empty()) << i;
            }
        }
        // Independent pages: overwriting one changes none of those after it.
        for (std::size_t k = 0; k < expected.size(); ++k) {
            std::ranges::fill(parser.payload[k].image.pixels(), std::uint8_t{1});
            std::ranges::fill(parser.payload[k].grey.pixels(), std::uint8_t{1});
            // Only later pages are compared, since the earlier ones have already been filled with
            // 1. With three pages, the first overwrite checks two pages and the second checks one.
            for (std::size_t i = k + 1; i < expected.size(); ++i) {
                EXPECT_TRUE(std::ranges::equal(parser.payload[i].image.pixels(), expected[i].second.pixels()))
                    << "page " << i << " after page " << k << " was overwritten";
            }
        }
    }
}

// The page is plain white, which detection on its own calls white, so an answer of black can only
// come from the option. The fill must reach the page as well as the parser.
TEST(ComicPageParser, ForcedBorderColourNeedsNoAnalysis) {
    const TempFolder dir;
    Options o = screen(1072, 1448);
    o.bordersColor = "black";
    const ComicPageParser parser(writeSource(dir, Image(40, 60, ImageMode::Grey, WHITE)), pageSettings(o));
    EXPECT_EQ(parser.fill(), "black");
    ASSERT_EQ(parser.payload.size(), 1u);
    EXPECT_EQ(parser.payload[0].fill, "black");
}

TEST(ComicPageParser, UndecodableSourceFailsWithTheDecodersMessage) {
    const TempFolder dir;
    const std::string garbage = "this is not an image at all, only text";
    // The name ends in .png but the bytes are text, so the failure has to come from decoding the
    // contents.
    writeFile(dir.path() / "ikm-0001.png", std::vector<std::uint8_t>(garbage.begin(), garbage.end()));
    try {
        // Decoding happens in the constructor, so it is the constructor that must throw. Reaching
        // the next line means it accepted the file.
        ComicPageParser parser(SourceFile{dir.path(), "ikm-0001.png"}, pageSettings(screen(1072, 1448)));
        FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
        // The wording is left open; it is enough that the message is not empty.
        EXPECT_FALSE(std::string(e.what()).empty());
    }
}

TEST(BorderColour, DecidedByBoxesOrByStripVote) {
    // Black border of the given thickness around white. With 20 on a 200x300 page, white covers
    // columns 20 to 179 and rows 20 to 279, so only black touches the page edges.
    const auto frame = [](int w, int h, int border) {
        return greyImage(w, h, [=](int x, int y) -> std::uint8_t {
            const bool edge = x < border || y < border || x >= w - border || y >= h - border;
            return edge ? 0 : 255;
        });
    };
    // The opposite of the frame: a dark 100x200 block with a 50-pixel margin on all sides, so only
    // the light colour reaches the edges. The values 20 and 250 show that the colours need not be
    // pure.
    const auto art = greyImage(200, 300, [](int x, int y) -> std::uint8_t {
        return x >= 50 && x < 150 && y >= 50 && y < 250 ? 20 : 250;
    });
    // Both colours reach every edge (equal boxes): the strips vote.
    const auto blackWithWhiteCorners = greyImage(100, 100, [](int x, int y) -> std::uint8_t {
        return (x == 0 && y == 0) || (x == 99 && y == 99) ? 255 : 0;
    });
    const auto whiteWithBlackCorners = greyImage(100, 100, [](int x, int y) -> std::uint8_t {
        return (x == 0 && y == 0) || (x == 99 && y == 99) ? 0 : 255;
    });
    struct Case {
        const char* name;
        Image image;
        const char* expected;
    };
    // The last two cases pin the threshold between dark and light: a uniform page of 127 counts as
    // black and one of 128 as white. The RGB frame must give the same answer as its grey twin.
    const std::vector<Case> cases = {
        {"all white", Image(100, 100, ImageMode::Grey, WHITE), "white"},
        {"all black", Image(100, 100, ImageMode::Grey, BLACK), "black"},
        {"white page in a 20-pixel black frame", frame(200, 300, 20), "black"},
        {"white page with centred dark art", art, "white"},
        {"vote: black with white specks", blackWithWhiteCorners, "black"},
        {"vote: white with black specks", whiteWithBlackCorners, "white"},
        {"RGB frame", toRGB(frame(200, 300, 20)), "black"},
        {"grey 127 is black", Image(30, 30, ImageMode::Grey, Colour{127, 127, 127}), "black"},
        {"grey 128 is white", Image(30, 30, ImageMode::Grey, Colour{128, 128, 128}), "white"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detectBorderColour(c.image), c.expected) << c.name;
    }
}

// The sign is the strip's vote: -1 for all white, 1 for all black and 0 when both occur.
TEST(BorderColour, StripHistogram) {
    EXPECT_EQ(getImageHistogram(Image(10, 5, ImageMode::Grey, WHITE)), -1);
    EXPECT_EQ(getImageHistogram(Image(10, 5, ImageMode::Grey, BLACK)), 1);
    Image mixed(10, 5, ImageMode::Grey, WHITE);
    // One black pixel out of 50 is enough to turn a white strip's vote into 0.
    mixed.row(2)[3] = 0;
    EXPECT_EQ(getImageHistogram(mixed), 0);
}

}  // namespace
}  // namespace ikm
