/*
 * Checks how a page folder is cleaned, numbered and renamed on its way into a book, first by
 * calling the tree functions directly and then by running ikm-z2i and inspecting the archive it
 * writes. The direct tests build a small tree below the scratch folder, where a file's content is
 * usually its original relative path, so a page can still be recognised after its name and folder
 * have changed. Table-driven tests loop over cases inside one scratch folder and therefore clear
 * the previous case's tree before building the next. The end-to-end tests need ikm-z2i and unzip,
 * and one of them python3 as well.
 */
#include "pipeline/tree.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "common/test_support.h"
#include "image/codec/encode.h"
#include "image/image.h"
#include "startup/shared/ascii_case.h"
#include "startup/shared/errors.h"
#include "startup/shared/image_types.h"
#include "startup/shared/subprocess.h"

namespace ikm {
namespace {

using test::copyFixture;
using test::listFiles;
using test::readFile;
using test::ScratchDir;
using test::writeFile;

// Records what the pipeline reports, message rows with their replace flag.
class RecordingGui : public Reporter {
public:
    // The prefix is put before console lines only. Ticks and message rows are stored as they
    // arrive, so a test with the prefix "[1/2] " expects it in out but not in messages.
    explicit RecordingGui(std::string prefix = "") : prefix_(std::move(prefix)) {}
    void consoleLine(const std::string& text) override { out += prefix_ + text + "\n"; }
    void progressBarTick(const std::string& text) override { ticks.push_back(text); }
    // Text, icon and replace flag are kept together in call order, so one comparison of the vector
    // covers the content of the rows, their order and their number.
    void addMessage(const std::string& text, const std::string& icon, bool replace) override {
        messages.emplace_back(text, icon, replace);
    }

    std::string out;
    std::vector<std::string> ticks;
    std::vector<std::tuple<std::string, std::string, bool>> messages;

private:
    std::string prefix_;
};

// A work folder laid out as after intake: <scratch>/job/OEBPS/Images.
class TreeTest : public ::testing::Test {
protected:
    fs::path work() const { return scratch_ / "job"; }
    fs::path images() const { return work() / "OEBPS" / "Images"; }
    // Pages whose content is their original name, so that renaming can be followed.
    void pages(const std::vector<std::string>& rels) const {
        // A rel may contain folders: "ch1/p3.webp" becomes a page of the chapter folder ch1, and
        // its content is that whole string, not just the file name.
        for (const auto& rel : rels) {
            writeFile(images() / rel, rel);
        }
    }
    // GoogleTest builds a new fixture object for each test, so tests do not share this folder. The
    // cases of a loop within one test do.
    ScratchDir scratch_;
};

// Runs f and turns its outcome into text, so that a test can compare messages and a mismatch
// prints what was thrown. isWarning is written only when something is caught; callers preset it to
// the opposite of what they expect, so a run that throws nothing cannot pass by accident.
template <class F>
std::string failure(F&& f, bool* isWarning = nullptr) {
    // Handlers are tried in order, so the one for UserWarning has to stay ahead of the general one
    // for std::exception to be able to tell a user warning from a fault.
    try {
        f();
    } catch (const UserWarning& w) {
        if (isWarning) {
            *isWarning = true;
        }
        return w.what();
    } catch (const std::exception& e) {
        if (isWarning) {
            *isWarning = false;
        }
        return e.what();
    }
    // Tests that expect success compare against this exact text, so changing it means changing
    // them too.
    return "no error";
}

TEST_F(TreeTest, RemoveNonImagesKeepsImagesOnlyAndDropsEmptiedFolders) {
    // The list mixes the edge cases: an upper-case extension that counts as an image, "._p1.jpg",
    // which is dropped in spite of its .jpg ending, and ch1, which loses thumbs.db but stays
    // because p3.webp is in it. The folder extras holds no image at any depth, so it has to go
    // together with extras/deeper.
    pages({"p1.jpg", "P2.PNG", "notes.txt", "ComicInfo.xml", "._p1.jpg", ".DS_Store", "extras/readme.txt",
           "extras/deeper/more.nfo", "ch1/p3.webp", "ch1/thumbs.db"});
    removeNonImages(images());
    EXPECT_EQ(listFiles(images()), (std::vector<std::string>{"P2.PNG", "ch1/p3.webp", "p1.jpg"}));
    EXPECT_FALSE(fs::exists(images() / "extras"));
}

TEST_F(TreeTest, OnlyNestedArchivesMeansNoImages) {
    // Archives at three depths and no image beside them: after filtering nothing would be left to
    // convert, which is reported as a user warning and not as a fault.
    pages({"inner.cbz", "sub/another.cbr", "sub/deeper/third.zip"});
    bool warning = false;
    EXPECT_EQ(failure([&] { removeNonImages(images()); }, &warning),
              "No images detected, nested archives are not supported.");
    EXPECT_TRUE(warning);
}

TEST_F(TreeTest, CorruptedImagesAreFaultsAndRemoveTheWorkFolder) {
    SilentReporter quiet;
    Job job{Options{}, quiet};
    // An empty file and undecodable bytes take different messages: the first ends after
    // "corrupted.", the second goes on with an error detail. That detail is not pinned down here,
    // which is why the text is compared by its beginning only.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "Image file /src/Book.cbz/ch 1/bad.jpg is corrupted."},
        {"definitely not a JPEG", "Image file /src/Book.cbz/ch 1/bad.jpg is corrupted. Error: "},
    };
    for (const auto& [bytes, message] : cases) {
        // The good page has to be copied anew for each case, because the failure in the previous
        // round removed the whole work folder.
        copyFixture("images/mcomix/portrait-no-exif.jpg", images());
        writeFile(images() / "ch 1" / "bad.jpg", bytes);
        bool warning = true;
        // The message names the file by the source path given here plus the path below the images
        // folder, so the user sees /src/Book.cbz/ch 1/bad.jpg and not a temporary location. The
        // last argument is the folder that is gone after the failure.
        const std::string text =
            failure([&] { detectSuboptimalProcessing(job, images(), "/src/Book.cbz", work()); }, &warning);
        EXPECT_TRUE(text.starts_with(message)) << text;
        EXPECT_NE(text.find(" is corrupted."), std::string::npos);
        EXPECT_FALSE(warning) << "a fault, not a user warning";
        EXPECT_FALSE(fs::exists(work()));
    }
}

// One row of the table: the settings and page names that go in, and which of the two independent
// warnings must come out.
struct WarningCase {
    const char* name;
    std::string profile;
    bool upscale;
    std::vector<std::string> files;  // fixtures, copied under their own names (or renamed "as")
    bool processedWarning;
    bool smallWarning;
};

TEST_F(TreeTest, WarningsForProcessedSourcesAndSmallImages) {
    const std::string processed =
        "Source files are probably created by IKM. The second conversion will decrease quality.";
    const std::string small1 = "More than 25% of images are smaller than target device resolution.";
    const std::string small2 = "Consider enabling stretching or upscaling to improve readability.";
    // The size limit is a share of the pages: with one small page out of two, 50% are small, which
    // is above 25%. One page name of the form ikm-0001-ikm-x.jpg among two is enough for the other
    // warning. The KS profile and the upscale option each silence the size warning, even when the
    // only page is small.
    const std::vector<WarningCase> cases = {
        {"large pages", "KV", false, {"ikm-0001.jpg", "ikm-0002.jpg"}, false, false},
        {"pages made by this program", "KV", false, {"ikm-0001-ikm-x.jpg", "ikm-0002.jpg"}, true, false},
        {"one small page of two", "KV", false, {"ikm-0001.jpg", "small.jpg"}, false, true},
        {"Scribe never warns about size", "KS", false, {"ikm-0001.jpg", "small.jpg"}, false, false},
        {"upscaling never warns about size", "KV", true, {"small.jpg"}, false, false},
    };
    for (const WarningCase& c : cases) {
        // Without this, pages of the previous case would stay in the folder and change the share
        // of small images.
        fs::remove_all(work());
        for (const auto& name : c.files) {
            // Only the name small.jpg selects the 1x1 fixture. Any other name gets the large one,
            // so the names in the table decide both the page size and whether the source looks
            // processed.
            copyFixture(name == "small.jpg" ? "images/mcomix/02-JPG-RGB.jpg" : "images/stump/example.jpeg",
                        images(), name);
        }
        RecordingGui gui("[1/2] ");
        Options options;
        options.profile = c.profile;
        options.upscale = c.upscale;
        options.profileData.width = 100;  // example.jpeg (550x368) is large, 02-JPG-RGB (1x1) small
        options.profileData.height = 100;
        Job job{options, gui};
        detectSuboptimalProcessing(job, images(), "/src/Book", work());
        const std::string& out = gui.out;

        // The expectation is built in the order in which the warnings are reported, processed
        // sources before small images. Each warning closes with an empty row in the message list,
        // which has no counterpart on the console.
        std::vector<std::tuple<std::string, std::string, bool>> expected;
        std::string expectedOut;
        if (c.processedWarning) {
            expectedOut += "[1/2] WARNING: " + processed + "\n";
            expected.emplace_back(processed, "warning", false);
            expected.emplace_back("", "", false);
        }
        if (c.smallWarning) {
            // The size warning is one line on the console but two rows in the message list, so
            // both strings are joined with a space here and added separately below.
            expectedOut += "[1/2] WARNING: " + small1 + " " + small2 + "\n";
            expected.emplace_back(small1, "warning", false);
            expected.emplace_back(small2, "warning", false);
            expected.emplace_back("", "", false);
        }
        EXPECT_EQ(out, expectedOut) << c.name;
        EXPECT_EQ(gui.messages, expected) << c.name;
        // The job's state counts warnings, not rows: the size warning adds one entry although it
        // fills three message rows.
        EXPECT_EQ(job.state.warnings.size(), (c.processedWarning ? 1u : 0u) + (c.smallWarning ? 1u : 0u))
            << c.name;
        EXPECT_TRUE(fs::exists(images())) << c.name;
    }
}

TEST_F(TreeTest, PagesAreNumberedInReadingOrderWithLowerCaseExtensions) {
    // Numbers compare by value, so page2 comes before page10, where a plain character comparison
    // would put page10 first. COVER.JPG sorts to the front, becomes ikm-0001.jpg and is thereby
    // the cover.
    pages({"page10.jpg", "page2.jpg", "page1.jpg", "COVER.JPG"});
    const SanitizedTree tree = sanitizeTree(images(), "EPUB");
    EXPECT_EQ(listFiles(images()),
              (std::vector<std::string>{"ikm-0001.jpg", "ikm-0002.jpg", "ikm-0003.jpg", "ikm-0004.jpg"}));
    EXPECT_EQ(readFile(images() / "ikm-0001.jpg"), "COVER.JPG");
    EXPECT_EQ(readFile(images() / "ikm-0002.jpg"), "page1.jpg");
    EXPECT_EQ(readFile(images() / "ikm-0003.jpg"), "page2.jpg");
    EXPECT_EQ(readFile(images() / "ikm-0004.jpg"), "page10.jpg");
    EXPECT_EQ(tree.cover, images() / "ikm-0001.jpg");
}

TEST_F(TreeTest, TopPagesComeFirstThenChaptersInOsOrderWithFusionPrefix) {
    // The numbering runs on across folders: top.gif takes 0001, the two pages of Chapter 2 take
    // 0002 and 0003, and the page of Chapter 10 takes 0004. The extension .jpeg is kept and not
    // shortened to .jpg.
    pages({"Chapter 10/b.png", "Chapter 2/a.jpeg", "Chapter 2/b.jpeg", "top.gif"});
    const SanitizedTree tree = sanitizeTree(images(), "CBZ", "fusion");
    EXPECT_EQ(listFiles(images()),
              (std::vector<std::string>{"Chapter 0002/fusion-0002.jpeg", "Chapter 0002/fusion-0003.jpeg",
                                        "Chapter 0010/fusion-0004.png", "fusion-0001.gif"}));
    EXPECT_EQ(readFile(images() / "Chapter 0010" / "fusion-0004.png"), "Chapter 10/b.png");
    EXPECT_EQ(tree.cover, images() / "fusion-0001.gif");
    // The map goes from the new folder name to the one in the source, so the original chapter
    // title can still be found after padding.
    EXPECT_EQ(tree.chapterNames,
              (ChapterNames{{"Chapter 0002", "Chapter 2"}, {"Chapter 0010", "Chapter 10"}}));
}

TEST_F(TreeTest, CoverIsTheFirstPageOfTheFirstChapterWhenTheTopHasNone) {
    pages({"B/p1.jpg", "A/p2.jpg"});
    const SanitizedTree tree = sanitizeTree(images(), "EPUB");
    // The cover path has to use the folder's new name: for an EPUB the folder A becomes a, and a
    // path built before that renaming would point nowhere.
    EXPECT_EQ(tree.cover, images() / "a" / "ikm-0001.jpg");
    EXPECT_EQ(readFile(tree.cover), "A/p2.jpg");
}

TEST_F(TreeTest, NoPageIsLostWhenSourceNamesLookLikePageNames) {
    // Some sources already hold names that other pages are about to get. 000.jpg must become
    // ikm-0001.jpg while a different page still has that name, so renaming straight to the target
    // one by one would overwrite it.
    pages({"000.jpg", "ikm-0001.jpg", "ikm-0002.png", "a.jpg", "ch/ikm-0003.jpg", "ch/0.jpg"});
    sanitizeTree(images(), "EPUB");
    const std::vector<std::string> files = listFiles(images());
    // A page that was overwritten shows up as a smaller count. Stopping here keeps the reads below
    // from failing one after another for the same reason.
    ASSERT_EQ(files.size(), 6u) << ::testing::PrintToString(files);
    // OS order: 000, a, ikm-0001, ikm-0002 at the top; 0, ikm-0003 in the chapter.
    EXPECT_EQ(readFile(images() / "ikm-0001.jpg"), "000.jpg");
    EXPECT_EQ(readFile(images() / "ikm-0002.jpg"), "a.jpg");
    EXPECT_EQ(readFile(images() / "ikm-0003.jpg"), "ikm-0001.jpg");
    EXPECT_EQ(readFile(images() / "ikm-0004.png"), "ikm-0002.png");
    EXPECT_EQ(readFile(images() / "ch" / "ikm-0005.jpg"), "ch/0.jpg");
    EXPECT_EQ(readFile(images() / "ch" / "ikm-0006.jpg"), "ch/ikm-0003.jpg");
}

// One row of the table: the top-level folders to create, the output format and the complete name
// map expected afterwards.
struct FolderCase {
    const char* name;
    std::string format;
    std::vector<std::string> folders;
    ChapterNames expected;  // new name -> old name
};

TEST_F(TreeTest, ChapterFolderNames) {
    // Padding depends on the folders as a group: "Chapter 10" sorts before "Chapter 2" as plain
    // text, so both get four digits, while "Vol 1" and "Vol 2" already sort correctly and stay
    // unpadded. A name that is taken gets the letter A appended: "A!" and "A?" both reduce to "a",
    // so the second becomes "aA", and "!!!" reduces to nothing and ends up as "A". Which names
    // count as taken by the book itself depends on the format.
    const std::vector<FolderCase> cases = {
        {"EPUB pads numbers that do not sort naturally",
         "EPUB",
         {"Chapter 2", "Chapter 10"},
         {{"chapter-0002", "Chapter 2"}, {"chapter-0010", "Chapter 10"}}},
        {"CBZ pads but keeps the name",
         "CBZ",
         {"Chapter 2", "Chapter 10"},
         {{"Chapter 0002", "Chapter 2"}, {"Chapter 0010", "Chapter 10"}}},
        {"CBZ keeps naturally sorted names",
         "CBZ",
         {"Vol 1", "Vol 2"},
         {{"Vol 1", "Vol 1"}, {"Vol 2", "Vol 2"}}},
        {"EPUB slugs naturally sorted names without padding",
         "MOBI",
         {"Vol 1", "Vol 2"},
         {{"vol-1", "Vol 1"}, {"vol-2", "Vol 2"}}},
        {"equal slugs: the first in OS order keeps it", "EPUB", {"A!", "A?"}, {{"a", "A!"}, {"aA", "A?"}}},
        {"empty slug", "EPUB", {"!!!"}, {{"A", "!!!"}}},
        {"transliteration to ASCII", "EPUB", {"Глава Über"}, {{"glava-uber", "Глава Über"}}},
        {"dashes, then dots trimmed", "EPUB", {"-.Hello World.-"}, {{"hello-world", "-.Hello World.-"}}},
        {"a CBZ writes its own ComicInfo.xml beside its chapters",
         "CBZ",
         {"ComicInfo.xml", "Vol 1"},
         {{"ComicInfo.xmlA", "ComicInfo.xml"}, {"Vol 1", "Vol 1"}}},
        {"in any letter case", "CBZ", {"comicinfo.XML"}, {{"comicinfo.XMLA", "comicinfo.XML"}}},
        {"an EPUB writes the cover beside the page folders and the style sheet beside the text folders",
         "EPUB",
         {"Cover.JPG", "style.css"},
         {{"cover.jpgA", "Cover.JPG"}, {"style.cssA", "style.css"}}},
        {"no clash: an EPUB's ComicInfo.xml is not in its Images",
         "EPUB",
         {"ComicInfo.xml"},
         {{"comicinfo.xml", "ComicInfo.xml"}}},
        {"no clash: a PDF has no entries", "PDF", {"cover.jpg"}, {{"cover.jpg", "cover.jpg"}}},
    };
    for (const FolderCase& c : cases) {
        fs::remove_all(work());
        for (const auto& folder : c.folders) {
            // The page's content is the folder's old name, which lets the loop below prove that
            // each new folder holds the page of the right old one, not merely some page.
            writeFile(images() / folder / "p.jpg", folder);
        }
        const SanitizedTree tree = sanitizeTree(images(), c.format);
        EXPECT_EQ(tree.chapterNames, c.expected) << c.name;
        for (const auto& [now, before] : c.expected) {
            // Every chapter keeps its page under the new name.
            std::vector<std::string> files = listFiles(images() / now);
            // This has to be an ASSERT, since files[0] is read on the next line and would be out
            // of range for an empty folder.
            ASSERT_EQ(files.size(), 1u) << c.name << ": " << now;
            EXPECT_EQ(readFile(images() / now / files[0]), before) << c.name;
        }
    }
}

// Only the top chapter folders lie beside the book's own entries.
TEST_F(TreeTest, DeeperFoldersKeepTheBooksEntryNames) {
    pages({"Vol 1/ComicInfo.xml/p1.jpg", "Vol 2/p2.jpg"});
    const SanitizedTree tree = sanitizeTree(images(), "CBZ");
    // Nested folders are in the map too, under their bare name and not their path: the folder
    // inside Vol 1 appears simply as ComicInfo.xml.
    EXPECT_EQ(tree.chapterNames,
              (ChapterNames{{"ComicInfo.xml", "ComicInfo.xml"}, {"Vol 1", "Vol 1"}, {"Vol 2", "Vol 2"}}));
    EXPECT_EQ(readFile(images() / "Vol 1" / "ComicInfo.xml" / "ikm-0001.jpg"), "Vol 1/ComicInfo.xml/p1.jpg");
}

// One row of the table: like FolderCase, but with full page paths and the page prefix, since a
// clash depends on both.
struct LookAlikeCase {
    const char* name;
    std::string format;
    std::string prefix;
    std::vector<std::string> pages;
    ChapterNames expected;  // new name -> old name
};

// Folders named like a page: in the way of the renaming, of the page stage's pages, of pages a
// flattening brings up, or beside a page of that name in another letter case (one entry on a
// file system or reader that ignores case). Every such folder gets "A" appended; names no page
// can take stay.
TEST_F(TreeTest, FoldersNamedLikePagesMakeWayForThem) {
    // The check goes by the form of a name, not by an actual clash: ikm-12345.webp is changed
    // although the tree has only two pages. It also applies to the name after padding: "IKM 2.JPG"
    // turns into ikm-0002.jpg, the name b.jpg receives, and so ends as ikm-0002.jpgA. With the
    // prefix fusion, a folder ikm-0001.jpg is no page name and stays. A page called "Chapter 0002"
    // does not block the folder of that name, because the page itself is renamed.
    const std::vector<LookAlikeCase> cases = {
        {"named like the first page",
         "EPUB",
         "ikm",
         {"a.jpg", "ikm-0001.jpg/b.jpg"},
         {{"ikm-0001.jpgA", "ikm-0001.jpg"}}},
        {"in another letter case",
         "CBZ",
         "ikm",
         {"a.jpg", "IKM-0001.JPG/b.jpg"},
         {{"IKM-0001.JPGA", "IKM-0001.JPG"}}},
        {"deeper down",
         "CBZ",
         "ikm",
         {"Vol 1/a.jpg", "Vol 1/ikm-0001.jpg/b.jpg", "Vol 1/ikm-0001.jpg/c/d.jpg"},
         {{"Vol 1", "Vol 1"}, {"ikm-0001.jpgA", "ikm-0001.jpg"}, {"c", "c"}}},
        {"like a page further on in the tree",
         "CBZ",
         "ikm",
         {"a.jpg", "ikm-0002.png/b.jpg", "x/ikm-0003.jpg/c.jpg"},
         {{"ikm-0002.pngA", "ikm-0002.png"}, {"x", "x"}, {"ikm-0003.jpgA", "ikm-0003.jpg"}}},
        {"like the page stage's page",
         "CBZ",
         "ikm",
         {"a.jpg", "ikm-0001-ikm-x.jpg/b.jpg"},
         {{"ikm-0001-ikm-x.jpgA", "ikm-0001-ikm-x.jpg"}}},
        {"like a page without an extension", "CBZ", "ikm", {"a", "ikm-0001/b"}, {{"ikm-0001A", "ikm-0001"}}},
        {"a page number of five digits",
         "CBZ",
         "ikm",
         {"a.jpg", "ikm-12345.webp/b.jpg"},
         {{"ikm-12345.webpA", "ikm-12345.webp"}}},
        {"fusion's pages",
         "CBZ",
         "fusion",
         {"a.png", "fusion-0001.png/b.png"},
         {{"fusion-0001.pngA", "fusion-0001.png"}}},
        {"a new name that is a page's",
         "EPUB",
         "ikm",
         {"a.jpg", "b.jpg", "IKM 2.JPG/c.jpg", "IKM 10.JPG/d.jpg"},
         {{"ikm-0002.jpgA", "IKM 2.JPG"}, {"ikm-0010.jpgA", "IKM 10.JPG"}}},
        {"a new name that is a page's in another letter case",
         "CBZ",
         "ikm",
         {"a.jpg", "b.jpg", "IKM-2.JPG/c.jpg", "IKM-10.JPG/d.jpg"},
         {{"IKM-0002.JPGA", "IKM-2.JPG"}, {"IKM-0010.JPGA", "IKM-10.JPG"}}},
        {"a page named like a chapter's new name",
         "CBZ",
         "ikm",
         {"Chapter 0002", "Chapter 2/a", "Chapter 10/b"},
         {{"Chapter 0002", "Chapter 2"}, {"Chapter 0010", "Chapter 10"}}},
        {"the hidden names of the way there are taken",
         "CBZ",
         "ikm",
         {".ikm-page-0.jpg", ".ikm-folder-0/a.jpg", "ikm-0001.jpg/b.jpg"},
         {{".ikm-folder-0", ".ikm-folder-0"}, {"ikm-0001.jpgA", "ikm-0001.jpg"}}},
        {"another job's prefix",
         "CBZ",
         "fusion",
         {"a.jpg", "ikm-0001.jpg/b.jpg"},
         {{"ikm-0001.jpg", "ikm-0001.jpg"}}},
        {"names no page can take",
         "CBZ",
         "ikm",
         {"a.jpg", "ikm-001.jpg/b.jpg"},
         {{"ikm-001.jpg", "ikm-001.jpg"}}},
        {"names no page can take",
         "CBZ",
         "ikm",
         {"a.jpg", "ikm-0001.txt/b.jpg"},
         {{"ikm-0001.txt", "ikm-0001.txt"}}},
        {"names no page can take", "CBZ", "ikm", {"a.jpg", "ikm-0001x/b.jpg"}, {{"ikm-0001x", "ikm-0001x"}}},
        {"names no page can take",
         "CBZ",
         "ikm",
         {"a.jpg", "ikm-0001.jpg.d/b.jpg"},
         {{"ikm-0001.jpg.d", "ikm-0001.jpg.d"}}},
    };
    for (const LookAlikeCase& c : cases) {
        fs::remove_all(work());
        pages(c.pages);
        SanitizedTree tree;
        // Going through failure turns an exception into a readable mismatch for this case and lets
        // the remaining cases run.
        EXPECT_EQ(failure([&] { tree = sanitizeTree(images(), c.format, c.prefix); }), "no error") << c.name;
        EXPECT_EQ(tree.chapterNames, c.expected) << c.name;

        std::vector<std::string> contents;
        std::set<std::string> files;  // lower case, over the whole tree
        for (const std::string& rel : listFiles(images())) {
            contents.push_back(readFile(images() / rel));
            files.insert(asciiLower(fs::path(rel).filename().string()));
        }
        // Both lists are sorted because only the set of surviving pages matters here. Equality,
        // with repeats counted, means that no page was lost, overwritten or duplicated.
        std::sort(contents.begin(), contents.end());
        std::vector<std::string> sources = c.pages;
        std::sort(sources.begin(), sources.end());
        EXPECT_EQ(contents, sources) << c.name;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(images())) {
            if (entry.is_directory()) {
                const std::string name = entry.path().filename().string();
                // The folder is compared with the page names of the whole tree and not just its
                // neighbours, since flattening can bring a page from any depth up beside it.
                EXPECT_EQ(files.count(asciiLower(name)), 0u) << c.name << ": " << name;
                std::set<std::string> inside;
                for (const fs::directory_entry& child : fs::directory_iterator(entry.path())) {
                    // insert reports false when the name is already in the set, so two entries of
                    // one folder that differ only in letter case are caught even on a file system
                    // that keeps them apart.
                    EXPECT_TRUE(inside.insert(asciiLower(child.path().filename().string())).second)
                        << c.name << ": " << child.path();
                }
            }
        }
    }
}

// Runs a command with both output streams captured: stdout is parsed for the entry names, and
// stderr is shown when a check fails.
RunResult run(const std::vector<std::string>& command) {
    RunOptions o;
    o.captureStdout = true;
    o.captureStderr = true;
    return subprocess_run(command, o);
}

// A folder source with a chapter folder named like the book's own ComicInfo.xml and one whose
// name is in code page 437 converts to a CBZ that unzip extracts without asking, Python's zipfile
// opens, and ikm-z2i converts again.
TEST_F(TreeTest, ABookWithLookAlikeAndLegacyFolderNamesOpensEverywhere) {
    const std::vector<std::uint8_t> jpeg = encodeJpeg(Image(30, 40, ImageMode::Grey, WHITE), JpegSettings{});
    const std::string page(jpeg.begin(), jpeg.end());
    const fs::path source = scratch_ / "src" / "Book";
    writeFile(source / "ComicInfo.xml" / "p1.jpg", page);
    // The byte 0x82 is é in code page 437 but not valid UTF-8 on its own, so the folder name
    // cannot simply be passed through as UTF-8 text.
    writeFile(source / "Caf\x82" / "p2.jpg", page);
    writeFile(source / "Chapter 1" / "p3.jpg", page);
    // The converter is pointed at this folder through TMPDIR, so it has to exist before the
    // program starts.
    fs::create_directories(scratch_ / "tmp");
    const std::map<std::string, std::string> env{{"TMPDIR", (scratch_ / "tmp").string()}};
    const test::ProgramResult made = test::runProgram(
        "ikm-z2i", {"-f", "CBZ", "-n", "-o", (scratch_ / "out").string(), source.string()}, env);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    const fs::path book = scratch_ / "out" / "Book.cbz";
    ASSERT_TRUE(fs::is_regular_file(book));

    const RunResult listed = run({"unzip", "-Z1", book.string()});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::vector<std::string> names;
    std::string line;
    for (const char c : listed.out) {
        if (c == '\n') {
            // std::exchange hands over the finished name and empties line for the next one. Lower
            // case makes the comparisons below ignore letter case.
            names.push_back(asciiLower(std::exchange(line, {})));
        } else {
            line += c;
        }
    }
    // Three pages and the book's own ComicInfo.xml make four; the list would be longer if folders
    // had entries of their own.
    EXPECT_EQ(names.size(), 4u) << listed.out;
    for (const std::string& a : names) {
        for (const std::string& b : names) {
            // The slash matters: comicinfo.xml may stand beside comicinfo.xmla/..., which merely
            // begins with the same letters, but not beside comicinfo.xml/....
            EXPECT_FALSE(b.starts_with(a + "/")) << a << " is a file and a folder";
        }
    }
    const RunResult extracted = run({"unzip", "-q", book.string(), "-d", (scratch_ / "unzipped").string()});
    EXPECT_EQ(extracted.status, 0) << extracted.out << extracted.err;
    EXPECT_TRUE(fs::is_regular_file(scratch_ / "unzipped" / "ComicInfo.xml"));
    // testzip reads each entry and returns the name of the first bad one, or None. A failed assert
    // or an archive that cannot be opened makes python3 exit with a non-zero status.
    const RunResult python = run({"python3", "-c",
                                  "import sys, zipfile\n"
                                  "assert zipfile.ZipFile(sys.argv[1]).testzip() is None\n",
                                  book.string()});
    EXPECT_EQ(python.status, 0) << python.err;

    // The finished book is now the source. The result goes to a folder of its own because it is
    // called Book.cbz again.
    const test::ProgramResult again = test::runProgram(
        "ikm-z2i", {"-f", "CBZ", "-n", "-o", (scratch_ / "again").string(), book.string()}, env);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_TRUE(fs::is_regular_file(scratch_ / "again" / "Book.cbz"));
}

// One row of the table: the options for ikm-z2i and one list of pages for each source folder. Only
// the fusion case has more than one source.
struct LookAlikeBook {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::vector<std::string>> sources;  // the pages of each source folder
};

// ikm-z2i converts folders named like pages (at any level, in any letter case, like the page
// stage's pages, like fusion's) into a book whose entries stay unique in any letter case, no
// entry both a file and a folder, and no page lost.
TEST_F(TreeTest, BooksWithFoldersNamedLikePagesConvert) {
    const std::vector<LookAlikeBook> cases = {
        {"beside the first page", {"-f", "CBZ"}, {{"a.jpg", "ikm-0001.jpg/b.jpg"}}},
        {"in another letter case", {"-f", "CBZ", "-n"}, {{"a.jpg", "IKM-0001.JPG/b.jpg"}}},
        {"deeper down, in an EPUB", {"-f", "EPUB", "-n"}, {{"ch/a.jpg", "ch/ikm-0001.jpg/b.jpg"}}},
        {"like the page stage's page", {"-f", "CBZ"}, {{"a.jpg", "ikm-0001-ikm-x.jpg/b.jpg"}}},
        {"a new name that is a page's in another letter case",
         {"-f", "CBZ", "-n"},
         {{"a.jpg", "b.jpg", "IKM-2.JPG/c.jpg", "IKM-10.JPG/d.jpg"}}},
        {"fusion's pages",
         {"-f", "CBZ", "-n", "--filefusion"},
         {{"a.png", "fusion-0001.png/b.png"}, {"c.png"}}},
    };
    const Image white(30, 40, ImageMode::Grey, WHITE);
    const std::vector<std::uint8_t> jpeg = encodeJpeg(white, JpegSettings{});
    const std::vector<std::uint8_t> png = encodePng(white);
    fs::create_directories(scratch_ / "tmp");
    const std::map<std::string, std::string> env{{"TMPDIR", (scratch_ / "tmp").string()}};
    for (const LookAlikeBook& c : cases) {
        // Both folders are cleared so that the search below finds the book of this case alone.
        fs::remove_all(scratch_ / "src");
        fs::remove_all(scratch_ / "out");
        std::vector<std::string> args = c.args;
        // The command line consists of the case's options, the output folder and then the source
        // folders, which the loop adds in order.
        args.insert(args.end(), {"-o", (scratch_ / "out").string()});
        std::size_t pageCount = 0;
        for (std::size_t i = 0; i < c.sources.size(); ++i) {
            const fs::path source = scratch_ / "src" / ("Book " + std::to_string(i + 1));
            for (const std::string& rel : c.sources[i]) {
                // The bytes have to match the extension, because the converter really decodes
                // these pages.
                const auto& bytes = rel.ends_with(".png") ? png : jpeg;
                writeFile(source / rel, std::string(bytes.begin(), bytes.end()));
                ++pageCount;
            }
            args.push_back(source.string());
        }
        const test::ProgramResult made = test::runProgram("ikm-z2i", args, env);
        EXPECT_EQ(made.status, 0) << c.name << "\n" << made.out << made.err;
        std::vector<fs::path> books;
        // Iterating over a folder that does not exist throws, which would end the whole test; a
        // failed conversion may not have created it.
        if (fs::exists(scratch_ / "out")) {
            for (const fs::directory_entry& entry : fs::directory_iterator(scratch_ / "out")) {
                books.push_back(entry.path());
            }
        }
        if (books.size() != 1) {
            ADD_FAILURE() << c.name << ": " << books.size() << " books";
            // Without exactly one book there is nothing definite to list, so this case is given up
            // and the next one still runs.
            continue;
        }
        const RunResult listed = run({"unzip", "-Z1", books[0].string()});
        EXPECT_EQ(listed.status, 0) << c.name << listed.err;
        std::set<std::string> names;
        std::size_t pagesInBook = 0;
        std::string line;
        for (const char ch : listed.out) {
            if (ch != '\n') {
                line += ch;
                continue;
            }
            const std::string lower = asciiLower(std::exchange(line, {}));
            EXPECT_TRUE(names.insert(lower).second) << c.name << ": " << lower << " twice";
            const std::string file = fs::path(lower).filename().string();
            // The condition adds 1 for a page and 0 otherwise. An EPUB's cover.jpg is an extra
            // entry and not one of the source pages, so it is left out. For a folder entry that
            // ends in a slash, filename() is empty.
            pagesInBook += isImageExtension(getImageFileName(file).second) && file != "cover.jpg";
        }
        EXPECT_EQ(pagesInBook, pageCount) << c.name << "\n" << listed.out;
        for (const std::string& a : names) {
            // The first check finds a folder that has its own entry, such as "x/" beside "x". The
            // second finds one that exists only through the paths of its content, such as "x"
            // beside "x/p.jpg", and skips names that are folder entries themselves, as these
            // rightly begin their content's paths.
            EXPECT_EQ(names.count(a + "/"), 0u) << c.name << ": " << a << " is a file and a folder";
            for (const std::string& b : names) {
                EXPECT_FALSE(b.starts_with(a + "/") && !a.ends_with("/"))
                    << c.name << ": " << a << " is a file and a folder";
            }
        }
    }
}

TEST_F(TreeTest, FolderNameRule) {
    // The flag says whether the names already sort naturally; if so, numbers are left alone.
    // Otherwise only the first two short numbers are widened to four digits, so p3 stays in "v1 c2
    // p3", while surplus leading zeros go from the third number too: c000007 becomes c0007. Dashes
    // are trimmed from the ends before dots, so in ".-Dots first-." the dots still shield the
    // dashes, which then remain.
    const std::vector<std::tuple<std::string, std::string, bool, std::string>> cases = {
        {"7", "CBZ", false, "0007"},
        {"0", "CBZ", false, "0000"},
        {"12345", "CBZ", false, "12345"},
        {"v1 c2 p3", "CBZ", false, "v0001 c0002 p3"},
        {"a000005 b6 c000007", "CBZ", false, "a0005 b0006 c0007"},
        {"Vol 1", "CBZ", true, "Vol 1"},
        {"Ça été", "EPUB", true, "ca-ete"},
        {"Part_1.5", "EPUB", false, "part_0001.0005"},
        {".-Dots first-.", "EPUB", true, "-dots-first-"},
    };
    for (const auto& [name, format, natural, expected] : cases) {
        EXPECT_EQ(sanitizedFolderName(name, format, natural), expected) << name;
    }
}

TEST_F(TreeTest, FoldersDifferingOnlyInCaseBothSurvive) {
    pages({"Chapter/p1.jpg", "chapter/p2.jpg"});
    // Where letter case is ignored, both paths lead to one folder and the situation under test
    // cannot be set up.
    if (fs::equivalent(images() / "Chapter", images() / "chapter")) {
        GTEST_SKIP() << "case-insensitive file system";
    }
    const SanitizedTree tree = sanitizeTree(images(), "EPUB");
    // Both folders reduce to "chapter" in an EPUB. Two keys in the map show that one of them got a
    // different name instead of being merged into the other.
    EXPECT_EQ(tree.chapterNames.size(), 2u);
    const std::vector<std::string> files = listFiles(images());
    ASSERT_EQ(files.size(), 2u) << ::testing::PrintToString(files);
    std::vector<std::string> contents;
    for (const auto& f : files) {
        contents.push_back(readFile(images() / f));
    }
    // The test leaves open which folder keeps the plain name, so it compares the contents in
    // sorted order and not the new paths.
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"Chapter/p1.jpg", "chapter/p2.jpg"}));
}

TEST_F(TreeTest, FlattenMovesEveryFileToTheTop) {
    pages({"a/b/c/p1.jpg", "a/p2.jpg", "p3.jpg", "d/p4.jpg"});
    // A folder that was empty from the start, and nested at that, must disappear as well.
    fs::create_directories(images() / "empty" / "deeper");
    flattenTree(images());
    EXPECT_EQ(listFiles(images()), (std::vector<std::string>{"p1.jpg", "p2.jpg", "p3.jpg", "p4.jpg"}));
    // Counts files and folders alike at the top. Four entries for four pages mean that no folder
    // is left, which a list of files alone would not show.
    EXPECT_EQ(std::distance(fs::directory_iterator(images()), fs::directory_iterator()), 4);
}

TEST_F(TreeTest, FlattenRefusesToOverwriteAPage) {
    // Both pages would land on the same path at the top. The call has to throw and leave both
    // where they were with their content intact, which the two reads below confirm.
    pages({"a/p1.jpg", "p1.jpg"});
    EXPECT_THROW(flattenTree(images()), std::runtime_error);
    EXPECT_EQ(readFile(images() / "p1.jpg"), "p1.jpg");
    EXPECT_EQ(readFile(images() / "a" / "p1.jpg"), "a/p1.jpg");
}

}  // namespace
}  // namespace ikm
