/*
 * Checks how a finished file gets a name in a folder without replacing anything there.
 * placeAsNewFile asks a NameCandidate for names numbered from 0 and moves the file to the first
 * free one, even when several threads compete. createNewFile is the single-name form: it reports
 * whether this call created the file.
 */
#include "startup/shared/claim_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/test_support.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

NameCandidate booksIn(const fs::path& folder) {
    // n = 0 gives "Book.cbz", 1 gives "Book_ikm0.cbz" and 2 gives "Book_ikm1.cbz". The folder is
    // captured by value, so the function stays usable after the argument is gone.
    return [folder](unsigned n) {
        return folder / (n == 0 ? std::string("Book.cbz") : "Book_ikm" + std::to_string(n - 1) + ".cbz");
    };
}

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
    EXPECT_EQ(placeAsNewFile(dir / "made.zip", booksIn(dir / "out")), dir / "out" / "Book_ikm1.cbz");
    EXPECT_EQ(readFile(dir / "out" / "Book.cbz"), "someone else's book");
    EXPECT_EQ(readFile(dir / "out" / "Book_ikm1.cbz"), "new book");
    EXPECT_EQ(namesIn(dir / "out"), (std::set<std::string>{"Book.cbz", "Book_ikm0.cbz", "Book_ikm1.cbz"}));
    EXPECT_FALSE(fs::exists(dir / "made.zip")) << "moved, not copied";
    // The placed file must be readable and writable for its owner, however its name was claimed.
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
    std::vector<fs::path> placed(COUNT);
    {
        // The jthreads join at the end of this block, so the results are complete before they are
        // read. The vector already has its full size, and each thread writes only its own element.
        std::vector<std::jthread> threads;
        for (int i = 0; i < COUNT; ++i) {
            threads.emplace_back([&, i] {
                placed[i] = placeAsNewFile(dir / ("made" + std::to_string(i)), booksIn(dir / "out"));
            });
        }
    }
    // Each source has its own text, so two placements that shared a name would leave fewer than
    // eight different contents.
    std::set<std::string> contents;
    for (const fs::path& p : placed) {
        contents.insert(readFile(p));
    }
    EXPECT_EQ(contents.size(), static_cast<std::size_t>(COUNT));
    EXPECT_EQ(namesIn(dir / "out").size(), static_cast<std::size_t>(COUNT)) << "no temporary copy stays";
}

TEST(PlaceAsNewFile, TheCompanionNameMustBeFreeToo) {
    const test::ScratchDir dir;
    writeFile(dir / "made.zip", "new book");
    fs::create_directories(dir / "out");
    writeFile(dir / "out" / "Book.mobi", "an earlier MOBI whose EPUB is gone");
    // "Book.cbz" is free here, but its companion "Book.mobi" is taken, so the pair moves on to
    // "Book_ikm0". The companion is created empty, which keeps its name reserved.
    const auto mobi = [](const fs::path& epub) { return fs::path(epub).replace_extension(".mobi"); };
    EXPECT_EQ(placeAsNewFile(dir / "made.zip", booksIn(dir / "out"), mobi), dir / "out" / "Book_ikm0.cbz");
    EXPECT_EQ(readFile(dir / "out" / "Book.mobi"), "an earlier MOBI whose EPUB is gone");
    EXPECT_EQ(namesIn(dir / "out"), (std::set<std::string>{"Book.mobi", "Book_ikm0.cbz", "Book_ikm0.mobi"}));
    EXPECT_EQ(readFile(dir / "out" / "Book_ikm0.mobi"), "");
}

TEST(PlaceAsNewFile, AFolderThatCannotTakeTheFileFails) {
    const test::ScratchDir dir;
    writeFile(dir / "made.zip", "new book");
    writeFile(dir / "plain", "a file, not a folder");
    // No number can succeed in these folders, so the failure must be thrown and not taken for an
    // occupied name, or the search would not end. The source stays where it was.
    for (const fs::path& folder : {dir / "missing", dir / "plain"}) {
        EXPECT_THROW(placeAsNewFile(dir / "made.zip", booksIn(folder)), fs::filesystem_error) << folder;
    }
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"made.zip", "plain"}));
}

TEST(CreateNewFile, OnlyTheFirstCreatorWins) {
    const test::ScratchDir dir;
    EXPECT_TRUE(createNewFile(dir / "page.png"));
    writeFile(dir / "page.png", "ours");
    EXPECT_FALSE(createNewFile(dir / "page.png"));
    // The refused call must not have emptied the existing file.
    EXPECT_EQ(readFile(dir / "page.png"), "ours");
    EXPECT_THROW(createNewFile(dir / "missing" / "page.png"), fs::filesystem_error);
}

}  // namespace
}  // namespace ikm
