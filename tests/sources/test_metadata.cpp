/*
 * Exercises two ways of producing comic metadata: editing a ComicInfo.xml through MetadataParser,
 * and building one from scratch with writeComicInfo. The parser tests follow one path:
 * constructing a parser on a loose file or an archive fills its data record, the test changes that
 * record, saveXML writes it back, and a fresh parser or the raw bytes show what reached the disk.
 * The writer tests fill a BookComicInfo, whose source field holds the text of an earlier metadata
 * file, and check the returned XML by parsing it or by running the external xmllint tool. Files
 * are written in temporary folders, so the fixtures stay unchanged.
 */
#include "sources/metadata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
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

// Expected at the start of saved files even when the file being updated had a different
// declaration. No line break follows it, so the tests can join it directly to the root element.
const std::string DECLARATION = R"(<?xml version="1.0" encoding="utf-8"?>)";
// The root tag of documents created from nothing, by saveXML or by writeComicInfo. Updating an
// existing file keeps that file's own root, so the update test expects a plain ComicInfo tag
// instead.
const std::string NEW_ROOT =
    R"(<ComicInfo xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">)";

// Writes the text to a real file because the parser takes a path, and relies on the constructor
// alone to do the reading. The record is returned by value, so it outlives both the parser and the
// folder. Parse failures surface as exceptions from the constructor, which ParseErrors depends on.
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
    // Builds an expected record by starting from an empty one and letting the lambda set a few
    // fields. Since whole records are compared, a field the lambda leaves alone is also asserted
    // to be empty.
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
             // Page 5 stays ahead of page 3, so bookmarks must not be sorted the way creators are.
             // A Page needs both attributes to count: the one with only Image="4" and the one with
             // only a Bookmark yield nothing.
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
             // T2 sits deeper inside Extra and comes later in the document, so it must not replace
             // T1.
             d.Title = "T1";
         })},
        {"one extra level of escaping removed from texts and names, not from Volume and Number",
         "<ComicInfo><Title>A &amp;amp; B</Title><Series>&amp;lt;S&amp;gt;</Series><Writer>X &amp;amp; Y, "
         "Z</Writer>"
         "<Volume>1&amp;amp;2</Volume><Number>&amp;lt;3</Number></ComicInfo>",
         record([](auto& d) {
             // The XML parser itself turns "&amp;amp;" into "&amp;", and a second unescaping step
             // then gives "&". This undoes the double escaping that saving an already escaped text
             // produces.
             d.Title = "A & B";
             d.Series = "<S>";
             // The comma split must still give two names here, the first containing a plain
             // ampersand.
             d.Writers = {"X & Y", "Z"};
             // Volume and Number get just the XML parser's own unescaping, so "1&amp;amp;2" stops
             // at "1&amp;2".
             d.Volume = "1&amp;2";
             d.Number = "&lt;3";
         })},
        {"empty elements count as empty texts",
         "<ComicInfo><Title/><Writer></Writer><Series>S</Series></ComicInfo>",
         record([](auto& d) { d.Series = "S"; })},
    };
    // The empty Writer in the last case must give an empty list, not a list holding one empty
    // name; comparing whole records catches the difference.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parsed(c.xml), c.expected);
    }
}

TEST(MetadataParser, ParseErrors) {
    // Three page numbers that are not usable integers (a word, a fraction, and a value beyond 32
    // bits), then a mismatched closing tag and an empty file. An existing but empty file is an
    // error, whereas a file that does not exist is accepted as a new document.
    for (const char* xml :
         {R"(<ComicInfo><Pages><Page Image="three" Bookmark="x"/></Pages></ComicInfo>)",
          R"(<ComicInfo><Pages><Page Image="3.5" Bookmark="x"/></Pages></ComicInfo>)",
          R"(<ComicInfo><Pages><Page Image="99999999999" Bookmark="x"/></Pages></ComicInfo>)",
          "<ComicInfo><Title>unclosed</ComicInfo>", ""}) {
        SCOPED_TRACE(xml);
        // EXPECT_THROW also accepts classes derived from runtime_error. The invalid_argument and
        // out_of_range exceptions of std::stoi derive from logic_error, so letting them escape
        // unconverted would fail here.
        EXPECT_THROW(parsed(xml), std::runtime_error);
    }
}

TEST(MetadataParser, SavesANewFileWithExactlyTheNonEmptyRows) {
    TempFolder folder;
    const fs::path file = folder.path() / "ComicInfo.xml";
    // The path does not exist yet. That is not an error: the parser starts with no document and an
    // empty record, and the first save creates the file.
    MetadataParser parser(file);
    EXPECT_FALSE(parser.hasDocument());
    EXPECT_EQ(parser.data, ComicInfoData{});
    parser.data.Title = "T";
    parser.data.Series = "Saga";
    parser.data.Writers = {"A", "B"};
    parser.data.Colorists = {"C"};
    parser.data.Volume = "1";
    // Bookmarks are read but not saved, so this entry must leave no trace in the output.
    parser.data.Bookmarks = {{2, "not written"}};
    parser.saveXML();
    // Compares exact bytes, which pins three things: elements follow a fixed row order rather than
    // the order of the assignments above (Title is set first but written last), empty fields such
    // as Number produce no element, and no indentation is added.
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
    // An emptied field removes its element instead of leaving an empty one behind.
    parser.data.Title.clear();
    parser.data.Summary = "New";
    // Deliberately unsorted: saving keeps the order given, "W2, W1", while reading sorts, so the
    // second parser below reports W1 before W2.
    parser.data.Writers = {"W2", "W1"};
    parser.saveXML();
    // The blank line is the whitespace that surrounded the removed Title. Writer changes where it
    // stands, Pages is carried over untouched, and Summary, which had no element before, is
    // appended as the last child, after the whitespace that preceded the closing tag. The newline
    // after the root is gone.
    EXPECT_EQ(readFile(file),
              DECLARATION +
                  "<ComicInfo>\n  \n  <Series>S</Series>\n  <Writer>W2, W1</Writer>\n"
                  "  <Pages><Page Image=\"0\" Bookmark=\"B\"/></Pages>\n<Summary>New</Summary></ComicInfo>");
    MetadataParser again(file);
    ComicInfoData expected;
    expected.Series = "S";
    expected.Writers = {"W1", "W2"};
    expected.Summary = "New";
    // Image 0 is a valid page number and must not be mistaken for a missing attribute.
    expected.Bookmarks = {{0, "B"}};
    EXPECT_EQ(again.data, expected);
}

// Reading finds Title at any depth, but here it lies inside Extra rather than directly under the
// root, and removing it is refused with an exception.
TEST(MetadataParser, EmptyingANestedElementFailsAndLeavesTheFile) {
    TempFolder folder;
    const fs::path file = folder.path() / "ComicInfo.xml";
    const std::string original = "<ComicInfo><Extra><Title>T</Title></Extra><Series>S</Series></ComicInfo>";
    writeFile(file, original);
    MetadataParser parser(file);
    parser.data.Title.clear();
    // A second, harmless edit shows that a failed save is all or nothing: the new Series must not
    // reach the disk either.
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
    // Checks the raw bytes because a read through the parser would hide the double escaping.
    // Saving escapes the ampersand of "&amp;" once more, giving "&amp;amp;".
    EXPECT_NE(readFile(file).find("<Title>A &amp;amp; B</Title>"), std::string::npos);
    MetadataParser again(file);
    // Both levels come off when reading, so the text returns in plain form and differs from the
    // escaped string that was assigned.
    EXPECT_EQ(again.data.Title, "A & B");
}

TEST(MetadataParser, RealFilesAreReadLeniently) {
    struct Case {
        const char* fixture;
        const char* series;
        const char* title;
        std::vector<std::string> writers;
    };
    // An empty string or list means the field is expected to be empty after reading, without an
    // exception. Files holding values outside the schema must load as well.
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
        // The copies share one file name, so each round uses its own temporary folder.
        MetadataParser parser(copyFixture(c.fixture, folder.path(), "ComicInfo.xml"));
        EXPECT_EQ(parser.data.Series, c.series);
        EXPECT_EQ(parser.data.Title, c.title);
        EXPECT_EQ(parser.data.Writers, c.writers);
        EXPECT_TRUE(parser.data.Bookmarks.empty());
        // The format names an archive type, such as "ZIP" or "RAR5"; for a loose XML file it stays
        // empty.
        EXPECT_TRUE(parser.format.empty());
    }
    TempFolder folder;
    MetadataParser sandman(copyFixture("comicinfo/komga/ComicInfo.xml", folder.path(), "ComicInfo.xml"));
    EXPECT_TRUE(sandman.data.Summary.starts_with("Neil Gaiman's seminal series"));
    EXPECT_TRUE(sandman.data.Summary.ends_with("Collects THE SANDMAN #1-8."));
}

TEST(MetadataParser, ReadsAndWritesArchives) {
    TempFolder folder;
    // The copy gets a .cbz name although the fixture ends in .zip, and the parser must still
    // report "ZIP".
    const fs::path archive =
        copyFixture("cbz/kavita/ComicInfo_duplicateInfos.zip", folder.path(), "book.cbz");
    {
        // The inner scope destroys this parser before the archive is opened again, so the later
        // checks depend on what was saved and not on its memory.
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
        // The first path component of the fixture decides between the two setups. The string_view
        // wrapper is there because a plain char pointer has no starts_with.
        const bool archive = std::string_view(c.fixture).starts_with("cbz/");
        fs::path source;
        // Lists the metadata names present at the moment of the call. It is set up before the save
        // but called after it, so it must look at the disk afresh rather than return a stored
        // list.
        std::function<std::vector<std::string>()> spellings;
        if (archive) {
            source = copyFixture(c.fixture, work.path());
            if (c.exactToo) {
                writeFile(work.path() / "ComicInfo.xml", exactXml);
                ComicArchive(source).addFile(work.path() / "ComicInfo.xml");
            }
            // Opens the archive anew on each call, so the listing reflects the saved state.
            spellings = [source] { return ComicArchive(source).metadataEntries(); };
        } else {
            const fs::path folder = work.path() / "book";
            fs::copy(test::fixture(c.fixture), folder, fs::copy_options::recursive);
            if (c.exactToo) {
                writeFile(folder / "ComicInfo.xml", exactXml);
            }
            // Uses the exact spelling even when the folder holds just "comicinfo.xml"; the parser
            // has to find the differently cased file from this path.
            source = folder / "ComicInfo.xml";
            // The folder path must be captured by value: it is local to this branch and already
            // destroyed when the lambda is called after the save.
            spellings = [folder] {
                std::vector<std::string> names;
                for (const auto& entry : fs::directory_iterator(folder)) {
                    if (isComicInfoName(entry.path().filename().string())) {
                        names.push_back(entry.path().filename().string());
                    }
                }
                // Directory iteration has no defined order, so sorting makes the comparison and
                // its failure message repeatable.
                std::sort(names.begin(), names.end());
                return names;
            };
            if (!c.exactToo) {
                // The lookup must return the spelling found on disk, not the canonical name.
                EXPECT_EQ(findComicInfo(folder), folder / "comicinfo.xml");
            }
        }
        const std::string series = c.exactToo ? "Exact" : "Captain Science";
        {
            MetadataParser parser(source);
            EXPECT_EQ(parser.data.Series, series);
            // The exact file has no Title, so an empty one shows that the two spellings are not
            // merged: a Title from the lower-case file would appear here if they were.
            EXPECT_EQ(parser.data.Title, c.exactToo ? "" : "The Beginning; The End");
            parser.data.Title = "Renamed";
            parser.saveXML();
        }
        // Comparing the full list catches both a leftover lower-case file and a failure to rename
        // it.
        EXPECT_EQ(spellings(), std::vector<std::string>{"ComicInfo.xml"});
        MetadataParser again(source);
        EXPECT_EQ(again.data.Title, "Renamed");
        EXPECT_EQ(again.data.Series, series);
        const std::string saved = archive ? "" : readFile(source);
        if (archive) {
            const auto document = ComicArchive(source).extractMetadata();
            ASSERT_TRUE(document.has_value());
            // Publisher is not among the values edited here, yet both possible sources contain it,
            // so a non-empty value shows that saving kept the rest of the document.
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
        // Same contract as a missing loose file: the absence of metadata is not an error, and
        // saving adds it.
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
        // Reached only when the constructor did not throw. FAIL returns from the test at once, so
        // the catch block is the only way on to the next check.
        FAIL() << "opened a missing archive";
    } catch (const UserWarning& e) {
        EXPECT_STREQ(e.what(), "File not found.");
    }
    try {
        MetadataParser parser(copyFixture("cb7/mcomix/EncryptedHeader.7z", folder.path()));
        FAIL() << "read a header-encrypted archive";
    } catch (const UserWarning& e) {
        // The message is compared too, since both failures use the same exception type and differ
        // only in text.
        EXPECT_STREQ(e.what(), EXTRACTION_ERROR);
    }
    MetadataParser rar(copyFixture("cbr/komga/rar5.rar", folder.path()));
    EXPECT_EQ(rar.format, "RAR5");
    rar.data.Title = "T";
    // RAR archives can be read and the record edited freely; the refusal comes only at the save.
    EXPECT_THROW(rar.saveXML(), NotSupported);
}

// The schema the comic servers read; a written file must validate against it.
bool validAgainstSchema(const std::string& xml, std::string& log) {
    TempFolder folder;
    const fs::path file = folder.path() / "ComicInfo.xml";
    writeFile(file, xml);
    const fs::path out = folder.path() / "xmllint.log";
    // The quotes keep paths with blanks in one piece. Standard output is redirected first and
    // standard error then joined to it, so both end up in the log file.
    const std::string command = "xmllint --noout --schema '" +
                                test::fixture("comicinfo/schema/v2.0/ComicInfo.xsd").string() + "' '" +
                                file.string() + "' > '" + out.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    // Must be read before returning, while the temporary folder still exists.
    log = readFile(out);
    return status == 0;
}

// Names of the root's child elements, in document order.
std::vector<std::string> elementNames(const std::string& xml) {
    pugi::xml_document doc;
    // A non-fatal check, because the fatal ASSERT macros can only be used in functions returning
    // void.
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
    // The second name holds a control character, which XML forbids, and a byte that cannot occur
    // in UTF-8. Every test using this book therefore also covers cleaning of names.
    book.authors = {"A & B", std::string("Bad\x01 \xff bytes"), "C"};
    // Each entry is file size, width and height. The -1 pair stands for unknown dimensions, and
    // the page list must then leave out both attributes.
    book.pages = {{1000, 1072, 1448}, {2000, 1072, 1448}, {3000, -1, -1}};
    return book;
}

// Every real ComicInfo.xml among the fixtures, and none, gives a file the schema accepts: real
// files put elements in any order and hold values the schema refuses.
TEST(WriteComicInfo, ValidAgainstTheSchemaForEverySource) {
    // An absent or unparsable source must not prevent writing; the result then rests on the book's
    // own fields.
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
        // Both directions are tried because the Manga value depends on the direction as well as on
        // the source.
        for (const bool rtl : {false, true}) {
            BookComicInfo book = sampleBook();
            book.source = source;
            book.rightToLeft = rtl;
            const std::string xml = writeComicInfo(book);
            std::string log;
            EXPECT_TRUE(validAgainstSchema(xml, log)) << name << "\n" << log << "\n" << xml;
            // The output starts with our own root tag whatever attributes the source's root
            // carried.
            EXPECT_TRUE(xml.starts_with(DECLARATION + NEW_ROOT)) << name;
            pugi::xml_document doc;
            ASSERT_TRUE(doc.load_string(xml.c_str())) << name;
            const pugi::xml_node root = doc.child("ComicInfo");
            // Title and page count come from the book and override the source: three pages in the
            // sample give "3".
            EXPECT_STREQ(root.child_value("Title"), "Saga Vol. 01 #007 [1/2]") << name;
            EXPECT_STREQ(root.child_value("PageCount"), "3") << name;
            if (rtl) {
                EXPECT_STREQ(root.child_value("Manga"), "YesAndRightToLeft") << name;
            } else {
                // Only the right-to-left value is ruled out, since a source may still supply
                // another valid one.
                EXPECT_STRNE(root.child_value("Manga"), "YesAndRightToLeft") << name;
            }
        }
    }
}

// Titles, names and summaries from users' files may hold control characters and bytes that
// are not UTF-8; what we write must still be XML.
TEST(WriteComicInfo, ControlCharactersAndBadUtf8StayWellFormed) {
    BookComicInfo book = sampleBook();
    // A hex escape swallows all hex digits that follow it. These literals work because the next
    // letter is not one of a to f; keep that in mind when changing the words.
    book.title = "Ti\x01tle \xFF";
    // The bytes C0 AF are an overlong encoding of a slash, which UTF-8 does not permit even though
    // they look like a two-byte sequence.
    book.authors = {"W\x02riter \xC0\xAF"};
    book.summary = "Sum\x1Bmary";
    std::string log;
    EXPECT_TRUE(validAgainstSchema(writeComicInfo(book), log)) << log;
    // The control characters appear here as numeric references, so they become real characters
    // only once the source is parsed. Cleaning the raw source text beforehand would miss them.
    book.source = "<ComicInfo><Series>Se&#x1;ries \xFE</Series><Summary>x&#x7;y</Summary></ComicInfo>";
    const std::string xml = writeComicInfo(book);
    EXPECT_TRUE(validAgainstSchema(xml, log)) << log << "\n" << xml;
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(xml.c_str()));
    // The source's summary wins over the book's, and its control character is dropped without a
    // substitute: "x", 07, "y" becomes "xy".
    EXPECT_STREQ(doc.child("ComicInfo").child_value("Summary"), "xy");
    // The two kinds of bad input are treated differently: 01 disappears, while the byte FF becomes
    // U+FFFD, encoded as EF BF BD.
    EXPECT_STREQ(doc.child("ComicInfo").child_value("Title"), "Title \xEF\xBF\xBD");

    // The editor's path: values written back into an existing file.
    TempFolder folder;
    const fs::path file = folder.path() / "ComicInfo.xml";
    writeFile(file, "<?xml version=\"1.0\"?><ComicInfo><Series>S</Series></ComicInfo>");
    MetadataParser parser(file);
    parser.parseXML();
    parser.data.Series = "Se\x01ries";
    parser.data.Title = "T\xFFitle";
    parser.data.Writers = {"A\x7F"};
    parser.saveXML();
    // Checks well-formedness without the schema, because an in-place update appends new elements
    // at the end and does not restore the schema's order.
    const std::string command = "xmllint --noout '" + file.string() + "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << readFile(file);
}

TEST(WriteComicInfo, CarriesTheSourceFieldsInSchemaOrderAndListsThePages) {
    BookComicInfo book = sampleBook();
    book.summary = "resolved summary";
    // Out of order, with a value the schema refuses (Volume must be a number) and one it does not know.
    book.source =
        R"(<?xml version="1.0"?><ComicInfo><Genre>Space</Genre><Series>Saga</Series>)"
        R"(<Volume>one</Volume><Number>7</Number><Year>2012</Year><Summary>Theirs</Summary>)"
        R"(<Unknown>x</Unknown><Manga>YesAndRightToLeft</Manga><CommunityRating>4.5</CommunityRating>)"
        R"(<AgeRating>Teen</AgeRating><PageCount>99</PageCount><Title>Old</Title></ComicInfo>)";
    const std::string xml = writeComicInfo(book);
    // Volume and Unknown are gone, the other source elements are rearranged, and Writer and Pages
    // are added from the book.
    EXPECT_EQ(elementNames(xml),
              (std::vector<std::string>{"Title", "Series", "Number", "Summary", "Year", "Writer", "Genre",
                                        "PageCount", "Manga", "AgeRating", "Pages", "CommunityRating"}));
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(xml.c_str()));
    const pugi::xml_node root = doc.child("ComicInfo");
    EXPECT_STREQ(root.child_value("Writer"), "A & B, Bad \xEF\xBF\xBD bytes, C");
    EXPECT_STREQ(root.child_value("Summary"), "Theirs");
    EXPECT_STREQ(root.child_value("Manga"), "Yes");  // a manga, read left to right in this book
    // Looks at the raw text: the ampersand is escaped once here, unlike the double escaping that
    // results from texts handed over by the editor.
    EXPECT_NE(xml.find("<Writer>A &amp; B, Bad"), std::string::npos) << xml;
    std::vector<std::string> pages;
    for (const pugi::xml_node& page : root.child("Pages").children("Page")) {
        std::string text;
        for (const pugi::xml_attribute& a : page.attributes()) {
            text += std::string(a.name()) + "=" + a.value() + " ";
        }
        pages.push_back(text);
    }
    // Page numbers start at 0 and only the first page is marked as the cover. Attributes are
    // joined in document order, so their order is checked too, and each string ends with the blank
    // added by the loop.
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
    // A, B and D together are exactly the source's creators, so the roles survive, with "B, A"
    // coming out sorted and A kept in both roles. A different name replaces them all and becomes
    // the writer. An empty author list writes no creators, even though the source has some.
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
        ASSERT_TRUE(doc.load_string(writeComicInfo(book).c_str()));
        std::vector<std::string> got;
        for (const pugi::xml_node& child : doc.child("ComicInfo").children()) {
            const std::string name = child.name();
            // Other elements are skipped, so this test does not depend on what else is written for
            // a book without title or pages.
            if (name == "Writer" || name == "Penciller" || name == "Inker" || name == "Colorist") {
                got.push_back(name + "=" + child.child_value());
            }
        }
        EXPECT_EQ(got, c.expected);
    }
}

}  // namespace
}  // namespace ikm
