// The write test of a folder leaves no entry in it.
#include <gtest/gtest.h>

#include <cerrno>

#include "common/test_support.h"
#include "startup/shared/write_probe.h"

namespace ikm::test {
namespace {

TEST(WriteProbe, TellsWhetherAFolderTakesANewFileAndLeavesItEmpty) {
    ScratchDir dir;
    EXPECT_EQ(newFileError(dir.path(), ".probe-"), 0);
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_EQ(newFileError(dir / "missing", ".probe-"), ENOENT);
    writeFile(dir / "file", "x");
    EXPECT_EQ(newFileError(dir / "file", ".probe-"), ENOTDIR);
    EXPECT_EQ(fs::directory_iterator(dir.path())->path().filename(), "file");
}

}  // namespace
}  // namespace ikm::test
