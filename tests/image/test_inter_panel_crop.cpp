#include "image/inter_panel_crop.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "image/geometry.h"

namespace ikm {
namespace {

std::vector<int> range(int from, int to) {  // [from, to)
    std::vector<int> v(static_cast<std::size_t>(std::max(0, to - from)));
    std::iota(v.begin(), v.end(), from);
    return v;
}

// A mask `length` rows high (or columns wide) with ink everywhere except the blank runs.
Image maskWithBlankRuns(int length, const std::vector<std::pair<int, int>>& blank, bool horizontal) {
    Image mask(horizontal ? 8 : length, horizontal ? length : 8, ImageMode::Grey, WHITE);
    for (const auto& [a, b] : blank) {
        const Rect band = horizontal ? Rect{0, a, 8, b + 1} : Rect{a, 0, b + 1, 8};
        fillRectangle(mask, band, BLACK);
    }
    return mask;
}

TEST(EmptySections, KeepsFourPercentOfEachInnerBand) {
    struct Case {
        std::string what;
        std::vector<std::pair<int, int>> blank;  // inclusive runs on a 1000-long page
        std::vector<int> removed;
    };
    const std::vector<Case> cases{
        {"rows 500..599", {{500, 599}}, range(501, 597)},
        {"rows 100..110", {{100, 110}}, range(100, 109)},
        {"one row", {{300, 300}}, {}},
        {"two rows", {{300, 301}}, {}},
        {"three rows", {{300, 302}}, {300}},
        {"a band from the top edge", {{0, 50}}, {}},
        {"a band starting within the top 1 %", {{10, 50}}, {}},
        {"a band just inside the top 1 %", {{11, 21}}, range(11, 20)},
        {"a band ending within the bottom 1 %", {{950, 990}}, {}},
        {"a band ending just before", {{950, 989}}, range(950, 988)},
        {"two bands",
         {{100, 110}, {500, 599}},
         [] {
             auto v = range(100, 109);
             const auto w = range(501, 597);
             v.insert(v.end(), w.begin(), w.end());
             return v;
         }()},
        {"no blank rows", {}, {}},
        {"a blank page", {{0, 999}}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(empty_sections(maskWithBlankRuns(1000, c.blank, true), 0.04, true), c.removed) << c.what;
        EXPECT_EQ(empty_sections(maskWithBlankRuns(1000, c.blank, false), 0.04, false), c.removed)
            << c.what << " (columns)";
    }
}

// 100 x 200 page: black panels in rows 10..39 and 140..189, white gutter rows 40..139. The blur
// darkens the gutter's first and last row, so the blank run is 41..138 and rows 42..135 go.
Image twoPanelPage(ImageMode mode, Colour paper, Colour ink) {
    Image page(100, 200, mode, paper);
    fillRectangle(page, Rect{10, 10, 90, 40}, ink);
    fillRectangle(page, Rect{10, 140, 90, 190}, ink);
    return page;
}

TEST(CropEmptyInterPanel, RemovesMostOfTheGutterBetweenPanels) {
    const Image page = twoPanelPage(ImageMode::RGB, WHITE, BLACK);
    const Image out = crop_empty_inter_panel(page, PanelDirection::horizontal);
    ASSERT_EQ(out.mode(), ImageMode::RGB);
    ASSERT_EQ(out.width(), 100);
    ASSERT_EQ(out.height(), 200 - 94);
    // Rows up to 41 stay in place; original row 136 follows at 42, the lower panel starts at 46.
    EXPECT_EQ(out.row(39)[50 * 3], 0);
    EXPECT_EQ(out.row(40)[50 * 3], 255);
    EXPECT_EQ(out.row(45)[50 * 3], 255);
    EXPECT_EQ(out.row(46)[50 * 3], 0);
    // The margins touch the border and stay whole.
    EXPECT_EQ(out.row(9)[50 * 3], 255);
    EXPECT_EQ(out.row(out.height() - 1)[50 * 3], 255);
}

TEST(CropEmptyInterPanel, BothDirectionsRemoveInnerColumnsButNotEdgeBands) {
    // Two panels side by side with a gutter in columns 30..69 (blank run 31..68) and a blank band
    // at the right edge (columns 90..99) that must stay.
    Image page(100, 100, ImageMode::Grey, WHITE);
    fillRectangle(page, Rect{5, 5, 30, 95}, BLACK);
    fillRectangle(page, Rect{70, 5, 90, 95}, BLACK);
    const Image horizontal = crop_empty_inter_panel(page, PanelDirection::horizontal);
    EXPECT_EQ(horizontal.size(), (Size{100, 100}));
    const Image both = crop_empty_inter_panel(page, PanelDirection::both);
    // 0.02 x 37 = 0.74: columns 31..66 go, 36 in all; original column 88 lands at 52.
    EXPECT_EQ(both.size(), (Size{64, 100}));
    EXPECT_EQ(both.row(50)[52], 0);
    EXPECT_EQ(both.row(50)[55], 255);
    EXPECT_EQ(both.row(50)[63], 255);
    const Image vertical = crop_empty_inter_panel(page, PanelDirection::vertical);
    EXPECT_EQ(vertical.size(), (Size{64, 100}));
}

TEST(CropEmptyInterPanel, AnalysesBlackPagesInvertedAndKeepsThePixelFormat) {
    const Image page = twoPanelPage(ImageMode::Grey, BLACK, WHITE);
    EXPECT_EQ(crop_empty_inter_panel(page, PanelDirection::horizontal, 0.04, "black").height(), 200 - 94);
    // Taken as a white page, the black gutter is ink and nothing goes.
    EXPECT_EQ(crop_empty_inter_panel(page, PanelDirection::horizontal, 0.04, "white").height(), 200);

    Image palette(100, 200, ImageMode::Palette);
    palette.setPalette({255, 255, 255, 0, 0, 0});
    for (const int y : range(10, 40)) {
        std::fill(palette.row(y) + 10, palette.row(y) + 90, std::uint8_t{1});
    }
    for (const int y : range(140, 190)) {
        std::fill(palette.row(y) + 10, palette.row(y) + 90, std::uint8_t{1});
    }
    const Image out = crop_empty_inter_panel(palette, PanelDirection::both);
    EXPECT_EQ(out.mode(), ImageMode::Palette);
    EXPECT_EQ(out.palette(), palette.palette());
    EXPECT_EQ(out.height(), 200 - 94);
}

TEST(CropEmptyInterPanel, PagesWithoutInnerBandsComeBackUnchanged) {
    const Image blank(60, 80, ImageMode::Grey, WHITE);
    const Image out = crop_empty_inter_panel(blank, PanelDirection::both);
    EXPECT_EQ(out.size(), blank.size());
    Image full(60, 80, ImageMode::Grey, WHITE);
    fillRectangle(full, Rect{2, 2, 58, 78}, BLACK);
    const Image same = crop_empty_inter_panel(full, PanelDirection::both);
    ASSERT_EQ(same.size(), full.size());
    EXPECT_TRUE(std::equal(same.pixels().begin(), same.pixels().end(), full.pixels().begin()));
}

}  // namespace
}  // namespace ikm
