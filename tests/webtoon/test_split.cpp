#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "common/test_support.h"
#include "image/codec/decode.h"
#include "strip_drawing.h"
#include "webtoon/split.h"

namespace ikm::webtoon {
namespace {

namespace fs = std::filesystem;
using ikm::test::listFiles;
using ikm::test::ScratchDir;
using test::blankRow;
using test::drawStrip;
using test::savePng;

// A Kindle Voyage-like screen.
constexpr int SCREEN_H = 1448;
constexpr int SCREEN_W = 1072;

SplitWork work(const fs::path& folder, const std::string& name, bool debug = false) {
    SplitterOptions o;
    o.height = SCREEN_H;
    o.width = SCREEN_W;
    o.debug = debug;
    return SplitWork{folder, name, o};
}

// The rows of the page stacked from the strip, as the page file must hold them.
bool pageMatches(const Image& page, const Image& strip, const Page& slices) {
    if (page.width() != strip.width() || page.height() != pageLength(slices) ||
        page.mode() != ImageMode::RGB) {
        return false;
    }
    int row = 0;
    for (const Panel& s : slices) {
        for (int y = s.start; y < s.end; ++y, ++row) {
            if (std::memcmp(page.row(row), strip.row(y), strip.stride()) != 0) {
                return false;
            }
        }
    }
    return true;
}

// Checks the written pages of `name` against the plan: numbered from 1 without gaps, pages of
// 15 rows or less left out, each holding exactly its slices' rows.
void expectPagesWritten(const fs::path& folder, const std::string& stem, const Image& strip,
                        const SplitPlan& plan) {
    std::vector<std::string> expectedNames;
    int number = 0;
    for (const Page& page : plan.pages) {
        if (pageLength(page) <= 15) {
            continue;
        }
        char name[64];
        std::snprintf(name, sizeof name, "%s-%04d.png", stem.c_str(), ++number);
        expectedNames.emplace_back(name);
        EXPECT_TRUE(pageMatches(decodeImage(folder / name), strip, page)) << name;
    }
    EXPECT_EQ(listFiles(folder), expectedNames);
}

TEST(Split, EveryCutLiesInAGapBetweenPanels) {
    ScratchDir dir;
    // Panels of up to 1.5 page heights (P = 1080 at width 800) never need a forced cut.
    const std::vector<Panel> drawn{{150, 850},   {900, 1600},  {1700, 2900},
                                   {2960, 3260}, {3400, 4900}, {5000, 5600}};
    const Image strip = drawStrip(800, 6000, drawn);
    const auto plan = planSplit(strip, SCREEN_H, SCREEN_W);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->pageHeight, 1080);
    for (const Panel& s : plan->slices) {
        EXPECT_TRUE(s.start == 0 || blankRow(strip, s.start - 1))
            << "slice starts inside a panel at " << s.start;
        EXPECT_TRUE(s.end == strip.height() || blankRow(strip, s.end))
            << "slice ends inside a panel at " << s.end;
    }
    // Every drawn panel lies whole inside one slice, so no picture row is lost or cut.
    for (const Panel& p : drawn) {
        const auto n = std::count_if(plan->slices.begin(), plan->slices.end(),
                                     [&](const Panel& s) { return s.start <= p.start && p.end <= s.end; });
        EXPECT_EQ(n, 1) << p.start;
    }
    for (const Page& page : plan->pages) {
        EXPECT_TRUE(page.size() == 1 || pageLength(page) < plan->pageHeight);
    }

    savePng(dir / "strip.png", strip);
    ASSERT_EQ(splitImage(work(dir.path(), "strip.png")), std::nullopt);
    expectPagesWritten(dir.path(), "strip", strip, *plan);
}

TEST(Split, PageHeightFollowsTheStripWidth) {
    // 800 x 20000: hp 40, vp 10, step 5 and pages of trunc(1448 / 1072 x 800) = 1080 rows.
    const StripGeometry g = stripGeometry(800);
    EXPECT_EQ(g.hp, 40);
    EXPECT_EQ(g.vp, 10);
    EXPECT_EQ(g.step, 5);
    const auto narrow = planSplit(drawStrip(800, 20000, {{100, 5000}, {5100, 19000}}), SCREEN_H, SCREEN_W);
    ASSERT_TRUE(narrow);
    EXPECT_EQ(narrow->pageHeight, 1080);
    for (const Panel& s : narrow->slices) {
        EXPECT_LE(s.length(), 1080) << s.start;
    }
    // A strip wider than the screen gets pages of the full screen height.
    const auto wide = planSplit(drawStrip(1600, 3000, {{100, 2900}}), SCREEN_H, SCREEN_W);
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->pageHeight, 1448);
}

TEST(Split, LongPanelsBecomeOverlappingSlices) {
    // At width 1600 (window 20 rows, step 10) these drawings scan to the panels 210-3710
    // (3500 rows) and 3800-6300 (2500 rows); P = 1448.
    const Image strip = drawStrip(1600, 6500, {{221, 3709}, {3811, 6299}});
    const auto plan = planSplit(strip, SCREEN_H, SCREEN_W);
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->pageHeight, 1448);
    ASSERT_GE(plan->panels.size(), 2u);
    EXPECT_EQ(plan->panels[0], (Panel{210, 3710}));
    EXPECT_EQ(plan->panels[1], (Panel{3800, 6300}));
    const std::vector<Panel> expected{
        {210 + 0, 210 + 1448},    {210 + 1166, 210 + 2614},
        {210 + 2052, 210 + 3500},                              // 3500 rows: three slices
        {3800 + 0, 3800 + 1448},  {3800 + 1052, 3800 + 2500},  // 2500 rows: two
    };
    EXPECT_EQ(std::vector<Panel>(plan->slices.begin(), plan->slices.begin() + 5), expected);
    // A slice of a full page height always makes a page of its own.
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(plan->pages[i], Page{expected[i]});
    }
}

TEST(Split, ShortPanelsShareAPage) {
    ScratchDir dir;
    // Three panels that scan to exactly 700 rows each (210-910, 1000-1700, 1800-2500): two
    // share a page (room 1448 - 700 - 700 = 48), the third starts the next one.
    const Image strip = drawStrip(1600, 2700, {{221, 909}, {1011, 1699}, {1811, 2499}});
    const auto plan = planSplit(strip, SCREEN_H, SCREEN_W);
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->pages.size(), 2u);
    EXPECT_EQ(plan->pages[0], (Page{{210, 910}, {1000, 1700}}));
    EXPECT_EQ(plan->pages[1].front(), (Panel{1800, 2500}));

    savePng(dir / "ikm-0001.png", strip);
    ASSERT_EQ(splitImage(work(dir.path(), "ikm-0001.png")), std::nullopt);
    expectPagesWritten(dir.path(), "ikm-0001", strip, *plan);
    EXPECT_EQ(decodeImage(dir / "ikm-0001-0001.png").size(), (Size{1600, 1400}));
}

TEST(Split, PagesOfFifteenRowsOrLessAreSkippedWithoutAGapInTheNumbers) {
    ScratchDir dir;
    // A full page, a two-row line that scans to 15 rows and gets a page of its own, another
    // full page, and the light bottom row (10 rows at width 800).
    const Image strip = drawStrip(800, 2700, {{100, 1170}, {1300, 1302}, {1400, 2500}});
    const auto plan = planSplit(strip, SCREEN_H, SCREEN_W);
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->pages.size(), 4u);
    EXPECT_LE(pageLength(plan->pages[1]), 15);
    EXPECT_LE(pageLength(plan->pages[3]), 15);

    savePng(dir / "s.png", strip);
    ASSERT_EQ(splitImage(work(dir.path(), "s.png")), std::nullopt);
    expectPagesWritten(dir.path(), "s", strip, *plan);
    EXPECT_EQ(listFiles(dir.path()), (std::vector<std::string>{"s-0001.png", "s-0002.png"}));
}

TEST(Split, StripsThatFitOrAreTooNarrowStayWhole) {
    struct Case {
        int width, height;
    };
    for (const Case c : {Case{800, SCREEN_H}, Case{800, 100}, Case{79, 5000}}) {
        ScratchDir dir;
        savePng(dir / "a.png", drawStrip(c.width, c.height, {{10, c.height - 10}}));
        const std::string before = ikm::test::readFile(dir / "a.png");
        EXPECT_EQ(splitImage(work(dir.path(), "a.png")), std::nullopt);
        EXPECT_EQ(listFiles(dir.path()), std::vector<std::string>{"a.png"}) << c.width << "x" << c.height;
        EXPECT_EQ(ikm::test::readFile(dir / "a.png"), before);
    }
    EXPECT_FALSE(planSplit(drawStrip(79, 5000, {}), SCREEN_H, SCREEN_W));
}

TEST(Split, DebugPictureShowsTheSlices) {
    const Image strip(10, 30, ImageMode::RGB, WHITE);
    const Image pic = debugPicture(strip, {{2, 8}, {5, 12}});
    const auto at = [&](int x, int y) {
        const std::uint8_t* p = pic.row(y) + 3 * x;
        return Colour{p[0], p[1], p[2]};
    };
    const Colour blue{0, 0, 255};
    const Colour green{127, 255, 127};  // green at alpha 128 over white
    EXPECT_EQ(at(4, 0), WHITE);
    EXPECT_EQ(at(4, 2), blue);  // first slice's top row
    EXPECT_EQ(at(4, 3), green);
    EXPECT_EQ(at(4, 5), blue);   // second slice's top row
    EXPECT_EQ(at(4, 7), green);  // the first slice's bottom outline lies under the second one
    EXPECT_EQ(at(4, 11), blue);
    EXPECT_EQ(at(0, 9), blue);  // outline at both sides
    EXPECT_EQ(at(9, 9), blue);
    EXPECT_EQ(at(4, 12), WHITE);

    ScratchDir dir;
    savePng(dir / "s.png", drawStrip(800, 3000, {{100, 1000}, {1100, 2900}}));
    ASSERT_EQ(splitImage(work(dir.path(), "s.png", true)), std::nullopt);
    EXPECT_EQ(decodeImage(dir / "s-debug.png").size(), (Size{800, 3000}));
    EXPECT_TRUE(fs::exists(dir / "s-0001.png"));
    EXPECT_FALSE(fs::exists(dir / "s.png"));
}

TEST(Split, ExistingFilesAreNeverOverwritten) {
    ScratchDir dir;
    savePng(dir / "s.png", drawStrip(800, 3000, {{100, 1000}, {1100, 2900}}));
    savePng(dir / "s-0001.png", drawStrip(800, 100, {}));  // another strip of the folder
    const std::string other = ikm::test::readFile(dir / "s-0001.png");
    const WorkOutput out = splitImage(work(dir.path(), "s.png"));
    ASSERT_TRUE(out);
    EXPECT_NE(out->message.find("already exists"), std::string::npos) << out->message;
    EXPECT_EQ(ikm::test::readFile(dir / "s-0001.png"), other);
    EXPECT_TRUE(fs::exists(dir / "s.png"));
}

TEST(Split, RefusesImagesAboveOneBillionPixels) {
    ScratchDir dir;
    // Only a PNG header: 40000 x 30000 pixels.
    std::string png("\x89PNG\r\n\x1a\n", 8);
    png += std::string("\0\0\0\x0dIHDR", 8);
    png += std::string("\0\0\x9c\x40\0\0\x75\x30\x08\x02\0\0\0", 13);
    png += std::string(4, '\0');
    ikm::test::writeFile(dir / "huge.png", png);
    const WorkOutput out = splitImage(work(dir.path(), "huge.png"));
    ASSERT_TRUE(out);
    EXPECT_NE(out->message.find("1000000000"), std::string::npos) << out->message;
    EXPECT_TRUE(fs::exists(dir / "huge.png"));

    // An unreadable file is a failure record too, never an exception.
    ikm::test::writeFile(dir / "bad.png", "garbage");
    EXPECT_TRUE(splitImage(work(dir.path(), "bad.png")));
}

}  // namespace
}  // namespace ikm::webtoon
