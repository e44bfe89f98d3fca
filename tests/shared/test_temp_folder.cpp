/*
 * Checks the life of a TempFolder, from creation through move, release and removal, and
 * sweepTempFolders, which deletes leftovers of a prefix unless a running process holds them
 * locked. Most tests set TMPDIR to a private folder, so default work folders and sweeps stay
 * inside it. The main sweep test forks a second process that holds a lock of its own, and two
 * pipes keep parent and child in step.
 */
#include "startup/shared/temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "common/test_support.h"
#include "startup/shared/file_tree.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;

// Points TMPDIR at a private folder for the length of a test.
class PrivateTmpdir {
public:
    const fs::path& path() const { return outer_.path(); }

private:
    // Declared before tmpdir_, whose initialiser reads its path; in reverse order of destruction
    // it also outlives it. The lower-case prefix is one the default sweep leaves alone.
    TempFolder outer_{{}, "ikm-test-"};
    test::ScopedEnv tmpdir_{"TMPDIR", outer_.path().string()};
};

TEST(TempFolder, PrivateUniqueAndRemovedAtTheEnd) {
    PrivateTmpdir tmpdir;
    fs::path first;
    {
        TempFolder a;
        TempFolder b;
        first = a.path();
        EXPECT_EQ(a.path().parent_path(), tmpdir.path());
        EXPECT_TRUE(a.path().filename().string().starts_with("IKM-"));
        EXPECT_NE(a.path(), b.path());
        struct stat st {};
        ASSERT_EQ(::stat(a.path().c_str(), &st), 0);
        // The mask keeps the permission bits; 0700 shuts out group and others.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // A file and nested folders make sure that removal is recursive, as an empty folder could
        // be deleted with a plain rmdir.
        std::ofstream(a.path() / "f") << "x";
        fs::create_directories(a.path() / "sub/sub");
    }
    EXPECT_FALSE(fs::exists(first));
}

TEST(TempFolder, ReleaseMoveAndRemove) {
    PrivateTmpdir tmpdir;
    fs::path kept;
    {
        TempFolder a(tmpdir.path(), "vol-");
        EXPECT_TRUE(a.path().filename().string().starts_with("vol-"));
        // Releasing gives up the deletion but keeps the path, which the next line still reads.
        a.release();
        kept = a.path();
    }
    EXPECT_TRUE(fs::is_directory(kept));

    TempFolder moved;
    const fs::path p = moved.path();
    {
        TempFolder target(std::move(moved));
        EXPECT_EQ(target.path(), p);
        // The source of a move must own nothing, or two destructors would remove the same folder.
        EXPECT_TRUE(moved.path().empty());
        TempFolder other;
        const fs::path otherPath = other.path();
        other = std::move(target);  // the folder other held goes away
        EXPECT_FALSE(fs::exists(otherPath));
        EXPECT_EQ(other.path(), p);
        // An early removal clears the path as well, leaving the destructor nothing to do.
        other.remove();
        EXPECT_FALSE(fs::exists(p));
        EXPECT_TRUE(other.path().empty());
    }
}

TEST(TempFolder, FailsInAMissingParent) {
    PrivateTmpdir tmpdir;
    EXPECT_THROW(TempFolder(tmpdir.path() / "missing"), std::system_error);
}

TEST(SweepTempFolders, RemovesOnlyUnlockedLeftovers) {
    PrivateTmpdir tmpdir;
    const fs::path t = tmpdir.path();
    fs::create_directories(t / "IKM-stale/OEBPS/Images");
    std::ofstream(t / "IKM-stale/OEBPS/Images/p.jpg") << "x";
    // In the temp folder a plain file with the prefix is a leftover too.
    std::ofstream(t / "IKM-stalefile") << "x";
    fs::create_directories(t / "other");
    fs::create_directories(t / "ikm-lowercase");
    // A link with the prefix is kept, and the folder it points to must not be emptied through it.
    fs::create_directory_symlink(t / "other", t / "IKM-link");
    // Held by this very process, so the sweep must respect the locks of its own process.
    TempFolder live;
    // The container a running job writes beside its volume folder is that job's too.
    const fs::path container = live.path().string() + "_comic.zip";
    std::ofstream(container) << "zip";
    std::ofstream(t / "IKM-stale_comic.zip") << "zip";

    // Another process holding its work folder, as a conversion running beside us would.
    int toChild[2];
    // fromChild brings the name of the child's folder, and toChild keeps the child alive until its
    // write end is closed.
    int fromChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        {
            // Created after the fork, so the lock belongs to the child.
            TempFolder held;
            held.release();  // the parent checks the folder after this process ends
            const std::string name = held.path().filename().string();
            [[maybe_unused]] ssize_t w = ::write(fromChild[1], name.data(), name.size());
            ::close(fromChild[1]);
            char c;
            [[maybe_unused]] ssize_t r = ::read(toChild[0], &c, 1);  // until the parent closes
        }
        ::_exit(0);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    std::string childName;
    char buf[256];
    // The loop ends at end of file, which arrives only because the parent closed its own copy of
    // the write end above.
    for (ssize_t n; (n = ::read(fromChild[0], buf, sizeof buf)) > 0;) {
        childName.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fromChild[0]);
    // An empty name would turn t / childName into t itself, and the checks below would look at the
    // wrong folder.
    ASSERT_TRUE(childName.starts_with("IKM-"));

    sweepTempFolders();
    EXPECT_FALSE(fs::exists(t / "IKM-stale"));
    EXPECT_FALSE(fs::exists(t / "IKM-stalefile"));
    EXPECT_FALSE(fs::exists(t / "IKM-stale_comic.zip"));
    EXPECT_TRUE(fs::is_directory(live.path()));
    EXPECT_TRUE(fs::exists(container));
    EXPECT_TRUE(fs::is_directory(t / childName));
    EXPECT_TRUE(fs::is_directory(t / "other"));
    EXPECT_TRUE(fs::is_directory(t / "ikm-lowercase"));
    EXPECT_TRUE(fs::is_symlink(t / "IKM-link"));

    // Once that process has ended its lock is gone and the next sweep takes the folder.
    ::close(toChild[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child released the folder, so it outlives the process and its removal below is the work
    // of the sweep.
    EXPECT_TRUE(fs::is_directory(t / childName));
    sweepTempFolders();
    EXPECT_FALSE(fs::exists(t / childName));
    EXPECT_TRUE(fs::is_directory(live.path()));
}

TEST(SweepTempFolders, AnOutputFolderLosesOnlyStaleBookFoldersOfItsPrefix) {
    const test::ScratchDir out;
    fs::create_directories(out / ".ikm-book-stale");
    test::writeFile(out / ".ikm-book-stale" / "book.zip", "half a book");
    // Unlike in the temp folder, a plain file with the prefix survives a sweep of an output
    // folder.
    test::writeFile(out / ".ikm-book-file", "a file of that name is not ours to judge");
    fs::create_directories(out / "IKM-not-this-prefix");
    test::writeFile(out / "Book.cbz", "the user's");
    const TempFolder live(out.path(), ".ikm-book-");
    sweepTempFolders(out.path(), ".ikm-book-");
    EXPECT_FALSE(fs::exists(out / ".ikm-book-stale"));
    EXPECT_TRUE(fs::is_directory(live.path()));
    EXPECT_TRUE(fs::exists(out / ".ikm-book-file"));
    EXPECT_TRUE(fs::is_directory(out / "IKM-not-this-prefix"));
    // The user's own book lies in the swept folder and must keep its content.
    EXPECT_EQ(test::readFile(out / "Book.cbz"), "the user's");
}

}  // namespace
}  // namespace ikm
