/*
 * Builds small folder trees on disk and checks what the tree helpers leave behind: cleaning out
 * stray files, walking to a set depth, deleting trees without going through links, and finding the
 * temp folder. Files are made with the content "x", so reading "x" back later shows that a file
 * outside the deleted tree was left alone. Walk results are turned into paths relative to their
 * top, so the expected order can be written as a plain list.
 */
#include "startup/shared/file_tree.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>

#include "common/test_support.h"
#include "startup/shared/temp_folder.h"
#include "startup/shared/unique_fd.h"

namespace ikm {
namespace {

// The parents come first because an ofstream creates no folders; an existing file is cut to "x".
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

// Keeps the order of the walk. The top folder itself comes out as ".", so that is the first
// element of the expected lists.
std::vector<std::string> folders(const std::vector<WalkEntry>& walk, const fs::path& top) {
    std::vector<std::string> out;
    for (const auto& e : walk) {
        out.push_back(fs::relative(e.folder, top).generic_string());
    }
    return out;
}

TEST(DotClean, RemovesStrayFilesAtAnyDepthOnly) {
    TempFolder tmp;
    const fs::path t = tmp.path();
    const char* stray[] = {"._page1.jpg", ".DS_Store", "a/._x", "a/b/c/.DS_Store", "a/b/._"};
    // Near misses of the two patterns: a dot without the underscore, the characters swapped, the
    // dot missing, and a longer name that merely begins with .DS_Store.
    const char* kept[] = {".hidden.jpg", "a/DS_Store", "a/_.x", "a/b/.DS_Store.bak", "a/b/page.jpg"};
    for (const char* p : stray) {
        touch(t / p);
    }
    for (const char* p : kept) {
        touch(t / p);
    }
    fs::create_directories(t / "._folder");  // folders are not stray files
    dot_clean(t);
    for (const char* p : stray) {
        EXPECT_FALSE(fs::exists(t / p)) << p;
    }
    for (const char* p : kept) {
        EXPECT_TRUE(fs::exists(t / p)) << p;
    }
    EXPECT_TRUE(fs::is_directory(t / "._folder"));
}

TEST(WalkLevel, DescendsAtMostLevelLevelsInNaturalOrder) {
    const test::ScratchDir tmp;  // listed whole: holds nothing but what the test makes
    const fs::path t = tmp.path();
    for (const char* p :
         {"p10.jpg", "p2.jpg", "Ch10/x.jpg", "ch2/y.jpg", "ch2/deep/z.jpg", "ch2/deep/deeper/w.jpg"}) {
        touch(t / p);
    }

    const auto level0 = walkLevel(t, 0);
    ASSERT_EQ(level0.size(), 1u);
    EXPECT_EQ(level0[0].folder, t);
    EXPECT_TRUE(level0[0].dirnames.empty());  // cleared: the walk stops here
    // Numbers compare by value: 2 comes before 10, where plain text order would put p10.jpg first.
    EXPECT_EQ(level0[0].filenames, (std::vector<std::string>{"p2.jpg", "p10.jpg"}));

    // Without a level the walk goes one folder down. Byte order would put Ch10 first, as C sorts
    // before c; here case does not decide, and 2 comes before 10.
    const auto level1 = walkLevel(t);
    EXPECT_EQ(folders(level1, t), (std::vector<std::string>{".", "ch2", "Ch10"}));
    EXPECT_EQ(level1[0].dirnames, (std::vector<std::string>{"ch2", "Ch10"}));
    // This entry is ch2, which does hold "deep" on disk; the list is empty because the walk ends
    // at this level.
    EXPECT_TRUE(level1[1].dirnames.empty());

    const auto level2 = walkLevel(t.string() + "///", 2);
    EXPECT_EQ(level2[0].folder, t);  // trailing separators removed
    // Depth first: ch2/deep follows its parent at once, before the sibling Ch10.
    EXPECT_EQ(folders(level2, t), (std::vector<std::string>{".", "ch2", "ch2/deep", "Ch10"}));

    const auto all = walkTree(t);
    EXPECT_EQ(folders(all, t), (std::vector<std::string>{".", "ch2", "ch2/deep", "ch2/deep/deeper", "Ch10"}));
    EXPECT_EQ(all[3].filenames, (std::vector<std::string>{"w.jpg"}));
}

TEST(WalkLevel, ListsLinkedFoldersWithoutEnteringThem) {
    TempFolder tmp;
    const fs::path t = tmp.path();
    touch(t / "outside/secret.jpg");
    touch(t / "book/page.jpg");
    fs::create_directory_symlink(t / "outside", t / "book/link");
    const auto walk = walkTree(t / "book");
    // A single entry means the link was not entered; it still shows up among the folder names
    // below.
    ASSERT_EQ(walk.size(), 1u);
    EXPECT_EQ(walk[0].dirnames, (std::vector<std::string>{"link"}));
}

TEST(RemoveAllIgnoringErrors, RemovesReadOnlyTreesAndIgnoresMissingOnes) {
    TempFolder tmp;
    const fs::path t = tmp.path();
    touch(t / "ro/inner/page.jpg");
    // Entries of a folder without write permission cannot be unlinked by an ordinary user, so the
    // removal has to restore that right on both levels.
    fs::permissions(t / "ro/inner", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(t / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    removeAllIgnoringErrors(t / "ro");
    EXPECT_FALSE(fs::exists(t / "ro"));
    removeAllIgnoringErrors(t / "missing");  // no throw
    touch(t / "file");
    removeAllIgnoringErrors(t / "file");
    EXPECT_FALSE(fs::exists(t / "file"));
}

TEST(RemoveTree, NeverFollowsALinkAndReachesAnyDepth) {
    const test::ScratchDir tmp;
    const fs::path t = tmp.path();
    touch(t / "outside/keep.jpg");
    touch(t / "tree/page.jpg");
    fs::create_directory_symlink(t / "outside", t / "tree/folder-link");
    fs::create_symlink(t / "outside/keep.jpg", t / "tree/file-link");
    fs::create_symlink(t / "nowhere", t / "tree/dangling");
    // Deeper than the descriptors one walk keeps open, so levels are found again through "..".
    fs::path deep = t / "tree";
    for (int i = 0; i < 100; ++i) {
        deep /= "d";
    }
    touch(deep / "page.jpg");
    // Has to follow touch(), which could not create the file below this level once it is closed.
    fs::permissions(deep.parent_path(), fs::perms::none);  // a level nobody may enter
    EXPECT_TRUE(removeTree(t / "tree"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(t / "tree")));
    EXPECT_EQ(test::readFile(t / "outside/keep.jpg"), "x");

    fs::create_directory_symlink(t / "outside", t / "top-link");
    EXPECT_TRUE(removeTree(t / "top-link"));  // the link, not what it points to
    EXPECT_FALSE(fs::exists(fs::symlink_status(t / "top-link")));
    EXPECT_TRUE(fs::exists(t / "outside/keep.jpg"));
}

TEST(RemoveFolderAt, LeavesWhatNowHasTheFoldersName) {
    const test::ScratchDir tmp;
    const fs::path t = tmp.path();
    touch(t / "work/page.jpg");
    touch(t / "work/.last");
    // Both descriptors are opened before the rename, so they stay with the folder itself and not
    // with its name.
    const UniqueFd parent(::open(t.c_str(), O_RDONLY | O_DIRECTORY));
    const UniqueFd folder(::open((t / "work").c_str(), O_RDONLY | O_DIRECTORY));
    // Someone moves the folder away and puts one of theirs under its name.
    fs::rename(t / "work", t / "moved");
    touch(t / "work/theirs.jpg");
    // The result is false because "work" now leads to another folder than the descriptor does.
    EXPECT_FALSE(removeFolderAt(parent.get(), "work", folder.get(), ".last"));
    EXPECT_EQ(test::readFile(t / "work/theirs.jpg"), "x");
    EXPECT_TRUE(fs::is_empty(t / "moved"))
        << "the folder itself was emptied through its descriptor, last entry last";
}

TEST(SystemTempFolder, HonoursTmpdir) {
    TempFolder tmp;
    // The folder is made before TMPDIR names it, so the variable points to one that exists.
    const test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    EXPECT_EQ(systemTempFolder(), tmp.path());
    EXPECT_GT(freeSpace(tmp.path()), 0u);
}

}  // namespace
}  // namespace ikm
