#include "image/page_number_crop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "image/filter.h"
#include "image/geometry.h"

namespace ikm {
namespace {

Image whitePage(int width, int height) { return Image(width, height, ImageMode::Grey, WHITE); }

// A row of a processed page given by its values (ink: at most `limit`).
class ValuesRow : public InkRow {
public:
    ValuesRow(const std::uint8_t* v, int limit) : v_(v), limit_(limit) {}
    int first(int from, int to) const override {
        for (int x = from; x < to; ++x) {
            if (v_[x] <= limit_) {
                return x;
            }
        }
        return -1;
    }
    int last(int from, int to) const override {
        for (int x = to - 1; x >= from; --x) {
            if (v_[x] <= limit_) {
                return x;
            }
        }
        return -1;
    }
    std::uint32_t count(int from, int to) const override {
        return static_cast<std::uint32_t>(
            std::count_if(v_ + from, v_ + to, [&](std::uint8_t v) { return v <= limit_; }));
    }

private:
    const std::uint8_t* v_;
    int limit_;
};

InkProfile profileOf(const Image& processed, int limit) {
    InkProfile profile(processed.width(), processed.height());
    for (int y = 0; y < processed.height(); ++y) {
        profile.addRow(y, ValuesRow(processed.row(y), limit));
    }
    return profile;
}

// The profile of an ink mask (255 = ink).
InkProfile profileOfMask(const Image& mask) { return profileOf(mapped(mask, invertLut()), 0); }

// The edge-band rule done plainly on a mask, as the reference for the profile.
void clearSparseBands(Image& mask) {
    const int w = mask.width();
    const int h = mask.height();
    const auto band = [&](int x0, int x1, int y0, int y1) {
        if (x1 <= x0 || y1 <= y0) {
            return;
        }
        std::uint64_t ink = 0;
        for (int y = y0; y < y1; ++y) {
            ink += static_cast<std::uint64_t>(std::count(mask.row(y) + x0, mask.row(y) + x1, 255));
        }
        const double share = static_cast<double>(ink) / (static_cast<double>(x1 - x0) * (y1 - y0));
        if (share > 0 && share < 0.02) {
            for (int y = y0; y < y1; ++y) {
                std::fill(mask.row(y) + x0, mask.row(y) + x1, std::uint8_t{0});
            }
        }
    };
    band(0, w, 0, static_cast<int>(0.02 * h));
    band(0, w, static_cast<int>(0.98 * h), h);
    band(0, static_cast<int>(0.02 * w), 0, h);
    band(static_cast<int>(0.98 * w), w, 0, h);
}

Image maskWith(int width, int height, const std::vector<Rect>& ink) {
    Image mask(width, height, ImageMode::Grey);
    for (const Rect& r : ink) {
        fillRectangle(mask, r, WHITE);
    }
    return mask;
}

TEST(BoxIntersect, TouchesWithinTheToleranceOnEverySide) {
    const Box base{10, 20, 10, 20};
    struct Case {
        Box other;
        bool touches;
    };
    const std::vector<Case> cases{
        {{15, 18, 15, 18}, true},                             // inside
        {{22, 30, 10, 20}, true},                             // 2 to the right, tolerance 2
        {{23, 30, 10, 20}, false},                            // 3 to the right
        {{0, 8, 10, 20}, true},                               // 2 to the left
        {{0, 7, 10, 20}, false},   {{10, 20, 21, 25}, true},  // 1 below, tolerance 1
        {{10, 20, 22, 25}, false}, {{10, 20, 0, 8}, false},   // 2 above
        {{23, 30, 22, 25}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(box_intersect(base, c.other, {2, 1}), c.touches)
            << c.other.x0 << "," << c.other.x1 << "," << c.other.y0 << "," << c.other.y1;
    }
}

TEST(MergeBoxes, JoinsChainsAndMovesMergedBoxesToTheEnd) {
    // a touches b; a+b then reaches c; d stays alone and keeps its place before the merged box.
    const std::vector<Box> boxes{{0, 4, 0, 0}, {30, 40, 0, 0}, {6, 10, 1, 1}, {11, 14, 2, 2}};
    const auto merged = merge_boxes(boxes, {2, 1});
    EXPECT_EQ(merged, (std::vector<Box>{{30, 40, 0, 0}, {0, 14, 0, 2}}));
    EXPECT_TRUE(merge_boxes({}, {2, 1}).empty());
    EXPECT_EQ(merge_boxes({{1, 2, 3, 4}}, {2, 1}), (std::vector<Box>{{1, 2, 3, 4}}));
}

// The joining rule written out literally: rescan from the first box after every merge.
std::vector<Box> mergeBoxesByRescan(std::vector<Box> boxes, BoxDistance d) {
    std::size_t j = 0;
    while (j + 1 < boxes.size()) {
        std::vector<Box> touching;
        std::vector<Box> others;
        for (std::size_t k = j + 1; k < boxes.size(); ++k) {
            (box_intersect(boxes[j], boxes[k], d) ? touching : others).push_back(boxes[k]);
        }
        if (touching.empty()) {
            ++j;
            continue;
        }
        Box m = boxes[j];
        for (const Box& b : touching) {
            m = {std::min(m.x0, b.x0), std::max(m.x1, b.x1), std::min(m.y0, b.y0), std::max(m.y1, b.y1)};
        }
        std::vector<Box> next(boxes.begin(), boxes.begin() + static_cast<std::ptrdiff_t>(j));
        next.insert(next.end(), others.begin(), others.end());
        next.push_back(m);
        boxes = std::move(next);
        j = 0;
    }
    return boxes;
}

TEST(MergeBoxes, GivesTheSameListAsRescanningAfterEveryMerge) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pos(0, 120);
    std::uniform_int_distribution<int> len(0, 6);
    for (int round = 0; round < 200; ++round) {
        std::vector<Box> boxes;
        for (int i = 0; i < 40; ++i) {
            const int x = pos(random);
            const int y = pos(random) / 4;
            boxes.push_back({x, x + len(random), y, y + len(random) / 3});
        }
        ASSERT_EQ(merge_boxes(boxes, {3, 1}), mergeBoxesByRescan(boxes, {3, 1})) << "round " << round;
    }
}

TEST(InkProfile, ClearsSparseEdgeBandsAndKeepsFilledOnes) {
    // 100 x 100: each band is 2 pixels deep, 200 pixels; under 4 ink pixels is below 2 %.
    struct Case {
        std::string what;
        std::vector<Rect> ink;
        std::optional<Rect> box;
    };
    const Rect art{30, 30, 70, 70};
    const std::vector<Case> cases{
        {"specks in the left band", {art, {0, 10, 1, 13}}, art},
        {"specks in the top band", {art, {50, 0, 53, 1}}, art},
        {"specks in the bottom and right bands", {art, {50, 99, 52, 100}, {99, 40, 100, 41}}, art},
        {"exactly 2 % stays", {art, {0, 10, 1, 14}}, Rect{0, 10, 70, 70}},
        {"a frame stays", {art, {0, 0, 2, 100}}, Rect{0, 0, 70, 100}},
        // The top band's 2 pixels go first, so the left band holds 3, not 5.
        {"a band is judged after the bands before it", {art, {0, 0, 1, 2}, {0, 2, 1, 5}}, art},
    };
    for (const auto& c : cases) {
        InkProfile profile = profileOfMask(maskWith(100, 100, c.ink));
        profile.ignorePixelsNearEdge();
        EXPECT_EQ(profile.boundingBox(100), c.box) << c.what;
    }
    // A 20 x 20 page has no top or left band; the bottom and right ones are one pixel deep.
    InkProfile tiny = profileOfMask(maskWith(20, 20, {{0, 0, 1, 1}}));
    tiny.ignorePixelsNearEdge();
    EXPECT_EQ(tiny.boundingBox(20), (Rect{0, 0, 1, 1}));
}

TEST(InkProfile, GivesTheBoxesOfTheClearedMask) {
    // Random pages with sparse or dense ink in the edge bands and some art; the profile must
    // give what the mask gives after the plain edge-band rule, for the whole page and for runs
    // of rows from the top.
    std::mt19937 random(7);
    const auto below = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const Size sizes[] = {{1, 1}, {3, 200}, {200, 3}, {49, 51}, {100, 100}, {333, 250}};
    for (int round = 0; round < 60; ++round) {
        const Size size = sizes[round % std::size(sizes)];
        const int w = size.width;
        const int h = size.height;
        Image processed(w, h, ImageMode::Grey, WHITE);
        const int specks = below(4) == 0 ? w * h / 4 : below(12);
        for (int i = 0; i < specks; ++i) {
            // Half of the specks near an edge.
            const bool edge = below(2) == 0;
            const int x = edge && below(2) == 0 ? (below(2) == 0 ? below(std::max(1, w / 40))
                                                                 : w - 1 - below(std::max(1, w / 40)))
                                                : below(w);
            const int y = edge && below(2) == 0 ? (below(2) == 0 ? below(std::max(1, h / 40))
                                                                 : h - 1 - below(std::max(1, h / 40)))
                                                : below(h);
            processed.row(y)[x] = static_cast<std::uint8_t>(below(256));
        }
        if (below(2) == 0) {
            fillRectangle(processed, Rect{w / 4, h / 4, w / 2 + 1, h / 2 + 1}, Colour{40, 40, 40});
        }
        const int limit = 100 + below(120);
        Image mask = processed;
        for (auto& v : mask.pixels()) {
            v = v <= limit ? 255 : 0;
        }
        clearSparseBands(mask);

        InkProfile profile = profileOf(processed, limit);
        profile.ignorePixelsNearEdge();
        for (const int rowEnd : {h, h / 2, 1, 0}) {
            const auto expected = rowEnd == 0 ? std::nullopt : boundingBox(crop(mask, Rect{0, 0, w, rowEnd}));
            EXPECT_EQ(profile.boundingBox(rowEnd), expected) << "round " << round << ", rows " << rowEnd;
        }
    }
}

TEST(InkProfile, BlurringOnlyWhatIsAskedGivesTheProfileOfTheWholeBlur) {
    // Pages with blank stretches, dark art and specks, through the tables the crop uses
    // (identity, a stretch, an inverted stretch): the profile built block by block must equal
    // the one built from every blurred row.
    std::mt19937 random(11);
    const auto below = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    Lut inverted = invertLut();
    const Lut stretch = stretchLut(20, 230);
    for (auto& v : inverted) {
        v = stretch[v];
    }
    const Lut tables[] = {identityLut(), stretch, inverted};
    const Size sizes[] = {{1, 1}, {2, 70}, {70, 2}, {33, 40}, {100, 64}, {250, 120}};
    for (int round = 0; round < 48; ++round) {
        const Size size = sizes[round % std::size(sizes)];
        const Lut& lut = tables[round % std::size(tables)];
        const bool dark = &lut == &tables[2];
        Image grey(size.width, size.height, ImageMode::Grey, dark ? BLACK : WHITE);
        for (int i = below(40); i > 0; --i) {
            const int x = below(size.width);
            const int y = below(size.height);
            const Rect r{x, y, std::min(size.width, x + 1 + below(6)),
                         std::min(size.height, y + 1 + below(4))};
            fillRectangle(grey, r, dark ? Colour{200, 200, 200} : Colour{30, 30, 30});
        }
        for (int i = below(30); i > 0; --i) {
            grey.row(below(size.height))[below(size.width)] = static_cast<std::uint8_t>(below(256));
        }
        const int limit = 140 + below(80);
        // Art exactly at the last source values the table still maps to ink.
        for (int v = 0; v < 256; ++v) {
            const bool edge =
                lut[v] <= limit && ((v < 255 && lut[v + 1] > limit) || (v > 0 && lut[v - 1] > limit));
            if (edge && size.width > 4) {
                fillRectangle(grey, Rect{size.width / 2, 0, size.width / 2 + 3, std::min(3, size.height)},
                              Colour{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v),
                                     static_cast<std::uint8_t>(v)});
            }
        }
        const Image processed = boxBlur3(mapped(grey, lut));
        for (const InkPath path : {InkPath::Best, InkPath::NoAvx512, InkPath::Portable}) {
            InkProfile whole = profileOf(processed, limit);
            InkProfile lazy = blurredInkProfile(grey, lut, limit, path);
            for (const bool cleared : {false, true}) {
                for (const int rowEnd : {size.height, size.height / 2, 1}) {
                    EXPECT_EQ(lazy.boundingBox(rowEnd), whole.boundingBox(rowEnd))
                        << "round " << round << ", rows " << rowEnd << (cleared ? ", bands cleared" : "")
                        << ", path " << static_cast<int>(path);
                }
                whole.ignorePixelsNearEdge();
                lazy.ignorePixelsNearEdge();
            }
        }
    }
}

// The processed page written out plainly: every value the rounded mean of the nine table values
// around it (edges repeated), ink where that is at most `limit`.
std::vector<std::vector<bool>> plainInk(const Image& grey, const Lut& lut, int limit) {
    const int w = grey.width();
    const int h = grey.height();
    std::vector<std::vector<bool>> ink(static_cast<std::size_t>(h),
                                       std::vector<bool>(static_cast<std::size_t>(w)));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int sum = 0;
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    sum += lut[grey.row(std::clamp(y + dy, 0, h - 1))[std::clamp(x + dx, 0, w - 1)]];
                }
            }
            ink[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = (sum + 4) / 9 <= limit;
        }
    }
    return ink;
}

TEST(BlurredInkRow, EveryPathFindsTheInkOfThePlainBlur) {
    // Crafted pages through the crop's tables, at limits that cut between neighbouring blurred
    // values; every row's first, last, count and ink columns over ranges that start and end on
    // both sides of the 32- and 64-column blocks, on every instruction path.
    struct Page {
        std::string what;
        int width;
        int height;
        std::uint8_t background;
        std::vector<std::pair<Rect, std::uint8_t>> ink;
    };
    const std::vector<Page> pages{
        {"no ink", 130, 20, 255, {}},
        {"all ink", 130, 20, 0, {}},
        {"ink at column 0 and at the last column", 150, 12, 255, {{{0, 2, 1, 5}, 0}, {{149, 6, 150, 9}, 0}}},
        {"ink in the top and bottom rows", 97, 10, 255, {{{40, 0, 45, 1}, 0}, {{10, 9, 90, 10}, 20}}},
        {"ink in the edge bands",
         200,
         100,
         255,
         {{{1, 30, 3, 33}, 0}, {{197, 50, 200, 52}, 0}, {{50, 0, 150, 2}, 0}}},
        {"specks around the block edges",
         260,
         9,
         255,
         {{{31, 1, 32, 2}, 0},
          {{32, 3, 33, 4}, 0},
          {{63, 4, 64, 6}, 0},
          {{64, 6, 66, 8}, 0},
          {{127, 2, 129, 3}, 0},
          {{191, 5, 193, 6}, 0},
          {{255, 1, 256, 9}, 0}}},
        {"a run across blocks", 200, 6, 255, {{{30, 2, 170, 4}, 10}}},
        // A lone 7 on white blurs to a sum of 9 x 227 + 4: the last sum that rounds to 227.
        {"grey levels near the limit",
         90,
         8,
         255,
         {{{10, 2, 30, 6}, 150}, {{40, 1, 70, 7}, 180}, {{75, 3, 76, 4}, 0}, {{82, 5, 83, 6}, 7}}},
        {"widths of 63", 63, 5, 255, {{{62, 2, 63, 3}, 0}}},
        {"widths of 64", 64, 5, 255, {{{0, 0, 1, 1}, 0}, {{63, 4, 64, 5}, 0}}},
        {"widths of 65", 65, 5, 255, {{{64, 2, 65, 3}, 0}, {{31, 1, 34, 2}, 40}}},
        {"one column", 1, 7, 255, {{{0, 3, 1, 4}, 0}}},
        {"one row", 70, 1, 255, {{{5, 0, 7, 1}, 0}, {{69, 0, 70, 1}, 0}}},
        {"one pixel", 1, 1, 0, {}},
        {"two by three", 2, 3, 255, {{{1, 1, 2, 2}, 0}}},
        {"three by two", 3, 2, 255, {{{0, 0, 1, 1}, 0}}},
        {"white art on black", 140, 10, 0, {{{20, 2, 100, 8}, 255}, {{130, 0, 140, 10}, 230}}},
    };
    Lut inverted = invertLut();
    const Lut stretch = stretchLut(20, 230);
    for (auto& v : inverted) {
        v = stretch[v];
    }
    Lut scrambled{};  // not monotone: ink values spread over the whole range
    for (int v = 0; v < 256; ++v) {
        scrambled[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>((v * 37 + 11) % 256);
    }
    const std::pair<const char*, Lut> tables[] = {
        {"identity", identityLut()}, {"stretch", stretch}, {"inverted", inverted}, {"scrambled", scrambled}};
    for (const Page& page : pages) {
        Image grey(page.width, page.height, ImageMode::Grey,
                   Colour{page.background, page.background, page.background});
        for (const auto& [r, v] : page.ink) {
            fillRectangle(grey, r, Colour{v, v, v});
        }
        const int w = page.width;
        const std::vector<int> bounds{0, 1, 2, 31, 32, 33, 63, 64, 65, 97, w / 2, w - 2, w - 1, w};
        for (const auto& [tableName, lut] : tables) {
            for (const int limit : {-1, 0, 110, 150, 176, 200, 226, 227, 254, 255}) {
                const auto ink = plainInk(grey, lut, limit);
                for (const InkPath path : {InkPath::Best, InkPath::NoAvx512, InkPath::Portable}) {
                    BlurredInkRow row(grey, lut, limit, path);
                    for (int y = 0; y < page.height; ++y) {
                        row.select(y);
                        const auto& line = ink[static_cast<std::size_t>(y)];
                        const std::string where =
                            page.what + ", " + tableName + ", limit " + std::to_string(limit) + ", path " +
                            std::to_string(static_cast<int>(path)) + ", row " + std::to_string(y);
                        std::vector<int> columns;
                        for (int x = 0; x < w; ++x) {
                            if (line[static_cast<std::size_t>(x)]) {
                                columns.push_back(x - 3);
                            }
                        }
                        std::vector<int> found;
                        row.inkColumns(0, w, 3, found);
                        ASSERT_EQ(found, columns) << where;
                        for (const int from : bounds) {
                            for (const int to : bounds) {
                                if (from < 0 || to > w || from > to) {
                                    continue;
                                }
                                int first = -1;
                                int last = -1;
                                std::uint32_t count = 0;
                                for (int x = from; x < to; ++x) {
                                    if (line[static_cast<std::size_t>(x)]) {
                                        first = first < 0 ? x : first;
                                        last = x;
                                        ++count;
                                    }
                                }
                                ASSERT_EQ(row.first(from, to), first) << where << ", " << from << ".." << to;
                                ASSERT_EQ(row.last(from, to), last) << where << ", " << from << ".." << to;
                                ASSERT_EQ(row.count(from, to), count) << where << ", " << from << ".." << to;
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST(GetBboxCropMargin, FindsTheInkOfAKnownBorder) {
    // 40 x 60 page, black content in columns 5..34 and rows 8..51. The blur spreads the edge of
    // the ink by one pixel at a level of 170: ink at power 1.0 (176), not at 2.0 (112).
    Image page = whitePage(40, 60);
    fillRectangle(page, Rect{5, 8, 35, 52}, BLACK);
    EXPECT_EQ(get_bbox_crop_margin(page, 1.0, "white"), (Rect{4, 7, 36, 53}));
    EXPECT_EQ(get_bbox_crop_margin(page, 2.0, "white"), (Rect{5, 8, 35, 52}));
    EXPECT_FALSE(get_bbox_crop_margin(whitePage(40, 60), 1.0, "white"));
    EXPECT_FALSE(get_bbox_crop_margin_page_number(whitePage(40, 60), 1.0, "white"));
    // A power above 3.75 makes nothing ink.
    EXPECT_FALSE(get_bbox_crop_margin(page, 4.0, "white"));
}

TEST(GetBboxCropMargin, PowerDecidesWhetherGreyTonesAreInk) {
    // Black art with a grey patch in the left margin; the black and white extremes keep the
    // contrast stretch from moving the grey level.
    struct Case {
        std::uint8_t grey;
        double power;
        bool greyIsInk;
    };
    const std::vector<Case> cases{
        {150, 1.0, true}, {150, 2.0, false}, {110, 2.0, true}, {200, 1.0, false}, {200, 0.5, true},
    };
    for (const auto& c : cases) {
        Image page = whitePage(200, 200);
        fillRectangle(page, Rect{60, 60, 140, 140}, BLACK);
        fillRectangle(page, Rect{20, 90, 30, 110}, Colour{c.grey, c.grey, c.grey});
        const auto box = get_bbox_crop_margin(page, c.power, "white");
        ASSERT_TRUE(box);
        EXPECT_EQ(box->left < 40, c.greyIsInk) << int(c.grey) << " at power " << c.power;
    }
}

TEST(GetBboxCropMargin, AnalysesBlackPagesInverted) {
    Image page(40, 60, ImageMode::RGB, BLACK);
    fillRectangle(page, Rect{5, 8, 35, 52}, WHITE);
    EXPECT_EQ(get_bbox_crop_margin(page, 2.0, "black"), (Rect{5, 8, 35, 52}));
    // Read as a white page, the black margins are all ink.
    EXPECT_EQ(get_bbox_crop_margin(page, 2.0, "white"), (Rect{0, 0, 40, 60}));
}

TEST(GetBboxCropMargin, SpecksInTheEdgeBandDoNotStopTheCropButAFrameDoes) {
    // 200 x 300: the left band is 4 columns; a 2 x 2 speck stays under 2 % of it after the blur.
    Image specks = whitePage(200, 300);
    fillRectangle(specks, Rect{40, 40, 160, 260}, BLACK);
    fillRectangle(specks, Rect{0, 100, 2, 102}, BLACK);
    fillRectangle(specks, Rect{1, 200, 3, 202}, BLACK);
    EXPECT_EQ(get_bbox_crop_margin(specks, 1.0, "white"), (Rect{39, 39, 161, 261}));

    Image frame = specks;
    fillRectangle(frame, Rect{0, 0, 4, 300}, BLACK);
    EXPECT_EQ(get_bbox_crop_margin(frame, 1.0, "white"), (Rect{0, 0, 161, 300}));
}

// 400 x 600 page: the number search window is 15 rows; a number may be 18 wide and 12 high,
// shapes join across 4 columns and 1.2 rows.
struct PageNumberCase {
    std::string what;
    std::vector<Rect> below;  // shapes under the art
    bool cut;
};

TEST(GetBboxCropMarginPageNumber, CutsALoneSmallNumberBelowTheArt) {
    const Rect art{40, 60, 360, 500};
    const Rect artBox{39, 59, 361, 501};
    const std::vector<PageNumberCase> cases{
        {"a centred page number", {{195, 520, 205, 528}}, true},
        {"a number just over the joining distance below", {{195, 503, 205, 511}}, true},
        {"two numbers side by side", {{60, 520, 70, 528}, {330, 520, 340, 528}}, false},
        {"a caption line", {{100, 520, 300, 528}}, false},
        {"a shape wider than 4.5 % of the width", {{190, 520, 215, 528}}, false},
        {"a shape higher than 2 % of the height", {{195, 514, 205, 528}}, false},
        {"a number touching the art", {{195, 500, 205, 508}}, false},
    };
    for (const auto& c : cases) {
        Image page = whitePage(400, 600);
        fillRectangle(page, art, BLACK);
        Rect all = artBox;
        for (const Rect& r : c.below) {
            fillRectangle(page, r, BLACK);
            all.bottom = std::max(all.bottom, r.bottom + 1);
        }
        ASSERT_EQ(get_bbox_crop_margin(page, 1.0, "white"), all) << c.what;
        EXPECT_EQ(get_bbox_crop_margin_page_number(page, 1.0, "white"), c.cut ? artBox : all) << c.what;
    }
}

TEST(GetBboxCropMarginPageNumber, APageWithOnlyANumberIsNotCropped) {
    Image page = whitePage(400, 600);
    fillRectangle(page, Rect{195, 520, 205, 528}, BLACK);
    EXPECT_TRUE(get_bbox_crop_margin(page, 1.0, "white"));
    EXPECT_FALSE(get_bbox_crop_margin_page_number(page, 1.0, "white"));
}

TEST(GetBboxCropMarginPageNumber, ContentNearTheTopLeavesTheWindowAboveThePage) {
    // The content (a line) ends within the top 2.5 % of the page, so the window starts above row 0.
    Image page = whitePage(400, 600);
    fillRectangle(page, Rect{100, 2, 300, 10}, BLACK);
    EXPECT_EQ(get_bbox_crop_margin_page_number(page, 1.0, "white"), (Rect{99, 1, 301, 11}));
}

}  // namespace
}  // namespace ikm
