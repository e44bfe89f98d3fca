// Runs of the real ikm-c2p executable.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "image/codec/decode.h"
#include "startup/c2p.h"
#include "webtoon/splitter_options.h"

namespace ikm::test {
namespace {

// Runs of the real executable expect this line ahead of the usage text. The in-process calls of
// c2pMain() expect USAGE at the very start of standard output, so the banner has to be printed
// outside c2pMain().
constexpr const char* BANNER = "redad2izuzu v9.4.3 - Written by Tebbworth.\n";
constexpr const char* USAGE = "usage: ikm-c2p [options] [input]\n";

TEST(C2p, HelpWithoutInput) {
    // Sizes without a folder count as no input: help with status 1, the same as an empty command
    // line. An explicit --help ends with 0.
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-y", "1448", "-x", "1072"}}) {
        const ProgramResult r = runProgram("ikm-c2p", args);
        EXPECT_EQ(r.status, 1);
        // rfind(text, 0) can match at position 0 only, so this is a prefix test.
        EXPECT_EQ(r.out.rfind(std::string(BANNER) + USAGE, 0), 0u) << r.out;
        for (const char* text :
             {"MANDATORY:", "MAIN:", "OTHER:", "-y HEIGHT, --height HEIGHT", "-m, --merge",
              "Create debug file for every split image", "Show this help message and exit"}) {
            EXPECT_NE(r.out.find(text), std::string::npos) << text;
        }
    }
    const ProgramResult help = runProgram("ikm-c2p", {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find(USAGE), std::string::npos);
}

TEST(C2p, CommandLineOutcomesOfTheFrontEnd) {
    ScratchDir dir;
    fs::create_directories(dir / "empty");
    const std::string folder = (dir / "empty").string();
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // Status 2 marks a command line that cannot be parsed, and its message goes to standard error.
    // Help goes to standard output, with 0 when it was asked for and 1 when the folder is absent.
    const Case cases[] = {
        {{}, 1},                            // help
        {{"-y", "1448", "-x", "1072"}, 1},  // options but no folder: help
        {{"-h", folder}, 0},
        {{"--bogus", folder}, 2},
        {{"-y", folder}, 2},  // not a number
        {{"-y", "14.5", folder}, 2},
        {{"-x"}, 2},  // missing value
    };
    for (const auto& c : cases) {
        RecordingReporter reporter;
        // GoogleTest allows one active capture per stream, so both must be collected before the
        // next case starts its own.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int status = c2pMain(webtoon::parseSplitterArgs(c.args), reporter);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status) << testing::PrintToString(c.args);
        if (c.status == 2) {
            EXPECT_TRUE(err.starts_with(std::string(USAGE) + "ikm-c2p: error: ")) << err;
        } else {
            EXPECT_TRUE(out.starts_with(USAGE)) << out;
        }
        // Help and parse errors are written straight to the streams; the reporter must not see
        // them.
        EXPECT_TRUE(reporter.lines().empty());
    }
}

TEST(C2p, MalformedCommandLineEndsWithStatusTwo) {
    ScratchDir dir;
    for (const auto& args : std::vector<std::vector<std::string>>{{"--bogus", dir.path().string()},
                                                                  {"-y", "tall", dir.path().string()},
                                                                  {dir.path().string(), "-y"}}) {
        const ProgramResult r = runProgram("ikm-c2p", args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind(std::string(USAGE) + "ikm-c2p: error: ", 0), 0u) << r.err;
    }
}

TEST(C2p, RefusesAMissingScreenSize) {
    ScratchDir dir;
    // The line parses, so this is status 1 and not 2: a size left out is found after parsing, and
    // the message names the one that is absent.
    const ProgramResult noWidth = runProgram("ikm-c2p", {"-y", "1448", dir.path().string()});
    EXPECT_EQ(noWidth.status, 1);
    EXPECT_NE(noWidth.err.find("Target width is not set."), std::string::npos) << noWidth.err;
    const ProgramResult noHeight = runProgram("ikm-c2p", {"-x", "1072", dir.path().string()});
    EXPECT_EQ(noHeight.status, 1);
    EXPECT_NE(noHeight.err.find("Target height is not set."), std::string::npos) << noHeight.err;
}

TEST(C2p, SplitsARealComicFolder) {
    ScratchDir dir;
    const fs::path folder = dir / "Page Blanche";
    for (const char* page :
         {"PageBlanche_Page_001.jpg", "PageBlanche_Page_002.jpg", "PageBlanche_Page_003.jpg"}) {
        copyFixture(fs::path("folders/idpf-page-blanche-images") / page, folder);
    }
    const ProgramResult r = runProgram("ikm-c2p", {"-m", "-y", "1448", "-x", "1072", folder.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Merging images...\nSplitting images...\n"), std::string::npos) << r.out;

    // Three 1200 x 1577 pages make one 4731-row strip, cut into pages of at most 1.5 x 1448
    // rows at the full width, named after the first page.
    const auto files = listFiles(folder);
    // Uncut, 4731 rows at 2172 or fewer per page would need three pages. Gaps may be dropped on
    // the way, so only two are demanded.
    ASSERT_GE(files.size(), 2u);
    int rows = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        char name[64];
        // Numbers start at 1 and have four digits: i = 0 gives PageBlanche_Page_001-0001.png. As
        // each listed file must match such a name, a source JPEG left in the folder fails here
        // too.
        std::snprintf(name, sizeof name, "PageBlanche_Page_001-%04zu.png", i + 1);
        EXPECT_EQ(files[i], name);
        const Image page = decodeImage(folder / files[i]);
        EXPECT_EQ(page.width(), 1200);
        EXPECT_LE(page.height(), 2172);
        rows += page.height();
    }
    EXPECT_LE(rows, 3 * 1577);
    EXPECT_GE(rows, 1577);  // the pictures are there, only gaps are gone
}

// The splitter's stages draw the same bar on a terminal; --no-progress turns it off.
TEST(C2p, ProgressBarOnATerminalUnlessSwitchedOff) {
    ScratchDir dir;
    // Each round needs its own copy of the pages, because a run replaces the folder's content with
    // the cut pages.
    for (const bool off : {false, true}) {
        const fs::path folder = dir / (off ? "off" : "on");
        for (const char* page : {"PageBlanche_Page_001.jpg", "PageBlanche_Page_002.jpg"}) {
            copyFixture(fs::path("folders/idpf-page-blanche-images") / page, folder);
        }
        std::vector<std::string> args{"-m", "-y", "1448", "-x", "1072", folder.string()};
        if (off) {
            args.push_back("--no-progress");
        }
        const ProgramResult r = runProgramOnTerminal("ikm-c2p", args, {{"TERM", "xterm"}});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("Merging images...\nSplitting images...\n"), std::string::npos) << r.out;
        if (off) {
            EXPECT_EQ(r.err, "");
        } else {
            // One merged folder, then the split: one step at once and one for the strip.
            for (const char* text : {"\rCombining images [", " 1/1 ", "\rSplitting images [", " 2/2 "}) {
                EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;
            }
            EXPECT_TRUE(r.err.ends_with("\r\n")) << r.err;
        }
    }
}

TEST(C2p, LeavesAFolderOfScreenSizedPagesAlone) {
    ScratchDir dir;
    const fs::path folder = dir / "pages";
    copyFixture("folders/idpf-page-blanche-images/PageBlanche_Page_001.jpg", folder);
    // The page is 1200 x 1577 and fits the 1200 x 1600 screen given here, so the folder must keep
    // its JPEG under the old name, with no PNG beside it.
    const ProgramResult r = runProgram("ikm-c2p", {"-y", "1600", "-x", "1200", folder.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listFiles(folder), std::vector<std::string>{"PageBlanche_Page_001.jpg"});
}

}  // namespace
}  // namespace ikm::test
