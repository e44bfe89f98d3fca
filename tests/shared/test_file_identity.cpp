#include "startup/shared/file_identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/test_support.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;

// A file is taken away only while its name still holds the file recorded: whatever a user put in
// its place stays, and nothing is done through a link.
TEST(RemoveIfStill, TakesOnlyTheRecordedFile) {
    const test::ScratchDir dir;
    struct Case {
        const char* what;
        std::function<void(const fs::path& file)> after;  // what happens to the name once recorded
        bool removed;
    };
    const std::vector<Case> cases{
        {"unchanged", [](const fs::path&) {}, true},
        {"written into", [](const fs::path& f) { test::writeFile(f, "more"); }, true},
        {"replaced by another file",
         [&](const fs::path& f) {
             test::writeFile(dir / "other", "the user's");
             fs::rename(dir / "other", f);
         },
         false},
        {"replaced by a link to it",
         [&](const fs::path& f) {
             fs::rename(f, dir / "moved");
             fs::create_symlink(dir / "moved", f);
         },
         false},
        {"replaced by a folder",
         [](const fs::path& f) {
             fs::remove(f);
             fs::create_directory(f);
         },
         false},
        {"gone", [](const fs::path& f) { fs::remove(f); }, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir / ("book" + std::to_string(++n) + ".epub");
        test::writeFile(file, "ours");
        const std::optional<FileIdentity> recorded = ownRegularFile(file);
        ASSERT_TRUE(recorded.has_value());
        c.after(file);
        EXPECT_EQ(removeIfStill(file, *recorded), c.removed);
        if (c.removed) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
        } else if (std::string(c.what) != "gone") {
            EXPECT_TRUE(fs::exists(fs::symlink_status(file))) << "what stands there now stays";
        }
    }
    EXPECT_EQ(test::readFile(dir / "moved"), "ours") << "a link's target is never touched";
    EXPECT_FALSE(ownRegularFile(dir / "no-such-file").has_value());
}

}  // namespace
}  // namespace ikm
