#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sources/comic_archive.h"
#include "startup/z2i.h"

namespace ikm {
namespace {

// The command line decides from the tools its run found, not by looking again.
TEST(CheckTools, SevenZipMissingFromTheRunsToolsEndsAnArchiveRun) {
    struct Case {
        std::string source;
        std::vector<std::string> archiveTools;
        bool missing;
    };
    const std::vector<Case> cases{
        {"book.cbz", {"tar", "unar"}, true},
        {"BOOK.CBR", {}, true},
        {"book.cb7", {"tar", SEVENZIP}, false},
        {"pages", {}, false},  // a folder needs no archive tool
    };
    Options options;
    options.format = "CBZ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        testing::internal::CaptureStdout();
        int status = 0;
        try {
            checkTools(options, Tools{c.archiveTools, std::nullopt}, c.source);
        } catch (const ExitRequest& e) {
            status = e.status;
        }
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.missing ? "ERROR: 7z is missing!\n" : "");
        EXPECT_EQ(status, c.missing ? 1 : 0);
    }
}

}  // namespace
}  // namespace ikm
