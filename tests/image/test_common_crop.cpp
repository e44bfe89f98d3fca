#include "image/common_crop.h"

#include <gtest/gtest.h>

#include <vector>

#include "image/geometry.h"
#include "image/page_number_crop.h"

namespace ikm {
namespace {

TEST(ThresholdFromPower, MapsPowerToInkLevel) {
    EXPECT_DOUBLE_EQ(threshold_from_power(1.0), 176.0);
    EXPECT_DOUBLE_EQ(threshold_from_power(2.0), 112.0);
    EXPECT_DOUBLE_EQ(threshold_from_power(0.5), 208.0);
}

TEST(GroupCloseValues, SplitsAtGapsBeyondTolerance) {
    using Runs = std::vector<std::pair<int, int>>;
    struct Case {
        std::vector<int> vals;
        double tolerance;
        Runs runs;
    };
    const std::vector<Case> cases{
        {{}, 1, {}},
        {{5}, 1, {{5, 5}}},
        {{1, 2, 3, 7, 8, 20}, 1, {{1, 3}, {7, 8}, {20, 20}}},
        {{1, 2, 3, 7, 8, 20}, 4, {{1, 8}, {20, 20}}},
        {{0, 2, 5}, 2.5, {{0, 2}, {5, 5}}},  // a gap of 3 exceeds 2.5
        {{0, 3}, 3, {{0, 3}}},               // a gap equal to the tolerance joins
    };
    for (const auto& c : cases) {
        EXPECT_EQ(group_close_values(c.vals, c.tolerance), c.runs) << "tolerance " << c.tolerance;
    }
}

TEST(ProcessedGreyForCrop, StretchesContrastAndInvertsBlackPages) {
    // Two flat halves, 100 and 164: the stretch takes them to 0 and 255; away from the seam the
    // blur changes nothing. (Ranges of a power of two keep the stretch factor exact.)
    Image page(20, 20, ImageMode::Grey, Colour{100, 100, 100});
    fillRectangle(page, Rect{10, 0, 20, 20}, Colour{164, 164, 164});

    const Image white = processedGreyForCrop(page, "white");
    EXPECT_EQ(white.mode(), ImageMode::Grey);
    EXPECT_EQ(white.row(10)[2], 0);
    EXPECT_EQ(white.row(10)[17], 255);

    const Image black = processedGreyForCrop(page, "black");
    EXPECT_EQ(black.row(10)[2], 255);
    EXPECT_EQ(black.row(10)[17], 0);
}

TEST(ProcessedGreyForCrop, IgnoresTheDarkestAndLightestPercent) {
    // 100 pixels: the one black and the one white pixel fall under the 1 % cut-off, so 100..228
    // is stretched to the full range and the two outliers are clamped.
    Image page(10, 10, ImageMode::Grey, Colour{100, 100, 100});
    fillRectangle(page, Rect{5, 0, 10, 10}, Colour{228, 228, 228});
    page.row(0)[0] = 0;
    page.row(9)[9] = 255;
    const Image out = processedGreyForCrop(page, "white");
    EXPECT_EQ(out.row(5)[2], 0);
    EXPECT_EQ(out.row(5)[7], 255);
}

TEST(InkMask, MarksValuesAtOrBelowThreshold) {
    Image grey(4, 1, ImageMode::Grey);
    const std::uint8_t values[] = {111, 112, 113, 255};
    std::copy(std::begin(values), std::end(values), grey.row(0));
    const Image mask = inkMask(grey, 112.0);
    EXPECT_EQ(std::vector<std::uint8_t>(mask.row(0), mask.row(0) + 4),
              (std::vector<std::uint8_t>{255, 255, 0, 0}));
    // A page given up becomes the same mask in place.
    Image given = grey;
    const Image inPlace = inkMask(std::move(given), 112.0);
    EXPECT_EQ(std::vector<std::uint8_t>(inPlace.row(0), inPlace.row(0) + 4),
              (std::vector<std::uint8_t>{255, 255, 0, 0}));
    EXPECT_EQ(inPlace.mode(), ImageMode::Grey);
    // A threshold below zero (power above 3.75) finds no ink at all.
    EXPECT_FALSE(boundingBox(inkMask(Image(3, 3, ImageMode::Grey), threshold_from_power(4.0))));
}

TEST(CropBoxArithmetic, LimitsEachCutToATenthOfThePage) {
    // Content from 300 to 700 of 1000 columns is cropped to 100..900, not to 300..700.
    EXPECT_EQ(limitCropToTenth(Rect{300, 0, 700, 1000}, 1000, 1000), (RealBox{100, 0, 900, 1000}));
    EXPECT_EQ(limitCropToTenth(Rect{50, 20, 980, 990}, 1000, 1000), (RealBox{50, 20, 980, 990}));
    EXPECT_EQ(limitCropToTenth(Rect{10, 12, 30, 50}, 40, 60), (RealBox{4, 6, 36, 54}));
}

TEST(CropBoxArithmetic, PreservesAShareOfEachMargin) {
    EXPECT_EQ(preserveMargin(RealBox{100, 40, 900, 960}, 1000, 1000, 50), (RealBox{50, 20, 950, 980}));
    EXPECT_EQ(preserveMargin(RealBox{100, 40, 900, 960}, 1000, 1000, 0), (RealBox{100, 40, 900, 960}));
    EXPECT_EQ(preserveMargin(RealBox{100, 40, 900, 960}, 1000, 1000, 100), (RealBox{0, 0, 1000, 1000}));
}

TEST(CropBoxArithmetic, SkipsCropsThatKeepTooLittleAndRoundsHalvesToEven) {
    // 85 % of the page kept: skipped with a minimum of 0.9, done with 0.85.
    const RealBox box{0, 0, 85, 100};
    EXPECT_FALSE(keptCropBox(box, 100, 100, 0.9));
    EXPECT_EQ(keptCropBox(box, 100, 100, 0.85), (Rect{0, 0, 85, 100}));
    EXPECT_EQ(keptCropBox(RealBox{50.5, 51.5, 90.5, 99.5}, 100, 100, 0.0), (Rect{50, 52, 90, 100}));
    // A margin given back beyond the page is kept inside it instead of padding the page.
    EXPECT_EQ(keptCropBox(preserveMargin(RealBox{10, 10, 90, 90}, 100, 100, 150), 100, 100, 0.0),
              (Rect{0, 0, 100, 100}));
}

TEST(CropBoxArithmetic, PreservedHalfOfAHundredPixelCutStartsAtColumnFifty) {
    // Ink from column 101 to the right edge of a 1000 x 200 page; the blur darkens column 100
    // enough to count, so the cut at the left is 100 pixels.
    Image page(1000, 200, ImageMode::Grey, WHITE);
    fillRectangle(page, Rect{101, 0, 1000, 200}, BLACK);
    const auto box = get_bbox_crop_margin(page, 1.0, "white");
    ASSERT_TRUE(box);
    ASSERT_EQ(box->left, 100);
    const auto kept =
        keptCropBox(preserveMargin(limitCropToTenth(*box, 1000, 200), 1000, 200, 50), 1000, 200, 0.0);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->left, 50);
    EXPECT_EQ(kept->right, 1000);
}

}  // namespace
}  // namespace ikm
