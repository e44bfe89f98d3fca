/*
 * Tests getWorkFolder, which brings a comic source, be it a folder, an archive or a PDF, into a
 * private work folder, along with the size count of getDirectorySize. The fixture points TMPDIR at
 * a folder of its own, so a test can see where work folders appear and that failed calls leave
 * none behind. Sources are built below in(), with archives packed by 7-Zip from loose files, and
 * results are checked through file lists, contents, permissions and image sizes. The work folder
 * lasts only as long as the returned object, so checks on it are made within that object's scope.
 */
#include "pipeline/work_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <optional>

#include "common/test_support.h"
#include "image/codec/image_info.h"
#include "sources/comic_archive.h"
#include "startup/shared/errors.h"
#include "startup/shared/subprocess.h"

namespace ikm {
namespace {

using test::listFiles;
using test::readFile;
using test::ScratchDir;
using test::writeFile;

// Points the system's temporary folder at a fresh folder for one test, so that work folders
// (and leftovers) can be counted without seeing other processes' folders.
class WorkFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // TMPDIR already names this folder, since the members are built before SetUp runs, but the
        // folder itself must exist before work folders can be created in it or listed.
        fs::create_directories(tmp());
        options_.profileData.width = 1072;
        // The PDF test derives its expected page heights from this value.
        options_.profileData.height = 1448;
    }
    fs::path tmp() const { return scratch_ / "tmp"; }
    fs::path in() const { return scratch_ / "in"; }

    // Names of the entries in the temporary folder that begin with "IKM-".
    std::vector<std::string> workFolders() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(tmp())) {
            if (e.path().filename().string().starts_with("IKM-")) {
                names.push_back(e.path().filename().string());
            }
        }
        return names;
    }

    // Packs the tree below folder into archive with 7-Zip (entries relative to folder).
    static void makeArchive(const fs::path& folder, const fs::path& archive) {
        RunOptions options;
        // Running inside the folder makes the entry names relative to it. The archive path has to
        // be absolute, as a relative one would be resolved against this folder too.
        options.cwd = folder;
        options.captureStdout = true;
        options.captureStderr = true;
        const RunResult r =
            subprocess_run({SEVENZIP, "a", "-tzip", fs::absolute(archive).string(), "*"}, options);
        // ASSERT only leaves this helper, which is why it returns void; the calling test goes on
        // and fails later as well.
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    // An archive built from (relative path, content) entries.
    fs::path archiveOf(const std::vector<std::pair<std::string, std::string>>& entries,
                       const std::string& name = "book.cbz") {
        // One content folder for each archive name: two archives of the same name in one test
        // would share it, and the second would also pack the first one's entries.
        const fs::path content = scratch_ / ("content-" + name);
        for (const auto& [rel, bytes] : entries) {
            writeFile(content / rel, bytes);
        }
        makeArchive(content, in() / name);
        return in() / name;
    }

    ScratchDir scratch_;
    // Must stay below scratch_, whose path it uses while being initialised. Members are destroyed
    // in reverse order, so this one ends before the folder it points to.
    test::ScopedEnv tmpdir_{"TMPDIR", (scratch_ / "tmp").string()};
    Options options_;
    SilentReporter quiet_;
    // A job with the options as the test has set them so far.
    Job job() { return Job{options_, quiet_}; }
};

// Returns the text of a UserWarning as it is and puts "fault: " before that of any other
// exception, so comparing with the bare message also checks the type.
std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const UserWarning& w) {
        return w.what();
    } catch (const std::exception& e) {
        return std::string("fault: ") + e.what();
    }
    return "no error";
}

TEST_F(WorkFolderTest, FolderSourceIsCopiedWritableIntoALockedIkmFolderThatGoesWithItsObject) {
    writeFile(in() / "Book" / "p1.jpg", "one");
    writeFile(in() / "Book" / "Chapter 1" / "p2.jpg", "two");
    writeFile(in() / "Book" / "Chapter 1" / "._p2.jpg", "junk");
    writeFile(in() / "Book" / ".DS_Store", "junk");
    // The source gets modes that the copy must not inherit: a read-only file and a chapter folder
    // that cannot be written to. The copy is expected with owner-only read and write for files,
    // and full owner rights for folders, since later steps rename and delete there.
    fs::permissions(in() / "Book" / "p1.jpg", fs::perms::owner_read | fs::perms::group_read);
    fs::permissions(in() / "Book" / "Chapter 1", fs::perms::owner_read | fs::perms::owner_exec);
    // Declared outside the block so that the path can be checked after the WorkFolder is
    // destroyed.
    fs::path root;
    {
        const WorkFolder work = getWorkFolder(job(), in() / "Book");
        root = work.path();
        EXPECT_EQ(root.parent_path(), tmp());
        EXPECT_TRUE(root.filename().string().starts_with("IKM-"));
        EXPECT_EQ(work.images(), root / "OEBPS" / "Images");
        EXPECT_EQ(listFiles(work.images()), (std::vector<std::string>{"Chapter 1/p2.jpg", "p1.jpg"}));
        EXPECT_EQ(readFile(work.images() / "p1.jpg"), "one");
        // Compared for equality, so the group's read right on the source must be gone as well.
        EXPECT_EQ(fs::status(work.images() / "p1.jpg").permissions(),
                  fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(fs::status(work.images() / "Chapter 1").permissions(), fs::perms::owner_all);
        EXPECT_EQ(fs::status(work.images()).permissions(), fs::perms::owner_all);
    }
    EXPECT_FALSE(fs::exists(root));
    EXPECT_TRUE(fs::exists(in() / "Book" / "p1.jpg"));  // the source is never touched
}

TEST_F(WorkFolderTest, FolderCopyResolvesLinksSkipsLoopsAndPipes) {
    writeFile(in() / "Book" / "p1.jpg", "one");
    writeFile(in() / "elsewhere" / "p9.jpg", "nine");
    // Four kinds of entry that a plain copy would trip over: a link to a file outside the book,
    // which arrives as a real file; a link back to the book itself, which would recurse without
    // end; a link to nothing; and a pipe.
    fs::create_symlink(in() / "elsewhere" / "p9.jpg", in() / "Book" / "p2.jpg");
    fs::create_directory_symlink(in() / "Book", in() / "Book" / "loop");
    fs::create_symlink(in() / "missing.jpg", in() / "Book" / "dangling.jpg");
    // Opening a pipe to read blocks until someone writes to it, so a copy that did not skip it
    // would hang.
    ASSERT_EQ(::mkfifo((in() / "Book" / "pipe.jpg").c_str(), 0600), 0);
    const WorkFolder work = getWorkFolder(job(), in() / "Book");
    EXPECT_EQ(listFiles(work.images()), (std::vector<std::string>{"p1.jpg", "p2.jpg"}));
    EXPECT_FALSE(fs::is_symlink(work.images() / "p2.jpg"));
    EXPECT_EQ(readFile(work.images() / "p2.jpg"), "nine");
}

// Files are copied side by side, largest first: every byte arrives, empty files too, and each
// copy is a file of its own (never a hard link to the user's file).
TEST_F(WorkFolderTest, FolderCopyIsWholeAndIndependentOfTheSource) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 40; ++i) {
        // Sizes grow with i from an empty file at 0 over 997 bytes at 1 to 1516437 bytes at 39,
        // which mixes tiny and large files in one copy.
        std::string bytes(static_cast<std::size_t>(i * i * 997 % 3000001), '\0');
        for (std::size_t j = 0; j < bytes.size(); ++j) {
            // The pattern repeats every 251 bytes, which does not line up with power-of-two block
            // sizes, and is shifted by i. A misplaced block or a mix-up of two files therefore
            // shows in the comparison.
            bytes[j] = static_cast<char>((j * 31 + static_cast<std::size_t>(i)) % 251);
        }
        // Every third file goes into a chapter: 3 gives "Chapter 1/p3.jpg", 6 gives "Chapter
        // 0/p6.jpg", while 5 stays at the top as "p5.jpg".
        files.emplace_back((i % 3 == 0 ? "Chapter " + std::to_string(i % 2) + "/" : std::string()) + "p" +
                               std::to_string(i) + ".jpg",
                           std::move(bytes));
    }
    for (const auto& [rel, bytes] : files) {
        writeFile(in() / "Book" / rel, bytes);
    }
    const WorkFolder work = getWorkFolder(job(), in() / "Book");
    EXPECT_EQ(listFiles(work.images()), listFiles(in() / "Book"));
    for (const auto& [rel, bytes] : files) {
        ASSERT_EQ(readFile(work.images() / rel), bytes) << rel;
        struct stat copy {};
        struct stat source {};
        ASSERT_EQ(::stat((work.images() / rel).c_str(), &copy), 0);
        ASSERT_EQ(::stat((in() / "Book" / rel).c_str(), &source), 0);
        // A hard link would share the inode, and would raise the link count of the source above 1.
        EXPECT_NE(copy.st_ino, source.st_ino) << rel;
        EXPECT_EQ(source.st_nlink, 1u) << rel;
    }
    writeFile(work.images() / files[5].first, "changed");
    EXPECT_EQ(readFile(in() / "Book" / files[5].first), files[5].second);
}

TEST_F(WorkFolderTest, FusionTargetGetsTheFilesDirectlyAndStays) {
    writeFile(in() / "Book" / "p1.jpg", "one");
    // Neither this folder nor its parent exists yet, so getWorkFolder has to create both.
    const fs::path target = scratch_ / "fused" / "Book";
    {
        const WorkFolder work = getWorkFolder(job(), in() / "Book", target);
        EXPECT_EQ(work.path(), target);
        // With a target given there is no OEBPS/Images level: the work folder and the page folder
        // are the same path, and it outlives the object.
        EXPECT_EQ(work.images(), target);
    }
    EXPECT_EQ(listFiles(target), (std::vector<std::string>{"p1.jpg"}));
    EXPECT_TRUE(workFolders().empty());
}

TEST_F(WorkFolderTest, RealArchiveIsExtractedWithoutJunkAndItsLoneFolderLifted) {
    const fs::path cbz = test::copyFixture("cbz/comic-info/BusterBear10.cbz", in());
    const WorkFolder work = getWorkFolder(job(), cbz);
    const std::vector<std::string> files = listFiles(work.images());
    ASSERT_EQ(files.size(), 3u) << ::testing::PrintToString(files);
    for (const auto& f : files) {
        // A slash would mean that the archive's single top folder was still there.
        EXPECT_EQ(f.find('/'), std::string::npos) << f;  // lifted to the top
        EXPECT_TRUE(f.ends_with(".jpg") || f.ends_with(".JPG")) << f;
    }
}

struct LiftCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<std::string> expected;
};

TEST_F(WorkFolderTest, LoneTopFolderLift) {
    // The top folder is lifted only when it is the sole folder and nothing but ComicInfo.xml lies
    // beside it. An entry named like its parent is the hard case: "Book/Book" cannot move up while
    // the outer "Book" still holds that name. Only one level goes, so "A/B/p1.jpg" becomes
    // "B/p1.jpg".
    const std::vector<LiftCase> cases = {
        {"one folder with ComicInfo.xml beside it",
         {{"Vol1/p1.jpg", "1"}, {"Vol1/p2.jpg", "2"}, {"ComicInfo.xml", "<ComicInfo/>"}},
         {"ComicInfo.xml", "p1.jpg", "p2.jpg"}},
        {"one folder holding ComicInfo.xml",
         {{"Vol1/p1.jpg", "1"}, {"Vol1/ComicInfo.xml", "x"}},
         {"ComicInfo.xml", "p1.jpg"}},
        {"two folders stay chapters", {{"A/p1.jpg", "1"}, {"B/p2.jpg", "2"}}, {"A/p1.jpg", "B/p2.jpg"}},
        {"folder and image at the top: no lift",
         {{"A/p1.jpg", "1"}, {"cover.jpg", "c"}},
         {"A/p1.jpg", "cover.jpg"}},
        {"ComicInfo.xml beside an image: no lift",
         {{"p1.jpg", "1"}, {"ComicInfo.xml", "x"}},
         {"ComicInfo.xml", "p1.jpg"}},
        {"folder holding an entry of its own name",
         {{"Book/Book/p1.jpg", "1"}, {"Book/p2.jpg", "2"}, {"Book/Book/p3.jpg", "3"}},
         {"Book/p1.jpg", "Book/p3.jpg", "p2.jpg"}},
        {"folder holding a file of its own name",
         {{"Book/Book", "1"}, {"Book/p2.jpg", "2"}},
         {"Book", "p2.jpg"}},
        {"nested lone folders lift one level", {{"A/B/p1.jpg", "1"}}, {"B/p1.jpg"}},
    };
    int n = 0;
    for (const LiftCase& c : cases) {
        // A new name for each case keeps the content folders apart, see archiveOf.
        const fs::path cbz = archiveOf(c.entries, "case" + std::to_string(n++) + ".cbz");
        const WorkFolder work = getWorkFolder(job(), cbz);
        EXPECT_EQ(listFiles(work.images()), c.expected) << c.name;
    }
}

TEST_F(WorkFolderTest, LowerCaseComicInfoBesideTheFolderIsLiftedAndWinsOverTheFoldersOwn) {
    // Both files claim the same final name: the outer one is renamed to "ComicInfo.xml" and must
    // replace the inner one, which the content "outer" proves.
    const fs::path cbz =
        archiveOf({{"Vol1/p1.jpg", "1"}, {"Vol1/ComicInfo.xml", "inner"}, {"comicinfo.xml", "outer"}});
    const WorkFolder work = getWorkFolder(job(), cbz);
    EXPECT_EQ(listFiles(work.images()), (std::vector<std::string>{"ComicInfo.xml", "p1.jpg"}));
    EXPECT_EQ(readFile(work.images() / "ComicInfo.xml"), "outer");
}

TEST_F(WorkFolderTest, SourceFailures) {
    writeFile(in() / "page.jpg", "not an archive");
    writeFile(in() / "broken.cbz", "this is no archive at all");
    writeFile(in() / "broken.pdf", "%PDF-1.4 nothing else");
    EXPECT_EQ(messageOf([&] { getWorkFolder(job(), in() / "missing.cbz"); }),
              "Failed to open source file/directory.");
    EXPECT_EQ(messageOf([&] { getWorkFolder(job(), in() / "page.jpg"); }),
              "Put images into folder and drag and drop folder into IKM window.");
    EXPECT_EQ(messageOf([&] { getWorkFolder(job(), in() / "broken.cbz"); }), EXTRACTION_ERROR);
    // Without pdfextract the message goes on with a detail of the failure, so only its start is
    // compared; with it, set below, the message ends there.
    EXPECT_TRUE(messageOf([&] {
                    getWorkFolder(job(), in() / "broken.pdf");
                }).starts_with("Failed to extract images from PDF file. "));
    options_.pdfextract = true;
    EXPECT_EQ(messageOf([&] { getWorkFolder(job(), in() / "broken.pdf"); }),
              "Failed to extract images from PDF file.");
    // Checked once after all the failures: whichever of them had left a work folder behind would
    // show here.
    EXPECT_TRUE(workFolders().empty()) << ::testing::PrintToString(workFolders());
}

// The size is just over half of the free space, so the source alone would fit and only the extra
// factor rules it out. With 100 units free it is 51, and 2.5 times that is 127.5.
TEST_F(WorkFolderTest, SourceNeedsTwoAndAHalfTimesItsSizeFreeInTheTemporaryFolder) {
    // Sparse files: huge to the size count, nothing on disk.
    const std::uintmax_t huge = fs::space(tmp()).available / 2 + 1;
    fs::create_directories(in() / "Book");
    writeFile(in() / "Book" / "p1.jpg", "");
    fs::resize_file(in() / "Book" / "p1.jpg", huge);
    writeFile(in() / "big.cbz", "");
    fs::resize_file(in() / "big.cbz", huge);
    EXPECT_EQ(messageOf([&] { getWorkFolder(job(), in() / "Book"); }),
              "Not enough disk space to perform conversion.");
    EXPECT_EQ(messageOf([&] { getWorkFolder(job(), in() / "big.cbz"); }),
              "Not enough disk space to perform conversion.");
    EXPECT_TRUE(workFolders().empty());
}

TEST_F(WorkFolderTest, PdfIsRenderedAtTheScreenHeightPlusTheCroppingMargin) {
    const fs::path pdf = test::copyFixture("pdf/comicbox/test_cix.pdf", in());
    // The height is 1448 without cropping, 1737.6 for mode 1 and 1810 for mode 2. Pixels are whole
    // numbers, hence the tolerance of 1 below.
    const std::vector<std::pair<int, double>> cases = {{0, 1448.0}, {1, 1448.0 * 1.2}, {2, 1448.0 * 1.25}};
    for (const auto& [cropping, height] : cases) {
        options_.cropping = cropping;
        const WorkFolder work = getWorkFolder(job(), pdf);
        ASSERT_TRUE(fs::exists(work.images() / "p-0.png"))
            << ::testing::PrintToString(listFiles(work.images()));
        EXPECT_NEAR(readImageInfo(work.images() / "p-0.png").height, height, 1.0) << "cropping " << cropping;
    }
}

TEST_F(WorkFolderTest, DirectorySizeCountsLinkedFilesButDoesNotFollowLinkedFolders) {
    writeFile(in() / "a" / "x", std::string(10, 'x'));
    writeFile(in() / "a" / "b" / "y", std::string(5, 'y'));
    writeFile(in() / "outside" / "z", std::string(100, 'z'));
    fs::create_symlink(in() / "outside" / "z", in() / "a" / "link");
    fs::create_directory_symlink(in() / "outside", in() / "a" / "dirlink");
    // 10 and 5 bytes from the files plus 100 through the file link make 115. Following "dirlink"
    // as well would count z a second time and give 215.
    EXPECT_EQ(getDirectorySize(in() / "a"), 115u);
}

}  // namespace
}  // namespace ikm
