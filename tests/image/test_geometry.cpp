/*
 * Checks the operations that move, cut, frame or draw on pixels without resampling them. Most
 * cases use a small grey image whose values encode their own position, so an expected list shows
 * where each pixel came from. Boxes are half-open: right and bottom are the first column and row
 * outside. Wherever an operation has a second way to the same result, such as an in-place cut
 * against a copying crop or turns that cancel out, the two are compared over many boxes or a
 * larger page.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "image/geometry.h"

using namespace ikm;

namespace {

// Grey image whose pixel (x, y) holds 10 y + x (values stay small in these tests).
Image numbered(int w, int h) {
    Image img(w, h, ImageMode::Grey);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Tens give the row and units the column, so 12 is column 2 of row 1. This is
            // unambiguous up to a width of 10, and the cast wraps above 255.
            img.row(y)[x] = static_cast<std::uint8_t>(10 * y + x);
        }
    }
    return img;
}

// Raw bytes in row order: an RGB pixel gives three numbers, a palette pixel its index. Integers
// make a failed comparison print readable numbers.
std::vector<int> values(const Image& img) { return {img.pixels().begin(), img.pixels().end()}; }

}  // namespace

TEST(Geometry, BoundingBoxes) {
    Image img(10, 8, ImageMode::Grey);
    EXPECT_FALSE(boundingBox(img).has_value());
    img.row(2)[3] = 1;
    img.row(6)[7] = 200;
    // The last set pixel is (7, 6), so the exclusive right and bottom edges are 8 and 7.
    EXPECT_EQ(boundingBox(img), (Rect{3, 2, 8, 7}));
    EXPECT_EQ(boundingBoxOf(img, 200), (Rect{7, 6, 8, 7}));
    // Zeros reach all four sides, so the two other pixels inside do not shrink the box.
    EXPECT_EQ(boundingBoxOf(img, 0), (Rect{0, 0, 10, 8}));
    EXPECT_FALSE(boundingBoxOf(img, 9).has_value());

    Image rgb(5, 5, ImageMode::RGB);
    rgb.row(4)[3 * 4 + 2] = 1;  // only the blue channel of the last pixel
    EXPECT_EQ(boundingBox(rgb), (Rect{4, 4, 5, 5}));
    EXPECT_THROW(boundingBoxOf(rgb, 0), std::invalid_argument);
}

TEST(Geometry, KeepPartMatchesCropForEveryRectangleInside) {
    for (const ImageMode mode : {ImageMode::Grey, ImageMode::RGB, ImageMode::Palette}) {
        Image page(6, 5, mode);
        int v = 1;
        for (auto& p : page.pixels()) {
            // Values run from 1 to at most 90 (6 * 5 * 3), all different and none zero, so a
            // shifted row or a zero fill would show.
            p = static_cast<std::uint8_t>(v++);
        }
        if (mode == ImageMode::Palette) {
            page.setPalette({1, 2, 3, 4, 5, 6});
        }
        // Set to something other than the image's own mode, which is the default, so that losing
        // it would be noticed.
        page.setOriginalMode(ImageMode::Bilevel);
        for (int left = 0; left <= 6; ++left) {
            for (int top = 0; top <= 5; ++top) {
                // Starting at left, and bottom at top, includes boxes of zero width or height.
                for (int right = left; right <= 6; ++right) {
                    for (int bottom = top; bottom <= 5; ++bottom) {
                        const Rect box{left, top, right, bottom};
                        const Image expected = crop(page, box);
                        // keepPart changes the image itself, so each box needs a fresh copy.
                        Image kept = page;
                        kept.keepPart(left, top, box.width(), box.height());
                        ASSERT_EQ(kept.size(), expected.size());
                        ASSERT_TRUE(std::equal(kept.pixels().begin(), kept.pixels().end(),
                                               expected.pixels().begin(), expected.pixels().end()))
                            << left << "," << top << "," << right << "," << bottom;
                        ASSERT_EQ(kept.palette(), page.palette());
                        ASSERT_EQ(kept.originalMode(), ImageMode::Bilevel);
                    }
                }
            }
        }
    }
    Image page(6, 5, ImageMode::Grey);
    // Columns 1 to 6 would be needed but the last is 5. Unlike crop, which fills with zeros,
    // keepPart refuses to reach outside.
    EXPECT_THROW(page.keepPart(1, 0, 6, 5), std::invalid_argument);
    EXPECT_THROW(page.keepPart(0, 1, 6, 5), std::invalid_argument);
    EXPECT_THROW(page.keepPart(-1, 0, 2, 2), std::invalid_argument);
    EXPECT_THROW(page.keepPart(2, 2, -1, 2), std::invalid_argument);
}

TEST(Geometry, CropAndPaste) {
    const Image img = numbered(5, 4);
    EXPECT_EQ(values(crop(img, {1, 1, 3, 3})), (std::vector<int>{11, 12, 21, 22}));
    // Outside the image the crop is zero.
    EXPECT_EQ(values(crop(img, {3, 2, 6, 4})), (std::vector<int>{23, 24, 0, 33, 34, 0}));
    // Right lies left of the left edge: an inverted box is an error, not an empty crop.
    EXPECT_THROW(crop(img, {3, 3, 2, 4}), std::invalid_argument);

    Image canvas(4, 3, ImageMode::Grey);
    paste(canvas, numbered(2, 2), 3, 2);  // clipped to one pixel
    // Only source pixel (1, 1), holding 11, falls inside the canvas, and it lands on (0, 0).
    paste(canvas, numbered(2, 2), -1, -1);
    EXPECT_EQ(values(canvas), (std::vector<int>{11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    Image rgb(2, 1, ImageMode::RGB);
    paste(rgb, numbered(1, 1), 1, 0);
    EXPECT_EQ(values(rgb), (std::vector<int>{0, 0, 0, 0, 0, 0}));
    Image pal(2, 2, ImageMode::Palette);
    EXPECT_THROW(paste(pal, numbered(1, 1), 0, 0), std::invalid_argument);
}

TEST(Geometry, QuarterTurnsAndFlips) {
    const Image img = numbered(3, 2);  // rows: 0 1 2 / 10 11 12
    const Image ccw = rotate(img, QuarterTurn::CounterClockwise);
    EXPECT_EQ(ccw.size(), (Size{2, 3}));
    // The right column, 2 over 12, becomes the top row. This fixes the direction, which the round
    // trips below cannot: four turns either way restore the page.
    EXPECT_EQ(values(ccw), (std::vector<int>{2, 12, 1, 11, 0, 10}));
    EXPECT_EQ(values(rotate(img, QuarterTurn::Clockwise)), (std::vector<int>{10, 0, 11, 1, 12, 2}));
    EXPECT_EQ(values(rotate(img, QuarterTurn::Half)), (std::vector<int>{12, 11, 10, 2, 1, 0}));
    EXPECT_EQ(values(flipHorizontal(img)), (std::vector<int>{2, 1, 0, 12, 11, 10}));
    EXPECT_EQ(values(flipVertical(img)), (std::vector<int>{10, 11, 12, 0, 1, 2}));

    // A large RGB page crosses the rotation tiles; four turns give it back.
    Image rgb(130, 70, ImageMode::RGB);
    for (std::size_t i = 0; i < rgb.pixels().size(); ++i) {
        // 7 is odd, so the byte pattern repeats only after 256 steps and misplaced pixels stand
        // out.
        rgb.pixels()[i] = static_cast<std::uint8_t>(i * 7);
    }
    Image turned = rgb;
    for (int i = 0; i < 4; ++i) {
        turned = rotate(turned, QuarterTurn::Clockwise);
    }
    EXPECT_EQ(values(turned), values(rgb));
    EXPECT_EQ(values(rotate(rotate(rgb, QuarterTurn::Clockwise), QuarterTurn::CounterClockwise)),
              values(rgb));
}

TEST(Geometry, PaletteImagesKeepTheirPalette) {
    Image pal(4, 2, ImageMode::Palette);
    pal.setPalette({1, 2, 3, 4, 5, 6});
    pal.setOriginalMode(ImageMode::Bilevel);
    for (const Image& out : {crop(pal, {0, 0, 2, 2}), rotate(pal, QuarterTurn::Clockwise),
                             flipHorizontal(pal), removeRows(pal, {1})}) {
        EXPECT_EQ(out.mode(), ImageMode::Palette);
        EXPECT_EQ(out.palette(), pal.palette());
        EXPECT_EQ(out.originalMode(), ImageMode::Bilevel);
    }
    // Palette pixels are indices, so a border given as a colour cannot be written into them
    // directly.
    EXPECT_THROW(expand(pal, 1, 1, 1, 1, WHITE), std::invalid_argument);
}

TEST(Geometry, CanvasAndBorders) {
    const Image img = numbered(2, 1);
    EXPECT_EQ(values(expand(img, 1, 1, 0, 0, WHITE)), (std::vector<int>{255, 255, 255, 255, 0, 1}));
    // The canvas is 3 x 2 in total, with the image's top left corner at (1, 1). Unlike expand, the
    // call takes the final size, not border widths.
    const Image placed = placeOnCanvas(img, 3, 2, 1, 1, BLACK);
    EXPECT_EQ(values(placed), (std::vector<int>{0, 0, 0, 0, 0, 1}));
    const Image rgb = placeOnCanvas(Image(1, 1, ImageMode::RGB, Colour{1, 2, 3}), 2, 1, 1, 0, WHITE);
    EXPECT_EQ(values(rgb), (std::vector<int>{255, 255, 255, 1, 2, 3}));
    EXPECT_THROW(expand(img, -1, 0, 0, 0, WHITE), std::invalid_argument);
}

TEST(Geometry, RowAndColumnRemoval) {
    const Image img = numbered(4, 4);
    // Row 9 does not exist and is ignored.
    EXPECT_EQ(values(removeRows(img, {0, 2, 9})), (std::vector<int>{10, 11, 12, 13, 30, 31, 32, 33}));
    EXPECT_EQ(values(removeColumns(img, {1, 2})), (std::vector<int>{0, 3, 10, 13, 20, 23, 30, 33}));
    EXPECT_EQ(values(removeColumns(img, {})), values(img));
    EXPECT_EQ(removeRows(img, {0, 1, 2, 3}).height(), 0);

    Image rgb(3, 1, ImageMode::RGB);
    for (std::size_t i = 0; i < 9; ++i) {
        rgb.pixels()[i] = static_cast<std::uint8_t>(i);
    }
    // Removing a column takes out the whole pixel, bytes 3 to 5.
    EXPECT_EQ(values(removeColumns(rgb, {1})), (std::vector<int>{0, 1, 2, 6, 7, 8}));
}

TEST(Geometry, Rectangles) {
    Image rgb(6, 5, ImageMode::RGB, WHITE);
    // The box covers columns 1 to 4 and rows 1 to 3. Red falls to 255 * (255 - 128) / 255 = 127,
    // while green is 255 in both colours and stays.
    fillRectangle(rgb, {1, 1, 5, 4}, Colour{0, 255, 0}, 128);
    // Half-transparent green over white.
    EXPECT_EQ(rgb.row(2)[3 * 2], 127);
    EXPECT_EQ(rgb.row(2)[3 * 2 + 1], 255);
    EXPECT_EQ(rgb.row(0)[3 * 2], 255);
    drawRectangleOutline(rgb, {1, 1, 5, 4}, Colour{0, 0, 255});
    EXPECT_EQ(rgb.row(1)[3 * 1 + 2], 255);
    // The outline is opaque: red drops to 0 instead of mixing with the 127 of the fill.
    EXPECT_EQ(rgb.row(1)[3 * 1], 0);
    EXPECT_EQ(rgb.row(3)[3 * 4], 0);    // bottom right corner, inside the box
    EXPECT_EQ(rgb.row(2)[3 * 2], 127);  // the inside keeps the fill
    EXPECT_EQ(rgb.row(4)[3 * 4], 255);  // below the box

    Image grey(3, 3, ImageMode::Grey);
    fillRectangle(grey, {-5, -5, 2, 2}, WHITE);  // clipped
    EXPECT_EQ(values(grey), (std::vector<int>{255, 255, 0, 255, 255, 0, 0, 0, 0}));
}
