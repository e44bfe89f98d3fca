/*
 * Builds small EPUB volumes in a scratch folder and checks the files written there. A test first
 * lays down page images and sets options through the fixture, then calls build, reads the
 * documents back with text and searches them for exact fragments. Most volume tests end with
 * expectValid, which zips the folder and runs epubcheck on it if that is installed. Options and
 * job state live in the fixture and are shared by its helpers, so they must be set before build.
 * The mapping from bookmarks to pages is also tested directly, without files on disk.
 */
#include "packaging/epub.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <regex>
#include <set>

#include "common/test_support.h"
#include "image/codec/encode.h"
#include "image/cover.h"
#include "packaging/zip.h"
#include "startup/shared/file_bytes.h"
#include "startup/shared/subprocess.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;
using test::listFiles;
using test::readFile;
using test::ScratchDir;

const char* UUID = "5b0c8a3e-1f2d-4c6b-9a7e-3d2f1e0c9b8a";

// One entry of the report. The text is kept as it stands in the JSON, escapes included, so a quote
// in a message is still a backslash and a quote.
struct CheckMessage {
    std::string id;
    std::string severity;
    std::string message;
};

// The environment variable takes precedence over the usual install path. Whether the jar exists is
// not checked here; expectValid does that before running it.
fs::path epubcheckJar() {
    const char* jar = ::getenv("IKM_EPUBCHECK_JAR");
    return jar != nullptr ? fs::path(jar) : fs::path("/usr/share/java/epubcheck.jar");
}

// epubcheck's messages for book, read from its JSON report.
std::vector<CheckMessage> epubcheck(const fs::path& book) {
    // The report arrives on standard output; standard error is captured to be shown if no report
    // came. The exit status is not consulted, the messages decide.
    RunOptions run;
    run.captureStdout = true;
    run.captureStderr = true;
    const RunResult result =
        subprocess_run({"java", "-jar", epubcheckJar().string(), book.string(), "--json", "-"}, run);
    // Relies on ID, severity and message following each other in this order. The message pattern
    // steps over backslash pairs, so an escaped quote does not end it early.
    static const std::regex item(
        R"re("ID"\s*:\s*"([A-Z]+-[0-9]+)",\s*"severity"\s*:\s*"([A-Z]+)",\s*"message"\s*:\s*"((?:[^"\\]|\\.)*)")re");
    std::vector<CheckMessage> messages;
    for (std::sregex_iterator it(result.out.begin(), result.out.end(), item), end; it != end; ++it) {
        messages.push_back({(*it)[1], (*it)[2], (*it)[3]});
    }
    // A run that fails before checking yields no matches, and an empty list would pass for a valid
    // book. The presence of the messages key shows that a report was really written.
    EXPECT_NE(result.out.find("\"messages\""), std::string::npos) << result.out << result.err;
    return messages;
}

// Errors other than the spine properties that epubcheck 4 does not know but readers use.
std::vector<std::string> unexpectedErrors(const std::vector<CheckMessage>& messages) {
    // Raw strings, because the backslashes before the quotes belong to the text: epubcheck() does
    // not decode JSON escapes, and these entries must equal the messages byte for byte.
    static const std::set<std::string> known = {
        R"(Undefined property: \"rendition:page-spread-left\".)",
        R"(Undefined property: \"rendition:page-spread-right\".)",
        R"(Undefined property: \"page-spread-center\".)",
    };
    std::vector<std::string> out;
    for (const CheckMessage& m : messages) {
        // Warnings count as errors too; other severities are dropped.
        const bool error = m.severity == "ERROR" || m.severity == "FATAL" || m.severity == "WARNING";
        // Both the id and the full text must match, so another undefined property reported under
        // OPF-027 still fails the test.
        if (error && !(m.id == "OPF-027" && known.contains(m.message))) {
            out.push_back(m.severity + " " + m.id + " " + m.message);
        }
    }
    return out;
}

// Holds the state of one test; googletest creates a new fixture for each, so pages and options do
// not carry over. The expected order is pages and options, build, checks of the files, and
// expectValid last.
class EpubTest : public ::testing::Test {
protected:
    fs::path volume() const { return scratch_ / "IKM-vol"; }
    fs::path images() const { return volume() / "OEBPS" / "Images"; }

    // A processed page: a grey JPEG, with its flags recorded as the page stage does.
    void page(const fs::path& rel, int width, int height, std::vector<std::string> flags = {}) {
        const fs::path file = images() / rel;
        fs::create_directories(file.parent_path());
        writeFile(file, encodeJpeg(Image(width, height, ImageMode::Grey, Colour{180, 180, 180})));
        // Flags are keyed by file name without the folder, so names must be unique across
        // chapters. A lower half gets no entry, since it has no page document of its own.
        if (rel.filename().string().find("below") == std::string::npos) {
            book_.imgMetadata[rel.filename().string()] = std::move(flags);
        }
    }

    // High quality follows panel view here, so kindle(true) turns both on and kindle(false) both
    // off.
    void kindle(bool panelview) {
        Options& o = options_;
        o.profile = "KV";
        o.profileData.width = 1072;
        o.profileData.height = 1448;
        o.iskindle = true;
        o.hq = panelview;
        o.panelview = panelview;
    }

    void kobo() {
        Options& o = options_;
        o.profile = "KoC";
        o.profileData.width = 1072;
        o.profileData.height = 1448;
        o.isKobo = true;
    }

    // Builds the volume; returns the lines it reported, each with a line end.
    std::string build(ChapterNames names = {}, const fs::path& source = "/in/book.cbz",
                      const std::shared_ptr<Cover>& cover = nullptr, int volumeNumber = 0,
                      int volumeCount = 0) {
        book_.title = "Book & Co";
        book_.uuid = UUID;
        EpubVolume epub;
        epub.path = volume();
        // Handed over as a pointer to this function's own copy, which outlives the call to
        // buildEPUB. Names added during the build therefore do not reach the test.
        epub.chapterNames = &names;
        // Both numbers stay 0 for a book in one volume; tests of split books pass, for example, 1
        // and 2.
        epub.volumeNumber = volumeNumber;
        epub.volumeCount = volumeCount;
        epub.cover = cover;
        epub.source = source;
        test::RecordingReporter reporter("[1/2] ");
        buildEPUB(options_, book_, epub, reporter);
        std::string out;
        for (const std::string& line : reporter.lines()) {
            out += line + "\n";
        }
        return out;
    }

    fs::path pack() const {
        SilentReporter quiet;
        // The archive's base name lies beside the volume folder, not in it, so the archive cannot
        // become part of what is being packed.
        const std::string archive = makeZIP(volume().string() + "_comic", volume(), quiet, true);
        // Readers and epubcheck go by the extension, as the driver's output name gives it.
        const fs::path book = scratch_ / "book.epub";
        fs::rename(archive, book);
        return book;
    }

    // Skipping returns from this helper but not from the test calling it, and it marks the whole
    // test as skipped. Called last, it leaves the earlier checks already done, and a failure among
    // them still counts.
    void expectValid() const {
        if (!fs::exists(epubcheckJar())) {
            GTEST_SKIP() << "epubcheck is not installed";
        }
        try {
            // Comparing with an empty list, rather than testing for emptiness, prints the
            // offending messages on failure.
            EXPECT_EQ(unexpectedErrors(epubcheck(pack())), std::vector<std::string>{});
        } catch (const ProgramNotFound&) {
            GTEST_SKIP() << "java is not installed";
        }
    }

    std::string text(const fs::path& rel) const { return readFile(volume() / rel); }

    ScratchDir scratch_;
    Options options_;
    JobState book_;
};

TEST_F(EpubTest, KindlePanelViewVolumeWithChaptersAndSpreads) {
    // Covers the page kinds together: plain pages, the two halves b and c of a spread, and its
    // rotated whole d. Page 0010 is written before 0003, so creation order cannot produce the
    // expected spine.
    page("ikm-0001-ikm-x.jpg", 1608, 2172);
    page("ch-01/ikm-0002-ikm-b.jpg", 1608, 2172);
    page("ch-01/ikm-0002-ikm-c.jpg", 1608, 2172, {"BlackBackground"});
    page("ch-01/ikm-0002-ikm-d.jpg", 1608, 2172, {"Rotated"});
    page("ch-01/ikm-0010-ikm-x.jpg", 1608, 2172);
    page("ch-01/ikm-0003-ikm-x.jpg", 1608, 2172);
    page("ch-02/ikm-0011-ikm-x.jpg", 1608, 2172);
    // Files such as macOS leaves behind. They must neither become pages nor appear in the listing
    // expected below.
    test::writeFile(images() / "._ikm-0001-ikm-x.jpg", "stray");
    test::writeFile(images() / "ch-01" / ".DS_Store", "stray");
    kindle(true);

    // The angle brackets in the second name, like the ampersand in the title set by build, must
    // come out escaped in the navigation.
    const std::string out = build({{"ch-01", "Chapter One"}, {"ch-02", "Chapter <Two>"}});
    // The whole output has to match, so a second reported line would fail; the pattern leaves the
    // measured time open.
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(\[1/2\] buildHTML: [0-9.]+ seconds\n)"))) << out;

    // clang-format off
    EXPECT_EQ(listFiles(volume()),
              (std::vector<std::string>{"META-INF/container.xml",
                                        "OEBPS/Images/ch-01/ikm-0002-ikm-b.jpg",
                                        "OEBPS/Images/ch-01/ikm-0002-ikm-c.jpg",
                                        "OEBPS/Images/ch-01/ikm-0002-ikm-d.jpg",
                                        "OEBPS/Images/ch-01/ikm-0003-ikm-x.jpg",
                                        "OEBPS/Images/ch-01/ikm-0010-ikm-x.jpg",
                                        "OEBPS/Images/ch-02/ikm-0011-ikm-x.jpg",
                                        "OEBPS/Images/ikm-0001-ikm-x.jpg",
                                        "OEBPS/Text/ch-01/ikm-0002-ikm-b.xhtml",
                                        "OEBPS/Text/ch-01/ikm-0002-ikm-c.xhtml",
                                        "OEBPS/Text/ch-01/ikm-0002-ikm-d.xhtml",
                                        "OEBPS/Text/ch-01/ikm-0003-ikm-x.xhtml",
                                        "OEBPS/Text/ch-01/ikm-0010-ikm-x.xhtml",
                                        "OEBPS/Text/ch-02/ikm-0011-ikm-x.xhtml",
                                        "OEBPS/Text/ikm-0001-ikm-x.xhtml",
                                        "OEBPS/Text/style.css",
                                        "OEBPS/content.opf",
                                        "OEBPS/nav.xhtml",
                                        "OEBPS/toc.ncx"}));
    // clang-format on

    // clang-format off
    EXPECT_EQ(text("OEBPS/Text/style.css"),
              "@page {\nmargin: 0;\n}\n"
              "body {\ndisplay: block;\nmargin: 0;\npadding: 0;\n}\n"
              "#PV {\nposition: absolute;\nwidth: 100%;\nheight: 100%;\ntop: 0;\nleft: 0;\n}\n"
              "#PV-T {\ntop: 0;\nwidth: 100%;\nheight: 50%;\n}\n"
              "#PV-B {\nbottom: 0;\nwidth: 100%;\nheight: 50%;\n}\n"
              "#PV-L {\nleft: 0;\nwidth: 49.5%;\nheight: 100%;\nfloat: left;\n}\n"
              "#PV-R {\nright: 0;\nwidth: 49.5%;\nheight: 100%;\nfloat: right;\n}\n"
              "#PV-TL {\ntop: 0;\nleft: 0;\nwidth: 49.5%;\nheight: 50%;\nfloat: left;\n}\n"
              "#PV-TR {\ntop: 0;\nright: 0;\nwidth: 49.5%;\nheight: 50%;\nfloat: right;\n}\n"
              "#PV-BL {\nbottom: 0;\nleft: 0;\nwidth: 49.5%;\nheight: 50%;\nfloat: left;\n}\n"
              "#PV-BR {\nbottom: 0;\nright: 0;\nwidth: 49.5%;\nheight: 50%;\nfloat: right;\n}\n"
              ".PV-P {\nwidth: 100%;\nheight: 100%;\ntop: 0;\nposition: absolute;\ndisplay: none;\n}\n");
    // clang-format on

    // Chapters in natural order, the top folder labelled with the title.
    const std::string nav = text("OEBPS/nav.xhtml");
    // Searching for the list from its opening to its closing tag makes an extra, absent or
    // reordered chapter fail, not just a wrong label.
    EXPECT_NE(nav.find("<ol>\n"
                       "<li><a href=\"Text/ikm-0001-ikm-x.xhtml\">Book &amp; Co</a></li>\n"
                       "<li><a href=\"Text/ch-01/ikm-0002-ikm-b.xhtml\">Chapter One</a></li>\n"
                       "<li><a href=\"Text/ch-02/ikm-0011-ikm-x.xhtml\">Chapter &lt;Two&gt;</a></li>\n"
                       "</ol>\n"),
              std::string::npos)
        << nav;
    // Spine in natural order (0003 before 0010), the spread's halves facing each other.
    const std::string opf = text("OEBPS/content.opf");
    // One unbroken fragment fixes both order and sides. Sides go right, left, right; the page
    // flagged Rotated takes the centre, and the following pages go on with left, right, left.
    EXPECT_NE(opf.find("<itemref idref=\"page_Images_ikm-0001-ikm-x\" linear=\"yes\" "
                       "properties=\"page-spread-right\"/>\n"
                       "<itemref idref=\"page_Images_ch-01_ikm-0002-ikm-b\" linear=\"yes\" "
                       "properties=\"page-spread-left\"/>\n"
                       "<itemref idref=\"page_Images_ch-01_ikm-0002-ikm-c\" linear=\"yes\" "
                       "properties=\"page-spread-right\"/>\n"
                       "<itemref idref=\"page_Images_ch-01_ikm-0002-ikm-d\" linear=\"yes\" "
                       "properties=\"page-spread-center\"/>\n"
                       "<itemref idref=\"page_Images_ch-01_ikm-0003-ikm-x\" linear=\"yes\" "
                       "properties=\"page-spread-left\"/>\n"
                       "<itemref idref=\"page_Images_ch-01_ikm-0010-ikm-x\" linear=\"yes\" "
                       "properties=\"page-spread-right\"/>\n"
                       "<itemref idref=\"page_Images_ch-02_ikm-0011-ikm-x\" linear=\"yes\" "
                       "properties=\"page-spread-left\"/>\n"),
              std::string::npos)
        << opf;
    // Panel view was switched on by kindle(true), hence the magnification entry. No cover was
    // passed to build, hence no cover entry.
    EXPECT_NE(opf.find("<meta name=\"region-mag\" content=\"true\"/>"), std::string::npos);
    EXPECT_EQ(opf.find("<meta name=\"cover\""), std::string::npos);
    // Page flags reach the documents.
    EXPECT_NE(
        text("OEBPS/Text/ch-01/ikm-0002-ikm-c.xhtml").find("<body style=\"background-color:#000000;\">"),
        std::string::npos);
    // In the rotated page the top left panel comes second in the reading order.
    EXPECT_NE(text("OEBPS/Text/ch-01/ikm-0002-ikm-d.xhtml").find("\"targetId\":\"PV-TL-P\", \"ordinal\":2}"),
              std::string::npos);
    expectValid();
}

TEST_F(EpubTest, KoboVolumeWithoutProcessingInNestedChapters) {
    kobo();
    options_.noprocessing = true;
    options_.righttoleft = true;
    book_.authors = {"Ann"};
    book_.summary = "About <it>";
    page("vol-1/ikm-0001.jpg", 1072, 1448);
    page("vol-1/ikm-0002.jpg", 1000, 1448);
    // A folder inside a chapter folder becomes a chapter of its own. Its label is looked up by the
    // folder's own name, part-a, not by its path.
    page("vol-1/part-a/ikm-0003.jpg", 1072, 1300);
    book_.imgMetadata.clear();  // not consulted without processing

    build({{"vol-1", "Volume 1"}, {"part-a", "Part A"}}, "/in/scan.pdf");
    // No top chapter: every page lies in a chapter folder.
    EXPECT_NE(text("OEBPS/toc.ncx")
                  .find("<navMap>\n"
                        "<navPoint id=\"Text_vol-1\"><navLabel><text>Volume 1</text>"),
              std::string::npos);
    EXPECT_NE(text("OEBPS/toc.ncx").find("<navPoint id=\"Text_vol-1_part-a\"><navLabel><text>Part A</text>"),
              std::string::npos);
    // Without panel view the style sheet stops after the two basic rules, and the pages carry none
    // of the hidden panels checked for next.
    EXPECT_EQ(text("OEBPS/Text/style.css"),
              "@page {\nmargin: 0;\n}\nbody {\ndisplay: block;\nmargin: 0;\npadding: 0;\n}\n");
    EXPECT_EQ(text("OEBPS/Text/vol-1/ikm-0001.xhtml").find("display:none"), std::string::npos);
    // A right-to-left PDF source starts on the left.
    EXPECT_NE(text("OEBPS/content.opf")
                  .find("<itemref idref=\"page_Images_vol-1_ikm-0001\" "
                        "properties=\"rendition:page-spread-left\"/>"),
              std::string::npos);
    expectValid();
}

TEST_F(EpubTest, ScribeHalvesShareOnePageDocument) {
    kindle(false);
    options_.profile = "KS";
    options_.profileData = {"Kindle Scribe", 1860, 2480, {}, 1.0};
    options_.kindle_scribe_azw3 = true;
    // The halves of the first page add up to the full screen height: 1920 + 560 = 2480. In the
    // third page the lower half is a mere 100 high.
    page("ikm-0001-ikm-x-above.jpg", 1860, 1920);
    page("ikm-0001-ikm-x-below.jpg", 1860, 560);
    page("ikm-0002-ikm-x-whole.jpg", 1860, 2480);
    page("ch/ikm-0003-ikm-x-above.jpg", 1860, 1920);
    page("ch/ikm-0003-ikm-x-below.jpg", 1860, 100);

    build({{"ch", "Chapter"}});
    const std::vector<std::string> files = listFiles(volume() / "OEBPS" / "Text");
    // Two halves give one document, named after the upper one. No document name ends in below.
    EXPECT_EQ(files, (std::vector<std::string>{"ch/ikm-0003-ikm-x-above.xhtml", "ikm-0001-ikm-x-above.xhtml",
                                               "ikm-0002-ikm-x-whole.xhtml", "style.css"}));
    // clang-format off
    EXPECT_EQ(text("OEBPS/Text/style.css"),
              "@page {\nmargin: 0;\n}\nbody {\ndisplay: block;\nmargin: 0;\npadding: 0;\n}\nimg {\ndisplay: block;\n}\n");
    // clang-format on
    const std::string doc = text("OEBPS/Text/ikm-0001-ikm-x-above.xhtml");
    // The declared page height is that of both halves together, 2480, not the 1920 of the upper
    // image.
    EXPECT_NE(doc.find("content=\"width=1860, height=2480\""), std::string::npos);
    EXPECT_NE(doc.find("<img width=\"1860\" height=\"560\" src=\"../Images/ikm-0001-ikm-x-below.jpg\"/>"),
              std::string::npos);
    const std::string opf = text("OEBPS/content.opf");
    // The lower image still has to be listed as a file of the package, though the next check finds
    // no page entry for it.
    EXPECT_NE(
        opf.find(
            "<item id=\"img_Images_ch_ikm-0003-ikm-x-below\" href=\"Images/ch/ikm-0003-ikm-x-below.jpg\""),
        std::string::npos);
    EXPECT_EQ(opf.find("page_Images_ch_ikm-0003-ikm-x-below"), std::string::npos);
    EXPECT_NE(
        text("OEBPS/nav.xhtml").find("<li><a href=\"Text/ch/ikm-0003-ikm-x-above.xhtml\">Chapter</a></li>"),
        std::string::npos);
    expectValid();
}

TEST_F(EpubTest, CoverIsWrittenListedAndRemembered) {
    kindle(false);
    page("ikm-0001-ikm-x.jpg", 1072, 1448);
    page("ikm-0002-ikm-x.jpg", 1072, 1448);
    // The cover's source lies beside the volume, not among its images, so it cannot be taken for a
    // page.
    const fs::path first = scratch_ / "first.jpg";
    writeFile(first, encodeJpeg(Image(1500, 2000, ImageMode::Grey, Colour{90, 90, 90})));
    const auto cover = std::make_shared<Cover>(first, options_);

    build({}, "/in/book.cbz", cover, 2, 5);
    EXPECT_TRUE(fs::is_regular_file(images() / "cover.jpg"));
    const std::string opf = text("OEBPS/content.opf");
    EXPECT_NE(opf.find("<meta name=\"cover\" content=\"cover\"/>\n"), std::string::npos);
    EXPECT_NE(opf.find("<item id=\"cover\" href=\"Images/cover.jpg\" media-type=\"image/jpeg\" "
                       "properties=\"cover-image\"/>\n"),
              std::string::npos);
    // The cover is no page of the book.
    EXPECT_EQ(opf.find("Images_cover"), std::string::npos);
    EXPECT_FALSE(fs::exists(volume() / "OEBPS" / "Text" / "cover.xhtml"));
    expectValid();
}

// A GUI switches the process to the user's locale; with a decimal comma there, the documents
// must not change: "top:12,5%" is no CSS.
TEST_F(EpubTest, DocumentsDoNotDependOnTheProcessLocale) {
    kindle(false);
    // Heights are chosen to give fractions on a screen 1448 high. 1086 leaves 362, half of it is
    // 181, and 181 / 1448 = 12.5%. 1450 is 2 too high: -1 / 1448 is about -0.07%, written as
    // -0.1%.
    page("ikm-0001-ikm-x.jpg", 1072, 1086);
    page("ch/ikm-0002-ikm-x.jpg", 1072, 1450);
    page("ch/ikm-0003-ikm-x.jpg", 1000, 1447);
    const fs::path first = scratch_ / "first.jpg";
    writeFile(first, encodeJpeg(Image(1500, 2000, ImageMode::Grey, Colour{90, 90, 90})));
    const auto cover = std::make_shared<Cover>(first, options_);
    // A build writes into the volume and fails if the text folder exists, so the second build
    // needs the untouched pages back. The copy is taken before the first build.
    const fs::path pristine = scratch_ / "pristine";
    fs::copy(volume(), pristine, fs::copy_options::recursive);

    // Every document of the volume, the package's modification time blanked; images by size.
    const auto book = [&] {
        // Images go in by size, which keeps their bytes out of a failure message. The modification
        // time is blanked because the two builds may fall into different seconds.
        std::map<std::string, std::string> files;
        for (const std::string& rel : listFiles(volume())) {
            files[rel] =
                rel.ends_with(".jpg")
                    ? std::to_string(text(rel).size())
                    : std::regex_replace(text(rel), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"), "TIME");
        }
        return files;
    };
    build({{"ch", "Chapter"}}, "/in/book.cbz", cover, 1, 2);
    const auto plain = book();
    const std::string plainCover = text("OEBPS/Images/cover.jpg");
    // Makes sure that the documents do contain decimal fractions; without them the comparison
    // below would hold in every locale and prove nothing.
    ASSERT_NE(plain.at("OEBPS/Text/ikm-0001-ikm-x.xhtml").find("top:12.5%;"), std::string::npos);
    ASSERT_NE(plain.at("OEBPS/Text/ch/ikm-0002-ikm-x.xhtml").find("top:-0.1%;"), std::string::npos);

    fs::remove_all(volume());
    fs::copy(pristine, volume(), fs::copy_options::recursive);
    {
        // The block limits the locale object to the second build; it is gone before the documents
        // are read and compared.
        const test::CommaDecimalLocale comma;
        if (!comma.active()) {
            GTEST_SKIP() << "no comma-decimal locale: " << comma.problem();
        }
        build({{"ch", "Chapter"}}, "/in/book.cbz", cover, 1, 2);
    }
    EXPECT_EQ(book(), plain);
    // A plain comparison instead of EXPECT_EQ, which would print both JPEG files on failure.
    EXPECT_TRUE(text("OEBPS/Images/cover.jpg") == plainCover) << "the labelled cover differs";
}

// Bookmarks count source pages from 0, while a split spread puts several files on one source page.
// Files sharing a number count once, and a bookmark goes to the first of them.
TEST(EpubBookmarks, BookmarksLandOnTheFirstPageOfTheirSourcePage) {
    const fs::path oebps = "/v/OEBPS";
    // Turns short names into page records of folder and file name. A leading ch/ chooses the
    // chapter folder and is cut off the name.
    const auto files = [&](std::vector<std::string> names) {
        std::vector<PageRecord> records;
        for (const std::string& name : names) {
            const bool chapter = name.starts_with("ch/");
            records.push_back(
                {chapter ? oebps / "Images" / "ch" : oebps / "Images", chapter ? name.substr(3) : name});
        }
        return records;
    };
    struct Case {
        const char* what;
        std::vector<std::string> files;
        std::vector<std::pair<int, std::string>> bookmarks;
        std::vector<ChapterEntry> chapters;
    };
    // Eight files but six source pages, since 0002 and 0004 are there twice. Bookmark 5 is thus
    // ikm-0006, while counting files would give the second half of 0004.
    const std::vector<std::string> split = {
        "ikm-0001-ikm-x.jpg", "ikm-0002-ikm-b.jpg", "ikm-0002-ikm-c.jpg", "ikm-0003-ikm-x.jpg",
        "ikm-0004-ikm-b.jpg", "ikm-0004-ikm-c.jpg", "ikm-0005-ikm-x.jpg", "ch/ikm-0006-ikm-x.jpg"};
    // The expected folders lie under Text although the records name Images. Bookmarks out of range
    // are dropped and a repeated one gives a single chapter. Chapters keep the order of the
    // bookmarks: 2 before 0 in the case without processing.
    const std::vector<Case> cases = {
        {"split spreads before", split, {{5, "Five"}}, {{oebps / "Text" / "ch", "ikm-0006-ikm-x.jpg"}}},
        {"on a split spread", split, {{1, "One"}}, {{oebps / "Text", "ikm-0002-ikm-b.jpg"}}},
        {"outside, negative, twice",
         split,
         {{8, "Eight"}, {-1, "Minus"}, {3, "Three"}, {3, "Again"}},
         {{oebps / "Text", "ikm-0004-ikm-b.jpg"}}},
        {"whole spread kept with its halves",
         {"ikm-0001-ikm-x.jpg", "ikm-0002-ikm-b.jpg", "ikm-0002-ikm-c.jpg", "ikm-0002-ikm-d.jpg",
          "ikm-0003-ikm-x.jpg"},
         {{2, "Two"}},
         {{oebps / "Text", "ikm-0003-ikm-x.jpg"}}},
        {"rotated spreads only",
         {"ikm-0001-ikm-x.jpg", "ikm-0002-ikm-d.jpg", "ikm-0003-ikm-x.jpg"},
         {{2, "Two"}},
         {{oebps / "Text", "ikm-0003-ikm-x.jpg"}}},
        {"without processing",
         {"ikm-0001.jpg", "ikm-0002.jpg", "ch/ikm-0003.jpg"},
         {{2, "Two"}, {0, "Zero"}},
         {{oebps / "Text" / "ch", "ikm-0003.jpg"}, {oebps / "Text", "ikm-0001.jpg"}}},
        {"tall pages in halves",
         {"ikm-0001-ikm-x-above.jpg", "ikm-0002-ikm-x-whole.jpg"},
         {{1, "One"}},
         {{oebps / "Text", "ikm-0002-ikm-x-whole.jpg"}}},
    };
    for (const Case& c : cases) {
        // Set up anew for each case, because the call adds the bookmark labels to the map, keyed
        // by file name. The folder's own label must survive that.
        ChapterNames names = {{"ch", "Folder"}};
        EXPECT_EQ(bookmarkChapters(oebps, files(c.files), c.bookmarks, names), c.chapters) << c.what;
        for (const ChapterEntry& chapter : c.chapters) {
            EXPECT_TRUE(names.contains(chapter.file)) << c.what;
        }
        EXPECT_EQ(names.at("ch"), "Folder") << c.what;
    }
    ChapterNames names;
    // Two bookmarks on one page: the first label stays, the later one is ignored.
    bookmarkChapters(oebps, files(split), {{3, "Three"}, {3, "Again"}}, names);
    EXPECT_EQ(names.at("ikm-0004-ikm-b.jpg"), "Three");
}

TEST_F(EpubTest, BookmarksReplaceFolderChaptersUnlessTheBookIsSplit) {
    kobo();
    page("ikm-0001-ikm-x.jpg", 100, 150);
    page("ikm-0002-ikm-b.jpg", 100, 150);
    page("ikm-0002-ikm-c.jpg", 100, 150);
    page("ch/ikm-0003-ikm-x.jpg", 100, 150);
    // Bookmark 2 is the third source page, ikm-0003, though that is the fourth file. Number 40
    // lies beyond the book and must leave no trace in the table of contents.
    book_.comicinfo_chapters = {{0, "Start"}, {2, "Middle & End"}, {40, "Nowhere"}};
    build({{"ch", "Folder"}});
    const std::string ncx = text("OEBPS/toc.ncx");
    // The navigation map is compared from start to end, so a leftover folder chapter would fail
    // here.
    EXPECT_NE(
        ncx.find("<navMap>\n"
                 "<navPoint id=\"Text_ikm-0001-ikm-x\"><navLabel><text>Start</text></navLabel>"
                 "<content src=\"Text/ikm-0001-ikm-x.xhtml\"/></navPoint>\n"
                 "<navPoint id=\"Text_ch_ikm-0003-ikm-x\"><navLabel><text>Middle &amp; End</text></navLabel>"
                 "<content src=\"Text/ch/ikm-0003-ikm-x.xhtml\"/></navPoint>\n"
                 "</navMap>"),
        std::string::npos)
        << ncx;
    expectValid();
}

TEST_F(EpubTest, SplitBooksAndBookmarksOutsideTheBookKeepFolderChapters) {
    kobo();
    page("ikm-0001-ikm-x.jpg", 100, 150);
    page("ch/ikm-0002-ikm-x.jpg", 100, 150);
    book_.comicinfo_chapters = {{1, "Bookmark"}};
    // As volume 1 of 2 the build must leave the bookmark alone and name its chapters after
    // folders.
    build({{"ch", "Folder"}}, "/in/book.cbz", nullptr, 1, 2);
    EXPECT_EQ(book_.comicinfo_chapters.size(), 1u);  // kept for the other volumes
    EXPECT_NE(text("OEBPS/nav.xhtml").find("<li><a href=\"Text/ch/ikm-0002-ikm-x.xhtml\">Folder</a></li>"),
              std::string::npos);

    // Clears what the first build wrote, since a second one refuses an existing text folder. The
    // images stay.
    fs::remove_all(volume() / "OEBPS" / "Text");
    fs::remove_all(volume() / "META-INF");
    // Now a single volume, but the one bookmark points past its two pages. With no usable bookmark
    // the folder chapters come back instead of an empty table of contents.
    book_.comicinfo_chapters = {{7, "Nowhere"}};
    build({{"ch", "Folder"}});
    EXPECT_NE(text("OEBPS/nav.xhtml")
                  .find("<li><a href=\"Text/ikm-0001-ikm-x.xhtml\">Book &amp; Co</a></li>\n"
                        "<li><a href=\"Text/ch/ikm-0002-ikm-x.xhtml\">Folder</a></li>\n"),
              std::string::npos);
}

TEST_F(EpubTest, ExistingTextFolderOrUnreadablePageFails) {
    kobo();
    options_.noprocessing = true;
    page("ikm-0001.jpg", 100, 150);
    // A text folder from before must stop the build rather than be mixed with new documents.
    fs::create_directories(volume() / "OEBPS" / "Text");
    EXPECT_THROW(build(), std::runtime_error);

    // The folder has to go first; otherwise the second build would throw because of it, and the
    // unreadable image would not be tested.
    fs::remove_all(volume() / "OEBPS" / "Text");
    test::writeFile(images() / "ikm-0002.jpg", "not a picture");
    EXPECT_THROW(build(), std::runtime_error);
}

}  // namespace
}  // namespace ikm
