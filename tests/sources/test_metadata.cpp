#include "sources/metadata.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "sources/comic_archive.h"
#include "startup/shared/errors.h"
#include "startup/shared/temp_folder.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;

using test::copyFixture;
using test::readFile;
using test::writeFile;

const std::string DECLARATION = R"(<?xml version="1.0" encoding="utf-8"?>)";
const std::string NEW_ROOT =
    R"(<ComicInfo xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">)";

ComicInfoData parsed(const std::string& xml) {
    TempFolder folder;
    const fs::path file = folder.path() / "ComicInfo.xml";
    writeFile(file, xml);
    MetadataParser parser(file);
    return parser.data;
}

TEST(MetadataParser, ParsesTheFieldsItUses) {
    struct Case {
        const char* name;
        std::string xml;
        ComicInfoData expected;
    };
    const auto record = [](auto fill) {
        ComicInfoData data;
        fill(data);
        return data;
    };
    const std::vector<Case> cases{
        {"creators deduplicated and sorted", "<ComicInfo><Writer>B, A, B</Writer></ComicInfo>",
         record([](auto& d) {
             d.Writers = {"A", "B"};
         })},
        {"comma without blank is one name", "<ComicInfo><Penciller>A,B</Penciller></ComicInfo>",
         record([](auto& d) { d.Pencillers = {"A,B"}; })},
        {"all four creator lists",
         "<ComicInfo><Writer>W</Writer><Penciller>P</Penciller><Inker>I, "
         "J</Inker><Colorist>C</Colorist></ComicInfo>",
         record([](auto& d) {
             d.Writers = {"W"};
             d.Pencillers = {"P"};
             d.Inkers = {"I", "J"};
             d.Colorists = {"C"};
         })},
        {"bookmarks in document order, incomplete pages ignored",
         R"(<ComicInfo><Pages><Page Image="5" Bookmark="Epilogue"/><Page Image="3" Bookmark="Chapter 2"/>)"
         R"(<Page Image="4"/><Page Bookmark="No image"/></Pages></ComicInfo>)",
         record([](auto& d) {
             d.Bookmarks = {{5, "Epilogue"}, {3, "Chapter 2"}};
         })},
        {"single texts, first element anywhere wins",
         "<ComicInfo><Series>S</Series><Volume>2</Volume><Number>7</Number><Summary>Sum</Summary>"
         "<Title>T1</Title><Extra><Title>T2</Title></Extra></ComicInfo>",
         record([](auto& d) {
             d.Series = "S";
             d.Volume = "2";
             d.Number = "7";
             d.Summary = "Sum";
             d.Title = "T1";
         })},
        {"one extra level of escaping removed from texts and names, not from Volume and Number",
         "<ComicInfo><Title>A &amp;amp; B</Title><Series>&amp;lt;S&amp;gt;</Series><Writer>X &amp;amp; Y, "
         "Z</Writer>"
         "<Volume>1&amp;amp;2</Volume><Number>&amp;lt;3</Number></ComicInfo>",
         record([](auto& d) {
             d.Title = "A & B";
             d.Series = "<S>";
             d.Writers = {"X & Y", "Z"};
             d.Volume = "1&amp;2";
             d.Number = "&lt;3";
         })},
        {"empty elements count as empty texts",
         "<ComicInfo><Title/><Writer></Writer><Series>S</Series></ComicInfo>",
         record([](auto& d) { d.Series = "S"; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parsed(c.xml), c.expected);
    }
}

TEST(MetadataParser, ParseErrors) {
    for (const char* xml :
         {R"(<ComicInfo><Pages><Page Image="three" Bookmark="x"/></Pages></ComicInfo>)",
          R"(<ComicInfo><Pages><Page Image="3.5" Bookmark="x"/></Pages></ComicInfo>)",
          R"(<ComicInfo><Pages><Page Image="99999999999" Bookmark="x"/></Pages></ComicInfo>)",
          "<ComicInfo><Title>unclosed</ComicInfo>", ""}) {
        SCOPED_TRACE(xml);
        EXPECT_THROW(parsed(xml), std::runtime_error);
    }
}

TEST(MetadataParser, SavesANewFileWithExactlyTheNonEmptyRows) {
    TempFolder folder;
    const fs::path file = folder.path() / "ComicInfo.xml";
    MetadataParser parser(file);
    EXPECT_FALSE(parser.hasDocument());
    EXPECT_EQ(parser.data, ComicInfoData{});
    parser.data.Title = "T";
    parser.data.Series = "Saga";
    parser.data.Writers = {"A", "B"};
    parser.data.Colorists = {"C"};
    parser.data.Volume = "1";
    parser.data.Bookmarks = {{2, "not written"}};
    parser.saveXML();
    EXPECT_EQ(readFile(file), DECLARATION + NEW_ROOT +
                                  "<Series>Saga</Series><Volume>1</Volume><Writer>A, B</Writer>"
                                  "<Colorist>C</Colorist><Title>T</Title></ComicInfo>");
    EXPECT_TRUE(parser.hasDocument());
}

TEST(MetadataParser, UpdatesAnExistingFileInPlace) {
    TempFolder folder;
    const fs::path file = folder.path() / "ComicInfo.xml";
    writeFile(file,
              "<?xml version=\"1.0\"?>\n<ComicInfo>\n  <Title>Old</Title>\n  <Series>S</Series>\n"
              "  <Writer>W</Writer>\n  <Pages><Page Image=\"0\" Bookmark=\"B\"/></Pages>\n</ComicInfo>\n");
    MetadataParser parser(file);
    parser.data.Title.clear();
    parser.data.Summary = "New";
    parser.data.Writers = {"W2", "W1"};
    parser.saveXML();
    EXPECT_EQ(readFile(file),
              DECLARATION +
                  "<ComicInfo>\n  \n  <Series>S</Series>\n  <Writer>W2, W1</Writer>\n"
                  "  <Pages><Page Image=\"0\" Bookmark=\"B\"/></Pages>\n<Summary>New</Summary></ComicInfo>");
    MetadataParser again(file);
    ComicInfoData expected;
    expected.Series = "S";
    expected.Writers = {"W1", "W2"};
    expected.Summary = "New";
    expected.Bookmarks = {{0, "B"}};
    EXPECT_EQ(again.data, expected);
}

TEST(MetadataParser, EmptyingANestedElementFailsAndLeavesTheFile) {
    TempFolder folder;
    const fs::path file = folder.path() / "ComicInfo.xml";
    const std::string original = "<ComicInfo><Extra><Title>T</Title></Extra><Series>S</Series></ComicInfo>";
    writeFile(file, original);
    MetadataParser parser(file);
    parser.data.Title.clear();
    parser.data.Series = "changed";
    EXPECT_THROW(parser.saveXML(), std::runtime_error);
    EXPECT_EQ(readFile(file), original);
}

TEST(MetadataParser, EditorTextsRoundTripDoubleEscaped) {
    TempFolder folder;
    const fs::path file = folder.path() / "ComicInfo.xml";
    {
        MetadataParser parser(file);
        parser.data.Title = "A &amp; B";  // the editor hands its texts over escaped
        parser.saveXML();
    }
    EXPECT_NE(readFile(file).find("<Title>A &amp;amp; B</Title>"), std::string::npos);
    MetadataParser again(file);
    EXPECT_EQ(again.data.Title, "A & B");
}

TEST(MetadataParser, RealFilesAreReadLeniently) {
    struct Case {
        const char* fixture;
        const char* series;
        const char* title;
        std::vector<std::string> writers;
    };
    const std::vector<Case> cases{
        {"comicinfo/komga/ComicInfo.xml",
         "Sandman",
         "v01 - Preludes & Nocturnes - 30th Anniversary Edition",
         {}},
        {"comicinfo/comicbox/comicinfo-alphabetical.xml",
         "Captain Science",
         "The Beginning; The End",
         {"Joe Orlando"}},
        {"comicinfo/comicbox/comicinfo-metron-origin.xml",
         "Captain Science",
         "The Beginning",
         {"Joe Orlando"}},
        {"comicinfo/comicbox/comicinfo-validation.xml", "2", "", {"Joe Orlando"}},
        {"comicinfo/stump/ComicInfo-book.xml", "Miles Morales: Spider-Man", "", {}},
        {"comicinfo/anansi-tests/invalid/invalid-minimal.xml", "Series 1", "Title 1", {}},
        {"comicinfo/komga/InvalidEnumValues.xml", "", "", {}},
        {"comicinfo/komga/ComicInfo_StoryArc.xml", "", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        TempFolder folder;
        MetadataParser parser(copyFixture(c.fixture, folder.path(), "ComicInfo.xml"));
        EXPECT_EQ(parser.data.Series, c.series);
        EXPECT_EQ(parser.data.Title, c.title);
        EXPECT_EQ(parser.data.Writers, c.writers);
        EXPECT_TRUE(parser.data.Bookmarks.empty());
        EXPECT_TRUE(parser.format.empty());
    }
    TempFolder folder;
    MetadataParser sandman(copyFixture("comicinfo/komga/ComicInfo.xml", folder.path(), "ComicInfo.xml"));
    EXPECT_TRUE(sandman.data.Summary.starts_with("Neil Gaiman's seminal series"));
    EXPECT_TRUE(sandman.data.Summary.ends_with("Collects THE SANDMAN #1-8."));
}

TEST(MetadataParser, ReadsAndWritesArchives) {
    TempFolder folder;
    const fs::path archive =
        copyFixture("cbz/kavita/ComicInfo_duplicateInfos.zip", folder.path(), "book.cbz");
    {
        MetadataParser parser(archive);
        EXPECT_EQ(parser.format, "ZIP");
        EXPECT_EQ(parser.data.Series, "BTOOOM!");
        parser.data.Title = "Renamed";
        parser.saveXML();
    }
    MetadataParser again(archive);
    EXPECT_EQ(again.data.Title, "Renamed");
    EXPECT_EQ(again.data.Series, "BTOOOM!");
    // Content the record does not know survives.
    ComicArchive direct(archive);
    const auto document = direct.extractMetadata();
    ASSERT_TRUE(document.has_value());
    EXPECT_STREQ(document->child("ComicInfo").child_value("StoryArc"), "BTOOOM Collection");
}

TEST(MetadataParser, ArchiveWithoutComicInfoGetsANewOne) {
    TempFolder folder;
    const fs::path archive = copyFixture("cbz/comic-info/BusterBear10.cbz", folder.path());
    {
        MetadataParser parser(archive);
        EXPECT_FALSE(parser.hasDocument());
        EXPECT_EQ(parser.data, ComicInfoData{});
        parser.data.Series = "Buster Bear";
        parser.saveXML();
    }
    MetadataParser again(archive);
    EXPECT_EQ(again.data.Series, "Buster Bear");
}

TEST(MetadataParser, ArchiveFailures) {
    TempFolder folder;
    try {
        MetadataParser parser(folder.path() / "absent.cbz");
        FAIL() << "opened a missing archive";
    } catch (const UserWarning& e) {
        EXPECT_STREQ(e.what(), "File not found.");
    }
    try {
        MetadataParser parser(copyFixture("cb7/mcomix/EncryptedHeader.7z", folder.path()));
        FAIL() << "read a header-encrypted archive";
    } catch (const UserWarning& e) {
        EXPECT_STREQ(e.what(), EXTRACTION_ERROR);
    }
    MetadataParser rar(copyFixture("cbr/komga/rar5.rar", folder.path()));
    EXPECT_EQ(rar.format, "RAR5");
    rar.data.Title = "T";
    EXPECT_THROW(rar.saveXML(), NotSupported);
}

}  // namespace
}  // namespace ikm
