/*
 * Checks how getMetadata fills a book's title, authors, summary and bookmarked chapters from three
 * inputs: the user's options, a ComicInfo.xml among the extracted images or a PDF's own
 * information, and the source's file name. The fixture gives each test fresh options, book state
 * and scratch folder, and a test writes its metadata file before the call because the call deletes
 * it. Several tests call getMetadata again on the same book, so later results must not depend on
 * earlier ones. The zero padding that titles use is tested by itself at the end.
 */
#include "pipeline/book_metadata.h"

#include <gtest/gtest.h>

#include "common/test_support.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;
using test::writeFile;

class MetadataTest : public ::testing::Test {
protected:
    fs::path images() const { return scratch_ / "work" / "OEBPS" / "Images"; }
    void comicInfo(const std::string& body, const std::string& name = "ComicInfo.xml") const {
        writeFile(images() / name,
                  "<?xml version=\"1.0\" encoding=\"utf-8\"?><ComicInfo>" + body + "</ComicInfo>");
    }
    Options options_;
    JobState book_;
    ScratchDir scratch_;
};

struct TitleCase {
    const char* name;
    std::string xml;
    // Mode 0 ignores the ComicInfo title, 1 appends it after a colon, and 2 uses it alone.
    int metadatatitle;
    // "defaulttitle" lets the metadata choose the title; other text is kept, except in mode 2 when
    // ComicInfo has a title.
    std::string userTitle;
    std::string expected;
};

TEST_F(MetadataTest, Titles) {
    const std::string saga = "<Series>Saga</Series><Volume>1</Volume><Number>7</Number>";
    // Volumes are padded to two characters and numbers to three, with the sign counted: volume -1
    // stays "-1", while number -2 becomes "-02".
    const std::vector<TitleCase> cases = {
        {"series, volume and number", saga, 0, "defaulttitle", "Saga Vol. 01 #007"},
        {"with the ComicInfo title appended", saga + "<Title>Chapter Seven</Title>", 1, "defaulttitle",
         "Saga Vol. 01 #007: Chapter Seven"},
        {"title ignored in mode 0", saga + "<Title>Chapter Seven</Title>", 0, "defaulttitle",
         "Saga Vol. 01 #007"},
        {"ComicInfo title alone", saga + "<Title>Chapter Seven</Title>", 2, "defaulttitle", "Chapter Seven"},
        {"ComicInfo title beats the user's in mode 2", "<Title>Chapter Seven</Title>", 2, "Mine",
         "Chapter Seven"},
        {"mode 2 without a title keeps the source name", saga, 2, "defaulttitle", "Book (2020)"},
        {"the user's title stays", saga, 1, "Mine", "Mine"},
        {"zeros after a sign", "<Series>S</Series><Volume>-1</Volume><Number>-2</Number>", 0, "defaulttitle",
         "S Vol. -1 #-02"},
        {"long numbers unchanged", "<Series>S</Series><Volume>123</Volume><Number>1234.5</Number>", 0,
         "defaulttitle", "S Vol. 123 #1234.5"},
        {"no series: source name with number", "<Number>3</Number>", 0, "defaulttitle", "Book (2020) #003"},
    };
    for (const TitleCase& c : cases) {
        // Written anew for each case, since the previous getMetadata call removed the file.
        comicInfo(c.xml);
        options_.title = c.userTitle;
        options_.metadatatitle = c.metadatatitle;
        getMetadata(options_, book_, images(), scratch_ / "Book (2020).cbz");
        EXPECT_EQ(book_.title, c.expected) << c.name;
        EXPECT_FALSE(fs::exists(images() / "ComicInfo.xml")) << c.name;
    }
}

TEST_F(MetadataTest, AuthorsSummaryAndBookmarks) {
    // "B, A" is split at the comma, the second A is dropped and the names come out sorted. Page 4
    // has no bookmark, so it starts no chapter.
    comicInfo(
        "<Writer>B, A</Writer><Penciller>A</Penciller><Colorist>C</Colorist><Summary>Once.</Summary>"
        "<Pages><Page Image=\"0\" Bookmark=\"Start\"/><Page Image=\"3\" Bookmark=\"Chapter 2\"/>"
        "<Page Image=\"4\"/></Pages>");
    getMetadata(options_, book_, images(), scratch_ / "Book");
    EXPECT_EQ(book_.title, "Book");
    EXPECT_EQ(book_.authors, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(book_.summary, "Once.");
    EXPECT_EQ(book_.comicinfo_chapters,
              (std::vector<std::pair<int, std::string>>{{0, "Start"}, {3, "Chapter 2"}}));

    // The same book is filled a second time: the summary and chapters of the first call must be
    // cleared, not carried over.
    comicInfo("<Writer>B</Writer>");
    options_.author = "Me";
    getMetadata(options_, book_, images(), scratch_ / "Book");
    EXPECT_EQ(book_.authors, std::vector<std::string>{"Me"});
    EXPECT_EQ(book_.summary, "");
    EXPECT_TRUE(book_.comicinfo_chapters.empty());
}

TEST_F(MetadataTest, WithoutComicInfoTheSourceNameAndIkmAreUsed) {
    // Only the last extension is cut off, so the ".v2" stays in the title.
    getMetadata(options_, book_, images(), scratch_ / "Saga.v2.cbz");
    EXPECT_EQ(book_.title, "Saga.v2");
    EXPECT_EQ(book_.authors, std::vector<std::string>{"IKM"});
}

TEST_F(MetadataTest, AnEmptyTitleOrAuthorIsTheDefault) {
    options_.title = "";
    options_.author = "";
    getMetadata(options_, book_, images(), scratch_ / "Saga.v2.cbz");
    EXPECT_EQ(book_.title, "Saga.v2");
    EXPECT_EQ(book_.authors, std::vector<std::string>{"IKM"});
    // As defaults, ComicInfo.xml fills both.
    comicInfo("<Series>Saga</Series><Number>7</Number><Writer>B</Writer>");
    getMetadata(options_, book_, images(), scratch_ / "Book");
    // Without a volume the "Vol." part is left out altogether.
    EXPECT_EQ(book_.title, "Saga #007");
    EXPECT_EQ(book_.authors, std::vector<std::string>{"B"});
}

TEST_F(MetadataTest, UnreadableComicInfoIsDeletedAndIgnored) {
    // The root element is never closed, so the XML does not parse. The page beside it shows that
    // only the metadata file is deleted.
    writeFile(images() / "ComicInfo.xml", "<ComicInfo><Series>Saga</Series>");
    writeFile(images() / "p1.jpg", "x");
    getMetadata(options_, book_, images(), scratch_ / "Book.cbz");
    EXPECT_EQ(book_.title, "Book");
    EXPECT_EQ(book_.authors, std::vector<std::string>{"IKM"});
    EXPECT_FALSE(fs::exists(images() / "ComicInfo.xml"));
    EXPECT_TRUE(fs::exists(images() / "p1.jpg"));
}

TEST_F(MetadataTest, LowerCaseComicInfoIsRead) {
    comicInfo("<Series>Saga</Series>", "comicinfo.xml");
    // On such a file system the lower-case file answers to the usual name, so the search for other
    // spellings would not be tested.
    if (fs::exists(images() / "ComicInfo.xml")) {
        GTEST_SKIP() << "case-insensitive file system: the exact name finds it anyway";
    }
    getMetadata(options_, book_, images(), scratch_ / "Book.cbz");
    EXPECT_EQ(book_.title, "Saga");
    EXPECT_FALSE(fs::exists(images() / "comicinfo.xml"));
}

TEST_F(MetadataTest, PdfDocumentInformation) {
    const fs::path pdf = test::copyFixture("pdf/comicbox/test_cix.pdf", scratch_.path());
    fs::create_directories(images());
    getMetadata(options_, book_, images(), pdf);
    EXPECT_EQ(book_.title, "test_cix");  // metadatatitle 0: the file's name
    EXPECT_EQ(book_.authors, std::vector<std::string>{"Jon Osterman"});

    options_.title = "Mine";
    options_.author = "Me";
    options_.metadatatitle = 1;
    getMetadata(options_, book_, images(), pdf);
    // Unlike a ComicInfo title in mode 1, the PDF's title replaces the user's, while the user's
    // author still wins.
    EXPECT_EQ(book_.title, "the tangle of their lives");
    EXPECT_EQ(book_.authors, std::vector<std::string>{"Me"});
}

// The width counts characters, not bytes: "½" takes two bytes in UTF-8 but still gets two zeros at
// width 3.
TEST(Zfill, PadsAfterTheSign) {
    const std::vector<std::tuple<std::string, std::size_t, std::string>> cases = {
        {"1", 2, "01"}, {"-1", 3, "-01"},  {"+7", 3, "+07"}, {"123", 2, "123"},
        {"", 2, "00"},  {"1.5", 3, "1.5"}, {"½", 3, "00½"},
    };
    for (const auto& [text, width, expected] : cases) {
        EXPECT_EQ(zfill(text, width), expected) << text;
    }
}

}  // namespace
}  // namespace ikm
