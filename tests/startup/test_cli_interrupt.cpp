// Interrupting the command-line tools: a signal to the program (kill) or to its whole process
// group (a terminal's Ctrl-C, which reaches 7z and KindleGen too) stops the job, which leaves
// its source and no temporary file, prints one line and ends with 128 + the signal's number.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/test_support.h"
#include "startup/running_program.h"
#include "startup/shared/claim_file.h"
#include "startup/shared/program_lookup.h"

namespace ikm::test {
namespace {

using namespace std::chrono_literals;

struct Interruption {
    const char* name;
    int sig;
    bool wholeGroup;  // as a terminal sends it
};

const std::vector<Interruption> INTERRUPTIONS{
    {"Ctrl-C to the group", SIGINT, true},
    {"SIGTERM to the program", SIGTERM, false},
    {"SIGINT to the program", SIGINT, false},
    {"SIGHUP to the group", SIGHUP, true},
};

// What every interrupted run must show: the exit status of the signal, the one line, the
// source as it was, no book, no temporary file, no tool left running.
void expectInterrupted(const Scene& run, RunningProgram& program, const Interruption& how,
                       const std::vector<std::string>& sourceBefore, int toolPid = 0) {
    const Ended ended = program.wait();
    EXPECT_TRUE(ended.exited) << "killed by signal " << ended.code;
    EXPECT_EQ(ended.code, 128 + how.sig);
    const std::string err = program.err();
    std::size_t lines = 0;
    for (std::size_t at = err.find("Conversion interrupted."); at != std::string::npos;
         at = err.find("Conversion interrupted.", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << err;
    EXPECT_EQ(err.find("Failed"), std::string::npos) << err;
    EXPECT_EQ(program.out().find("Conversion interrupted."), std::string::npos) << program.out();
    EXPECT_EQ(run.sourceFiles(), sourceBefore);
    run.expectTmpEmpty();
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(run.dir / "out")) {
        ADD_FAILURE() << "left in the output folder: " << e.path();
    }
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(run.dir / "in")) {
        const std::string name = e.path().filename().string();
        EXPECT_FALSE(name.starts_with(BOOK_STAGING_PREFIX)) << e.path();
        EXPECT_NE(e.path().extension(), ".mobi") << "a claimed MOBI name is left: " << e.path();
    }
    if (toolPid > 0) {
        EXPECT_NE(::kill(toolPid, 0), 0) << "the tool still runs";
    }
}

void send(const RunningProgram& program, const Interruption& how) {
    if (how.wholeGroup) {
        program.signalGroup(how.sig);
    } else {
        program.signal(how.sig);
    }
}

TEST(CliInterrupt, DuringExtractionTheToolIsStoppedAndTheJobEndsInterrupted) {
    const std::optional<fs::path> sevenZip = findProgram("7z");
    ASSERT_TRUE(sevenZip.has_value());
    for (const Interruption& how : INTERRUPTIONS) {
        SCOPED_TRACE(how.name);
        Scene run;
        run.slowTool("7z", *sevenZip, "x");
        // A 7z archive: a ZIP is unpacked without any tool.
        const fs::path src = copyFixture("cb7/comicbox/Captain Science #001.cb7", run.dir / "in");
        const std::vector<std::string> before = run.sourceFiles();
        RunningProgram z2i("ikm-z2i",
                           {"-p", "KPW5", "-f", "EPUB", "-o", (run.dir / "out").string(), src.string()},
                           run.env());
        const int tool = run.waitForSlowTool();
        ASSERT_GT(tool, 0) << z2i.out() << z2i.err();
        send(z2i, how);
        expectInterrupted(run, z2i, how, before, tool);
    }
}

TEST(CliInterrupt, DuringThePageStageTheJobEndsInterruptedOnceForAllItsSources) {
    for (const Interruption& how : INTERRUPTIONS) {
        SCOPED_TRACE(how.name);
        Scene run;
        // Enough pages, with a costly chain (the rainbow eraser's FFT on upscaled pages), that
        // the stage is still at work when the signal comes.
        run.largePages(run.dir / "in" / "First", 200);
        run.largePages(run.dir / "in" / "Second", 2);
        const std::vector<std::string> before = run.sourceFiles();
        RunningProgram z2i(
            "ikm-z2i",
            {"-p", "KS", "--upscale", "--eraserainbow", "-f", "CBZ", "-o", (run.dir / "out").string(),
             (run.dir / "in" / "First").string(), (run.dir / "in" / "Second").string()},
            run.env());
        ASSERT_TRUE(z2i.waitForOutput("Processing images...")) << z2i.out() << z2i.err();
        send(z2i, how);
        expectInterrupted(run, z2i, how, before);
        EXPECT_EQ(z2i.out().find("Second"), std::string::npos) << "no later job starts";
    }
}

TEST(CliInterrupt, DuringKindleGenItIsStoppedAndItsMobiNameIsGiven) {
    const fs::path kindlegen = fs::path(IKM_BINARY_DIR) / "test-tools" / "kindlegen";
    for (const Interruption& how : INTERRUPTIONS) {
        SCOPED_TRACE(how.name);
        Scene run;
        // The version check runs the stand-in; the conversion of the EPUB sleeps.
        run.slowTool("kindlegen", kindlegen, "*.epub");
        const fs::path src = copyFixture("cbz/comic-info/BusterBear10.cbz", run.dir / "in");
        const std::vector<std::string> before = run.sourceFiles();
        RunningProgram z2i("ikm-z2i", {"-p", "KV", "-f", "MOBI", src.string()}, run.env());
        const int tool = run.waitForSlowTool();
        ASSERT_GT(tool, 0) << z2i.out() << z2i.err();
        send(z2i, how);
        const Ended ended = z2i.wait();
        EXPECT_TRUE(ended.exited);
        EXPECT_EQ(ended.code, 128 + how.sig);
        EXPECT_EQ(z2i.err(), "Conversion interrupted.\n");
        EXPECT_EQ(z2i.out().find("KindleGen failed"), std::string::npos) << z2i.out();
        EXPECT_EQ(run.sourceFiles(), before) << "neither the EPUB nor the MOBI's name stays";
        EXPECT_TRUE(fs::exists(src));
        EXPECT_FALSE(fs::exists(run.dir / "in" / "BusterBear10.mobi"));
        run.expectTmpEmpty();
        EXPECT_NE(::kill(tool, 0), 0) << "KindleGen still runs";
    }
}

TEST(CliInterrupt, TheSplitterStopsToo) {
    Scene run;
    // Strips to merge and split: the pools are busy when the signal comes.
    for (int c = 0; c < 8; ++c) {
        run.largePages(run.dir / "in" / "Strip" / ("c" + std::to_string(c)), 30);
    }
    RunningProgram c2p("ikm-c2p", {"-y", "1448", "-x", "1072", "-m", (run.dir / "in" / "Strip").string()},
                       run.env());
    ASSERT_TRUE(c2p.waitForOutput("Merging images...")) << c2p.out() << c2p.err();
    c2p.signalGroup(SIGINT);
    const Ended ended = c2p.wait();
    EXPECT_TRUE(ended.exited);
    EXPECT_EQ(ended.code, 130);
    EXPECT_EQ(c2p.err(), "Conversion interrupted.\n");
}

}  // namespace
}  // namespace ikm::test
