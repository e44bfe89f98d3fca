/*
 * Runs splitWebtoon on real PNG files in scratch folders, then judges it by the files left on
 * disk, the exception thrown and the reporter's record. Tests of the converter's path pass
 * hand-built options together with a work folder, while tests of the command line go through
 * split(), which parses arguments and passes no work folder. That difference decides who owns the
 * input: a failed run deletes a work folder handed over as the third argument but leaves a user's
 * folder in place. Drawn strips are given heights on either side of the 1448-row screen, so the
 * file names show which images were cut.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/test_support.h"
#include "image/codec/decode.h"
#include "startup/shared/errors.h"
#include "strip_drawing.h"
#include "webtoon/splitter.h"

namespace ikm::webtoon {
namespace {

namespace fs = std::filesystem;
using ikm::test::listFiles;
using ikm::test::ScratchDir;
using test::drawStrip;
using test::savePng;

using ikm::test::RecordingReporter;

// The call the converter makes on its work folder.
SplitterOptions converterOptions(const fs::path& workFolder) {
    // With merge on, each folder's images are joined before the split. These options alone do not
    // give up the folder: removal on failure depends on the separate work folder argument of
    // splitWebtoon.
    SplitterOptions options;
    options.input = {workFolder.string()};
    options.height = 1448;
    options.width = 1072;
    options.inPlace = true;
    options.merge = true;
    return options;
}

// Runs the splitter as ikm-c2p does on a command line that parses.
void split(const std::vector<std::string>& args) {
    // Parse errors and help raise invalid_argument, which the UserWarning handlers in the tests
    // below do not catch. A mistyped test command therefore fails its test and cannot pass for a
    // refusal by splitWebtoon.
    const SplitterParse parsed = parseSplitterArgs(args);
    if (parsed.error || parsed.help) {
        throw std::invalid_argument("not a splitting command line");
    }
    SilentReporter quiet;
    splitWebtoon(parsed.options, quiet);
}

// A work folder as the converter leaves it before the webtoon stage: pages renamed in
// reading order, one chapter folder, one stray non-image.
fs::path makeWorkFolder(const ScratchDir& dir) {
    // Chapter images are 1200 rows each, so alone they fit the 1448-row screen and would stay
    // whole. Joined they make 2400 rows and must be cut, so numbered chapter pages prove that
    // merging ran before splitting. The top folder joins to 1500 + 2000 = 3500 rows.
    const fs::path work = dir / "IKM-work";
    const fs::path images = work / "OEBPS" / "Images";
    fs::create_directories(images / "Chapter 1");
    savePng(images / "ikm-0001.png", drawStrip(800, 1500, {{100, 1400}}));
    savePng(images / "ikm-0002.png", drawStrip(800, 2000, {{50, 800}, {900, 1950}}));
    savePng(images / "Chapter 1" / "ikm-0003.png", drawStrip(800, 1200, {{100, 1100}}));
    savePng(images / "Chapter 1" / "ikm-0004.png", drawStrip(800, 1200, {{100, 1100}}));
    ikm::test::writeFile(images / "notes.txt", "x");
    return work;
}

TEST(Splitter, ConverterCallMergesAndSplitsTheWholeWorkFolder) {
    ScratchDir dir;
    const fs::path work = makeWorkFolder(dir);
    RecordingReporter gui("[1/2] ");
    splitWebtoon(converterOptions(work), gui, work);

    // Each folder's images became one strip under its first name, then pages of it.
    const auto files = listFiles(work);
    ASSERT_FALSE(files.empty());
    // Any path outside the chapter folder lands in top, including a stray file.
    std::vector<std::string> chapter, top;
    for (const auto& f : files) {
        (f.starts_with("OEBPS/Images/Chapter 1/") ? chapter : top).push_back(f);
    }
    // The joined strip has 3500 rows and two pages of at most 1620 hold 3240, hence at least
    // three. The size is asserted first because the index checks would otherwise read past the
    // end.
    ASSERT_GE(top.size(), 3u);
    EXPECT_EQ(top[0], "OEBPS/Images/ikm-0001-0001.png");
    EXPECT_EQ(top[1], "OEBPS/Images/ikm-0001-0002.png");
    ASSERT_GE(chapter.size(), 2u);
    EXPECT_EQ(chapter[0], "OEBPS/Images/Chapter 1/ikm-0003-0001.png");
    // Since every remaining file must be a PNG, this also proves that notes.txt was removed. The
    // height limit comes from the width: 1448 / 1072 x 800 truncates to P = 1080, and 1.5 x 1080 =
    // 1620.
    for (const auto& f : files) {
        EXPECT_TRUE(f.find("-0") != std::string::npos && f.ends_with(".png")) << f;
        EXPECT_LE(decodeImage(work / f).height(), 1620) << f;  // at most 1.5 P
    }

    // Folders: the work folder, OEBPS, Images and the chapter; strips: one per image folder.
    const std::vector<std::string> expected{"[1/2] Combining images", "4", "tick", "tick", "tick", "tick",
                                            "[1/2] Splitting images", "3", "tick", "tick", "tick"};
    // The split total is one more than the number of strips: two strips give 3. The prefix goes on
    // titles and lines, not on totals or ticks.
    EXPECT_EQ(gui.ticks(), expected);
    EXPECT_EQ(gui.lines(),
              (std::vector<std::string>{"[1/2] Merging images...", "[1/2] Splitting images..."}));
}

TEST(Splitter, WithoutMergeEveryImageIsSplitOnItsOwn) {
    ScratchDir dir;
    savePng(dir / "a.png", drawStrip(800, 2500, {{100, 1100}, {1200, 2400}}));
    savePng(dir / "b.png", drawStrip(800, 1000, {{100, 900}}));  // not taller than the screen
    // Covers the attached short form and the long form with an equals sign. Without -m, b.png is
    // neither joined to a.png nor renamed, and a.png gives way to its pages.
    split({"-y1448", "--width=1072", dir.path().string()});
    EXPECT_EQ(listFiles(dir.path()), (std::vector<std::string>{"a-0001.png", "a-0002.png", "b.png"}));
}

TEST(Splitter, Refusals) {
    ScratchDir dir;
    fs::create_directories(dir / "empty");
    ikm::test::writeFile(dir / "file.cbz", "x");
    const std::string folder = (dir / "empty").string();
    struct Refusal {
        std::vector<std::string> args;
        std::string message;
    };
    // Zero counts as unset for both sizes. The first four rows also name an empty folder, so the
    // size message must win over any complaint about the contents. In the last row the sizes are
    // valid and emptiness is what remains to report.
    const Refusal refusals[] = {
        {{"-x", "1072", folder}, "Target height is not set."},
        {{"-y", "0", "-x", "1072", folder}, "Target height is not set."},
        {{"-y", "1448", folder}, "Target width is not set."},
        {{"-y", "1448", "-x", "0", folder}, "Target width is not set."},
        {{"-y", "1448", "-x", "1072", (dir / "file.cbz").string()}, "Provided input is not a directory."},
        {{"-y", "1448", "-x", "1072", (dir / "missing").string()}, "Provided input is not a directory."},
        {{"-y", "1448", "-x", "1072", "-m", folder}, "C2P: Source directory is empty."},
    };
    for (const auto& r : refusals) {
        try {
            split(r.args);
            ADD_FAILURE() << "no refusal: " << testing::PrintToString(r.args);
        } catch (const UserWarning& e) {
            EXPECT_EQ(std::string(e.what()), r.message);
        }
    }
    EXPECT_TRUE(fs::exists(dir / "empty"));  // a user's folder is never removed
}

TEST(Splitter, EmptyWorkFolderIsRemovedBeforeTheWarning) {
    ScratchDir dir;
    const fs::path work = dir / "IKM-work";
    fs::create_directories(work / "OEBPS" / "Images");
    // A file that is not an image does not count as content, so the folder is still reported as
    // empty.
    ikm::test::writeFile(work / "OEBPS" / "Images" / "ComicInfo.xml", "<x/>");
    RecordingReporter gui;
    try {
        splitWebtoon(converterOptions(work), gui, work);
        ADD_FAILURE() << "no warning";
    } catch (const UserWarning& e) {
        EXPECT_EQ(std::string(e.what()), "C2P: Source directory is empty.");
    }
    EXPECT_FALSE(fs::exists(work));
    // The split stage was still announced, with its one tick.
    const auto m = gui.ticks();
    // Guards the end() - 3 below, which would be invalid on a shorter record. With no strips the
    // total is 0 + 1 = 1.
    ASSERT_GE(m.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(m.end() - 3, m.end()),
              (std::vector<std::string>{"Splitting images", "1", "tick"}));
}

TEST(Splitter, InterruptionStopsThePoolAndRemovesTheWorkFolder) {
    // Merging this folder takes four ticks, one per folder, so a count of 5 is reached only once
    // splitting has begun.
    for (const int stopTicks : {0, 5}) {  // during merging, during splitting
        ScratchDir dir;
        const fs::path work = makeWorkFolder(dir);
        RecordingReporter gui("", stopTicks);
        try {
            // The reporter owns the stop source, so its token must be passed here for the stop to
            // reach the splitter.
            splitWebtoon(converterOptions(work), gui, work, gui.stopSource().get_token());
            ADD_FAILURE() << "not interrupted";
        } catch (const UserWarning& e) {
            EXPECT_EQ(std::string(e.what()), "Conversion interrupted.");
        }
        EXPECT_FALSE(fs::exists(work)) << stopTicks;
    }
}

TEST(Splitter, FailedItemEndsTheRunWithItsCause) {
    for (const bool converter : {true, false}) {
        ScratchDir dir;
        const fs::path folder = dir / "IKM-work";
        fs::create_directories(folder / "ch");
        savePng(folder / "a.png", drawStrip(800, 2500, {{100, 2400}}));
        ikm::test::writeFile(folder / "ch" / "broken.png", "not a picture");
        try {
            SilentReporter quiet;
            // Both rounds use the same options and differ only in the third argument; an empty
            // path means that no folder is handed over for removal.
            splitWebtoon(converterOptions(folder), quiet, converter ? folder : fs::path());
            ADD_FAILURE() << "no failure";
        } catch (const WorkerCrashed& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("One of workers crashed. Cause: ")) << e.what();
            EXPECT_FALSE(e.detail().empty());
        }
        // The converter's folder goes; a user's folder stays, partly processed.
        EXPECT_EQ(fs::exists(folder), !converter);
        if (!converter) {
            // The input that failed must survive in a user's folder.
            EXPECT_TRUE(fs::exists(folder / "ch" / "broken.png"));
        }
    }
}

TEST(Splitter, InputsBeforeAFailureStayProcessed) {
    ScratchDir dir;
    fs::create_directories(dir / "one");
    savePng(dir / "one" / "a.png", drawStrip(800, 2500, {{100, 1100}, {1200, 2400}}));
    try {
        // Folder "two" is never created. Inputs are checked one at a time as their turn comes, so
        // "one" is already split when the refusal is thrown; checking them all up front would
        // leave a.png whole and break this test.
        split({"-y", "1448", "-x", "1072", (dir / "one").string(), (dir / "two").string()});
        ADD_FAILURE() << "no failure";
    } catch (const UserWarning& e) {
        EXPECT_EQ(std::string(e.what()), "Provided input is not a directory.");
    }
    EXPECT_EQ(listFiles(dir / "one"), (std::vector<std::string>{"a-0001.png", "a-0002.png"}));
}

TEST(Splitter, LinkedFoldersOutsideTheTreeAreNotTouched) {
    ScratchDir dir;
    fs::create_directories(dir / "outside");
    fs::create_directories(dir / "book");
    savePng(dir / "outside" / "a.png", drawStrip(800, 2500, {{100, 1100}, {1200, 2400}}));
    savePng(dir / "outside" / "b.png", drawStrip(800, 2500, {{100, 2400}}));
    savePng(dir / "book" / "p.png", drawStrip(800, 2500, {{100, 1100}, {1200, 2400}}));
    // The link sits inside the input tree, so a folder walk that followed it would merge and split
    // a.png and b.png outside the tree.
    fs::create_directory_symlink(dir / "outside", dir / "book" / "linked");
    split({"-y", "1448", "-x", "1072", "-m", (dir / "book").string()});
    EXPECT_EQ(listFiles(dir / "outside"), (std::vector<std::string>{"a.png", "b.png"}));
    // Shows that the run did process the book, so the untouched outside folder is not just the
    // result of a run that did nothing.
    EXPECT_TRUE(fs::exists(dir / "book" / "p-0001.png"));
}

}  // namespace
}  // namespace ikm::webtoon
