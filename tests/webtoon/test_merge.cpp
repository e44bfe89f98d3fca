/*
 * Exercises the joining of a folder's images into one tall strip, and the hand-over of that strip
 * to the splitter. Each test fills its own scratch folder with generated images, runs
 * mergeDirectory on it and then checks the returned value, the file names left behind and often
 * the decoded strip. An empty result means there is nothing to report, which includes a folder
 * without images; a filled one carries a message, and the sources must then still be there. With a
 * StripStore the strip may stay in memory, to be taken out once and given to splitImage.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/test_support.h"
#include "image/codec/decode.h"
#include "image/codec/encode.h"
#include "startup/shared/file_bytes.h"
#include "strip_drawing.h"
#include "webtoon/merge.h"
#include "webtoon/split.h"

namespace ikm::webtoon {
namespace {

namespace fs = std::filesystem;
using ikm::test::listFiles;
using ikm::test::ScratchDir;
using test::savePng;

Image plain(int w, int h, Colour c) { return Image(w, h, ImageMode::RGB, c); }

// Allows one level of difference per channel. px must point at the first byte of an RGB pixel,
// hence the 3 * x offsets of the callers.
bool near(const std::uint8_t* px, Colour c) {
    return std::abs(px[0] - c.r) <= 1 && std::abs(px[1] - c.g) <= 1 && std::abs(px[2] - c.b) <= 1;
}

// Width 800 occurs twice and 690 once, so 800 wins. The strip then holds red in rows 0 to 99,
// green in 100 to 149 and blue in 150 to 496.
TEST(Merge, JoinsAtTheMostFrequentWidthInNaturalOrder) {
    ScratchDir dir;
    const Colour red{200, 0, 0}, green{0, 200, 0}, blue{0, 0, 200};
    // Natural order: p2 before p10; the 690-pixel image is scaled to 800 (300 rows become
    // trunc(300 x 800 / 690) = 347).
    savePng(dir / "p10.png", plain(690, 300, blue));
    savePng(dir / "p1.png", plain(800, 100, red));
    writeFile(dir / "p2.jpg", encodeJpeg(plain(800, 50, green), {.quality = 100}));
    fs::create_directories(dir / "sub");
    savePng(dir / "sub" / "own.png", plain(30, 30, red));  // a sub-folder is an item of its own
    test::savePng(dir / "._p3.png", plain(10, 10, red));   // stray system file: removed
    ikm::test::writeFile(dir / "notes.txt", "kept");

    ASSERT_EQ(mergeDirectory(dir.path()), std::nullopt);

    // The strip takes over the name of the first image, and the other joined images are gone.
    // Files that are no images and the contents of sub-folders stay.
    EXPECT_EQ(listFiles(dir.path()), (std::vector<std::string>{"notes.txt", "p1.png", "sub/own.png"}));
    const Image strip = decodeImage(dir / "p1.png");
    ASSERT_EQ(strip.width(), 800);
    ASSERT_EQ(strip.height(), 100 + 50 + 347);
    EXPECT_TRUE(near(strip.row(0) + 3 * 400, red));
    EXPECT_TRUE(near(strip.row(99) + 3 * 799, red));
    EXPECT_TRUE(std::abs(strip.row(125)[3 * 400 + 1] - 200) <= 2);  // JPEG: green, nearly exact
    EXPECT_TRUE(near(strip.row(150) + 0, blue));
    EXPECT_TRUE(near(strip.row(496) + 3 * 799, blue));
}

TEST(Merge, WidthTiesGoToTheWidthMetFirst) {
    struct Case {
        std::vector<int> widths;
        int expected;
    };
    // In the last case 700 and 600 both occur twice; 700 wins because it comes before 600,
    // although 500 is the very first width.
    const Case cases[] = {
        {{600, 700}, 600},
        {{700, 600, 600, 700}, 700},
        {{500, 700, 600, 700, 600}, 700},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        for (std::size_t i = 0; i < c.widths.size(); ++i) {
            savePng(dir / ("img" + std::to_string(i + 1) + ".png"), plain(c.widths[i], 20, WHITE));
        }
        ASSERT_EQ(mergeDirectory(dir.path()), std::nullopt);
        EXPECT_EQ(decodeImage(dir / "img1.png").width(), c.expected);
        EXPECT_EQ(listFiles(dir.path()), std::vector<std::string>{"img1.png"});
    }
}

TEST(Merge, TooTallStripIsRefusedAndNothingIsLost) {
    ScratchDir dir;
    // One grey pixel per row keeps these very tall images small in memory. Together they have
    // 600000 rows, above the limit of 524288.
    savePng(dir / "a.png", Image(1, 300000, ImageMode::Grey, WHITE));
    savePng(dir / "b.png", Image(1, 300000, ImageMode::Grey, WHITE));
    const WorkOutput out = mergeDirectory(dir.path());
    ASSERT_TRUE(out);
    EXPECT_EQ(
        out->message,
        "Image too tall at 600000 pixels. 1 pixels wide. Try using separate chapter folders or file fusion.");
    EXPECT_EQ(listFiles(dir.path()), (std::vector<std::string>{"a.png", "b.png"}));

    // 524288 rows are still allowed.
    ScratchDir ok;
    // 524188 + 100 rows reach the limit exactly.
    savePng(ok / "a.png", Image(1, 524288 - 100, ImageMode::Grey, WHITE));
    savePng(ok / "b.png", Image(1, 100, ImageMode::Grey, WHITE));
    EXPECT_EQ(mergeDirectory(ok.path()), std::nullopt);
    EXPECT_EQ(listFiles(ok.path()), std::vector<std::string>{"a.png"});
}

TEST(Merge, FailuresLeaveTheImagesInPlace) {
    ScratchDir dir;
    savePng(dir / "a.png", plain(40, 40, WHITE));
    // The first image can be decoded and the second cannot, so the merge fails with one good image
    // at hand and must still leave both files.
    ikm::test::writeFile(dir / "b.png", "not an image at all");
    const WorkOutput out = mergeDirectory(dir.path());
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->message.empty());
    EXPECT_EQ(listFiles(dir.path()), (std::vector<std::string>{"a.png", "b.png"}));
}

TEST(Merge, FolderWithoutImagesIsLeftAlone) {
    ScratchDir dir;
    ikm::test::writeFile(dir / "ComicInfo.xml", "<ComicInfo/>");
    EXPECT_EQ(mergeDirectory(dir.path()), std::nullopt);
    EXPECT_EQ(listFiles(dir.path()), std::vector<std::string>{"ComicInfo.xml"});
}

TEST(Merge, SingleJpegBecomesAPngStrip) {
    ScratchDir dir;
    // Even a lone image is rewritten: the stem stays, the extension becomes .png and the JPEG is
    // removed.
    writeFile(dir / "ikm-0001.jpg", encodeJpeg(plain(120, 80, WHITE)));
    ASSERT_EQ(mergeDirectory(dir.path()), std::nullopt);
    EXPECT_EQ(listFiles(dir.path()), std::vector<std::string>{"ikm-0001.png"});
    EXPECT_EQ(decodeImage(dir / "ikm-0001.png").size(), (Size{120, 80}));
}

// A strip handed from the merge to the split in memory gives the files of the file route, byte
// for byte: pages, the debug picture, a strip that stays whole, joined images named like pages.
TEST(Merge, StripHeldInMemoryGivesTheFilesOfTheFileRoute) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, int>> strips;  // file, height
        int screenHeight;
        bool debug;
    };
    const Case cases[] = {
        {"pages", {{"s1.png", 1500}, {"s2.png", 2000}}, 1448, false},
        {"pages and debug picture", {{"s1.png", 1500}, {"s2.png", 2000}}, 1448, true},
        {"stays whole", {{"s1.png", 600}, {"s2.png", 500}}, 1448, false},
        {"joined images named like pages", {{"s1.png", 1500}, {"s1-0001.png", 1600}}, 1448, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        for (const char* route : {"file", "memory"}) {
            fs::create_directories(dir / route);
            for (const auto& [file, height] : c.strips) {
                // A height of 1500 gives panels at rows 100 to 700 and 800 to 1400, so there are
                // 100 blank rows between them and 200 where two images meet.
                savePng(
                    dir / route / file,
                    test::drawStrip(800, height, {{100, height / 2 - 50}, {height / 2 + 50, height - 100}}));
            }
        }
        SplitterOptions options;
        options.height = c.screenHeight;
        options.width = 1072;
        options.debug = c.debug;
        ASSERT_EQ(mergeDirectory(dir / "file"), std::nullopt);
        ASSERT_EQ(listFiles(dir / "file").size(), 1u);
        const std::string target = listFiles(dir / "file").front();
        const WorkOutput fileRoute = splitImage(SplitWork{dir / "file", target, options});
        ASSERT_FALSE(fileRoute) << fileRoute->message;

        // The tallest strip here needs 800 x 3500 x 3 = 8400000 bytes, far below this budget, so
        // each case is held in memory.
        StripStore store(1ULL << 30);
        ASSERT_EQ(mergeDirectory(dir / "memory", 3, &store), std::nullopt);
        EXPECT_EQ(listFiles(dir / "memory").size(), c.strips.size()) << "nothing written or removed yet";
        std::optional<HeldStrip> held = store.take(dir / "memory");
        ASSERT_TRUE(held);
        EXPECT_FALSE(store.take(dir / "memory")) << "handed over once";
        // The sources are still on disk here, while the file route's merge has already removed its
        // own. The list of joined images goes along with the strip, and the folders must hold the
        // same names after the split.
        SplitWork work{dir / "memory", held->target.filename().string(), options};
        work.strip = held->strip;
        work.joined = held->joined;
        work.pageThreads = 4;
        const WorkOutput memoryRoute = splitImage(work);
        ASSERT_FALSE(memoryRoute) << memoryRoute->message;

        const std::vector<std::string> files = listFiles(dir / "file");
        // Equal name lists come first, so that the loop over one folder's files covers both.
        ASSERT_EQ(listFiles(dir / "memory"), files);
        for (const std::string& f : files) {
            EXPECT_EQ(ikm::test::readFile(dir / "memory" / f), ikm::test::readFile(dir / "file" / f)) << f;
        }
    }
}

// A store without room leaves the strip to the file route.
TEST(Merge, StripBeyondTheBudgetIsWritten) {
    ScratchDir dir;
    savePng(dir / "a.png", plain(800, 100, WHITE));
    savePng(dir / "b.png", plain(800, 100, WHITE));
    // The joined strip needs 800 x 200 x 3 = 480000 bytes, and the budget is one byte short of
    // that.
    StripStore store(800 * 200 * 3 - 1);
    ASSERT_EQ(mergeDirectory(dir.path(), 2, &store), std::nullopt);
    EXPECT_FALSE(store.take(dir.path()));
    EXPECT_EQ(listFiles(dir.path()), (std::vector<std::string>{"a.png"}));
    EXPECT_EQ(decodeImage(dir / "a.png").height(), 200);
}

}  // namespace
}  // namespace ikm::webtoon
