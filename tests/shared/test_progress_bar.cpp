#include "startup/shared/progress_bar.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <string>

#include "common/test_support.h"

namespace ikm {
namespace {

TEST(ProgressLine, NameBarCountsAndTimes) {
    struct Case {
        int done;
        int total;
        double elapsed;
        int columns;
        std::string expected;
    };
    const Case cases[] = {
        {0, 0, 3, 80, "Processing images 0:03 elapsed"},
        {0, 60, 0, 80, "Processing images [.......................] 0/60 0:00 elapsed"},
        {30, 60, 2, 80, "Processing images [###########............] 30/60 0:02 elapsed, 0:02 left"},
        {60, 60, 3725, 80, "Processing images [#######################] 60/60 1:02:05 elapsed, 0:00 left"},
        {99, 60, 1, 80, "Processing images [#######################] 60/60 0:01 elapsed, 0:00 left"},
        {30, 60, 2, 200, "Processing images [###############...............] 30/60 0:02 elapsed, 0:02 left"},
        // A narrow terminal: the bar goes first, then the name is cut, never the figures.
        {30, 60, 2, 60, "Processing images 30/60 0:02 elapsed, 0:02 left"},
        {30, 60, 2, 40, "Processin 30/60 0:02 elapsed, 0:02 left"},
    };
    for (const Case& c : cases) {
        const std::string line = progressLine("Processing images", c.done, c.total, c.elapsed, c.columns);
        EXPECT_EQ(line, c.expected) << c.done << "/" << c.total << " in " << c.columns;
        EXPECT_LT(static_cast<int>(line.size()), c.columns);
    }
}

std::string drain(int fd) {
    std::string out;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            return out;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// The stages of the GUI's progress events, drawn on a terminal: one line per stage, each
// finished with a line end, labels without the job prefix.
TEST(ProgressBar, DrawsOneLinePerStageOnATerminal) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    {
        const test::ScopedEnv term("TERM", std::string("xterm"));
        ASSERT_TRUE(progressWanted(slave, false));
        EXPECT_FALSE(progressWanted(slave, true)) << "--no-progress";
        ProgressBar bar(slave, progressWanted(slave, false));
        bar.event("Processing images");
        bar.event("3");
        for (int i = 0; i < 3; ++i) {
            bar.event("tick");
        }
        bar.event("1");  // the busy step while volumes are formed has no line of its own
        bar.event("Compressing CBZ files");
        bar.event("2");
        bar.event("tick");
    }
    const std::string shown = drain(master);
    ::close(slave);
    ::close(master);
    EXPECT_NE(shown.find("\rProcessing images ["), std::string::npos) << shown;
    EXPECT_NE(shown.find("3/3 "), std::string::npos) << shown;
    EXPECT_EQ(shown.find("/1 "), std::string::npos) << shown;
    // A finished stage ends its line at once, before anything else is printed.
    EXPECT_NE(shown.find(" left\x1b[K\r\n\rCompressing"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\rCompressing CBZ files ["), std::string::npos) << shown;
    EXPECT_NE(shown.find("1/2 "), std::string::npos) << shown;
    EXPECT_LT(shown.find("Processing"), shown.find("Compressing"));
    // The pseudo-terminal turns each line end into CR LF.
    EXPECT_TRUE(shown.ends_with("\r\n")) << shown;
}

// Nothing on a pipe, a file or a dumb terminal.
TEST(ProgressBar, NothingWhereNoTerminalIs) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    EXPECT_FALSE(progressWanted(pipeFds[1], false));
    {
        ProgressBar bar(pipeFds[1], progressWanted(pipeFds[1], false));
        bar.event("Processing images");
        bar.event("2");
        bar.event("tick");
    }
    ::close(pipeFds[1]);
    EXPECT_EQ(drain(pipeFds[0]), "");
    ::close(pipeFds[0]);

    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    {
        const test::ScopedEnv term("TERM", std::string("dumb"));
        EXPECT_FALSE(progressWanted(slave, false));
    }
    ::close(slave);
    ::close(master);
}

}  // namespace
}  // namespace ikm
