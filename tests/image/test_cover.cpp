/*
 * Drives a cover from a page file on disk through cropping, contrast stretch, grey conversion and
 * shrinking, then out to an EPUB image or a Kindle thumbnail. The tests write a page into a
 * scratch folder, build Options for a screen, construct Cover from the path and check either the
 * image it holds or the bytes it saved. Saving to an EPUB leaves the held image alone, while
 * saving to a Kindle replaces it with the thumbnail. The label tests need a sans-serif font on the
 * machine, and the last test checks the glyph masks directly.
 */
#include "image/cover.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "image/codec/decode.h"
#include "image/codec/encode.h"
#include "image/colour.h"
#include "image/font.h"
#include "startup/shared/errors.h"
#include "startup/shared/file_bytes.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

// Baseline job for the cover tests: a colour palette and JPEG quality 85. Tests change single
// fields before they construct a Cover, so a new default here shifts expected sizes and bytes in
// several of them.
Options screen(int width, int height) {
    Options o;
    o.profileData = ProfileData{"Test", width, height, palettes::Palette16(), 1.0};
    o.jpegquality = 85;
    return o;
}

// Returns the path it was given, so a page can be written and named in one expression. An existing
// file of that name is replaced, which the looping tests rely on when they reuse ikm-0001.png.
fs::path writePng(const fs::path& file, const Image& image) {
    writeFile(file, encodePng(image));
    return file;
}

// A wrap-around cover: black left half (back of a left-to-right book), white right half.
Image halves(int width, int height) {
    Image img(width, height, ImageMode::Grey, WHITE);
    for (int y = 0; y < height; ++y) {
        std::fill_n(img.row(y), width / 2, std::uint8_t{0});
    }
    return img;
}

// Bounding box of the pixels that differ from `reference` by more than `tolerance` in any channel.
std::optional<Rect> changedBox(const Image& image, const Image& reference, int tolerance) {
    // Both images must have the same size and channel count: the loops take their bounds from
    // `image` and index `reference` with them unchecked. The first differing pixel seeds a
    // one-pixel box and later ones widen it. Right and bottom are exclusive, hence the + 1, and no
    // difference at all gives an empty optional.
    std::optional<Rect> box;
    const int channels = image.channels();
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            for (int c = 0; c < channels; ++c) {
                if (std::abs(image.row(y)[channels * x + c] - reference.row(y)[channels * x + c]) >
                    tolerance) {
                    if (!box) {
                        box = Rect{x, y, x + 1, y + 1};
                    }
                    box->left = std::min(box->left, x);
                    box->top = std::min(box->top, y);
                    box->right = std::max(box->right, x + 1);
                    box->bottom = std::max(box->bottom, y + 1);
                }
            }
        }
    }
    return box;
}

TEST(CoverCrop, FrontColumnsOfWrapAroundCovers) {
    struct Case {
        Size size;
        bool righttoleft;
        Rect expected;
    };
    // Rects are left, top, right, bottom. For 2400 x 1600 the middle is column 1200 and 72 more
    // columns go for the spine, so the front is 1272..2400, or 0..1128 when read right to left. At
    // 3000 x 1400 the cut starts 60 columns from the middle and also drops 500 columns of flap at
    // the outer edge.
    const std::vector<Case> cases = {
        {{2400, 1600}, false, {1272, 0, 2400, 1600}},  // back, spine, front
        {{2400, 1600}, true, {0, 0, 1128, 1600}},
        {{3000, 1400}, false, {1560, 0, 2500, 1400}},  // with flaps
        {{3000, 1400}, true, {500, 0, 1440, 1400}},
        {{1000, 1500}, false, {0, 0, 1000, 1500}},     // portrait
        {{1340, 1000}, false, {0, 0, 1340, 1000}},     // exactly 1.34
        {{1341, 1000}, true, {0, 0, 630, 1000}},       // 670.5 - 40.23 = 630.27
        {{2000, 1000}, false, {1060, 0, 2000, 1000}},  // exactly 2 is not a flap cover
        {{3, 1}, false, {1, 0, 2, 1}},                 // rounds to nothing: one column kept
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size.width) + "x" + std::to_string(c.size.height) +
                     (c.righttoleft ? " rtl" : " ltr"));
        EXPECT_EQ(mainCoverColumns(c.size, c.righttoleft), c.expected);
    }
}

TEST(CoverCrop, KeepsTheFrontHalfForTheReadingDirection) {
    const ScratchDir dir;
    const fs::path source = writePng(dir / "ikm-0001.png", halves(2400, 1600));
    // The screen is larger than the page in both directions, so nothing shrinks and the 1128
    // columns checked below come from the crop alone.
    Options o = screen(3000, 3000);

    const Cover ltr(source, o);
    ASSERT_EQ(ltr.image().size(), (Size{1128, 1600}));
    // Lowest and highest grey are both 255, so no column of the black back is left. It also shows
    // that a flat crop keeps its level through the contrast stretch.
    EXPECT_EQ(greyExtrema(ltr.image()), (std::pair<std::uint8_t, std::uint8_t>{255, 255}));

    o.righttoleft = true;
    const Cover rtl(source, o);
    ASSERT_EQ(rtl.image().size(), (Size{1128, 1600}));
    EXPECT_EQ(greyExtrema(rtl.image()), (std::pair<std::uint8_t, std::uint8_t>{0, 0}));
}

TEST(CoverProcess, StretchesContrastAndTurnsGreyUnlessForcecolor) {
    const ScratchDir dir;
    // Blue-ish colour page with grey values 50 .. 200.
    Image page(200, 300, ImageMode::RGB, Colour{40, 50, 90});
    for (int y = 150; y < 300; ++y) {
        for (int x = 0; x < 200; ++x) {
            page.row(y)[3 * x] = 190;
            page.row(y)[3 * x + 1] = 200;
            page.row(y)[3 * x + 2] = 230;
        }
    }
    const fs::path source = writePng(dir / "ikm-0001.png", page);
    Options o = screen(1072, 1448);

    // Worked through for the dark half: its blue 90 becomes (90 - 52) x 255 / 148 = 65.5, cut to
    // 65, while red and green fall below 52 and clamp to 0. Grey of (0, 0, 65) is 0.114 x 65 =
    // 7.4, so 7. Turning grey before stretching would give 0 and 255 instead.
    const Cover grey(source, o);
    EXPECT_EQ(grey.image().mode(), ImageMode::Grey);
    EXPECT_EQ(grey.image().size(), (Size{200, 300}));  // smaller than the screen: not enlarged
    // Stretched on RGB (grey 52 .. 200 to 0 .. 255 per channel), then grey: (0, 0, 65) and
    // (237, 255, 255).
    EXPECT_EQ(greyExtrema(grey.image()), (std::pair<std::uint8_t, std::uint8_t>{7, 250}));

    o.forcecolor = true;
    o.noautocontrast = true;  // the cover is stretched whatever the page options say
    const Cover colour(source, o);
    ASSERT_EQ(colour.image().mode(), ImageMode::RGB);
    const auto range = extrema(colour.image());
    EXPECT_EQ(range[0], (std::pair<std::uint8_t, std::uint8_t>{0, 237}));
    EXPECT_EQ(range[2], (std::pair<std::uint8_t, std::uint8_t>{65, 255}));  // the hue survives
}

TEST(CoverProcess, ShrinksToTheScreenAndScribeLimit) {
    struct Case {
        Size page;
        Size screen;
        bool scribe;
        Size expected;
    };
    // All pages are narrower than 1.34 times their height, so no crop interferes. 2000 x 3000 is
    // bound by the height: 2000 x 1448 / 3000 = 965.3. With the Scribe option the height stops at
    // 1920 although the screen has 2480 rows, giving 1860 x 1920 / 2480 = 1440.
    const std::vector<Case> cases = {
        {{2000, 3000}, {1072, 1448}, false, {965, 1448}},
        {{1860, 2480}, {1860, 2480}, true, {1440, 1920}},
        {{1000, 1000}, {1072, 1448}, false, {1000, 1000}},
    };
    const ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.page.width) + "x" + std::to_string(c.page.height));
        const fs::path source = writePng(
            dir / "ikm-0001.png", Image(c.page.width, c.page.height, ImageMode::Grey, Colour{90, 90, 90}));
        Options o = screen(c.screen.width, c.screen.height);
        o.kindle_scribe_azw3 = c.scribe;
        EXPECT_EQ(Cover(source, o).image().size(), c.expected);
    }
}

TEST(CoverSource, TruncatedRealPageDecodesAndGarbageFails) {
    const ScratchDir dir;
    const fs::path real = test::copyFixture("folders/idpf-page-blanche-images/cover.jpg", dir.path());
    auto bytes = readFile(real);
    // The JPEG header with the dimensions sits at the front, so half the file still tells the full
    // page size. Only the size is checked, not the pixels of the lost part.
    bytes.resize(bytes.size() / 2);
    const fs::path cut = dir / "ikm-0001.jpg";
    writeFile(cut, bytes);
    const Cover cover(cut, screen(1072, 1448));
    EXPECT_EQ(cover.image().size(), (Size{1072, 1409}));

    const fs::path garbage = dir / "ikm-0002.jpg";
    test::writeFile(garbage, "not an image at all");
    EXPECT_THROW(Cover(garbage, screen(1072, 1448)), std::runtime_error);
}

TEST(CoverEpub, WritesTheCoverAtTheJpegQualityOfTheJob) {
    const ScratchDir dir;
    Image page(300, 400, ImageMode::Grey);
    for (int y = 0; y < 400; ++y) {
        for (int x = 0; x < 300; ++x) {
            // A busy pattern makes the quality setting matter: a flat page could compress to much
            // the same data at 40 and at 95.
            page.row(y)[x] = static_cast<std::uint8_t>((x * 7 + y * 13) % 256);
        }
    }
    const fs::path source = writePng(dir / "ikm-0001.png", page);
    std::vector<std::vector<std::uint8_t>> written;
    for (const std::optional<int> quality :
         {std::optional<int>{40}, std::optional<int>{95}, std::optional<int>{}}) {
        Options o = screen(1072, 1448);
        o.jpegquality = quality;
        const Cover cover(source, o);
        const fs::path target = dir / "cover.jpg";
        cover.save_to_epub(target, 0);
        written.push_back(readFile(target));
        // Byte equality proves that the held image is encoded as it is, without a label, and that
        // a job with no quality set falls back to 85.
        EXPECT_EQ(written.back(), encodeJpeg(cover.image(), JpegSettings{quality.value_or(85)}));
    }
    // Guards the comparison above, which would also pass if the encoder ignored its quality on
    // both sides.
    EXPECT_NE(written[0], written[1]);
}

TEST(CoverEpub, VolumeLabelIsCentredAroundItsBaseline) {
    ASSERT_TRUE(findSansSerifFont().has_value()) << "the tests need a sans-serif font";
    const ScratchDir dir;
    const int w = 700;
    const int h = 1050;
    const fs::path source =
        writePng(dir / "ikm-0001.png", Image(w, h, ImageMode::Grey, Colour{128, 128, 128}));
    // The page is smaller than the screen and keeps its size, so the label positions below can be
    // computed straight from w and h.
    const Cover cover(source, screen(1072, 1448));

    const fs::path plain = dir / "plain.jpg";
    cover.save_to_epub(plain, 0, 0);
    const Image unlabelled = decodeImage(plain);
    EXPECT_FALSE(changedBox(unlabelled, cover.image(), 8).has_value());  // one volume: no label

    const fs::path target = dir / "cover.jpg";
    cover.save_to_epub(target, 2, 5);
    const Image labelled = decodeImage(target);
    // The higher tolerance skips the faint JPEG ripples around the label, so the box measures the
    // label and not the 8 x 8 blocks it touches.
    const auto box = changedBox(labelled, unlabelled, 40);
    ASSERT_TRUE(box.has_value());
    const int size = h / 7;    // 150
    const int baseline = 893;  // 0.85 h
    EXPECT_NEAR((box->left + box->right) / 2.0, w / 2.0, 4.0);
    // Digits and slash stand on the baseline (the slash dips a little), widened by the outline.
    EXPECT_GE(box->bottom, baseline + 20);
    EXPECT_LE(box->bottom, baseline + 25 + size / 5);
    // With size 150 and a 25-pixel outline the top must lie in 713..783: high enough for digits of
    // at least 0.6 of the size, but not above a full size plus the outline.
    EXPECT_LE(box->top, baseline - size * 6 / 10 - 20);
    EXPECT_GE(box->top, baseline - size - 30);
    // "2/5" is wider than one digit and narrower than the page.
    EXPECT_GT(box->width(), size + 50);
    EXPECT_LT(box->width(), w);

    // White ink inside a black outline.
    int white = 0;
    int black = 0;
    for (int y = box->top; y < box->bottom; ++y) {
        for (int x = box->left; x < box->right; ++x) {
            // The limits leave room for JPEG loss on pure white and black. The background of 128
            // counts for neither.
            white += labelled.row(y)[x] > 240 ? 1 : 0;
            black += labelled.row(y)[x] < 15 ? 1 : 0;
        }
    }
    EXPECT_GT(white, 500);
    EXPECT_GT(black, white);  // a 25-pixel outline holds more pixels than the strokes of the digits
    // The cover object itself keeps no label.
    EXPECT_FALSE(
        changedBox(cover.image(), Image(w, h, ImageMode::Grey, Colour{128, 128, 128}), 0).has_value());
}

TEST(CoverEpub, ColourCoverGetsARedLabel) {
    ASSERT_TRUE(findSansSerifFont().has_value());
    const ScratchDir dir;
    const fs::path source =
        writePng(dir / "ikm-0001.png", Image(600, 900, ImageMode::RGB, Colour{128, 128, 128}));
    Options o = screen(1072, 1448);
    // Without this the cover would be turned grey and could not carry a red label.
    o.forcecolor = true;
    const Cover cover(source, o);
    const fs::path target = dir / "cover.jpg";
    cover.save_to_epub(target, 10, 12);
    const Image labelled = decodeImage(target);
    ASSERT_EQ(labelled.mode(), ImageMode::RGB);
    int red = 0;
    for (int y = 0; y < labelled.height(); ++y) {
        for (int x = 0; x < labelled.width(); ++x) {
            const std::uint8_t* p = labelled.row(y) + 3 * x;
            // All three channels are tested together, so neither the grey background nor a white
            // or black pixel is counted.
            red += (p[0] > 200 && p[1] < 60 && p[2] < 60) ? 1 : 0;
        }
    }
    EXPECT_GT(red, 500);
}

TEST(CoverEpub, UnwritableTargetFailsWithTheMessage) {
    const ScratchDir dir;
    const fs::path source = writePng(dir / "ikm-0001.png", Image(50, 80, ImageMode::Grey, WHITE));
    const Cover cover(source, screen(1072, 1448));
    try {
        // The parent folder does not exist and saving must not create it. Only UserWarning is
        // caught, so a raw filesystem error escaping from the save would fail the test.
        cover.save_to_epub(dir / "missing" / "cover.jpg", 0);
        FAIL() << "no failure";
    } catch (const UserWarning& e) {
        EXPECT_STREQ(e.what(), "Failed to save cover.");
    }
}

TEST(CoverKindle, ThumbnailFolderFromTheMountPoint) {
    // A trailing slash and a final "documents" folder must both lead back to the device root.
    // Paths compare element by element, so a leftover folder in the result would be noticed.
    const std::vector<std::pair<fs::path, fs::path>> cases = {
        {"/media/user/Kindle", "/media/user/Kindle/system/thumbnails"},
        {"/media/user/Kindle/", "/media/user/Kindle/system/thumbnails"},
        {"/media/user/Kindle/documents", "/media/user/Kindle/system/thumbnails"},
        // A "documents" inside a folder name or above the mount point is not the device's folder.
        {"/media/mydocuments/Kindle", "/media/mydocuments/Kindle/system/thumbnails"},
        {"/media/documents/Kindle", "/media/documents/Kindle/system/thumbnails"},
    };
    for (const auto& [mount, folder] : cases) {
        EXPECT_EQ(kindleThumbnailFolder(mount), folder) << mount;
    }
    EXPECT_EQ(kindleThumbnailPath("/media/user/Kindle", "0a1b"),
              fs::path("/media/user/Kindle/system/thumbnails/thumbnail_0a1b_EBOK_portrait.jpg"));
}

TEST(CoverKindle, WritesTheThumbnailUnderTheVolumeIdentifier) {
    const ScratchDir dir;
    const fs::path kindle = dir / "Kindle";
    // The folder has to exist beforehand: the upload fails when it is missing, as the next test
    // shows.
    fs::create_directories(kindle / "system" / "thumbnails");
    const std::string uuid = "3f2a6c1e-8b4d-4e9a-9c7f-1d2e3f4a5b6c";
    struct Case {
        Size page;
        Size thumbnail;
    };
    // 1072 x 1448 shrinks to the box width; a small cover is enlarged.
    for (const Case& c : {Case{{1072, 1448}, {300, 405}}, Case{{100, 100}, {300, 300}}}) {
        const fs::path source = writePng(dir / "ikm-0001.png", halves(c.page.width, c.page.height));
        Options o = screen(1072, 1448);
        o.jpegquality = 60;
        // Built anew for each case and not const, because saveToKindle swaps the held image for
        // the thumbnail. The checks after it therefore read the small image.
        Cover cover(source, o);
        cover.saveToKindle(kindle, uuid);
        EXPECT_EQ(cover.image().size(), c.thumbnail);
        const fs::path thumb =
            kindle / "system" / "thumbnails" / ("thumbnail_" + uuid + "_EBOK_portrait.jpg");
        ASSERT_TRUE(fs::exists(thumb));
        EXPECT_EQ(readFile(thumb), encodeJpeg(cover.image(), JpegSettings{60}));
        EXPECT_EQ(decodeImage(thumb).size(), c.thumbnail);
    }
}

TEST(CoverKindle, FailuresOfTheUpload) {
    const ScratchDir dir;
    const fs::path source = writePng(dir / "ikm-0001.png", Image(100, 150, ImageMode::Grey, WHITE));
    Cover cover(source, screen(1072, 1448));
    // The identifier becomes part of a file name, so one with a path separator is refused as a bad
    // argument, not reported as a failed upload.
    EXPECT_THROW(cover.saveToKindle(dir.path(), "../x"), std::invalid_argument);
    EXPECT_EQ(cover.image().size(), (Size{100, 150}));  // refused before any change
    try {
        cover.saveToKindle(dir / "NoThumbnails", "abc");
        FAIL() << "no failure";
    } catch (const UserWarning& e) {
        EXPECT_STREQ(e.what(), "Failed to upload cover.");
    }
}

TEST(Font, OutlineWidensTheGlyphs) {
    const auto file = findSansSerifFont();
    ASSERT_TRUE(file.has_value());
    const Font font(*file, 40);
    EXPECT_GT(font.textWidth("22"), font.textWidth("2"));
    const TextMasks thin = font.render("8", 0.0, 0);
    const TextMasks thick = font.render("8", 0.0, 5);
    ASSERT_FALSE(thin.fill.empty());
    EXPECT_EQ(thin.outline.size(), thin.fill.size());
    // An outline of 5 grows the mask on both sides, hence 10 more in width and height, and moves
    // its top up by 5. The tolerances absorb rounding at the glyph edges.
    EXPECT_NEAR(thick.outline.width(), thin.fill.width() + 10, 2);
    EXPECT_NEAR(thick.outline.height(), thin.fill.height() + 10, 2);
    EXPECT_NEAR(thick.top, thin.top - 5, 1);
    // A space has no ink, so its mask stays empty even when an outline is asked for.
    EXPECT_TRUE(font.render(" ", 0.0, 5).fill.empty());
    EXPECT_THROW(Font(*file, 0), std::invalid_argument);
    EXPECT_THROW(Font("no-such-font.ttf", 20), std::runtime_error);
}

}  // namespace
}  // namespace ikm
