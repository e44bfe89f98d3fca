/*
 * Exercises placeAsNewFile, which moves a finished book into a folder under the first free name of
 * a series, and createNewFile, which claims a single name. A NameCandidate turns the attempt
 * number into a path, and PlacingCalls holds the system calls as replaceable functions, so that
 * failing() can produce errors on demand. While it waits for its name, the book lies in a staging
 * folder inside the output folder. sweepTempFolders clears that folder after a killed run, and
 * UnplacedBook reports where a book was kept after a failure.
 */
#include "startup/shared/claim_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/test_support.h"
#include "startup/shared/temp_folder.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

// Attempt 0 gives Book.cbz, 1 gives Book_ikm0.cbz and 2 gives Book_ikm1.cbz. The folder is
// captured by value because the lambda outlives this call.
NameCandidate booksIn(const fs::path& folder) {
    return [folder](unsigned n) {
        return folder / (n == 0 ? std::string("Book.cbz") : "Book_ikm" + std::to_string(n - 1) + ".cbz");
    };
}

// Hidden files and folders are listed too, so comparing the whole set also reveals leftovers of a
// placement.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

TEST(PlaceAsNewFile, TakesTheFirstFreeNameAndNeverReplaces) {
    const test::ScratchDir dir;
    writeFile(dir / "made.zip", "new book");
    fs::create_directories(dir / "out");
    writeFile(dir / "out" / "Book.cbz", "someone else's book");
    fs::create_directories(dir / "out" / "Book_ikm0.cbz");  // a folder of that name counts too
    // Attempt 0 meets the file and attempt 1 the folder, so the third name is the first free one.
    EXPECT_EQ(placeAsNewFile(dir / "made.zip", booksIn(dir / "out")), dir / "out" / "Book_ikm1.cbz");
    EXPECT_EQ(readFile(dir / "out" / "Book.cbz"), "someone else's book");
    EXPECT_EQ(readFile(dir / "out" / "Book_ikm1.cbz"), "new book");
    EXPECT_EQ(namesIn(dir / "out"), (std::set<std::string>{"Book.cbz", "Book_ikm0.cbz", "Book_ikm1.cbz"}));
    EXPECT_FALSE(fs::exists(dir / "made.zip")) << "moved, not copied";
    const fs::perms mode = fs::status(dir / "out" / "Book_ikm1.cbz").permissions();
    EXPECT_NE(mode & fs::perms::owner_read, fs::perms::none);
    EXPECT_NE(mode & fs::perms::owner_write, fs::perms::none);
}

TEST(PlaceAsNewFile, ParallelPlacementsAllKeepTheirFiles) {
    const test::ScratchDir dir;
    fs::create_directories(dir / "out");
    constexpr int COUNT = 8;
    for (int i = 0; i < COUNT; ++i) {
        writeFile(dir / ("made" + std::to_string(i)), "book " + std::to_string(i));
    }
    // Sized before the threads start: each one writes only its own element and the vector never
    // grows, so no lock is needed.
    std::vector<fs::path> placed(COUNT);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < COUNT; ++i) {
            // i is copied, as the loop changes it while the threads run. The block around them
            // ends before placed is read, and the jthread destructors join there.
            threads.emplace_back([&, i] {
                placed[i] = placeAsNewFile(dir / ("made" + std::to_string(i)), booksIn(dir / "out"));
            });
        }
    }
    std::set<std::string> contents;
    for (const fs::path& p : placed) {
        contents.insert(readFile(p));
    }
    // Every book has its own text, so one overwritten by another would lower the count to 7.
    EXPECT_EQ(contents.size(), static_cast<std::size_t>(COUNT));
    EXPECT_EQ(namesIn(dir / "out").size(), static_cast<std::size_t>(COUNT)) << "no temporary copy stays";
}

TEST(PlaceAsNewFile, TheCompanionNameMustBeFreeToo) {
    const test::ScratchDir dir;
    writeFile(dir / "made.zip", "new book");
    fs::create_directories(dir / "out");
    writeFile(dir / "out" / "Book.mobi", "an earlier MOBI whose EPUB is gone");
    // For Book.cbz this asks for Book.mobi, which is taken, so the free name Book.cbz is passed
    // over as well.
    const auto mobi = [](const fs::path& epub) { return fs::path(epub).replace_extension(".mobi"); };
    EXPECT_EQ(placeAsNewFile(dir / "made.zip", booksIn(dir / "out"), mobi), dir / "out" / "Book_ikm0.cbz");
    EXPECT_EQ(readFile(dir / "out" / "Book.mobi"), "an earlier MOBI whose EPUB is gone");
    EXPECT_EQ(namesIn(dir / "out"), (std::set<std::string>{"Book.mobi", "Book_ikm0.cbz", "Book_ikm0.mobi"}));
    // The companion name is claimed as an empty file, so nobody else can take it before it is
    // filled.
    EXPECT_EQ(readFile(dir / "out" / "Book_ikm0.mobi"), "");
}

TEST(PlaceAsNewFile, AFolderThatCannotTakeTheFileFails) {
    const test::ScratchDir dir;
    writeFile(dir / "made.zip", "new book");
    writeFile(dir / "plain", "a file, not a folder");
    for (const fs::path& folder : {dir / "missing", dir / "plain"}) {
        EXPECT_THROW(placeAsNewFile(dir / "made.zip", booksIn(folder)), fs::filesystem_error) << folder;
    }
    // The missing folder is not created and the book keeps its old place.
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"made.zip", "plain"}));
}

TEST(PlaceAsNewFile, OnTheSameFileSystemTheBookIsMovedNotCopied) {
    const test::ScratchDir dir;
    writeFile(dir / "made.zip", "new book");
    fs::create_directories(dir / "out");
    struct stat before {};
    ASSERT_EQ(::stat((dir / "made.zip").c_str(), &before), 0);
    const fs::path placed = placeAsNewFile(dir / "made.zip", booksIn(dir / "out"));
    struct stat after {};
    ASSERT_EQ(::stat(placed.c_str(), &after), 0);
    // A rename or a hard link keeps the inode number, while a copy would be a new file with its
    // own.
    EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST(PlaceAsNewFile, FromAnotherFileSystemTheBookIsCopiedAndTheOriginalGoes) {
    const test::ScratchDir dir;
    fs::create_directories(dir / "out");
    const fs::path shm = "/dev/shm";
    struct stat a {};
    struct stat b {};
    // The test needs two devices, as a rename cannot cross from one to another. It is skipped
    // where /dev/shm is absent or shares the device of the scratch folder.
    if (::stat(shm.c_str(), &a) != 0 || ::stat(dir.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
        GTEST_SKIP() << "no second file system";
    }
    // This lies outside the scratch folder, so the process id keeps test runs at the same time
    // apart.
    const fs::path from = shm / ("ikm-test-book-" + std::to_string(::getpid()));
    writeFile(from, "new book");
    EXPECT_EQ(placeAsNewFile(from, booksIn(dir / "out")), dir / "out" / "Book.cbz");
    EXPECT_EQ(readFile(dir / "out" / "Book.cbz"), "new book");
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(namesIn(dir / "out"), (std::set<std::string>{"Book.cbz"}));
}

// A run killed while it places a book leaves only a staging folder of its own, which the next
// sweep of the output folder takes: no hidden file stays there for ever.
TEST(PlaceAsNewFile, AKilledPlacementLeavesNothingASweepDoesNotTake) {
    const test::ScratchDir dir;
    fs::create_directories(dir / "out");
    writeFile(dir / "out" / "Book.cbz", "an earlier book");
    writeFile(dir / "made.zip", "new book");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The first name is taken: the kill comes while the book waits for the second.
        const NameCandidate names = [&](unsigned n) {
            // SIGKILL cannot be caught and no destructor runs, so the child's staging folder stays
            // behind with the book in it.
            if (n > 0) {
                ::raise(SIGKILL);
            }
            return dir / "out" / "Book.cbz";
        };
        // The _exit after this is reached only if the kill did not come. It keeps the child from
        // running the rest of the test program, and the WIFSIGNALED check in the parent then
        // fails.
        placeAsNewFile(dir / "made.zip", names);
        ::_exit(0);
    }
    int status = 0;
    // Waiting comes before the sweep: once the child is dead, it no longer holds its staging
    // folder.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    sweepTempFolders(dir / "out", BOOK_STAGING_PREFIX);
    EXPECT_EQ(namesIn(dir / "out"), (std::set<std::string>{"Book.cbz"}));
    EXPECT_EQ(readFile(dir / "out" / "Book.cbz"), "an earlier book");
}

// which is a list of words looked up as substrings, so "noreplace link plain" replaces three calls
// and leaves the others real. error serves only chmod and noreplace; the link call gives EPERM and
// the plain rename EIO whatever is passed.
PlacingCalls failing(const std::string& which, int error) {
    PlacingCalls calls = systemPlacingCalls();
    const auto fail = [error](const fs::path&, const fs::path&) { return error; };
    if (which.find("chmod") != std::string::npos) {
        calls.setMode = [error](int, unsigned) { return error; };
    }
    if (which.find("noreplace") != std::string::npos) {
        calls.renameNoReplace = fail;
    }
    if (which.find("link") != std::string::npos) {
        calls.hardLink = [](const fs::path&, const fs::path&) { return EPERM; };
    }
    if (which.find("plain") != std::string::npos) {
        calls.rename = [](const fs::path&, const fs::path&) { return EIO; };
    }
    return calls;
}

// A failure once the book is whole never loses it: it stays under a clearly named file beside the
// wanted name (or, when even that cannot be made, in a staging folder no sweep takes), and the
// error says where.
TEST(PlaceAsNewFile, AFailureAfterTheBookIsWholeKeepsItAndSaysWhere) {
    struct Case {
        const char* name;
        PlacingCalls calls;
        bool inStaging;  // no file can be renamed at all
    };
    // The error number decides what happens next. EACCES from the first rename is final, although
    // a hard link would have worked. EINVAL means that the flag is not supported, so the other
    // ways are tried, and here they fail too.
    const std::vector<Case> cases = {
        {"chmod fails", failing("chmod", EPERM), false},
        {"rename fails", failing("noreplace", EACCES), false},
        {"no rename flag, no hard links, no rename", failing("noreplace link plain", EINVAL), true},
    };
    for (const Case& c : cases) {
        const test::ScratchDir dir;
        fs::create_directories(dir / "out");
        writeFile(dir / "out" / "Book.cbz", "someone else's book");
        writeFile(dir / "made.zip", "new book");
        try {
            placeAsNewFile(dir / "made.zip", booksIn(dir / "out"), {}, c.calls);
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const UnplacedBook& e) {
            const fs::path kept = e.kept();
            EXPECT_EQ(readFile(kept), "new book") << c.name;
            EXPECT_NE(std::string(e.what()).find(kept.string()), std::string::npos)
                << c.name << ": " << e.what();
            const std::string keptName = kept.filename().string();
            if (c.inStaging) {
                // With no rename possible, the book stays in its staging folder, whose name still
                // has the prefix that the sweep looks for. The sweep below must leave it alone all
                // the same.
                EXPECT_TRUE(kept.parent_path().filename().string().starts_with(BOOK_STAGING_PREFIX)) << kept;
            } else {
                EXPECT_EQ(kept.parent_path(), dir / "out") << c.name;
                EXPECT_TRUE(keptName.starts_with("Book (unplaced ") && keptName.ends_with(").cbz"))
                    << keptName;
            }
            sweepTempFolders(dir / "out", BOOK_STAGING_PREFIX);
            EXPECT_EQ(readFile(kept), "new book") << c.name << ": the next sweep leaves it";
            EXPECT_EQ(readFile(dir / "out" / "Book.cbz"), "someone else's book") << c.name;
            // One new name beside the old book and no more: an empty file made to claim
            // Book_ikm0.cbz must be gone after the failed rename.
            std::set<std::string> expected{"Book.cbz",
                                           c.inStaging ? kept.parent_path().filename().string() : keptName};
            EXPECT_EQ(namesIn(dir / "out"), expected) << c.name;
        }
    }
}

TEST(PlaceAsNewFile, ANameTheFileSystemRefusesKeepsTheBookUnderAShortOne) {
    const test::ScratchDir dir;
    fs::create_directories(dir / "out");
    writeFile(dir / "made.zip", "new book");
    const std::string longStem(300, 'x');
    // The attempt number is ignored, so the name stays 304 bytes long, over the usual limit of
    // 255. The search has to end with an error instead of trying for ever.
    const NameCandidate names = [&](unsigned) { return dir / "out" / (longStem + ".cbz"); };
    try {
        placeAsNewFile(dir / "made.zip", names);
        ADD_FAILURE() << "no error";
    } catch (const UnplacedBook& e) {
        EXPECT_EQ(readFile(e.kept()), "new book");
        EXPECT_EQ(e.kept().parent_path(), dir / "out");
        // The kept name cannot simply be the wanted one with an addition, as that would be refused
        // too.
        EXPECT_LE(e.kept().filename().string().size(), 255u);
    } catch (const fs::filesystem_error& e) {
        ADD_FAILURE() << "the book is lost: " << e.what();
    }
}

// Without RENAME_NOREPLACE and without hard links (FAT), the name is claimed as an empty file of
// ours and renamed over: the book takes its name and nothing is replaced.
TEST(PlaceAsNewFile, WithoutTheRenameFlagOrHardLinksTheNameIsClaimedFirst) {
    const test::ScratchDir dir;
    fs::create_directories(dir / "out");
    writeFile(dir / "out" / "Book.cbz", "someone else's book");
    writeFile(dir / "made.zip", "new book");
    // EINVAL rules out the flag and the hard link fails, but the plain rename is real. Book.cbz
    // exists and cannot be claimed, so Book_ikm0.cbz is created empty and the book is renamed over
    // it.
    EXPECT_EQ(placeAsNewFile(dir / "made.zip", booksIn(dir / "out"), {}, failing("noreplace link", EINVAL)),
              dir / "out" / "Book_ikm0.cbz");
    EXPECT_EQ(readFile(dir / "out" / "Book.cbz"), "someone else's book");
    EXPECT_EQ(readFile(dir / "out" / "Book_ikm0.cbz"), "new book");
    EXPECT_EQ(namesIn(dir / "out"), (std::set<std::string>{"Book.cbz", "Book_ikm0.cbz"}));
}

// false means only that the name is taken, and the existing content stays as it was. Other
// failures, such as a missing parent folder, throw, so a caller cannot mistake them for a lost
// race.
TEST(CreateNewFile, OnlyTheFirstCreatorWins) {
    const test::ScratchDir dir;
    EXPECT_TRUE(createNewFile(dir / "page.png"));
    writeFile(dir / "page.png", "ours");
    EXPECT_FALSE(createNewFile(dir / "page.png"));
    EXPECT_EQ(readFile(dir / "page.png"), "ours");
    EXPECT_THROW(createNewFile(dir / "missing" / "page.png"), fs::filesystem_error);
}

}  // namespace
}  // namespace ikm
