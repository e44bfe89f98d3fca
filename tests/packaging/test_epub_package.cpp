/*
 * Checks the text of the package, NCX and navigation documents and the choice of page sides. Most
 * tests hand chapter or page records with made-up paths to the functions that return a document as
 * a string, and compare it whole or in part; the modification time is an argument there, which
 * keeps the result fixed. The last two tests call the build functions, which write the same
 * documents into a scratch volume whose OEBPS folder must exist beforehand. Small helpers supply
 * the options, the job state and the sample records shared by the tests.
 */
#include "packaging/epub_package.h"

#include <gtest/gtest.h>

#include <regex>

#include "common/test_support.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::ScratchDir;

// A root for paths alone; nothing is read or written there. Links in the documents are relative to
// it, so /vol/OEBPS/Text/x becomes Text/x.
const fs::path OEBPS = "/vol/OEBPS";
const char* UUID = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The book as the documents see it: its title and the volume's identifier.
JobState book(const std::string& title) {
    JobState state;
    state.title = title;
    state.uuid = UUID;
    return state;
}

// The screen size reappears in the package document as the original resolution, "1072x1448".
Options kindleOptions() {
    Options options;
    options.profile = "KV";
    options.profileData.width = 1072;
    options.profileData.height = 1448;
    options.iskindle = true;
    return options;
}

// Differs from the Kindle options in the profile name and the family flag, so a test can put a
// difference in the documents down to the family.
Options koboOptions() {
    Options options;
    options.profile = "KoC";
    options.profileData.width = 1072;
    options.profileData.height = 1448;
    options.isKobo = true;
    return options;
}

// A fixed UTC time, since sys_days counts from the system clock's epoch without a time zone. It
// must be printed as 2025-03-01T09:05:00Z.
std::chrono::system_clock::time_point march2025() {
    return std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours{9} +
           std::chrono::minutes{5};
}

// Splits a list at blanks, so the tables below can give page markers and expected sides as short
// strings. The loop has no end condition of its own; it returns at the terminating zero, after the
// last word has been stored.
std::vector<std::string> names(const char* list) {
    std::vector<std::string> out;
    std::string one;
    for (const char* c = list;; ++c) {
        if (*c == ' ' || *c == '\0') {
            // Skips the empty word that two blanks in a row, a leading blank or an empty list
            // would otherwise produce.
            if (!one.empty()) {
                out.push_back(one);
            }
            one.clear();
            if (*c == '\0') {
                return out;
            }
        } else {
            one += *c;
        }
    }
}

// Sides depend on the markers in the page names, the reading direction, the kind of source and the
// shift option. The cases vary these and compare the whole list of sides.
TEST(EpubPackage, PageSpreadsFromMarkers) {
    struct Case {
        const char* what;
        const char* stems;  // marker letters: x, a, b, c, d, or - for a page without a marker
        bool righttoleft;
        bool pdf;
        bool spreadshift;
        const char* sides;
    };
    // Without markers a left-to-right book starts on the left. A PDF source, the shift option and
    // right-to-left reading each turn the start over, and two of them together cancel out, as in
    // the case with pdf and shift. A split spread overrules this: in "x x x b c x x" half b must
    // be left, so counting back the first page is right. Around a whole spread the count restarts:
    // "x a x" read from the right gives left, center, right.
    const std::vector<Case> cases = {
        {"no markers", "- - - -", false, false, false, "left right left right"},
        {"no markers, pdf", "- - - -", false, true, false, "right left right left"},
        {"no markers, pdf, shift", "- - - -", false, true, true, "left right left right"},
        {"no markers, shift", "- - -", false, false, true, "right left right"},
        {"no markers, rtl", "- - -", true, false, false, "right left right"},
        {"split spread, ltr", "x x x b c x x", false, false, false, "right left right left right left right"},
        {"whole spread, rtl", "x a x", true, false, false, "left center right"},
        {"split spread, rtl", "x x b c x", true, false, false, "right left right left right"},
        {"split then whole, ltr", "b c d x", false, false, false, "left right center left"},
        {"ordinary pages only, pdf", "x x x", false, true, false, "right left right"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> stems;
        int n = 1;
        // Builds stems such as "ikm-0004-ikm-b". The halves b and c get different numbers here, so
        // their sides can follow from the letters alone. The fixed zeros suit lists of up to nine
        // pages.
        for (const std::string& letter : names(c.stems)) {
            const std::string base = "ikm-000" + std::to_string(n++);
            stems.push_back(letter == "-" ? base : base + "-ikm-" + letter);
        }
        EXPECT_EQ(pageSpreads(stems, c.righttoleft, c.pdf, c.spreadshift), names(c.sides)) << c.what;
    }
}

// Kindle documents take the plain property together with linear="yes"; the others take the name
// with the rendition prefix and no linear attribute.
TEST(EpubPackage, SpreadAttributesByFamily) {
    EXPECT_EQ(pageSpreadProperty(true, "center"), R"(linear="yes" properties="page-spread-center")");
    EXPECT_EQ(pageSpreadProperty(false, "left"), R"(properties="rendition:page-spread-left")");
}

// Chapters are given by their Text folder and the image file of their first page. The image's
// extension, here .jpg or .png, is replaced by .xhtml in the links.
std::vector<ChapterEntry> folderChapters() {
    return {{OEBPS / "Text", "ikm-0001-ikm-x.jpg"},
            {OEBPS / "Text" / "chapter-01", "ikm-0003-ikm-x.jpg"},
            {OEBPS / "Text" / "chapter-02", "ikm-0005-ikm-b.jpg"},
            {OEBPS / "Text" / "chapter-02" / "sub", "ikm-0007-ikm-x.png"}};
}

// Two gaps on purpose: the top folder has no name here and gets the book title, and "sub" has none
// and is labelled with the folder name. The quotes, the ampersand and the angle brackets test the
// escaping.
const ChapterNames FOLDER_NAMES = {{"chapter-01", "Chapter 1 & <Intro>"}, {"chapter-02", "Part \"2\""}};

// The list is flat: "sub" lies inside chapter-02 but its entry stands beside it, in keeping with
// the stated depth of 1. Ids are the folder path with underscores for slashes, so chapter-02/sub
// gives Text_chapter-02_sub.
TEST(EpubPackage, NcxWithFolderChapters) {
    // clang-format off
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<ncx version=\"2005-1\" xml:lang=\"en-US\" xmlns=\"http://www.daisy.org/z3986/2005/ncx/\">\n"
        "<head>\n"
        "<meta name=\"dtb:uid\" content=\"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e\"/>\n"
        "<meta name=\"dtb:depth\" content=\"1\"/>\n"
        "<meta name=\"dtb:totalPageCount\" content=\"0\"/>\n"
        "<meta name=\"dtb:maxPageNumber\" content=\"0\"/>\n"
        "<meta name=\"generated\" content=\"true\"/>\n"
        "</head>\n"
        "<docTitle><text>Tom&#x27;s Book</text></docTitle>\n"
        "<navMap>\n"
        "<navPoint id=\"Text\"><navLabel><text>Tom&#x27;s Book</text></navLabel>"
        "<content src=\"Text/ikm-0001-ikm-x.xhtml\"/></navPoint>\n"
        "<navPoint id=\"Text_chapter-01\"><navLabel><text>Chapter 1 &amp; &lt;Intro&gt;</text></navLabel>"
        "<content src=\"Text/chapter-01/ikm-0003-ikm-x.xhtml\"/></navPoint>\n"
        "<navPoint id=\"Text_chapter-02\"><navLabel><text>Part &quot;2&quot;</text></navLabel>"
        "<content src=\"Text/chapter-02/ikm-0005-ikm-b.xhtml\"/></navPoint>\n"
        "<navPoint id=\"Text_chapter-02_sub\"><navLabel><text>sub</text></navLabel>"
        "<content src=\"Text/chapter-02/sub/ikm-0007-ikm-x.xhtml\"/></navPoint>\n"
        "</navMap>\n"
        "</ncx>";
    // clang-format on
    EXPECT_EQ(ncxDocument(OEBPS, book("Tom's Book"), folderChapters(), FOLDER_NAMES), expected);
}

// The same items appear under the table of contents and under the page list, in the order of the
// chapters. Labels are chosen and escaped as in the NCX, so the two documents agree.
TEST(EpubPackage, NavListsTheChaptersTwice) {
    // clang-format off
    const std::string items =
        "<li><a href=\"Text/ikm-0001-ikm-x.xhtml\">Tom&#x27;s Book</a></li>\n"
        "<li><a href=\"Text/chapter-01/ikm-0003-ikm-x.xhtml\">Chapter 1 &amp; &lt;Intro&gt;</a></li>\n"
        "<li><a href=\"Text/chapter-02/ikm-0005-ikm-b.xhtml\">Part &quot;2&quot;</a></li>\n"
        "<li><a href=\"Text/chapter-02/sub/ikm-0007-ikm-x.xhtml\">sub</a></li>\n";
    // clang-format on
    // clang-format off
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<!DOCTYPE html>\n"
        "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\">\n"
        "<head>\n"
        "<title>Tom&#x27;s Book</title>\n"
        "<meta charset=\"utf-8\"/>\n"
        "</head>\n"
        "<body>\n"
        "<nav xmlns:epub=\"http://www.idpf.org/2007/ops\" epub:type=\"toc\" id=\"toc\">\n"
        "<ol>\n" + items + "</ol>\n"
        "</nav>\n"
        "<nav epub:type=\"page-list\">\n"
        "<ol>\n" + items + "</ol>\n"
        "</nav>\n"
        "</body>\n"
        "</html>";
    // clang-format on
    EXPECT_EQ(navDocument(OEBPS, book("Tom's Book"), folderChapters(), FOLDER_NAMES), expected);
}

// When the job has bookmarks, two things change: labels are looked up by the page's file name
// instead of the folder, and ids end in the page stem. The stem is needed because several
// bookmarks may lie in one folder.
TEST(EpubPackage, BookmarkChaptersUseThePageStemInIdsAndTheBookmarkText) {
    JobState marked = book("T");
    marked.comicinfo_chapters = {{0, "Prologue"}, {4, "One"}};
    // These are already the pages the bookmarks landed on; the numbers 0 and 4 in the job are not
    // counted out again here.
    const std::vector<ChapterEntry> chapters = {{OEBPS / "Text", "ikm-0001-ikm-x.jpg"},
                                                {OEBPS / "Text" / "chapter-01", "ikm-0005-ikm-x.jpg"}};
    // Holds folder names and bookmark texts side by side, as bookmarkChapters leaves them. The
    // wrong kind of lookup would therefore find "Folder" instead of "One".
    const ChapterNames names = {
        {"chapter-01", "Folder"}, {"ikm-0001-ikm-x.jpg", "Prologue"}, {"ikm-0005-ikm-x.jpg", "One"}};
    const std::string ncx = ncxDocument(OEBPS, marked, chapters, names);
    EXPECT_NE(ncx.find("<navPoint id=\"Text_ikm-0001-ikm-x\"><navLabel><text>Prologue</text>"),
              std::string::npos);
    EXPECT_NE(ncx.find("<navPoint id=\"Text_chapter-01_ikm-0005-ikm-x\"><navLabel><text>One</text></navLabel>"
                       "<content src=\"Text/chapter-01/ikm-0005-ikm-x.xhtml\"/>"),
              std::string::npos)
        << ncx;
    // The last argument picks the kind of lookup. With the same chapters and names, true gives the
    // bookmark texts, while false gives the title for the top folder and the folder name for the
    // other.
    EXPECT_EQ(chapterLabels("T", chapters, names, true), (std::vector<std::string>{"Prologue", "One"}));
    EXPECT_EQ(chapterLabels("T", chapters, names, false), (std::vector<std::string>{"T", "Folder"}));
}

// An id may occur once in an XML document, so a clash must be resolved.
TEST(EpubPackage, NavigationIdsStayUnique) {
    // The folders a/b and a_b give the same id text.
    const std::vector<ChapterEntry> chapters = {{OEBPS / "Text" / "a" / "b", "ikm-0001-ikm-x.jpg"},
                                                {OEBPS / "Text" / "a_b", "ikm-0002-ikm-x.jpg"}};
    const std::string ncx = ncxDocument(OEBPS, book("T"), chapters, {});
    // The first chapter keeps the plain id and the second gets "-2" added, so ids without a clash
    // stay as they are.
    EXPECT_NE(ncx.find("<navPoint id=\"Text_a_b\">"), std::string::npos);
    EXPECT_NE(ncx.find("<navPoint id=\"Text_a_b-2\">"), std::string::npos);
}

// One page at the top and four in a chapter, among them the two halves of a split spread. The
// extension in capitals checks that the media type is found whatever the case: .GIF must be listed
// as image/gif.
std::vector<PageRecord> sampleFiles() {
    return {{OEBPS / "Images", "ikm-0001-ikm-x.jpg"},
            {OEBPS / "Images" / "chapter-01", "ikm-0002-ikm-b.png"},
            {OEBPS / "Images" / "chapter-01", "ikm-0002-ikm-c.png"},
            {OEBPS / "Images" / "chapter-01", "ikm-0003-ikm-x.webp"},
            {OEBPS / "Images" / "chapter-01", "ikm-0004-ikm-x.GIF"}};
}

// Compares the whole document, so the order of the entries is fixed too. A page gives two manifest
// items, its document and its image, and one spine entry that refers to the document's id. In the
// spine the half 0002-b must be left, which puts the single page before it on the right.
TEST(EpubPackage, KindlePackageDocument) {
    const Options options = kindleOptions();
    // The title comes with its volume number already in it and is written as given, apart from the
    // escaping of the apostrophe.
    JobState described = book("Tom's Book [1/2]");
    described.summary = "A & B";
    // Each author gets a creator element of its own. With no authors and no summary, as in the
    // Kobo test, these elements are left out.
    described.authors = {"Ann <A>", "Bob"};
    // clang-format off
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<package version=\"3.0\" unique-identifier=\"BookID\" xmlns=\"http://www.idpf.org/2007/opf\">\n"
        "<metadata xmlns:opf=\"http://www.idpf.org/2007/opf\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
        "<dc:title>Tom&#x27;s Book [1/2]</dc:title>\n"
        "<dc:language>en-US</dc:language>\n"
        "<dc:identifier id=\"BookID\">urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e</dc:identifier>\n"
        "<dc:contributor id=\"contributor\">Inkmason-9.4.3</dc:contributor>\n"
        "<dc:description>A &amp; B</dc:description>\n"
        "<dc:creator>Ann &lt;A&gt;</dc:creator>\n"
        "<dc:creator>Bob</dc:creator>\n"
        "<meta property=\"dcterms:modified\">2025-03-01T09:05:00Z</meta>\n"
        "<meta name=\"cover\" content=\"cover\"/>\n"
        "<meta name=\"fixed-layout\" content=\"true\"/>\n"
        "<meta name=\"original-resolution\" content=\"1072x1448\"/>\n"
        "<meta name=\"book-type\" content=\"comic\"/>\n"
        "<meta name=\"primary-writing-mode\" content=\"horizontal-lr\"/>\n"
        "<meta name=\"zero-gutter\" content=\"true\"/>\n"
        "<meta name=\"zero-margin\" content=\"true\"/>\n"
        "<meta name=\"ke-border-color\" content=\"#FFFFFF\"/>\n"
        "<meta name=\"ke-border-width\" content=\"0\"/>\n"
        "<meta name=\"orientation-lock\" content=\"none\"/>\n"
        "<meta name=\"region-mag\" content=\"true\"/>\n"
        "<meta property=\"rendition:spread\">landscape</meta>\n"
        "<meta property=\"rendition:layout\">pre-paginated</meta>\n"
        "</metadata>\n"
        "<manifest>\n"
        "<item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>\n"
        "<item id=\"nav\" href=\"nav.xhtml\" properties=\"nav\" media-type=\"application/xhtml+xml\"/>\n"
        "<item id=\"cover\" href=\"Images/cover.jpg\" media-type=\"image/jpeg\" properties=\"cover-image\"/>\n"
        "<item id=\"page_Images_ikm-0001-ikm-x\" href=\"Text/ikm-0001-ikm-x.xhtml\" "
        "media-type=\"application/xhtml+xml\"/>\n"
        "<item id=\"img_Images_ikm-0001-ikm-x\" href=\"Images/ikm-0001-ikm-x.jpg\" media-type=\"image/jpeg\"/>\n"
        "<item id=\"page_Images_chapter-01_ikm-0002-ikm-b\" href=\"Text/chapter-01/ikm-0002-ikm-b.xhtml\" "
        "media-type=\"application/xhtml+xml\"/>\n"
        "<item id=\"img_Images_chapter-01_ikm-0002-ikm-b\" href=\"Images/chapter-01/ikm-0002-ikm-b.png\" "
        "media-type=\"image/png\"/>\n"
        "<item id=\"page_Images_chapter-01_ikm-0002-ikm-c\" href=\"Text/chapter-01/ikm-0002-ikm-c.xhtml\" "
        "media-type=\"application/xhtml+xml\"/>\n"
        "<item id=\"img_Images_chapter-01_ikm-0002-ikm-c\" href=\"Images/chapter-01/ikm-0002-ikm-c.png\" "
        "media-type=\"image/png\"/>\n"
        "<item id=\"page_Images_chapter-01_ikm-0003-ikm-x\" href=\"Text/chapter-01/ikm-0003-ikm-x.xhtml\" "
        "media-type=\"application/xhtml+xml\"/>\n"
        "<item id=\"img_Images_chapter-01_ikm-0003-ikm-x\" href=\"Images/chapter-01/ikm-0003-ikm-x.webp\" "
        "media-type=\"image/jpeg\"/>\n"
        "<item id=\"page_Images_chapter-01_ikm-0004-ikm-x\" href=\"Text/chapter-01/ikm-0004-ikm-x.xhtml\" "
        "media-type=\"application/xhtml+xml\"/>\n"
        "<item id=\"img_Images_chapter-01_ikm-0004-ikm-x\" href=\"Images/chapter-01/ikm-0004-ikm-x.GIF\" "
        "media-type=\"image/gif\"/>\n"
        "<item id=\"css\" href=\"Text/style.css\" media-type=\"text/css\"/>\n"
        "</manifest>\n"
        "<spine page-progression-direction=\"ltr\" toc=\"ncx\">\n"
        "<itemref idref=\"page_Images_ikm-0001-ikm-x\" linear=\"yes\" properties=\"page-spread-right\"/>\n"
        "<itemref idref=\"page_Images_chapter-01_ikm-0002-ikm-b\" linear=\"yes\" properties=\"page-spread-left\"/>\n"
        "<itemref idref=\"page_Images_chapter-01_ikm-0002-ikm-c\" linear=\"yes\" properties=\"page-spread-right\"/>\n"
        "<itemref idref=\"page_Images_chapter-01_ikm-0003-ikm-x\" linear=\"yes\" properties=\"page-spread-left\"/>\n"
        "<itemref idref=\"page_Images_chapter-01_ikm-0004-ikm-x\" linear=\"yes\" properties=\"page-spread-right\"/>\n"
        "</spine>\n"
        "</package>\n";
    // clang-format on
    EXPECT_EQ(opfDocument(OEBPS, options, described, sampleFiles(), "/in/book.cbz", true, march2025()),
              expected);
}

// The other family: none of the metadata that the Kindle document has between the modification
// time and the spread setting, and prefixed spread properties in the spine. The document is made
// without a cover, so neither metadata nor manifest mention one.
TEST(EpubPackage, KoboPackageDocument) {
    Options options = koboOptions();
    options.righttoleft = true;
    // Two records, yet three images in the manifest. The item for "below" is derived from the name
    // of the "above" page, which is why a list of pages holds the upper half alone and the spine
    // has two entries.
    const std::vector<PageRecord> files = {{OEBPS / "Images", "ikm-0001-ikm-x-above.jpg"},
                                           {OEBPS / "Images", "ikm-0002-ikm-x-whole.jpg"}};
    // clang-format off
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<package version=\"3.0\" unique-identifier=\"BookID\" xmlns=\"http://www.idpf.org/2007/opf\">\n"
        "<metadata xmlns:opf=\"http://www.idpf.org/2007/opf\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
        "<dc:title>T</dc:title>\n"
        "<dc:language>en-US</dc:language>\n"
        "<dc:identifier id=\"BookID\">urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e</dc:identifier>\n"
        "<dc:contributor id=\"contributor\">Inkmason-9.4.3</dc:contributor>\n"
        "<meta property=\"dcterms:modified\">2025-03-01T09:05:00Z</meta>\n"
        "<meta property=\"rendition:spread\">landscape</meta>\n"
        "<meta property=\"rendition:layout\">pre-paginated</meta>\n"
        "</metadata>\n"
        "<manifest>\n"
        "<item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>\n"
        "<item id=\"nav\" href=\"nav.xhtml\" properties=\"nav\" media-type=\"application/xhtml+xml\"/>\n"
        "<item id=\"page_Images_ikm-0001-ikm-x-above\" href=\"Text/ikm-0001-ikm-x-above.xhtml\" "
        "media-type=\"application/xhtml+xml\"/>\n"
        "<item id=\"img_Images_ikm-0001-ikm-x-above\" href=\"Images/ikm-0001-ikm-x-above.jpg\" "
        "media-type=\"image/jpeg\"/>\n"
        "<item id=\"img_Images_ikm-0001-ikm-x-below\" href=\"Images/ikm-0001-ikm-x-below.jpg\" "
        "media-type=\"image/jpeg\"/>\n"
        "<item id=\"page_Images_ikm-0002-ikm-x-whole\" href=\"Text/ikm-0002-ikm-x-whole.xhtml\" "
        "media-type=\"application/xhtml+xml\"/>\n"
        "<item id=\"img_Images_ikm-0002-ikm-x-whole\" href=\"Images/ikm-0002-ikm-x-whole.jpg\" "
        "media-type=\"image/jpeg\"/>\n"
        "<item id=\"css\" href=\"Text/style.css\" media-type=\"text/css\"/>\n"
        "</manifest>\n"
        "<spine page-progression-direction=\"rtl\" toc=\"ncx\">\n"
        "<itemref idref=\"page_Images_ikm-0001-ikm-x-above\" properties=\"rendition:page-spread-left\"/>\n"
        "<itemref idref=\"page_Images_ikm-0002-ikm-x-whole\" properties=\"rendition:page-spread-right\"/>\n"
        "</spine>\n"
        "</package>\n";
    // clang-format on
    // A PDF source starts a right-to-left book on the left.
    EXPECT_EQ(opfDocument(OEBPS, options, book("T"), files, "/in/Book.PDF", false, march2025()), expected);
}

// Two departures from the ordinary Kindle document, made by changing a few options at a time.
TEST(EpubPackage, KindleVariantsCustomSizeAndKfx) {
    Options custom = kindleOptions();
    custom.profile = "Custom";
    const std::string customDoc =
        opfDocument(OEBPS, custom, book("T"), sampleFiles(), "b.cbz", false, march2025());
    // A custom profile drops the named metadata altogether, while the elements written as meta
    // property are not touched by this search. The spine keeps the Kindle form, so the family flag
    // and the profile name act separately.
    EXPECT_EQ(customDoc.find("<meta name="), std::string::npos);
    EXPECT_NE(customDoc.find("linear=\"yes\" properties=\"page-spread-"), std::string::npos);

    // With the KFX option region magnification is announced as false, where the same profile
    // without it gives true. Reading from the right must show both in the writing mode and in the
    // direction of the spine.
    Options kfx = kindleOptions();
    kfx.kfx = true;
    kfx.righttoleft = true;
    const std::string kfxDoc = opfDocument(OEBPS, kfx, book("T"), sampleFiles(), "b.cbz", false, march2025());
    EXPECT_NE(kfxDoc.find("<meta name=\"region-mag\" content=\"false\"/>\n"), std::string::npos);
    EXPECT_NE(kfxDoc.find("<meta name=\"primary-writing-mode\" content=\"horizontal-rl\"/>\n"),
              std::string::npos);
    EXPECT_NE(kfxDoc.find("<spine page-progression-direction=\"rtl\" toc=\"ncx\">"), std::string::npos);
}

// The folder name contains "-ikm-a", the marker of a whole spread. If the path were searched
// instead of the file name, both pages would be taken for spreads and centred.
TEST(EpubPackage, MarkersAreReadFromPageNamesNotFromChapterFolders) {
    // A chapter folder whose name happens to hold a marker text changes nothing.
    const std::vector<PageRecord> files = {{OEBPS / "Images" / "vol-ikm-art", "ikm-0001-ikm-x.jpg"},
                                           {OEBPS / "Images" / "vol-ikm-art", "ikm-0002-ikm-x.jpg"}};
    const std::string doc =
        opfDocument(OEBPS, kindleOptions(), book("T"), files, "b.cbz", false, march2025());
    EXPECT_EQ(doc.find("page-spread-center"), std::string::npos) << doc;
}

// Covers what the string functions cannot show: the files written, the real clock and the refusal
// to run twice on one volume.
TEST(EpubPackage, BuildOpfWritesPackageAndContainerOnce) {
    ScratchDir scratch;
    const fs::path volume = scratch / "IKM-vol";
    fs::create_directories(volume / "OEBPS");
    // Taken before the call, so the year written into the package cannot be an earlier one, even
    // when the test runs over the turn of a year.
    const auto before = std::chrono::system_clock::now();
    // The sample records lie under a different root than this volume, so the checks look at the
    // container and the time stamp and leave the links alone.
    buildOPF(volume, kindleOptions(), book("T"), sampleFiles(), "b.cbz", false);
    // The path is relative to the volume's root, from where a reader looks for the package
    // document. It has to match the place where content.opf is written.
    EXPECT_EQ(readFile(volume / "META-INF" / "container.xml"),
              "<?xml version=\"1.0\"?>\n"
              "<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n"
              "<rootfiles>\n"
              "<rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>\n"
              "</rootfiles>\n"
              "</container>");
    const std::string opf = readFile(volume / "OEBPS" / "content.opf");
    std::smatch modified;
    // An assertion that stops the test, because the year is read from the match below and would be
    // empty without one.
    ASSERT_TRUE(std::regex_search(
        opf, modified,
        std::regex(R"(<meta property="dcterms:modified">(\d{4})-\d\d-\d\dT\d\d:\d\d:\d\dZ</meta>)")));
    const auto year = std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(before)}.year();
    EXPECT_GE(std::stoi(modified[1]), static_cast<int>(year));
    // The volume still has what the first call wrote, and the second must fail instead of mixing
    // two packages.
    EXPECT_THROW(buildOPF(volume, kindleOptions(), book("T"), sampleFiles(), "b.cbz", false),
                 std::runtime_error);
}

// Both functions take the volume and find OEBPS below it by themselves.
TEST(EpubPackage, BuildNcxAndNavWriteIntoOebps) {
    ScratchDir scratch;
    const fs::path volume = scratch / "IKM-vol";
    fs::create_directories(volume / "OEBPS");
    // Built from the scratch volume and not from the shared constant, because the links are made
    // relative to this volume's OEBPS folder.
    const std::vector<ChapterEntry> chapters = {{volume / "OEBPS" / "Text", "ikm-0001-ikm-x.jpg"}};
    buildNCX(volume, book("T"), chapters, {});
    buildNAV(volume, book("T"), chapters, {});
    EXPECT_NE(readFile(volume / "OEBPS" / "toc.ncx").find("<content src=\"Text/ikm-0001-ikm-x.xhtml\"/>"),
              std::string::npos);
    // The empty name map leaves the top folder with the title, "T", as its label.
    EXPECT_NE(
        readFile(volume / "OEBPS" / "nav.xhtml").find("<li><a href=\"Text/ikm-0001-ikm-x.xhtml\">T</a></li>"),
        std::string::npos);
}

}  // namespace
}  // namespace ikm
