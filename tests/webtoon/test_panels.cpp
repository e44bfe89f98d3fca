#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "image/colour.h"
#include "image/filter.h"
#include "webtoon/panels.h"

namespace ikm::webtoon {
namespace {

TEST(Panels, StripGeometry) {
    struct Case {
        int width;
        StripGeometry expected;
    };
    const Case cases[] = {
        {800, {40, 10, 5}},                        // the common webtoon width
        {1600, {80, 20, 10}}, {880, {44, 12, 6}},  // an odd window height (11) is made even
        {80, {4, 2, 1}},                           // the narrowest strip that can be scanned
        {79, {3, 0, 0}},                           // too narrow: no window
    };
    for (const auto& c : cases) {
        const StripGeometry g = stripGeometry(c.width);
        EXPECT_EQ(g.hp, c.expected.hp) << c.width;
        EXPECT_EQ(g.vp, c.expected.vp) << c.width;
        EXPECT_EQ(g.step, c.expected.step) << c.width;
    }
}

TEST(Panels, PageHeight) {
    struct Case {
        int height, width, stripWidth, expected;
    };
    const Case cases[] = {
        {1448, 1072, 800, 1080},   // trunc(1448 / 1072 x 800)
        {1448, 1072, 1600, 1448},  // a strip wider than the screen: the full screen height
        {1448, 1072, 1072, 1448},
        {1680, 1264, 1600, 1680},  // screens wider than 1072 scale by height / 1072
        {1680, 1264, 800, 1253},   // trunc(1680 / 1072 x 800)
        {1024, 758, 600, 810},     // trunc(1024 / 758 x 600)
        {1024, 758, 900, 1024},
        {10, 1072, 800, MIN_PAGE_HEIGHT},  // never so low that no page could be written
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pageHeight(c.height, c.width, c.stripWidth), c.expected)
            << c.height << " " << c.width << " " << c.stripWidth;
    }
}

TEST(Panels, LongPanelsAreCutIntoOverlappingSlices) {
    struct Case {
        int length;
        std::vector<Panel> expected;  // relative to the panel's start
    };
    const int p = 1448;
    const Case cases[] = {
        {1000, {{0, 1000}}},
        {2172, {{0, 2172}}},               // 1.5 P stays whole
        {2173, {{0, 1448}, {725, 2173}}},  // above 1.5 P: two slices
        {2500, {{0, 1448}, {1052, 2500}}},
        {2896, {{0, 1448}, {1448, 2896}}},                                            // 2 P: still two
        {2897, {{0, 1448}, {965, 2413}, {1449, 2897}}},                               // k = 3, spacing 965
        {3500, {{0, 1448}, {1166, 2614}, {2052, 3500}}},                              // k = 3, spacing 1166
        {6000, {{0, 1448}, {1200, 2648}, {2400, 3848}, {3600, 5048}, {4552, 6000}}},  // k = 5
    };
    for (const auto& c : cases) {
        const int start = 300;
        std::vector<Panel> expected;
        for (const Panel& s : c.expected) {
            expected.push_back({start + s.start, start + s.end});
            EXPECT_TRUE(c.expected.size() == 1 || s.length() == p) << c.length;
        }
        EXPECT_EQ(cutPanels({{start, start + c.length}}, p), expected) << c.length;
    }
    // Panels keep their order; each is cut on its own.
    EXPECT_EQ(cutPanels({{0, 100}, {200, 2700}}, p),
              (std::vector<Panel>{{0, 100}, {200, 1648}, {1252, 2700}}));
    EXPECT_THROW(cutPanels({{0, 10}}, 0), std::invalid_argument);
}

TEST(Panels, SlicesAreGroupedIntoPages) {
    const auto lengths = [](const std::vector<Page>& pages) {
        std::vector<std::vector<int>> out;
        for (const Page& page : pages) {
            std::vector<int> l;
            for (const Panel& s : page) {
                l.push_back(s.length());
            }
            out.push_back(l);
        }
        return out;
    };
    const auto slices = [](std::initializer_list<int> ls) {
        std::vector<Panel> out;
        int y = 0;
        for (int l : ls) {
            out.push_back({y, y + l});
            y += l + 20;
        }
        return out;
    };
    using L = std::vector<std::vector<int>>;
    const int p = 1448;
    EXPECT_EQ(lengths(groupPages(slices({700, 700}), p)), (L{{700, 700}}));  // room 48 is left
    EXPECT_EQ(lengths(groupPages(slices({700, 700, 700}), p)), (L{{700, 700}, {700}}));
    EXPECT_EQ(lengths(groupPages(slices({724, 724}), p)), (L{{724}, {724}}));  // room would reach 0
    EXPECT_EQ(lengths(groupPages(slices({100, 1448, 10}), p)), (L{{100}, {1448}, {10}}));
    EXPECT_EQ(lengths(groupPages(slices({1600, 1448}), p)), (L{{1600}, {1448}}));
    EXPECT_TRUE(groupPages({}, p).empty());
    EXPECT_EQ(pageLength({{0, 700}, {900, 1600}}), 1400);
}

TEST(Panels, DetectSolid) {
    EXPECT_TRUE(detectSolid(0, 7200));
    EXPECT_TRUE(detectSolid(7200, 7200));
    EXPECT_FALSE(detectSolid(1, 7200));
    EXPECT_FALSE(detectSolid(7199, 7200));
}

// The row counts must agree with counting on the full edge-filtered grey image.
TEST(Panels, EdgeRowCountsMatchTheEdgeFilter) {
    std::mt19937 random(11);
    for (const ImageMode mode : {ImageMode::RGB, ImageMode::Grey}) {
        Image image(37, 23, mode);
        for (auto& v : image.pixels()) {
            // Mostly flat with some texture, so that both edge and non-edge pixels occur.
            v = random() % 4 == 0 ? static_cast<std::uint8_t>(random() % 256) : 200;
        }
        const Image edges = edgeFilter(toGrey(image));
        for (const auto& [left, right] : {std::pair{0, 37}, std::pair{3, 34}, std::pair{36, 37}}) {
            const auto counts = edgeRowCounts(image, left, right);
            ASSERT_EQ(counts.size(), 23u);
            for (int y = 0; y < 23; ++y) {
                std::uint32_t expected = 0;
                for (int x = left; x < right; ++x) {
                    expected += edges.row(y)[x] > EDGE_LEVEL ? 1 : 0;
                }
                EXPECT_EQ(counts[y], expected) << "row " << y << " columns " << left << "-" << right;
            }
        }
    }
    // A single row is all border: light pixels count as edges.
    EXPECT_EQ(edgeRowCounts(Image(5, 1, ImageMode::Grey, WHITE), 0, 5), std::vector<std::uint32_t>{5});
}

// Bands of rows on several threads see the rows on both sides of their borders.
TEST(Panels, EdgeRowCountsDoNotDependOnTheThreads) {
    std::mt19937 random(5);
    Image image(40, 5003, ImageMode::RGB);
    for (auto& v : image.pixels()) {
        v = random() % 4 == 0 ? static_cast<std::uint8_t>(random() % 256) : 200;
    }
    const auto one = edgeRowCounts(image, 2, 38);
    for (const unsigned threads : {2u, 3u, 4u, 64u}) {
        EXPECT_EQ(edgeRowCounts(image, 2, 38, threads), one) << threads;
    }
}

TEST(Panels, ScanFindsPanelsBetweenGaps) {
    // 1000 rows, 10 scanned columns, windows of 10 rows stepping by 5.
    const auto scan = [](const std::vector<Panel>& edgeRows, int h = 1000) {
        std::vector<std::uint32_t> counts(h, 0);
        for (const Panel& r : edgeRows) {
            for (int y = r.start; y < r.end; ++y) {
                counts[y] = 3;  // some edge pixels, not all
            }
        }
        return scanPanels(counts, 10, 10);
    };
    // A panel opens at the first window reaching it and closes at the first empty window.
    EXPECT_EQ(scan({{100, 300}, {502, 900}}), (std::vector<Panel>{{95, 300}, {495, 900}}));
    // A panel reaching the bottom is closed at the strip's end by the last window.
    EXPECT_EQ(scan({{600, 1000}}), (std::vector<Panel>{{595, 1000}}));
    EXPECT_EQ(scan({{999, 1000}}), (std::vector<Panel>{{990, 1000}}));
    // Short runs in the first 2 vp rows are dropped (the top border row), longer ones kept,
    // and so are short ones that start later.
    EXPECT_EQ(scan({{0, 1}}), (std::vector<Panel>{}));
    EXPECT_EQ(scan({{12, 16}}), (std::vector<Panel>{}));
    EXPECT_EQ(scan({{0, 30}}), (std::vector<Panel>{{0, 30}}));
    EXPECT_EQ(scan({{25, 30}}), (std::vector<Panel>{{20, 30}}));
    EXPECT_EQ(scan({}), (std::vector<Panel>{}));

    // A window holding nothing but edge pixels counts as a gap; rows below the strip hold
    // no edge, so only the last window, half outside, is not solid.
    const std::vector<std::uint32_t> full(100, 10);
    EXPECT_EQ(scanPanels(full, 10, 10), (std::vector<Panel>{{95, 100}}));
    EXPECT_THROW(scanPanels(full, 10, 1), std::invalid_argument);
}

}  // namespace
}  // namespace ikm::webtoon
