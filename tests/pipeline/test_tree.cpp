#include "pipeline/tree.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <tuple>
#include <utility>

#include "common/test_support.h"
#include "image/codec/encode.h"
#include "image/image.h"
#include "startup/shared/ascii_case.h"
#include "startup/shared/errors.h"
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
    explicit RecordingGui(std::string prefix = "") : prefix_(std::move(prefix)) {}
    void consoleLine(const std::string& text) override { out += prefix_ + text + "\n"; }
    void progressBarTick(const std::string& text) override { ticks.push_back(text); }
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
        for (const auto& rel : rels) {
            writeFile(images() / rel, rel);
        }
    }
    ScratchDir scratch_;
};

template <class F>
std::string failure(F&& f, bool* isWarning = nullptr) {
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
    return "no error";
}

TEST_F(TreeTest, RemoveNonImagesKeepsImagesOnlyAndDropsEmptiedFolders) {
    pages({"p1.jpg", "P2.PNG", "notes.txt", "ComicInfo.xml", "._p1.jpg", ".DS_Store", "extras/readme.txt",
           "extras/deeper/more.nfo", "ch1/p3.webp", "ch1/thumbs.db"});
    removeNonImages(images());
    EXPECT_EQ(listFiles(images()), (std::vector<std::string>{"P2.PNG", "ch1/p3.webp", "p1.jpg"}));
    EXPECT_FALSE(fs::exists(images() / "extras"));
}

TEST_F(TreeTest, OnlyNestedArchivesMeansNoImages) {
    pages({"inner.cbz", "sub/another.cbr", "sub/deeper/third.zip"});
    bool warning = false;
    EXPECT_EQ(failure([&] { removeNonImages(images()); }, &warning),
              "No images detected, nested archives are not supported.");
    EXPECT_TRUE(warning);
}

TEST_F(TreeTest, CorruptedImagesAreFaultsAndRemoveTheWorkFolder) {
    SilentReporter quiet;
    Job job{Options{}, quiet};
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "Image file /src/Book.cbz/ch 1/bad.jpg is corrupted."},
        {"definitely not a JPEG", "Image file /src/Book.cbz/ch 1/bad.jpg is corrupted. Error: "},
    };
    for (const auto& [bytes, message] : cases) {
        copyFixture("images/mcomix/portrait-no-exif.jpg", images());
        writeFile(images() / "ch 1" / "bad.jpg", bytes);
        bool warning = true;
        const std::string text =
            failure([&] { detectSuboptimalProcessing(job, images(), "/src/Book.cbz", work()); }, &warning);
        EXPECT_TRUE(text.starts_with(message)) << text;
        EXPECT_NE(text.find(" is corrupted."), std::string::npos);
        EXPECT_FALSE(warning) << "a fault, not a user warning";
        EXPECT_FALSE(fs::exists(work()));
    }
}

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
    const std::vector<WarningCase> cases = {
        {"large pages", "KV", false, {"ikm-0001.jpg", "ikm-0002.jpg"}, false, false},
        {"pages made by this program", "KV", false, {"ikm-0001-ikm-x.jpg", "ikm-0002.jpg"}, true, false},
        {"one small page of two", "KV", false, {"ikm-0001.jpg", "small.jpg"}, false, true},
        {"Scribe never warns about size", "KS", false, {"ikm-0001.jpg", "small.jpg"}, false, false},
        {"upscaling never warns about size", "KV", true, {"small.jpg"}, false, false},
    };
    for (const WarningCase& c : cases) {
        fs::remove_all(work());
        for (const auto& name : c.files) {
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

        std::vector<std::tuple<std::string, std::string, bool>> expected;
        std::string expectedOut;
        if (c.processedWarning) {
            expectedOut += "[1/2] WARNING: " + processed + "\n";
            expected.emplace_back(processed, "warning", false);
            expected.emplace_back("", "", false);
        }
        if (c.smallWarning) {
            expectedOut += "[1/2] WARNING: " + small1 + " " + small2 + "\n";
            expected.emplace_back(small1, "warning", false);
            expected.emplace_back(small2, "warning", false);
            expected.emplace_back("", "", false);
        }
        EXPECT_EQ(out, expectedOut) << c.name;
        EXPECT_EQ(gui.messages, expected) << c.name;
        EXPECT_EQ(job.state.warnings.size(), (c.processedWarning ? 1u : 0u) + (c.smallWarning ? 1u : 0u))
            << c.name;
        EXPECT_TRUE(fs::exists(images())) << c.name;
    }
}

TEST_F(TreeTest, PagesAreNumberedInReadingOrderWithLowerCaseExtensions) {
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
    pages({"Chapter 10/b.png", "Chapter 2/a.jpeg", "Chapter 2/b.jpeg", "top.gif"});
    const SanitizedTree tree = sanitizeTree(images(), "CBZ", "fusion");
    EXPECT_EQ(listFiles(images()),
              (std::vector<std::string>{"Chapter 0002/fusion-0002.jpeg", "Chapter 0002/fusion-0003.jpeg",
                                        "Chapter 0010/fusion-0004.png", "fusion-0001.gif"}));
    EXPECT_EQ(readFile(images() / "Chapter 0010" / "fusion-0004.png"), "Chapter 10/b.png");
    EXPECT_EQ(tree.cover, images() / "fusion-0001.gif");
    EXPECT_EQ(tree.chapterNames,
              (ChapterNames{{"Chapter 0002", "Chapter 2"}, {"Chapter 0010", "Chapter 10"}}));
}

TEST_F(TreeTest, CoverIsTheFirstPageOfTheFirstChapterWhenTheTopHasNone) {
    pages({"B/p1.jpg", "A/p2.jpg"});
    const SanitizedTree tree = sanitizeTree(images(), "EPUB");
    EXPECT_EQ(tree.cover, images() / "a" / "ikm-0001.jpg");
    EXPECT_EQ(readFile(tree.cover), "A/p2.jpg");
}

TEST_F(TreeTest, NoPageIsLostWhenSourceNamesLookLikePageNames) {
    pages({"000.jpg", "ikm-0001.jpg", "ikm-0002.png", "a.jpg", "ch/ikm-0003.jpg", "ch/0.jpg"});
    sanitizeTree(images(), "EPUB");
    const std::vector<std::string> files = listFiles(images());
    ASSERT_EQ(files.size(), 6u) << ::testing::PrintToString(files);
    // OS order: 000, a, ikm-0001, ikm-0002 at the top; 0, ikm-0003 in the chapter.
    EXPECT_EQ(readFile(images() / "ikm-0001.jpg"), "000.jpg");
    EXPECT_EQ(readFile(images() / "ikm-0002.jpg"), "a.jpg");
    EXPECT_EQ(readFile(images() / "ikm-0003.jpg"), "ikm-0001.jpg");
    EXPECT_EQ(readFile(images() / "ikm-0004.png"), "ikm-0002.png");
    EXPECT_EQ(readFile(images() / "ch" / "ikm-0005.jpg"), "ch/0.jpg");
    EXPECT_EQ(readFile(images() / "ch" / "ikm-0006.jpg"), "ch/ikm-0003.jpg");
}

struct FolderCase {
    const char* name;
    std::string format;
    std::vector<std::string> folders;
    ChapterNames expected;  // new name -> old name
};

TEST_F(TreeTest, ChapterFolderNames) {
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
            writeFile(images() / folder / "p.jpg", folder);
        }
        const SanitizedTree tree = sanitizeTree(images(), c.format);
        EXPECT_EQ(tree.chapterNames, c.expected) << c.name;
        for (const auto& [now, before] : c.expected) {
            // Every chapter keeps its page under the new name.
            std::vector<std::string> files = listFiles(images() / now);
            ASSERT_EQ(files.size(), 1u) << c.name << ": " << now;
            EXPECT_EQ(readFile(images() / now / files[0]), before) << c.name;
        }
    }
}

// Only the top chapter folders lie beside the book's own entries.
TEST_F(TreeTest, DeeperFoldersKeepTheBooksEntryNames) {
    pages({"Vol 1/ComicInfo.xml/p1.jpg", "Vol 2/p2.jpg"});
    const SanitizedTree tree = sanitizeTree(images(), "CBZ");
    EXPECT_EQ(tree.chapterNames,
              (ChapterNames{{"ComicInfo.xml", "ComicInfo.xml"}, {"Vol 1", "Vol 1"}, {"Vol 2", "Vol 2"}}));
    EXPECT_EQ(readFile(images() / "Vol 1" / "ComicInfo.xml" / "ikm-0001.jpg"), "Vol 1/ComicInfo.xml/p1.jpg");
}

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
    writeFile(source / "Caf\x82" / "p2.jpg", page);
    writeFile(source / "Chapter 1" / "p3.jpg", page);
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
            names.push_back(asciiLower(std::exchange(line, {})));
        } else {
            line += c;
        }
    }
    EXPECT_EQ(names.size(), 4u) << listed.out;
    for (const std::string& a : names) {
        for (const std::string& b : names) {
            EXPECT_FALSE(b.starts_with(a + "/")) << a << " is a file and a folder";
        }
    }
    const RunResult extracted = run({"unzip", "-q", book.string(), "-d", (scratch_ / "unzipped").string()});
    EXPECT_EQ(extracted.status, 0) << extracted.out << extracted.err;
    EXPECT_TRUE(fs::is_regular_file(scratch_ / "unzipped" / "ComicInfo.xml"));
    const RunResult python = run({"python3", "-c",
                                  "import sys, zipfile\n"
                                  "assert zipfile.ZipFile(sys.argv[1]).testzip() is None\n",
                                  book.string()});
    EXPECT_EQ(python.status, 0) << python.err;

    const test::ProgramResult again = test::runProgram(
        "ikm-z2i", {"-f", "CBZ", "-n", "-o", (scratch_ / "again").string(), book.string()}, env);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_TRUE(fs::is_regular_file(scratch_ / "again" / "Book.cbz"));
}

TEST_F(TreeTest, FolderNameRule) {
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
    if (fs::equivalent(images() / "Chapter", images() / "chapter")) {
        GTEST_SKIP() << "case-insensitive file system";
    }
    const SanitizedTree tree = sanitizeTree(images(), "EPUB");
    EXPECT_EQ(tree.chapterNames.size(), 2u);
    const std::vector<std::string> files = listFiles(images());
    ASSERT_EQ(files.size(), 2u) << ::testing::PrintToString(files);
    std::vector<std::string> contents;
    for (const auto& f : files) {
        contents.push_back(readFile(images() / f));
    }
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"Chapter/p1.jpg", "chapter/p2.jpg"}));
}

TEST_F(TreeTest, FlattenMovesEveryFileToTheTop) {
    pages({"a/b/c/p1.jpg", "a/p2.jpg", "p3.jpg", "d/p4.jpg"});
    fs::create_directories(images() / "empty" / "deeper");
    flattenTree(images());
    EXPECT_EQ(listFiles(images()), (std::vector<std::string>{"p1.jpg", "p2.jpg", "p3.jpg", "p4.jpg"}));
    EXPECT_EQ(std::distance(fs::directory_iterator(images()), fs::directory_iterator()), 4);
}

TEST_F(TreeTest, FlattenRefusesToOverwriteAPage) {
    pages({"a/p1.jpg", "p1.jpg"});
    EXPECT_THROW(flattenTree(images()), std::runtime_error);
    EXPECT_EQ(readFile(images() / "p1.jpg"), "p1.jpg");
    EXPECT_EQ(readFile(images() / "a" / "p1.jpg"), "a/p1.jpg");
}

}  // namespace
}  // namespace ikm
