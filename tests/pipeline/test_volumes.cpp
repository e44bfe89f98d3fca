/*
 * Checks how a folder of pages is cut into volumes, depending on page sizes, folder depth and the
 * batchsplit, targetsize and webtoon options. split() builds the pages as files, runs
 * chunk_directory on them and returns the file list of each volume, which the table compares with
 * the expected lists. The first volume is the work folder itself, while later ones are new folders
 * beside it that live as long as their Volume objects. The other tests cover that ownership and a
 * tree without pages.
 */
#include "pipeline/volumes.h"

#include <gtest/gtest.h>

#include "common/test_support.h"
#include "packaging/zip.h"
#include "startup/shared/errors.h"

namespace ikm {
namespace {

using test::listFiles;
using test::readFile;
using test::ScratchDir;
using test::writeFile;

constexpr std::uintmax_t MiB = 1048576;

struct Page {
    std::string rel;  // below OEBPS/Images
    std::uintmax_t mib;
};

struct SplitCase {
    const char* name;
    // The table uses 0 (targetsize alone decides), 1 (pack by size) and 2 (one volume per chapter,
    // where the tree has an even chapter level).
    int batchsplit;
    // In MiB. When unset, the table expects a limit of 400, or 100 for webtoons.
    std::optional<int> targetsize;
    bool webtoon;
    std::vector<Page> pages;
    std::vector<std::vector<std::string>> volumes;  // the files of each volume's page folder
};

class VolumesTest : public ::testing::Test {
protected:
    // A work folder in its own parent, so that new volumes can be counted there.
    WorkFolder makeWork(const std::vector<Page>& pages) const {
        fs::create_directories(scratch_ / "tmp");
        WorkFolder work{TempFolder(scratch_ / "tmp")};
        fs::create_directories(work.images());
        for (const Page& p : pages) {
            // Sparse: the sizes count, the disk stays empty.
            writeFile(work.images() / p.rel, "");
            fs::resize_file(work.images() / p.rel, p.mib * MiB);
        }
        return work;
    }
    // The lists are plain strings, so they outlive the volumes, which end with this call unless
    // keep takes them over. The work folder object is local and ends here in either case, so a
    // caller that keeps the volumes looks at index 1 and up.
    std::vector<std::vector<std::string>> split(const SplitCase& c,
                                                std::vector<Volume>* keep = nullptr) const {
        Options options;
        options.batchsplit = c.batchsplit;
        options.targetsize = c.targetsize;
        options.webtoon = c.webtoon;
        const WorkFolder work = makeWork(c.pages);
        std::vector<Volume> volumes = chunk_directory(options, work);
        std::vector<std::vector<std::string>> files;
        for (const Volume& v : volumes) {
            files.push_back(listFiles(v.images()));
        }
        // front() needs at least one volume. A tree without pages throws inside chunk_directory
        // and does not get this far.
        EXPECT_EQ(volumes.front().path(), work.path()) << c.name;
        // Moved last, because the lists and the path check above still read from volumes.
        if (keep) {
            *keep = std::move(volumes);
        }
        return files;
    }
    ScratchDir scratch_;
};

// A volume takes pages until the next would pass the limit: 150 + 150 fits in 400, a third page
// makes 450 and opens a new one. The halves of a tall page count as one unit: 300 + 50 would fit,
// but 300 + 50 + 100 does not, so both halves move on together.
TEST_F(VolumesTest, SplittingTable) {
    // Chapters are packed the same way, and reaching the limit exactly still fits: c1 (2 + 1) and
    // c2 (1) fill 4, then c3 starts the next. At depth 3 size no longer matters: v1 holds 10 MiB
    // against a target of 1 and stays whole.
    const std::vector<SplitCase> cases = {
        {"three pages of 150 MiB in 400 MiB volumes",
         1,
         std::nullopt,
         false,
         {{"ikm-0001-ikm-x.jpg", 150}, {"ikm-0002-ikm-x.jpg", 150}, {"ikm-0003-ikm-x.jpg", 150}},
         {{"ikm-0001-ikm-x.jpg", "ikm-0002-ikm-x.jpg"}, {"ikm-0003-ikm-x.jpg"}}},
        {"a first page above the target stays first",
         1,
         std::nullopt,
         false,
         {{"ikm-0001-ikm-x.jpg", 500}, {"ikm-0002-ikm-x.jpg", 1}, {"ikm-0003-ikm-x.jpg", 1}},
         {{"ikm-0001-ikm-x.jpg"}, {"ikm-0002-ikm-x.jpg", "ikm-0003-ikm-x.jpg"}}},
        {"pages in natural order",
         1,
         2,
         false,
         {{"p10.jpg", 1}, {"p9.jpg", 1}, {"p2.jpg", 1}, {"p1.jpg", 1}},
         {{"p1.jpg", "p2.jpg"}, {"p10.jpg", "p9.jpg"}}},  // listed in plain order
        {"halves of a tall page stay together",
         1,
         std::nullopt,
         false,
         {{"ikm-0001-ikm-x.jpg", 300},
          {"ikm-0002-ikm-x-above.jpg", 50},
          {"ikm-0002-ikm-x-below.jpg", 100},
          {"ikm-0003-ikm-x.jpg", 10}},
         {{"ikm-0001-ikm-x.jpg"},
          {"ikm-0002-ikm-x-above.jpg", "ikm-0002-ikm-x-below.jpg", "ikm-0003-ikm-x.jpg"}}},
        {"webtoon volumes of 100 MiB",
         1,
         std::nullopt,
         true,
         {{"a.png", 60}, {"b.png", 60}},
         {{"a.png"}, {"b.png"}}},
        {"targetsize in MiB",
         0,
         3,
         false,
         {{"a.png", 2}, {"b.png", 2}, {"c.png", 1}},
         {{"a.png"}, {"b.png", "c.png"}}},
        {"one volume per chapter",
         2,
         std::nullopt,
         false,
         {{"Chapter 10/a.jpg", 1}, {"Chapter 2/b.jpg", 1}, {"Chapter 3/c.jpg", 1}},
         {{"Chapter 2/b.jpg"}, {"Chapter 3/c.jpg"}, {"Chapter 10/a.jpg"}}},
        {"whole chapters packed by size",
         1,
         4,
         false,
         {{"c1/a.jpg", 2}, {"c1/b.jpg", 1}, {"c2/c.jpg", 1}, {"c3/d.jpg", 3}},
         {{"c1/a.jpg", "c1/b.jpg", "c2/c.jpg"}, {"c3/d.jpg"}}},
        {"a chapter above the target flattens with batchsplit 1",
         1,
         4,
         false,
         {{"c1/ikm-0001.jpg", 3}, {"c1/ikm-0002.jpg", 3}, {"c2/ikm-0003.jpg", 1}},
         {{"ikm-0001.jpg"}, {"ikm-0002.jpg", "ikm-0003.jpg"}}},
        {"a chapter above the target stays whole with targetsize alone",
         0,
         4,
         false,
         {{"c1/a.jpg", 3}, {"c1/b.jpg", 3}, {"c2/c.jpg", 1}},
         {{"c1/a.jpg", "c1/b.jpg"}, {"c2/c.jpg"}}},
        {"batchsplit 2 on a flat tree splits by size",
         2,
         2,
         false,
         {{"a.jpg", 2}, {"b.jpg", 1}},
         {{"a.jpg"}, {"b.jpg"}}},
        {"mixed depths are flattened",
         2,
         2,
         false,
         {{"top.jpg", 1}, {"c1/a.jpg", 1}, {"c1/b.jpg", 1}},
         {{"a.jpg", "b.jpg"}, {"top.jpg"}}},
        {"depth 3: one volume per top folder",
         1,
         1,
         false,
         {{"v1/c1/a.jpg", 5}, {"v1/c2/b.jpg", 5}, {"v2/c1/c.jpg", 1}},
         {{"v1/c1/a.jpg", "v1/c2/b.jpg"}, {"v2/c1/c.jpg"}}},
        {"nothing above the target: one volume",
         1,
         std::nullopt,
         false,
         {{"a.jpg", 1}, {"b.jpg", 1}},
         {{"a.jpg", "b.jpg"}}},
    };
    for (const SplitCase& c : cases) {
        // The order of the volumes is compared too, so Chapter 10 has to come after Chapter 3.
        EXPECT_EQ(split(c), c.volumes) << c.name;
    }
}

TEST_F(VolumesTest, NewVolumesAreIkmFoldersBesideTheWorkFolderOwnedByTheirObjects) {
    // The expected list stays empty because split() does not read it.
    const SplitCase c{"", 2, std::nullopt, false, {{"a/p.jpg", 1}, {"b/p.jpg", 1}, {"c/p.jpg", 1}}, {}};
    std::vector<Volume> volumes;
    split(c, &volumes);
    ASSERT_EQ(volumes.size(), 3u);
    // Starts at 1, since volume 0 is the work folder and not a new one.
    for (std::size_t i = 1; i < volumes.size(); ++i) {
        EXPECT_EQ(volumes[i].path().parent_path(), scratch_ / "tmp");
        EXPECT_TRUE(volumes[i].path().filename().string().starts_with("IKM-"));
        EXPECT_TRUE(fs::is_regular_file(volumes[i].path() / OWNER_MARKER));
    }
    // Live volumes are locked: a sweep of their folder (another run starting) leaves them.
    sweepTempFolders(scratch_ / "tmp");
    EXPECT_TRUE(fs::exists(volumes[1].images() / "b/p.jpg"));
    EXPECT_TRUE(fs::exists(volumes[2].images() / "c/p.jpg"));
    // The marker is the folder's, not the book's.
    test::RecordingReporter reporter;
    // A ZIP stores its entry names uncompressed, so searching the raw bytes of the book finds
    // them.
    const std::string book = readFile(makeZIP(scratch_ / "book", volumes[1].path(), reporter, true));
    EXPECT_NE(book.find("OEBPS/Images/b/p.jpg"), std::string::npos);
    EXPECT_EQ(book.find(OWNER_MARKER), std::string::npos);
    // The path is copied first, as the volume no longer has a folder when the check runs.
    const fs::path second = volumes[1].path();
    volumes[1].remove();
    EXPECT_FALSE(fs::exists(second));
    const fs::path third = volumes[2].path();
    // Destroying the objects removes their folders as remove() does. volumes[1] is destroyed here
    // after its remove(), so doing both must be harmless.
    volumes.clear();
    EXPECT_FALSE(fs::exists(third));
}

TEST_F(VolumesTest, EmptyPageFolderIsUnsupported) {
    const WorkFolder work = makeWork({});
    // A folder alone is not a page: the tree is refused although images() is not empty.
    fs::create_directories(work.images() / "empty chapter");
    Options options;
    options.batchsplit = 1;
    try {
        chunk_directory(options, work);
        FAIL() << "no error";
    } catch (const UserWarning& w) {
        EXPECT_STREQ(w.what(), "Unsupported directory structure.");
    }
}

}  // namespace
}  // namespace ikm
