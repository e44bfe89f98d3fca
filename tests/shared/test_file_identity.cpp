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

// A finished file goes onto a name only while the name holds the file recorded there (an empty
// claim of ours): an empty look-alike of the user's, a link to our file or a folder stays as it
// is, and so does the finished file.
TEST(ReplaceRecordedFile, TakesOnlyTheRecordedName) {
    const test::ScratchDir dir;
    struct Case {
        const char* what;
        std::function<void(const fs::path& name)> after;  // what happens to the name once recorded
        bool replaced;
    };
    const std::vector<Case> cases{
        {"unchanged", [](const fs::path&) {}, true},
        {"an empty file of the user's in its place",
         [&](const fs::path& f) {
             test::writeFile(dir / "other", "");
             fs::rename(dir / "other", f);
         },
         false},
        {"a link to it in its place",
         [&](const fs::path& f) {
             fs::rename(f, dir / "moved");
             fs::create_symlink(dir / "moved", f);
         },
         false},
        {"a folder in its place",
         [](const fs::path& f) {
             fs::remove(f);
             fs::create_directory(f);
         },
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path name = dir / ("book" + std::to_string(++n) + ".azw3");
        test::writeFile(name, "");
        const std::optional<FileIdentity> recorded = ownRegularFile(name);
        ASSERT_TRUE(recorded.has_value());
        c.after(name);
        const fs::path finished = dir / ("finished" + std::to_string(n));
        test::writeFile(finished, "the book");
        const std::optional<FileIdentity> there = ownRegularFile(name);
        const int error = replaceRecordedFile(finished, name, *recorded);
        if (c.replaced) {
            EXPECT_EQ(error, 0);
            EXPECT_EQ(test::readFile(name), "the book");
        } else {
            EXPECT_EQ(error, EEXIST);
            EXPECT_EQ(test::readFile(finished), "the book") << "the finished file stays where it was";
            EXPECT_EQ(ownRegularFile(name), there) << "what stands there stays";
            EXPECT_TRUE(fs::exists(fs::symlink_status(name)));
        }
    }
    EXPECT_TRUE(fs::is_symlink(dir / "book3.azw3")) << "a link is never replaced or followed";
    EXPECT_EQ(test::readFile(dir / "moved"), "");
}

}  // namespace
}  // namespace ikm
