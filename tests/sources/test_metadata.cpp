/*
 * Checks how ComicInfo metadata is read, edited and saved, both as a loose XML file and inside an
 * archive, and how a new document is generated for a book. The parser tests mostly put a file in a
 * TempFolder, construct a MetadataParser (which already fills its data), change fields, call
 * saveXML, and then judge the bytes on disk or what a second parser reads. The writer tests fill a
 * BookComicInfo and examine the string from writeComicInfo with pugixml and the external xmllint.
 * The later tests make saves and reads go wrong and compare the file and its folder with their
 * state before. Tests share constants and helper functions but no mutable state, and several of
 * them run shell tools such as tar and 7-Zip.
 */
#include "sources/metadata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "archive_fixtures.h"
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

// Compared byte for byte, with no line break after it. A save writes this form even if the file it
// read had a declaration without an encoding, as UpdatesAnExistingFileInPlace shows.
const std::string DECLARATION = R"(<?xml version="1.0" encoding="utf-8"?>)";
// Start tag expected when a root is newly made. A file updated by MetadataParser keeps its own
// plain root, while writeComicInfo gives this one whatever root its source had.
const std::string NEW_ROOT =
    R"(<ComicInfo xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">)";

// Returns what the constructor alone reads from the given text. The data is copied into the result
// before the parser and then the folder are destroyed, and an exception from the constructor
// passes through to the caller.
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
    // Starts from a default record and lets the case set only the fields it expects. As the whole
    // record is compared, a field filled by mistake fails the case too.
    const auto record = [](auto fill) {
        ComicInfoData data;
        fill(data);
        return data;
    };
    const std::vector<Case> cases{
        {"creators deduplicated and sorted", "<ComicInfo><Writer>B, A, B</Writer></ComicInfo>",
         record([](auto& d) {
             // "B, A, B" splits at comma plus blank into three names; the second B is dropped and
             // the rest sorted, giving A, B.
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
             // Each pair is the Image number and the Bookmark text. 5 stays ahead of 3 because
             // pages are not sorted, page 4 drops out for lack of a bookmark, and the last one for
             // lack of an image number.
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
             // The Title inside Extra would count as well, since the search is not limited to the
             // root's own children, but T1 comes earlier in the document.
             d.Title = "T1";
         })},
        {"one extra level of escaping removed from texts and names, not from Volume and Number",
         "<ComicInfo><Title>A &amp;amp; B</Title><Series>&amp;lt;S&amp;gt;</Series><Writer>X &amp;amp; Y, "
         "Z</Writer>"
         "<Volume>1&amp;amp;2</Volume><Number>&amp;lt;3</Number></ComicInfo>",
         record([](auto& d) {
             // Two decodings happen here: the XML parser turns "&amp;amp;" into "&amp;", and a
             // second pass turns that into "&".
             d.Title = "A & B";
             d.Series = "<S>";
             d.Writers = {"X & Y", "Z"};
             // Only the XML parser's own decoding applies to Volume and Number, so one level of
             // escaping remains in the value.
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
    // The page numbers cover text that is no number, a number with a rest after it (reading up to
    // the dot would wrongly accept 3), and one too large for 32 bits. The last two inputs are a
    // mismatched end tag and an empty file.
    for (const char* xml :
         {R"(<ComicInfo><Pages><Page Image="three" Bookmark="x"/></Pages></ComicInfo>)",
          R"(<ComicInfo><Pages><Page Image="3.5" Bookmark="x"/></Pages></ComicInfo>)",
          R"(<ComicInfo><Pages><Page Image="99999999999" Bookmark="x"/></Pages></ComicInfo>)",
          "<ComicInfo><Title>unclosed</ComicInfo>", ""}) {
        SCOPED_TRACE(xml);
        // The type matters: std::invalid_argument and std::out_of_range, which the standard number
        // conversions throw, derive from std::logic_error and would not satisfy this check.
        EXPECT_THROW(parsed(xml), std::runtime_error);
    }
}

TEST(MetadataParser, SavesANewFileWithExactlyTheNonEmptyRows) {
    TempFolder folder;
    const fs::path file = folder.path() / "ComicInfo.xml";
    // No file exists at this path yet. For a loose file that is no error: the parser starts
    // without a document and with default data, whereas a missing archive raises a UserWarning in
    // ArchiveFailures.
    MetadataParser parser(file);
    EXPECT_FALSE(parser.hasDocument());
    EXPECT_EQ(parser.data, ComicInfoData{});
    parser.data.Title = "T";
    parser.data.Series = "Saga";
    parser.data.Writers = {"A", "B"};
    parser.data.Colorists = {"C"};
    parser.data.Volume = "1";
    // Bookmarks are read from a file but not written back from the record, so the expected text
    // below has no Pages element.
    parser.data.Bookmarks = {{2, "not written"}};
    parser.saveXML();
    // The order of the elements is fixed by the save, not by the assignments: Title was set first
    // and comes last. Fields left empty, such as Number and Summary, produce no element at all.
    EXPECT_EQ(readFile(file), DECLARATION + NEW_ROOT +
                                  "<Series>Saga</Series><Volume>1</Volume><Writer>A, B</Writer>"
                                  "<Colorist>C</Colorist><Title>T</Title></ComicInfo>");
    // The first save creates the document, so the same parser reports one from here on.
    EXPECT_TRUE(parser.hasDocument());
}

TEST(MetadataParser, UpdatesAnExistingFileInPlace) {
    TempFolder folder;
    const fs::path file = folder.path() / "ComicInfo.xml";
    writeFile(file,
              "<?xml version=\"1.0\"?>\n<ComicInfo>\n  <Title>Old</Title>\n  <Series>S</Series>\n"
              "  <Writer>W</Writer>\n  <Pages><Page Image=\"0\" Bookmark=\"B\"/></Pages>\n</ComicInfo>\n");
    MetadataParser parser(file);
    // An emptied text removes its element. The white space on both sides of it stays, which is
    // where the line holding only two blanks in the expected text comes from.
    parser.data.Title.clear();
    parser.data.Summary = "New";
    // Deliberately out of order: the save writes the names as they stand in the list, and only
    // reading sorts them, so the second parser below sees W1 before W2.
    parser.data.Writers = {"W2", "W1"};
    parser.saveXML();
    // Elements that exist are changed where they are, and the Pages element survives untouched.
    // Summary had no element, so it is appended as the last child of the root, after the final
    // line break inside it. The line break after the root's end tag is not kept.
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
    // Title sits inside Extra instead of directly under the root. It is still read into
    // data.Title, so clearing that field asks the save to remove a nested element, which it
    // refuses with an exception.
    const std::string original = "<ComicInfo><Extra><Title>T</Title></Extra><Series>S</Series></ComicInfo>";
    writeFile(file, original);
    MetadataParser parser(file);
    parser.data.Title.clear();
    parser.data.Series = "changed";
    EXPECT_THROW(parser.saveXML(), std::runtime_error);
    // A save is all or nothing: the new Series, valid by itself, must not reach the disk when
    // another field cannot be saved.
    EXPECT_EQ(readFile(file), original);
}

TEST(MetadataParser, EditorTextsRoundTripDoubleEscaped) {
    TempFolder folder;
    const fs::path file = folder.path() / "ComicInfo.xml";
    {
        // The file does not exist yet, so this save creates it. The block ends this parser before
        // the file is read again.
        MetadataParser parser(file);
        parser.data.Title = "A &amp; B";  // the editor hands its texts over escaped
        parser.saveXML();
    }
    // Writing escapes the ampersand of the text once more: "&amp;" becomes "&amp;amp;" in the
    // file. Reading takes off both levels, which is why the second parser ends up with a plain
    // "&".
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
        // Works on a copy, so that the fixture itself stays untouched, and gives each file the
        // usual metadata name whatever the fixture is called.
        MetadataParser parser(copyFixture(c.fixture, folder.path(), "ComicInfo.xml"));
        EXPECT_EQ(parser.data.Series, c.series);
        EXPECT_EQ(parser.data.Title, c.title);
        EXPECT_EQ(parser.data.Writers, c.writers);
        EXPECT_TRUE(parser.data.Bookmarks.empty());
        // The format names the kind of archive, such as "ZIP" or "RAR5" in the tests below; for a
        // loose XML file it stays empty.
        EXPECT_TRUE(parser.format.empty());
    }
    TempFolder folder;
    MetadataParser sandman(copyFixture("comicinfo/komga/ComicInfo.xml", folder.path(), "ComicInfo.xml"));
    // Both ends of the long text are compared, so a summary cut short or starting too late would
    // show.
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
    // A fresh parser has to read the archive again, so these values come from the disk and not
    // from the memory of the parser that saved them.
    MetadataParser again(archive);
    EXPECT_EQ(again.data.Title, "Renamed");
    EXPECT_EQ(again.data.Series, "BTOOOM!");
    // Content the record does not know survives.
    ComicArchive direct(archive);
    const auto document = direct.extractMetadata();
    // The optional is dereferenced on the next line, so the test must stop here if it is empty.
    ASSERT_TRUE(document.has_value());
    EXPECT_STREQ(document->child("ComicInfo").child_value("StoryArc"), "BTOOOM Collection");
}

// The metadata file is read whatever its letter case (the exact name winning), and a save leaves
// one file, named "ComicInfo.xml", with the new values and the rest of the file kept.
TEST(MetadataParser, OneMetadataFileWhateverItsLetterCase) {
    struct Case {
        const char* name;
        const char* fixture;  // an archive, or a folder whose ComicInfo.xml is edited
        bool exactToo;        // an exact "ComicInfo.xml" with Series "Exact" is added first
    };
    const std::vector<Case> cases{
        {"archive, lower case", "cbz/comicbox/Captain Science #001.cbz", false},
        {"archive, lower case only entry", "cbz/comicbox/patchme.cbz", false},
        {"archive, both spellings", "cbz/comicbox/Captain Science #001.cbz", true},
        {"folder, lower case", "folders/comicbox-Captain Science 001", false},
        {"folder, both spellings", "folders/comicbox-Captain Science 001", true},
    };
    const std::string exactXml = "<ComicInfo><Series>Exact</Series><Publisher>P</Publisher></ComicInfo>";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder work;
        const bool archive = std::string_view(c.fixture).starts_with("cbz/");
        fs::path source;
        // Lists the metadata spellings present at the moment of the call. It is set up before the
        // save but called after it, so each branch opens the archive or folder anew inside its
        // function.
        std::function<std::vector<std::string>()> spellings;
        if (archive) {
            source = copyFixture(c.fixture, work.path());
            if (c.exactToo) {
                writeFile(work.path() / "ComicInfo.xml", exactXml);
                ComicArchive(source).addFile(work.path() / "ComicInfo.xml");
            }
            spellings = [source] { return ComicArchive(source).metadataEntries(); };
        } else {
            const fs::path folder = work.path() / "book";
            fs::copy(test::fixture(c.fixture), folder, fs::copy_options::recursive);
            if (c.exactToo) {
                writeFile(folder / "ComicInfo.xml", exactXml);
            }
            // The exact spelling is passed even where only "comicinfo.xml" exists on disk; the
            // parser has to find the other spelling from this path.
            source = folder / "ComicInfo.xml";
            // The folder is captured by value because the variable ends with this branch, while
            // the function is called later.
            spellings = [folder] {
                std::vector<std::string> names;
                for (const auto& entry : fs::directory_iterator(folder)) {
                    if (isComicInfoName(entry.path().filename().string())) {
                        names.push_back(entry.path().filename().string());
                    }
                }
                // A directory is iterated in no specified order, so the names are sorted before
                // they are compared.
                std::sort(names.begin(), names.end());
                return names;
            };
            if (!c.exactToo) {
                // The result must carry the spelling found on disk, not the usual one. With both
                // files present this check would not hold, as the exact name wins.
                EXPECT_EQ(findComicInfo(folder), folder / "comicinfo.xml");
            }
        }
        const std::string series = c.exactToo ? "Exact" : "Captain Science";
        {
            MetadataParser parser(source);
            EXPECT_EQ(parser.data.Series, series);
            // With both spellings present the title must be empty. The exact file has none, so a
            // title here would mean that values of the lower-case file were mixed in.
            EXPECT_EQ(parser.data.Title, c.exactToo ? "" : "The Beginning; The End");
            parser.data.Title = "Renamed";
            parser.saveXML();
        }
        // Covers two outcomes: a single lower-case file has been renamed, and where both spellings
        // existed the lower-case one is gone.
        EXPECT_EQ(spellings(), std::vector<std::string>{"ComicInfo.xml"});
        MetadataParser again(source);
        EXPECT_EQ(again.data.Title, "Renamed");
        EXPECT_EQ(again.data.Series, series);
        const std::string saved = archive ? "" : readFile(source);
        if (archive) {
            const auto document = ComicArchive(source).extractMetadata();
            ASSERT_TRUE(document.has_value());
            // The test does not touch Publisher, so it must come from the file that was read.
            // pugixml returns an empty string for a missing element, so a non-empty value proves
            // that it is there.
            EXPECT_STRNE(document->child("ComicInfo").child_value("Publisher"), "");
        } else {
            EXPECT_NE(saved.find("<Publisher>"), std::string::npos) << saved;
        }
    }
}

TEST(MetadataParser, ArchiveWithoutComicInfoGetsANewOne) {
    TempFolder folder;
    const fs::path archive = copyFixture("cbz/comic-info/BusterBear10.cbz", folder.path());
    {
        MetadataParser parser(archive);
        // An archive without metadata opens normally with default data; the save then adds the
        // file to it.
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
    // The message is checked as well as the type, which EXPECT_THROW cannot do. FAIL ends the test
    // if nothing is thrown, and an exception of another type leaves the block and fails the test.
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
    // Opening a RAR archive works and its format is recognised; the refusal comes only when
    // saving.
    MetadataParser rar(copyFixture("cbr/komga/rar5.rar", folder.path()));
    EXPECT_EQ(rar.format, "RAR5");
    rar.data.Title = "T";
    EXPECT_THROW(rar.saveXML(), NotSupported);
}

// The schema the comic servers read; a written file must validate against it.
bool validAgainstSchema(const std::string& xml, std::string& log) {
    TempFolder folder;
    const fs::path file = folder.path() / "ComicInfo.xml";
    writeFile(file, xml);
    const fs::path out = folder.path() / "xmllint.log";
    // The redirection of the error output must come after the one to the file, so that both
    // streams end up in the log.
    const std::string command = "xmllint --noout --schema '" +
                                test::fixture("comicinfo/schema/v2.0/ComicInfo.xsd").string() + "' '" +
                                file.string() + "' > '" + out.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    log = readFile(out);
    return status == 0;
}

// Names of the root's child elements, in document order.
std::vector<std::string> elementNames(const std::string& xml) {
    pugi::xml_document doc;
    // ASSERT_TRUE works only in functions returning void. A text that does not parse is therefore
    // recorded as a failure while the function goes on.
    EXPECT_TRUE(doc.load_string(xml.c_str()));
    std::vector<std::string> names;
    for (const pugi::xml_node& child : doc.child("ComicInfo").children()) {
        names.push_back(child.name());
    }
    return names;
}

BookComicInfo sampleBook() {
    BookComicInfo book;
    book.title = "Saga Vol. 01 #007 [1/2]";
    // The second name holds a control character and a byte that is not UTF-8. The writer drops the
    // first and puts U+FFFD in place of the second. The blank after \xff also ends the escape; a
    // "b" directly behind it would be read as a further hex digit.
    book.authors = {"A & B", std::string("Bad\x01 \xff bytes"), "C"};
    // Each page holds byte size, width and height. -1 stands for an unknown measure, which leaves
    // out the attribute: the third page is listed with its ImageSize only.
    book.pages = {{1000, 1072, 1448}, {2000, 1072, 1448}, {3000, -1, -1}};
    return book;
}

// Every real ComicInfo.xml among the fixtures, and none, gives a file the schema accepts: real
// files put elements in any order and hold values the schema refuses.
TEST(WriteComicInfo, ValidAgainstTheSchemaForEverySource) {
    // An empty text means that there is no source to carry fields from. A source that does not
    // parse must not make the writer fail either; the result still has to validate.
    std::vector<std::pair<std::string, std::string>> sources{{"no source", ""},
                                                             {"not well-formed", "<ComicInfo><Series>"}};
    for (const char* rel :
         {"comicinfo/komga/ComicInfo.xml", "comicinfo/komga/ComicInfo_StoryArc.xml",
          "comicinfo/komga/InvalidEnumValues.xml", "comicinfo/comicbox/comicinfo-alphabetical.xml",
          "comicinfo/comicbox/comicinfo-bad-multiple.xml", "comicinfo/comicbox/comicinfo-validation.xml",
          "comicinfo/comicbox/comicinfo-notes-date.xml", "comicinfo/stump/ComicInfo-book.xml",
          "comicinfo/anansi-tests/invalid/invalid-minimal.xml",
          "comicinfo/anansi-tests/valid/valid-minimal-with-strict-ordering.xml"}) {
        sources.emplace_back(rel, readFile(test::fixture(rel)));
    }
    for (const auto& [name, source] : sources) {
        for (const bool rtl : {false, true}) {
            BookComicInfo book = sampleBook();
            book.source = source;
            book.rightToLeft = rtl;
            const std::string xml = writeComicInfo(book);
            std::string log;
            EXPECT_TRUE(validAgainstSchema(xml, log)) << name << "\n" << log << "\n" << xml;
            // The root is made anew each time, so the source's own declaration and root attributes
            // do not show up here.
            EXPECT_TRUE(xml.starts_with(DECLARATION + NEW_ROOT)) << name;
            pugi::xml_document doc;
            ASSERT_TRUE(doc.load_string(xml.c_str())) << name;
            const pugi::xml_node root = doc.child("ComicInfo");
            // Title and page count belong to the book being written: they come from sampleBook,
            // with its three pages, whatever the source says.
            EXPECT_STREQ(root.child_value("Title"), "Saga Vol. 01 #007 [1/2]") << name;
            EXPECT_STREQ(root.child_value("PageCount"), "3") << name;
            if (rtl) {
                EXPECT_STREQ(root.child_value("Manga"), "YesAndRightToLeft") << name;
            } else {
                // A source may itself claim right-to-left reading. For a book read left to right
                // that claim must not be carried over.
                EXPECT_STRNE(root.child_value("Manga"), "YesAndRightToLeft") << name;
            }
        }
    }
}

// Titles, names and summaries from users' files may hold control characters and bytes that
// are not UTF-8; what we write must still be XML.
TEST(WriteComicInfo, ControlCharactersAndBadUtf8StayWellFormed) {
    BookComicInfo book = sampleBook();
    book.title = "Ti\x01tle \xFF";
    // C0 AF is an overlong form of "/", which UTF-8 forbids although both bytes look like parts of
    // a sequence.
    book.authors = {"W\x02riter \xC0\xAF"};
    book.summary = "Sum\x1Bmary";
    std::string log;
    EXPECT_TRUE(validAgainstSchema(writeComicInfo(book), log)) << log;
    // Here the control characters arrive as character references. They are plain ASCII in the
    // source and turn into control characters only when it is parsed, so cleaning the raw text
    // would miss them.
    book.source = "<ComicInfo><Series>Se&#x1;ries \xFE</Series><Summary>x&#x7;y</Summary></ComicInfo>";
    const std::string xml = writeComicInfo(book);
    EXPECT_TRUE(validAgainstSchema(xml, log)) << log << "\n" << xml;
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(xml.c_str()));
    // The source's summary wins over book.summary set above, and the character 7 between x and y
    // is gone.
    EXPECT_STREQ(doc.child("ComicInfo").child_value("Summary"), "xy");
    // The title comes from the book: the character 1 is dropped, and the byte FF becomes the three
    // bytes EF BF BD, the UTF-8 form of U+FFFD.
    EXPECT_STREQ(doc.child("ComicInfo").child_value("Title"), "Title \xEF\xBF\xBD");

    // The editor's path: values written back into an existing file.
    TempFolder folder;
    const fs::path file = folder.path() / "ComicInfo.xml";
    writeFile(file, "<?xml version=\"1.0\"?><ComicInfo><Series>S</Series></ComicInfo>");
    MetadataParser parser(file);
    // The constructor has already read the file; reading it a second time must leave the parser
    // fit for editing and saving.
    parser.parseXML();
    parser.data.Series = "Se\x01ries";
    parser.data.Title = "T\xFFitle";
    parser.data.Writers = {"A\x7F"};
    parser.saveXML();
    // Runs without a schema, so this checks only that the edited file is well-formed, not that its
    // elements are in schema order.
    const std::string command = "xmllint --noout '" + file.string() + "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << readFile(file);
}

TEST(WriteComicInfo, CarriesTheSourceFieldsInSchemaOrderAndListsThePages) {
    BookComicInfo book = sampleBook();
    // Takes second place to the source: the source has a Summary of its own, and "Theirs" is
    // expected below.
    book.summary = "resolved summary";
    // Out of order, with a value the schema refuses (Volume must be a number) and one it does not know.
    book.source =
        R"(<?xml version="1.0"?><ComicInfo><Genre>Space</Genre><Series>Saga</Series>)"
        R"(<Volume>one</Volume><Number>7</Number><Year>2012</Year><Summary>Theirs</Summary>)"
        R"(<Unknown>x</Unknown><Manga>YesAndRightToLeft</Manga><CommunityRating>4.5</CommunityRating>)"
        R"(<AgeRating>Teen</AgeRating><PageCount>99</PageCount><Title>Old</Title></ComicInfo>)";
    const std::string xml = writeComicInfo(book);
    // Volume is missing because "one" is no number, and Unknown because the schema has no such
    // element. Writer is added from the book's authors although the source names no creators. The
    // rest is sorted into the order of the schema, whatever the order in the source.
    EXPECT_EQ(elementNames(xml),
              (std::vector<std::string>{"Title", "Series", "Number", "Summary", "Year", "Writer", "Genre",
                                        "PageCount", "Manga", "AgeRating", "Pages", "CommunityRating"}));
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(xml.c_str()));
    const pugi::xml_node root = doc.child("ComicInfo");
    // With no creators in the source to assign roles, all three authors go into Writer, joined by
    // comma and blank.
    EXPECT_STREQ(root.child_value("Writer"), "A & B, Bad \xEF\xBF\xBD bytes, C");
    EXPECT_STREQ(root.child_value("Summary"), "Theirs");
    EXPECT_STREQ(root.child_value("Manga"), "Yes");  // a manga, read left to right in this book
    // Escaped once only. The double escaping seen in EditorTextsRoundTripDoubleEscaped comes from
    // editor texts that are already escaped.
    EXPECT_NE(xml.find("<Writer>A &amp; B, Bad"), std::string::npos) << xml;
    std::vector<std::string> pages;
    for (const pugi::xml_node& page : root.child("Pages").children("Page")) {
        std::string text;
        for (const pugi::xml_attribute& a : page.attributes()) {
            // Joins the attributes in document order into one string, each followed by a blank, so
            // the comparison also catches a wrong order or an attribute too many.
            text += std::string(a.name()) + "=" + a.value() + " ";
        }
        pages.push_back(text);
    }
    // Images count from 0 and only the first page is marked as the front cover.
    EXPECT_EQ(pages,
              (std::vector<std::string>{
                  "Image=0 Type=FrontCover ImageSize=1000 ImageWidth=1072 ImageHeight=1448 ",
                  "Image=1 ImageSize=2000 ImageWidth=1072 ImageHeight=1448 ", "Image=2 ImageSize=3000 "}));
}

// Authors that came from the source's creators keep their roles; authors given by the user
// replace them.
TEST(WriteComicInfo, CreatorRoles) {
    const std::string source =
        R"(<ComicInfo><Writer>B, A</Writer><Penciller>A</Penciller><Colorist>D</Colorist></ComicInfo>)";
    struct Case {
        std::vector<std::string> authors;
        std::vector<std::string> expected;
    };
    // A, B and D are together exactly the creators named in the source, so Writer, Penciller and
    // Colorist are kept, with "B, A" now sorted. "Someone" does not match them, so the old roles
    // go and the name becomes the writer. An empty list means no creators at all, not a fallback
    // to those of the source.
    const Case cases[] = {
        {{"A", "B", "D"}, {"Writer=A, B", "Penciller=A", "Colorist=D"}},
        {{"Someone"}, {"Writer=Someone"}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        BookComicInfo book;
        book.authors = c.authors;
        book.source = source;
        pugi::xml_document doc;
        // load_string parses a copy of the text, so the document stays usable after the temporary
        // string is gone.
        ASSERT_TRUE(doc.load_string(writeComicInfo(book).c_str()));
        std::vector<std::string> got;
        for (const pugi::xml_node& child : doc.child("ComicInfo").children()) {
            const std::string name = child.name();
            if (name == "Writer" || name == "Penciller" || name == "Inker" || name == "Colorist") {
                got.push_back(name + "=" + child.child_value());
            }
        }
        EXPECT_EQ(got, c.expected);
    }
}

// ---- Saves that never damage the user's file --------------------------------------------------

// Every entry path of an archive, sorted, folders with a trailing "/".
std::vector<std::string> entryPaths(const fs::path& archive) {
    std::vector<std::string> paths;
    for (const ArchiveEntry& e : ComicArchive(archive).entries()) {
        paths.push_back(e.path + (e.folder ? "/" : ""));
    }
    // Sorted by byte value, with "." before letters and capitals before small letters. The lists
    // that callers expect must be written in that order.
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Runs a command in folder (a shell line: the tests build archives with the real tools).
void runIn(const fs::path& folder, const std::string& command) {
    ASSERT_EQ(std::system(("cd '" + folder.string() + "' && " + command + " >/dev/null").c_str()), 0)
        << command;
}

// Names in folder other than those given: what a save left behind.
// The test's own temporary folder carries its ownership marker: that is not a leftover.
std::vector<std::string> leftovers(const fs::path& folder, const std::vector<std::string>& known) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name != OWNER_MARKER && std::find(known.begin(), known.end(), name) == known.end()) {
            names.push_back(name);
        }
    }
    return names;
}

// Only a regular top-level file is metadata: folders named like it, in ZIP and 7z, keep their
// pages; a tar's "./ComicInfo.xml" is the top-level file.
TEST(MetadataParser, OnlyATopLevelFileIsMetadata) {
    const std::string xml = "<ComicInfo><Series>Old</Series></ComicInfo>";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // relative path, bytes
        std::string pack;                                        // run in the tree; ARCHIVE is the archive
        std::string name;
        // Empty where the archive holds no metadata file, as in the case with only a folder of
        // that name.
        std::string readSeries;
        // All entry paths in the order entryPaths gives them, folders marked by a trailing slash.
        std::vector<std::string> afterSave;
    };
    // The first case replaces the file COMICINFO.XML but keeps the page in the folder of the same
    // name. In the second, the folder is no metadata, so a new file is added beside it. In the
    // third, "./ComicInfo.xml" gives way to "ComicInfo.xml" while the other entries keep their
    // "./" prefix.
    const std::vector<Case> cases{
        {"ZIP, a file and a folder of one spelling",
         {{"COMICINFO.XML", xml}, {"p01.jpg", "one"}},
         "",  // made below: no tool writes a file and a folder of one name
         "both.cbz",
         "Old",
         {"COMICINFO.XML/p02.jpg", "ComicInfo.xml", "p01.jpg"}},
        {"7z, a folder named like the metadata file",
         {{"comicinfo.xml/p02.jpg", "two"}, {"p01.jpg", "one"}},
         "7z a ARCHIVE .",
         "folder.cb7",
         "",
         {"ComicInfo.xml", "comicinfo.xml/", "comicinfo.xml/p02.jpg", "p01.jpg"}},
        {"tar of \".\"",
         {{"ComicInfo.xml", xml}, {"pages/p01.jpg", "one"}},
         "tar cf ARCHIVE .",
         "dot.cbt",
         "Old",
         {"./", "./pages/", "./pages/p01.jpg", "ComicInfo.xml"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder work;
        const fs::path archive = work.path() / c.name;
        if (c.pack.empty()) {
            writeFile(archive,
                      test::zipBytes(
                          {{"COMICINFO.XML", xml}, {"COMICINFO.XML/p02.jpg", "two"}, {"p01.jpg", "one"}}));
        } else {
            const fs::path tree = work.path() / "tree";
            for (const auto& [rel, bytes] : c.files) {
                fs::create_directories((tree / rel).parent_path());
                writeFile(tree / rel, bytes);
            }
            std::string command = c.pack;
            // 7 is the length of the placeholder ARCHIVE, which is swapped for the quoted path.
            command.replace(command.find("ARCHIVE"), 7, "'" + archive.string() + "'");
            // Runs inside the tree so that the entry paths are relative to it. The archive lies
            // outside the tree and so is not packed into itself.
            runIn(tree, command);
        }
        {
            MetadataParser parser(archive);
            EXPECT_EQ(parser.data.Series, c.readSeries);
            parser.data.Series = "New";
            parser.saveXML();
        }
        EXPECT_EQ(entryPaths(archive), c.afterSave);
        EXPECT_EQ(MetadataParser(archive).data.Series, "New");
        const fs::path target = work.path() / "out";
        fs::create_directory(target);
        ComicArchive(archive).extract(target);
        // Folder entries are subtracted because only files are counted: the tar case has four
        // entries, two of them folders, which leaves two files. An entry lost or overwritten
        // during extraction would make the count too small.
        EXPECT_EQ(test::listFiles(target).size(),
                  c.afterSave.size() - std::count_if(c.afterSave.begin(), c.afterSave.end(),
                                                     [](const std::string& p) { return p.ends_with("/"); }));
    }
}

TEST(MetadataParser, AFolderNamedComicInfoXmlRefusesTheSave) {
    TempFolder work;
    const fs::path archive = work.path() / "book.cbz";
    // Here the folder has exactly the name the saved file needs, unlike the lower-case folder in
    // the test above, where the save succeeds.
    writeFile(archive, test::zipBytes({{"ComicInfo.xml/p02.jpg", "two"}, {"p01.jpg", "one"}}));
    const std::string before = readFile(archive);
    MetadataParser parser(archive);
    // The folder does not count as a document, so reading raises no error; the conflict shows only
    // on saving.
    EXPECT_FALSE(parser.hasDocument());
    parser.data.Series = "New";
    try {
        parser.saveXML();
        FAIL() << "saved beside a folder of the same name";
    } catch (const UserWarning& e) {
        EXPECT_STREQ(e.what(), "Failed to save metadata. The archive holds a folder named ComicInfo.xml.");
    }
    EXPECT_EQ(readFile(archive), before);
    EXPECT_EQ(leftovers(work.path(), {"book.cbz"}), std::vector<std::string>{});
}

// Saving through a link edits the archive (or file) it points to; the link stays a link.
TEST(MetadataParser, SavesThroughALinkEditTheTarget) {
    for (const char* name : {"book.cbz", "ComicInfo.xml"}) {
        SCOPED_TRACE(name);
        TempFolder work;
        fs::create_directories(work.path() / "real");
        fs::create_directories(work.path() / "links");
        // The target and the link live in separate folders, so a file left beside the target can
        // be told apart from the link itself.
        const fs::path real = work.path() / "real" / name;
        if (std::string_view(name).ends_with(".cbz")) {
            copyFixture("cbz/kavita/ComicInfo_duplicateInfos.zip", real.parent_path(), name);
        } else {
            writeFile(real, "<ComicInfo><Series>BTOOOM!</Series></ComicInfo>");
        }
        const fs::path link = work.path() / "links" / name;
        fs::create_symlink(real, link);
        {
            MetadataParser parser(link);
            EXPECT_EQ(parser.data.Series, "BTOOOM!");
            parser.data.Title = "Through the link";
            parser.saveXML();
        }
        EXPECT_TRUE(fs::is_symlink(link));
        // Compares the stored target too: the link must still point to the same path, not just
        // still be a link.
        EXPECT_EQ(fs::read_symlink(link), real);
        EXPECT_EQ(MetadataParser(real).data.Title, "Through the link");
        EXPECT_EQ(leftovers(real.parent_path(), {name}), std::vector<std::string>{});
    }
}

// A loose file gets its new bytes by a rename: an old name of the same file (a hard link)
// keeps the old bytes, the mode stays, and nothing else is left in the folder.
TEST(MetadataParser, ALooseFileIsReplacedNotTruncated) {
    TempFolder work;
    const fs::path file = work.path() / "ComicInfo.xml";
    const std::string original = "<ComicInfo><Series>Old</Series></ComicInfo>";
    writeFile(file, original);
    // This is mode 0640. With a common umask a newly created file would get 0644 instead, so a
    // replacement that did not take over the mode would be noticed.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Both names now refer to the same file. Writing into it in place would change the snapshot as
    // well; only replacing the name ComicInfo.xml by a new file leaves the old bytes here.
    fs::create_hard_link(file, work.path() / "snapshot");
    MetadataParser parser(file);
    parser.data.Series = "New";
    parser.saveXML();
    EXPECT_EQ(readFile(work.path() / "snapshot"), original);
    EXPECT_NE(readFile(file).find("<Series>New</Series>"), std::string::npos);
    EXPECT_EQ(fs::status(file).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(leftovers(work.path(), {"ComicInfo.xml", "snapshot"}), std::vector<std::string>{});
}

// Incompressible bytes, so that an archive of them is as large as they are.
std::string noise(std::size_t bytes) {
    std::mt19937_64 random(7);
    // The generator has a fixed seed, so the bytes are the same on every run.
    std::string out(bytes, '\0');
    for (char& c : out) {
        c = static_cast<char>(random());
    }
    return out;
}

// Whatever fails during a save (the tool, the disk, a read-only place), the archive or the
// loose file is left exactly as it was, and no temporary file stays beside it.
TEST(MetadataParser, AFailedSaveLeavesTheFileAsItWas) {
    const fs::path sevenZip = test::realProgram(SEVENZIP);
    ASSERT_FALSE(sevenZip.empty());
    struct Case {
        const char* what;
        std::size_t mountBytes;    // 0: no mount, else a tmpfs of that size
        bool readOnly;             // the mount is made read-only
        std::string fakeSevenZip;  // script of a 7-Zip stand-in; empty: the real one
        bool loose;                // a loose ComicInfo.xml instead of an archive
    };
    const std::string real = "'" + sevenZip.string() + "'";
    // Both scripts act only on the command "a", which adds to an archive, and hand every other
    // call to the real program. The second one cuts the result to 300 bytes and still exits with
    // 0, so the exit status alone does not reveal the damage; the save has to notice it from the
    // archive itself.
    const std::vector<Case> cases{
        // 7-Zip dies half-way through writing: what it wrote is damaged.
        {"7-Zip damages and fails", 0, false,
         "if [ \"$1\" = a ]; then printf broken > \"$3\"; exit 2; fi\nexec " + real + " \"$@\"", false},
        // 7-Zip reports success but the archive it left is cut short.
        {"7-Zip cuts the archive and succeeds", 0, false,
         "if [ \"$1\" = a ]; then " + real + " \"$@\" && truncate -s 300 \"$3\"; exit 0; fi\nexec " + real +
             " \"$@\"",
         false},
        {"a full file system", 1 << 20, false, "", false},
        {"a read-only file system", 4 << 20, true, "", false},
        {"a full file system, loose file", 1 << 20, false, "", true},
        {"a read-only file system, loose file", 1 << 20, true, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared ahead of the parser and the tools, so it is destroyed after them and the file
        // system outlives whatever still uses it.
        std::optional<test::SmallMount> mount;
        TempFolder scratch;
        fs::path folder = scratch.path();
        if (c.mountBytes > 0) {
            mount.emplace(c.mountBytes);
            if (!mount->ok()) {
                // Skipping returns from the whole test, so the cases that follow do not run
                // either. The two 7-Zip cases need no mount and come first, so they have run by
                // then.
                GTEST_SKIP() << "a small file system needs root";
            }
            folder = mount->path();
        }
        const std::string name = c.loose ? "ComicInfo.xml" : "book.cbz";
        const fs::path file = folder / name;
        if (c.loose) {
            writeFile(file, "<ComicInfo><Series>Old</Series><Notes>" + std::string(4000, 'n') +
                                "</Notes></ComicInfo>");
        } else {
            // 700 kB of pages: a second copy does not fit into 1 MiB.
            const fs::path tree = scratch.path() / "tree";
            fs::create_directories(tree);
            writeFile(tree / "p01.jpg", noise(700'000));
            writeFile(tree / "ComicInfo.xml", "<ComicInfo><Series>Old</Series></ComicInfo>");
            const fs::path made = scratch.path() / "made.cbz";
            // Built in the scratch folder because the pages and the archive together exceed a
            // mount of 1 MiB. -mx0 stores the files without compression.
            runIn(tree, "'" + sevenZip.string() + "' a -tzip -mx0 '" + made.string() + "' .");
            fs::copy_file(made, file);
            fs::remove(made);
            fs::remove_all(tree);
        }
        if (c.mountBytes > 0 && !c.readOnly) {
            // Fill what is left but a little.
            const fs::space_info space = fs::space(folder);
            // Leaves 8192 bytes free, less than the summary of 20000 bytes set below. The sizes
            // are unsigned, so without the comparison a smaller free space would wrap round to a
            // huge length.
            writeFile(folder / "filler",
                      std::string(space.available > 8192 ? space.available - 8192 : 0, 'f'));
        }
        const std::string before = readFile(file);
        MetadataParser parser(file);
        ASSERT_EQ(parser.data.Series, "Old");
        if (c.readOnly) {
            ASSERT_TRUE(mount->makeReadOnly());
        }
        std::optional<test::FakeTools> tools;
        if (!c.fakeSevenZip.empty()) {
            tools.emplace();
            tools->add(SEVENZIP, c.fakeSevenZip);
        }
        parser.data.Series = "New";
        parser.data.Summary = std::string(20000, 's');  // larger than the space left
        // The kind of exception is left open, as the causes differ from case to case; what counts
        // is the state of the disk afterwards.
        EXPECT_ANY_THROW(parser.saveXML());
        EXPECT_EQ(readFile(file), before);
        EXPECT_EQ(leftovers(folder, {name, "filler"}), std::vector<std::string>{});
    }
}

// An archive the editor opens may be damaged, hang its tool or hold a huge ComicInfo.xml: the
// editor gets a clear warning, never a crash, a hang or an exhausted memory.
TEST(MetadataParser, TroubleWhileReadingAnArchiveIsAWarning) {
    TempFolder work;
    const fs::path damaged = work.path() / "damaged.cbz";
    // Starts like a ZIP, with the signature of a local file header, but nothing usable follows.
    writeFile(damaged, "PK\x03\x04" + std::string(200, '\x7f'));
    const fs::path huge = work.path() / "huge.cbz";
    {
        // A ComicInfo.xml of 65 MiB that deflates to little.
        const fs::path tree = work.path() / "tree";
        fs::create_directories(tree);
        // 65 MiB of blanks exceeds the limit of 64 MiB named in the expected message, while the
        // archive itself stays small. The limit must therefore apply to the unpacked size.
        writeFile(tree / "ComicInfo.xml",
                  "<ComicInfo><Series>S</Series>" + std::string(65 << 20, ' ') + "</ComicInfo>");
        runIn(tree, std::string(SEVENZIP) + " a -tzip -mx1 '" + huge.string() + "' ComicInfo.xml");
        fs::remove_all(tree);
    }
    // A 7z archive: a ZIP is read without any tool.
    const fs::path book = copyFixture("cb7/komga/7zip.7z", work.path(), "book.cb7");
    struct Case {
        const char* what;
        fs::path archive;
        std::string fakeSevenZip;
        const char* message;
    };
    // With exec, sleep takes the place of the script's shell, so there is one process to stop and
    // no child that could live on.
    const std::vector<Case> cases{
        {"damaged", damaged, "", EXTRACTION_ERROR},
        {"huge ComicInfo.xml", huge, "", "Failed to read archive. Its ComicInfo.xml is larger than 64 MiB."},
        {"the tool hangs", book, "exec sleep 60", "Failed to read archive. The archive tool takes too long."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<test::FakeTools> tools;
        if (!c.fakeSevenZip.empty()) {
            tools.emplace();
            tools->add(SEVENZIP, c.fakeSevenZip);
        }
        ArchiveLimits limits;
        // Only the hanging tool gets a short limit: 300 ms in total, as the share per MiB is 0 and
        // the size of the archive adds nothing. The other cases run with the default limits.
        if (tools) {
            limits.baseTime = std::chrono::milliseconds(300);
            limits.timePerMiB = std::chrono::milliseconds(0);
        }
        try {
            MetadataParser parser(c.archive, limits);
            // Unlike FAIL, this does not return, so the remaining cases are still tried.
            ADD_FAILURE() << "read";
        } catch (const UserWarning& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

}  // namespace
}  // namespace ikm
