// The KF8 writer on real volumes made by the EPUB assembly, read back by libmobi's tools:
// mobitool must rebuild the book without an error, every page must show our image bytes in
// reading order, and the metadata must say what the volume says.
#include "packaging/kf8/azw3.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <pugixml.hpp>
#include <regex>

#include "common/test_support.h"
#include "image/codec/decode.h"
#include "image/codec/encode.h"
#include "image/cover.h"
#include "packaging/epub.h"
#include "startup/shared/errors.h"
#include "startup/shared/file_bytes.h"
#include "startup/shared/subprocess.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;
using test::listFiles;
using test::readFile;
using test::ScratchDir;

// build() gives this to the job, and a book written without an identifier in its settings must
// report it as its ASIN.
const char* UUID = "0b5e7c1a-2d3f-4e5a-8b9c-0d1e2f3a4b5c";

// Error output is merged into the captured text, so callers can search one string for messages and
// print it whole on failure. The exit status is returned for the caller to judge.
RunResult run(const std::vector<std::string>& command) {
    RunOptions options;
    options.captureStdout = true;
    options.stderrToStdout = true;
    return subprocess_run(command, options);
}

// Both programs are needed: mobitool rebuilds books and mobimeta prints their metadata. Only
// ProgramNotFound means absent; the exit status is ignored, and other exceptions pass on to the
// caller.
bool haveMobitool() {
    try {
        run({"mobitool", "-v"});
        run({"mobimeta", "-v"});
        return true;
    } catch (const ProgramNotFound&) {
        return false;
    }
}

// What mobitool -s rebuilt: the parts in reading order, the image each part shows, the style
// sheets, the navigation labels and the package's metas.
struct Rebuilt {
    std::vector<std::string> parts;                    // part file texts in spine order
    std::vector<std::vector<std::string>> images;      // per part: digest of each <img>, in order
    std::vector<std::vector<std::string>> epubImages;  // the same in the EPUB that mobitool -e made
    std::vector<std::string> flows;                    // style sheets
    std::vector<std::string> labels;                   // NCX labels in order
    std::string opf;
    std::string output;  // mobitool's own lines
};

// The records of a KF8 book as our own reading of the Palm database sees them.
struct Kf8Records {
    // Indexed by record number in the file; record 0 holds the headers that readRecords decodes.
    std::vector<std::string> records;
    // A multimap because an id may occur more than once, for example one record 100 for each
    // author. It also lets tests check that an id is there exactly once.
    std::multimap<std::uint32_t, std::string> exth;
    // Resource numbers stored in the EXTH count from this record, not from the start of the file.
    std::uint32_t firstResource = 0;

    // Reads four bytes with the highest first, so 00 00 10 00 gives 4096. The cast to an unsigned
    // byte matters: a char of 0x80 or more could otherwise extend its sign over the higher bits.
    // Reading past the end throws through at().
    static std::uint32_t u32(const std::string& bytes, std::size_t at = 0) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            v = v << 8 | static_cast<std::uint8_t>(bytes.at(at + i));
        }
        return v;
    }
    std::size_t count(std::uint32_t id) const { return exth.count(id); }
    std::string text(std::uint32_t id) const {
        const auto found = exth.find(id);
        return found == exth.end() ? "<none>" : found->second;
    }
    // Needs an id that the book has and a value of at least four bytes. For ids that may be
    // missing, ask count() first.
    std::uint32_t number(std::uint32_t id) const { return u32(exth.find(id)->second); }
    // The resource that EXTH record id names by its number.
    const std::string& resource(std::uint32_t id) const { return records.at(firstResource + number(id)); }
};

// Splits a book by the Palm database layout: a two-byte record count at offset 76, then from 78
// one eight-byte entry per record, whose first four bytes are the record's file offset. Then it
// walks the EXTH block of record 0. It uses none of the writer's code, so an error in the writer
// can't cancel itself out here.
Kf8Records readRecords(const fs::path& book) {
    const std::string file = readFile(book);
    Kf8Records r;
    const std::size_t n =
        static_cast<std::uint8_t>(file.at(76)) << 8 | static_cast<std::uint8_t>(file.at(77));
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t start = Kf8Records::u32(file, 78 + 8 * i);
        // A record has no stored length; it ends where the next one starts, and the last one ends
        // with the file. The offset of record 2, for example, is read at 78 + 16 = 94.
        const std::uint32_t end = i + 1 < n ? Kf8Records::u32(file, 78 + 8 * (i + 1)) : file.size();
        r.records.push_back(file.substr(start, end - start));
    }
    const std::string& zero = r.records.at(0);
    r.firstResource = Kf8Records::u32(zero, 108);
    // Record 0 starts with a 16-byte header, followed by the MOBI header, whose own length is
    // stored at offset 20. The EXTH block comes straight after both.
    const std::size_t exth = 16 + Kf8Records::u32(zero, 20);
    EXPECT_EQ(zero.substr(exth, 4), "EXTH");
    // The entries begin after the block's mark, its length and the entry count, four bytes each.
    std::size_t at = exth + 12;
    for (std::uint32_t k = Kf8Records::u32(zero, exth + 8); k > 0; --k) {
        const std::uint32_t length = Kf8Records::u32(zero, at + 4);
        // The stored length includes the entry's own eight bytes of id and length. A four-byte
        // number therefore has length 12, and the walk must advance by 12 rather than 4.
        r.exth.emplace(Kf8Records::u32(zero, at), zero.substr(at + 8, length - 8));
        at += length;
    }
    return r;
}

// Builds a volume, writes it as a book and reads it back. The order matters: set the options, add
// pages with page(), call build() to make the package, then write(), then rebuild() or
// readRecords(). A test that makes several books must clear the volume and reset job_ and pages_
// in between. The members are public because the tables of cases hold plain functions that work on
// the fixture from outside.
class Azw3Test : public ::testing::Test {
public:
    // Runs before each test of the fixture, so without the tools they are reported as skipped and
    // not as failed.
    void SetUp() override {
        if (!haveMobitool()) {
            GTEST_SKIP() << "libmobi-tools is not installed";
        }
    }

    fs::path volume() const { return scratch_ / "IKM-vol"; }
    fs::path images() const { return volume() / "OEBPS" / "Images"; }

    // A processed page: a JPEG (PNG with png) whose grey level tells pages apart.
    void page(const fs::path& rel, int width, int height, bool png = false) {
        const fs::path file = images() / rel;
        fs::create_directories(file.parent_path());
        // The first value steps by 7 and stays within 40 to 239, which fits a byte: page 0 gets
        // 40, page 1 gets 47, and page 29 gets 43 because 203 wraps past 200. Different bytes per
        // page are what let the digests reveal swapped pages.
        const Image img(width, height, ImageMode::Grey,
                        Colour{static_cast<std::uint8_t>(40 + pages_ * 7 % 200),
                               static_cast<std::uint8_t>(pages_ % 256), 90});
        writeFile(file, png ? encodePng(img) : encodeJpeg(img));
        ++pages_;
        // The lower half of a two-image page gets no metadata of its own. Entries are keyed by
        // file name without the folder, so names should differ across chapters.
        if (rel.filename().string().find("below") == std::string::npos) {
            job_.state.imgMetadata[rel.filename().string()] = {};
        }
    }

    // High quality follows Panel View, as the page sizes of the Panel View cases are 1.5 times the
    // screen. Cases for other readers don't call this but set the profile fields themselves,
    // leaving iskindle alone.
    void kindle(const std::string& profile, int width, int height, bool panelview) {
        Options& o = job_.options;
        o.profile = profile;
        o.profileData.width = width;
        o.profileData.height = height;
        o.iskindle = true;
        o.hq = panelview;
        o.panelview = panelview;
    }

    void build(ChapterNames names = {}, const std::shared_ptr<Cover>& cover = nullptr) {
        // A test that sets a title keeps it. The default one contains an ampersand, so most books
        // also check that it is escaped in the package and comes back plain in the metadata.
        if (job_.state.title.empty()) {
            job_.state.title = "Book & Co";
        }
        job_.state.uuid = UUID;
        EpubVolume epub;
        epub.path = volume();
        // Points at this function's own copy of the names, which lives until buildEPUB has
        // returned.
        epub.chapterNames = &names;
        epub.cover = cover;
        epub.source = "/in/book.cbz";
        SilentReporter quiet;
        buildEPUB(job_.options, job_.state, epub, quiet);
    }

    // The path is the same on every call, so a second book replaces the first. Read whatever you
    // need from the old one before writing again.
    fs::path write(const Azw3Settings& settings = {}) {
        const fs::path book = scratch_ / "book.azw3";
        writeAZW3(volume(), book, settings);
        return book;
    }

    // The page images of the volume in reading order (as its page documents show them).
    std::vector<std::vector<std::string>> ourImages() const {
        // Follows the spine of content.opf: each itemref leads by its id to a manifest item, the
        // item to its page document, and the document to its images. This is the reference that
        // the rebuilt books are compared with.
        std::vector<std::vector<std::string>> out;
        const std::string opf = readFile(volume() / "OEBPS" / "content.opf");
        static const std::regex itemref(R"re(<itemref idref="([^"]+)")re");
        for (std::sregex_iterator it(opf.begin(), opf.end(), itemref), end; it != end; ++it) {
            // Expects id and href to stand next to each other in that order in the manifest item.
            const std::regex item("<item id=\"" + std::string((*it)[1]) + "\" href=\"([^\"]+)\"");
            std::smatch m;
            EXPECT_TRUE(std::regex_search(opf, m, item));
            const fs::path doc = volume() / "OEBPS" / std::string(m[1]);
            out.push_back(imagesOf(readFile(doc), doc.parent_path()));
        }
        return out;
    }

    // Resolves each src against the folder of the document and reduces the image to its byte size
    // and hash, so a failed comparison prints short strings instead of image data. The hashes are
    // comparable within one run of the program, which is all that is needed.
    static std::vector<std::string> imagesOf(const std::string& html, const fs::path& folder) {
        static const std::regex img(R"re(<img [^>]*src="([^"]+)")re");
        std::vector<std::string> out;
        for (std::sregex_iterator it(html.begin(), html.end(), img), end; it != end; ++it) {
            const std::string bytes = readFile(folder / std::string((*it)[1]));
            out.push_back(std::to_string(bytes.size()) + ":" +
                          std::to_string(std::hash<std::string>{}(bytes)));
        }
        return out;
    }

    // Per spine document of a packed EPUB: the digest of each <img>, in order.
    static std::vector<std::vector<std::string>> epubImagesOf(const fs::path& epub) {
        std::vector<std::vector<std::string>> out;
        // A missing EPUB is recorded as a failure and gives an empty list, so the calling test
        // goes on to its other checks.
        if (!fs::exists(epub)) {
            ADD_FAILURE() << "no EPUB at " << epub;
            return out;
        }
        std::smatch m;
        // The place of the package is not assumed: container.xml names it, and the links in it are
        // relative to its folder.
        const std::string container = test::zipEntry(epub, "META-INF/container.xml");
        if (!std::regex_search(container, m, std::regex(R"re(full-path="([^"]+)")re"))) {
            ADD_FAILURE() << container;
            return out;
        }
        const fs::path opfPath = std::string(m[1]);
        const std::string opf = test::zipEntry(epub, opfPath);
        static const std::regex itemref(R"re(<itemref idref="([^"]+)")re");
        static const std::regex img(R"re(<img [^>]*src="([^"]+)")re");
        for (std::sregex_iterator it(opf.begin(), opf.end(), itemref), end; it != end; ++it) {
            std::smatch item;
            EXPECT_TRUE(std::regex_search(
                opf, item, std::regex("<item id=\"" + std::string((*it)[1]) + "\" href=\"([^\"]+)\"")));
            // Names inside an archive are plain strings, so steps such as ".." must be resolved
            // first: OEBPS/Text joined with ../Images/a.jpg has to become OEBPS/Images/a.jpg
            // before the lookup. The same holds for the images below.
            const fs::path doc = (opfPath.parent_path() / std::string(item[1])).lexically_normal();
            const std::string html = test::zipEntry(epub, doc);
            // The list is added before the images are searched, so a document without any still
            // keeps its place and later pages don't shift.
            out.emplace_back();
            for (std::sregex_iterator i(html.begin(), html.end(), img), e; i != e; ++i) {
                const std::string bytes =
                    test::zipEntry(epub, (doc.parent_path() / std::string((*i)[1])).lexically_normal());
                out.back().push_back(std::to_string(bytes.size()) + ":" +
                                     std::to_string(std::hash<std::string>{}(bytes)));
            }
        }
        return out;
    }

    // Runs mobitool twice on the same book, once for loose source files and once for a packed
    // EPUB, and collects both results. Failures are recorded without stopping, so the caller gets
    // whatever could be read.
    Rebuilt rebuild(const fs::path& book) const {
        Rebuilt r;
        const fs::path out = scratch_ / "rebuilt";
        // Files left by an earlier book would otherwise be taken for this one's parts and style
        // sheets.
        fs::remove_all(out);
        fs::create_directories(out);
        const RunResult source = run({"mobitool", "-s", "-o", out.string(), book.string()});
        EXPECT_EQ(source.status, 0) << source.out;
        r.output = source.out;
        const RunResult epub = run({"mobitool", "-e", "-o", out.string(), book.string()});
        EXPECT_EQ(epub.status, 0) << epub.out;
        // A zero exit status alone is not accepted; the messages must be free of failures too.
        // Searching for "rror" catches both "Error" and "error".
        EXPECT_EQ(epub.out.find("failed"), std::string::npos) << epub.out;
        EXPECT_EQ(epub.out.find("rror"), std::string::npos) << epub.out;
        r.output += epub.out;
        // The packed book takes the name of its source, so book.azw3 gives book.epub.
        r.epubImages = epubImagesOf(out / (book.stem().string() + ".epub"));
        // -s dumps the rebuilt files into one folder; the package and navigation are resources there.
        fs::path oebps;
        for (const fs::directory_entry& e : fs::directory_iterator(out)) {
            // The loose files are in a subfolder of the output, found here by being a directory
            // and not by its name.
            if (e.is_directory()) {
                oebps = e.path();
            }
        }
        EXPECT_TRUE(fs::is_directory(oebps)) << listFiles(out).size();
        std::string ncx;
        for (const std::string& file : listFiles(oebps)) {
            if (file.ends_with(".opf")) {
                r.opf = readFile(oebps / file);
            } else if (file.ends_with(".ncx")) {
                ncx = readFile(oebps / file);
            }
        }
        static const std::regex itemref(R"re(<itemref idref="([^"]+)")re");
        for (std::sregex_iterator it(r.opf.begin(), r.opf.end(), itemref), end; it != end; ++it) {
            const std::regex item("<item id=\"" + std::string((*it)[1]) + "\" href=\"([^\"]+)\"");
            std::smatch m;
            EXPECT_TRUE(std::regex_search(r.opf, m, item)) << (*it)[1];
            const fs::path part = oebps / std::string(m[1]);
            // The digests are taken from the text just stored, with image links resolved from the
            // folder of the part.
            r.parts.push_back(readFile(part));
            r.images.push_back(imagesOf(r.parts.back(), part.parent_path()));
        }
        for (const std::string& file : listFiles(oebps)) {
            if (file.ends_with(".css")) {
                r.flows.push_back(readFile(oebps / file));
            }
        }
        // White space between the two tags is allowed here, because this navigation file is laid
        // out by mobitool.
        static const std::regex label(R"re(<navLabel>\s*<text>([^<]*)</text>)re");
        for (std::sregex_iterator it(ncx.begin(), ncx.end(), label), end; it != end; ++it) {
            r.labels.push_back((*it)[1]);
        }
        return r;
    }

    // The volume's options and what the job knows of the book.
    struct BookJob {
        Options options;
        JobState state;
    };
    ScratchDir scratch_;
    BookJob job_;
    // Counts the calls of page(). It gives each image its own colour, and it is the number of
    // spine entries to expect where each image is a page of its own.
    int pages_ = 0;
};

// The RESC record a KF8 book carries: its header, its size field and its XML.
struct Resc {
    std::string xml;
    pugi::xml_document doc;
};

// Returns its result through a parameter because the fatal ASSERT macros work only in a function
// returning void. Such a failure leaves just this function, so a caller that goes on to use the
// document should check HasFatalFailure first.
void readResc(const std::string& record, Resc& resc) {
    ASSERT_EQ(record.substr(0, 4), "RESC");
    EXPECT_EQ(Kf8Records::u32(record, 4), 16u);
    EXPECT_EQ(Kf8Records::u32(record, 8), 1u);
    // The length of the text prefix that follows the 16-byte header; the XML starts right behind
    // that prefix.
    const std::uint32_t prefixLength = Kf8Records::u32(record, 12);
    const std::string prefix = record.substr(16, prefixLength);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(prefix, m, std::regex("size=([0-9A-V]+)&version=1&type=1"))) << prefix;
    // The size is written in base 32 with the digits 0 to 9 and A to V: "1A0" means 1024 + 10 * 32
    // + 0 = 1344 bytes.
    const std::size_t size = std::stoul(std::string(m[1]), nullptr, 32);
    resc.xml = record.substr(16 + prefixLength, size);
    EXPECT_TRUE(resc.xml.starts_with("<?xml")) << resc.xml;
    EXPECT_TRUE(resc.xml.ends_with("</spine>")) << resc.xml;
    // Zeros after the XML, up to a whole number of 4096-byte blocks.
    const std::string rest = record.substr(16 + prefixLength + size);
    // At least one zero must follow the XML. The 16 header bytes stay outside the block count, so
    // it is the record size less 16 that has to be a multiple of 4096.
    EXPECT_FALSE(rest.empty());
    EXPECT_EQ(rest.find_first_not_of('\0'), std::string::npos);
    EXPECT_EQ((record.size() - 16) % 4096, 0u);
    // The metadata and the spine stand side by side without a common root, so the text is loaded
    // as a fragment and both are looked up directly under the document.
    ASSERT_TRUE(resc.doc.load_string(resc.xml.c_str(), pugi::parse_default | pugi::parse_fragment));
}

// One book of the round-trip table: how its volume is made and what the Kindle book must say.
struct Book {
    std::string name;
    std::function<void(Azw3Test&)> make;
    // Compared together with the line end that follows, so a value with something extra behind it
    // does not pass.
    std::vector<std::string> exth;        // lines mobimeta must print
    std::vector<std::string> absentExth;  // record names it must not print
    std::vector<std::string> metas;       // metas of the rebuilt package
    // A lower limit for the text records that mobitool counts, used to make sure that a large book
    // really spans many of them.
    std::size_t minTextRecords = 1;
};

// Books of every kind the writer meets: cover, spreads, chapters, bookmarks, right-to-left,
// Panel View, Scribe pages, many records, text outside ASCII.
std::vector<Book> roundTripBooks() {
    return {
        {"one page with a cover",
         [](Azw3Test& t) {
             t.kindle("KV", 1072, 1448, false);
             t.page("ikm-0001-ikm-x.jpg", 1072, 1448);
             const fs::path source = t.scratch_ / "source.jpg";
             writeFile(source, encodeJpeg(Image(1500, 2000, ImageMode::Grey, Colour{90, 90, 90})));
             // Four resources are expected: the cover, the page image, the RESC record and the
             // thumbnail made from the cover.
             t.build({}, std::make_shared<Cover>(source, t.job_.options));
         },
         {"Fixed layout (122): true", "Original resolution (126): 1072x1448", "Book type (123): comic",
          "Orientation lock (124): none", "Primary writing mode (525): horizontal-lr",
          "Document type (501): EBOK", std::string("ASIN (113): ") + UUID, "Updated title (503): Book & Co",
          "Language (524): en-US", "Cover offset (201): 0", "Has fake cover (203): 0",
          "K8 masthead/cover image (129): kindle:embed:0001", "K8 count of resources, fonts, images (125): 4",
          "Creator software (204): 201", "Region magnification (132): true"},
         {"(527)"},
         {R"(<meta name="fixed-layout" content="true"/>)", R"(<meta name="book-type" content="comic"/>)",
          R"(<meta name="original-resolution" content="1072x1448"/>)"}},
        {"a spread split into two, in chapters",
         [](Azw3Test& t) {
             t.kindle("KV", 1072, 1448, false);
             t.page("ikm-0001-ikm-x.jpg", 1072, 1448);
             t.page("ch-01/ikm-0002-ikm-b.jpg", 1072, 1448);
             // PNG data under a .jpg name, so this book mixes both image types. The four images
             // and the RESC make the five resources; without a cover there is no thumbnail.
             t.page("ch-01/ikm-0002-ikm-c.jpg", 1072, 1448, true);
             t.page("ch-02/ikm-0003-ikm-x.jpg", 1072, 1448);
             // The angle brackets in the second name must survive escaping in the navigation. The
             // label checks compare the escaped text on both sides.
             t.build({{"ch-01", "Chapter One"}, {"ch-02", "Chapter <Two>"}});
         },
         {"K8 count of resources, fonts, images (125): 5", "Region magnification (132): true"},
         {"(201)"},
         {}},
        {"right-to-left manga with bookmarks",
         [](Azw3Test& t) {
             t.kindle("KPW5", 1236, 1648, false);
             t.job_.options.righttoleft = true;
             // The numbers are page positions counted from zero, so 2 marks the third page.
             t.job_.state.comicinfo_chapters = {{0, "Prologue"}, {2, "第二話"}, {3, "Epilogue"}};
             for (int i = 1; i <= 4; ++i) {
                 t.page("ikm-000" + std::to_string(i) + "-ikm-x.jpg", 1236, 1648);
             }
             t.build();
         },
         {"Primary writing mode (525): horizontal-rl", "Page progression direction (527): rtl",
          "Region magnification (132): true"},
         {},
         {R"(<meta name="primary-writing-mode" content="horizontal-rl"/>)"}},
        {"Panel View in high quality",
         [](Azw3Test& t) {
             t.kindle("KV", 1072, 1448, true);
             t.page("ikm-0001-ikm-x.jpg", 1608, 2172);
             // A landscape page, with the width and height of the first one exchanged.
             t.page("ikm-0002-ikm-d.jpg", 2172, 1608);
             t.build();
         },
         {"Region magnification (132): true"},
         {},
         {}},
        {"Kindle Scribe pages of two images",
         [](Azw3Test& t) {
             t.kindle("KS", 1860, 2480, false);
             t.job_.options.kindle_scribe_azw3 = true;
             // The two parts add up to one full screen, 1920 + 560 = 2480. They are one page but
             // two resources, so with the whole page and the RESC the count is four.
             t.page("ikm-0001-ikm-x-above.jpg", 1860, 1920);
             t.page("ikm-0001-ikm-x-below.jpg", 1860, 560);
             t.page("ikm-0002-ikm-x-whole.jpg", 1860, 2480);
             t.build();
         },
         {"Original resolution (126): 1860x2480", "K8 count of resources, fonts, images (125): 4",
          "Region magnification (132): true"},
         {},
         {}},
        {"300 pages in 30 chapters",
         [](Azw3Test& t) {
             t.kindle("KO", 1264, 1680, false);
             ChapterNames names;
             for (int i = 0; i < 300; ++i) {
                 char chapter[16];
                 char file[40];
                 // Ten pages go to each chapter, ch-00 to ch-29. Every seventh page is a PNG, and
                 // the RESC brings the resources to 301.
                 std::snprintf(chapter, sizeof chapter, "ch-%02d", i / 10);
                 std::snprintf(file, sizeof file, "ikm-%04d-ikm-x.jpg", i);
                 names[chapter] = std::string("Chapter ") + chapter;
                 t.page(fs::path(chapter) / file, 120, 160, i % 7 == 0);
             }
             t.build(names);
         },
         {"K8 count of resources, fonts, images (125): 301"},
         {},
         {},
         20},
        {"a title and authors outside ASCII",
         [](Azw3Test& t) {
             t.kindle("KV", 1072, 1448, false);
             t.job_.state.title = "Ōkami — 狼と香辛料 Ⅱ";
             // Two authors must come out as two separate creator records, and each is looked for
             // on a line of its own.
             t.job_.state.authors = {"Hasekura Isuna (支倉凍砂)", "Jyū Ayakura (文倉十)"};
             t.page("ikm-0001-ikm-x.jpg", 1072, 1448);
             t.build();
         },
         {"Updated title (503): Ōkami — 狼と香辛料 Ⅱ", "Creator (100): Hasekura Isuna (支倉凍砂)",
          "Creator (100): Jyū Ayakura (文倉十)"},
         {},
         {"<dc:title>Ōkami — 狼と香辛料 Ⅱ</dc:title>"}},
    };
}

TEST_F(Azw3Test, RoundTripTable) {
    for (const Book& book : roundTripBooks()) {
        SCOPED_TRACE(book.name);
        // Every round starts from an empty volume and a fresh job; otherwise the pages and options
        // of the previous book would carry over into this one.
        fs::remove_all(volume());
        job_ = BookJob{};
        pages_ = 0;
        book.make(*this);
        const fs::path azw3 = write();
        const Rebuilt r = rebuild(azw3);

        // Every page shows our image bytes, in reading order.
        const auto ours = ourImages();
        // Comparing the nested lists checks three things together: the image bytes, the order of
        // the pages, and which images share a page.
        EXPECT_EQ(r.images, ours);
        EXPECT_EQ(r.epubImages, ours);
        EXPECT_EQ(r.parts.size(), ours.size());
        // Panel View markup and the style sheet come through unchanged.
        const std::string css = readFile(volume() / "OEBPS" / "Text" / "style.css");
        EXPECT_EQ(r.flows, std::vector<std::string>{css});
        const bool panelView = job_.options.panelview;
        for (const std::string& part : r.parts) {
            // Works in both directions: every part of a Panel View book must have the tap markup,
            // and no part of another book may have it.
            EXPECT_EQ(part.find("data-app-amzn-magnify='{\"targetId\":\"PV-") != std::string::npos,
                      panelView);
            // Links inside the book use the kindle: scheme. None may remain, since a leftover
            // would be a reference that mobitool could not resolve to a file.
            EXPECT_EQ(part.find("kindle:"), std::string::npos);
        }
        // Every chapter and bookmark label of our navigation.
        const std::string ncx = readFile(volume() / "OEBPS" / "toc.ncx");
        std::vector<std::string> labels;
        static const std::regex label(R"re(<navLabel><text>([^<]*)</text>)re");
        for (std::sregex_iterator it(ncx.begin(), ncx.end(), label), end; it != end; ++it) {
            labels.push_back((*it)[1]);
        }
        // Guards the comparison below, as two empty lists would be equal and prove nothing.
        ASSERT_FALSE(labels.empty());
        EXPECT_EQ(r.labels, labels);
        for (const std::string& meta : book.metas) {
            EXPECT_NE(r.opf.find(meta), std::string::npos) << meta << "\n" << r.opf;
        }

        // The RESC names every page's skeleton, in reading order.
        Resc resc;
        readResc(readRecords(azw3).resource(131), resc);
        std::size_t skeleton = 0;
        for (pugi::xml_node item : resc.doc.child("spine").children("itemref")) {
            // The skeleton numbers must run 0, 1, 2 without gaps, and the final count must equal
            // the number of pages.
            EXPECT_EQ(std::string(item.attribute("skelid").value()), std::to_string(skeleton++));
        }
        EXPECT_EQ(skeleton, ours.size());

        const RunResult meta = run({"mobimeta", azw3.string()});
        EXPECT_EQ(meta.status, 0);
        for (const std::string& line : book.exth) {
            EXPECT_NE(meta.out.find(line + "\n"), std::string::npos) << line << "\n" << meta.out;
        }
        // The text to be absent is the id in brackets, so it is found whatever name mobimeta
        // prints before it.
        for (const std::string& id : book.absentExth) {
            EXPECT_EQ(meta.out.find(id), std::string::npos) << id << "\n" << meta.out;
        }
        const RunResult info = run({"mobitool", "-i", azw3.string()});
        std::smatch records;
        ASSERT_TRUE(std::regex_search(info.out, records, std::regex(R"(text record count: (\d+))")));
        EXPECT_GE(std::stoul(records[1]), book.minTextRecords);
    }
}

// Stricter than the check for mobitool: the program must be found and must also exit with 0.
bool haveCalibre() {
    try {
        return run({"calibre-debug", "--version"}).status == 0;
    } catch (const ProgramNotFound&) {
        return false;
    }
}

// calibre's MOBI inspector works out every text record's navigation bytes from the chapter
// index, as KindleGen writes them, and warns where the book's differ.
TEST_F(Azw3Test, CalibreFindsTheNavigationBytesItWorksOut) {
    if (!haveCalibre()) {
        GTEST_SKIP() << "calibre is not installed: calibre-debug -m checks the navigation bytes";
    }
    for (const Book& book : roundTripBooks()) {
        SCOPED_TRACE(book.name);
        fs::remove_all(volume());
        job_ = BookJob{};
        pages_ = 0;
        book.make(*this);
        const fs::path azw3 = write();
        // It writes its findings into a folder in the working folder.
        const fs::path inspected = scratch_ / "inspected";
        // Emptied for each book, so that the file read below can't stem from the previous one.
        fs::remove_all(inspected);
        fs::create_directories(inspected);
        RunOptions options;
        options.captureStdout = true;
        options.stderrToStdout = true;
        options.cwd = inspected;
        const RunResult result = subprocess_run({"calibre-debug", "-m", azw3.string()}, options);
        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_NE(result.out.find("Debug data saved"), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("TBS mismatch"), std::string::npos) << result.out;
        const std::string tbs = readFile(inspected / "decompiled_book" / "tbs.txt");
        // Shows that the listing really contains navigation bytes, so the absence of a mismatch
        // above does not come from an empty report.
        EXPECT_NE(tbs.find("TBS Bytes: 8"), std::string::npos) << tbs;
    }
}

// The spine of a package: each itemref's idref and page side ("left", "right", "center").
std::vector<std::pair<std::string, std::string>> spineSides(const std::string& opf) {
    std::vector<std::pair<std::string, std::string>> out;
    // Reads the side from the same tag as the idref. An itemref without a side is left out, so
    // callers compare the number of results with the number of pages.
    static const std::regex itemref(R"re(<itemref idref="([^"]+)"[^>]*page-spread-(\w+)")re");
    for (std::sregex_iterator it(opf.begin(), opf.end(), itemref), end; it != end; ++it) {
        out.emplace_back((*it)[1], (*it)[2]);
    }
    return out;
}

// Compares the RESC with the package it came from, entry by entry, so the expected sides are read
// from content.opf and not repeated here.
TEST_F(Azw3Test, RescCarriesTheSpineWithPageSidesAndTheLayout) {
    struct Case {
        std::string name;
        std::function<void(Azw3Test&)> make;
        std::string direction;
        std::string resolution;
    };
    // Six images in one sequence: two single pages, the two halves of a spread, another single
    // page and a landscape page with exchanged sides. Both halves count as pages, which gives six
    // spine entries.
    const auto spreads = [](Azw3Test& t, int w, int h) {
        t.page("ikm-0001-ikm-x.jpg", w, h);
        t.page("ikm-0002-ikm-x.jpg", w, h);
        t.page("ikm-0003-ikm-b.jpg", w, h);
        t.page("ikm-0003-ikm-c.jpg", w, h);
        t.page("ikm-0004-ikm-x.jpg", w, h);
        t.page("ikm-0005-ikm-d.jpg", h, w);
    };
    const std::vector<Case> cases = {
        {"Kindle, left to right",
         [&](Azw3Test& t) {
             t.kindle("KV", 1072, 1448, false);
             spreads(t, 1072, 1448);
         },
         "ltr", "1072x1448"},
        {"Kindle manga, right to left, shifted spreads",
         [&](Azw3Test& t) {
             t.kindle("KPW5", 1236, 1648, false);
             t.job_.options.righttoleft = true;
             t.job_.options.spreadshift = true;
             spreads(t, 1236, 1648);
         },
         "rtl", "1236x1648"},
        {"another reader's profile",
         [&](Azw3Test& t) {
             t.job_.options.profile = "KoL";
             t.job_.options.profileData.width = 1264;
             t.job_.options.profileData.height = 1680;
             spreads(t, 1264, 1680);
         },
         "ltr", "1264x1680"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(volume());
        job_ = BookJob{};
        pages_ = 0;
        c.make(*this);
        build();
        // The same screen is passed for every case. The two Kindle cases still expect their own
        // resolution, as the size in the package takes precedence, while the other reader's book
        // takes its size from this value.
        const Kf8Records records = readRecords(write({{}, false, std::nullopt, {}, Azw3Screen{1264, 1680}}));
        ASSERT_EQ(records.count(131), 1u);
        Resc resc;
        readResc(records.resource(131), resc);
        // A fatal failure inside readResc ends just that function, and the document would then be
        // empty or incomplete here.
        if (HasFatalFailure()) {
            return;
        }
        const std::string opf = readFile(volume() / "OEBPS" / "content.opf");
        const auto sides = spineSides(opf);
        ASSERT_EQ(sides.size(), static_cast<std::size_t>(pages_));
        const pugi::xml_node spine = resc.doc.child("spine");
        EXPECT_EQ(std::string(spine.attribute("page-progression-direction").value()), c.direction);
        std::size_t i = 0;
        for (pugi::xml_node item : spine.children("itemref")) {
            // Stops before the index can run past the package's entries if the RESC lists too
            // many; too few are caught by the count after the loop.
            ASSERT_LT(i, sides.size());
            EXPECT_EQ(std::string(item.attribute("idref").value()), sides[i].first);
            EXPECT_EQ(std::string(item.attribute("skelid").value()), std::to_string(i));
            EXPECT_EQ(std::string(item.attribute("properties").value()), "page-spread-" + sides[i].second);
            ++i;
        }
        EXPECT_EQ(i, sides.size());
        std::map<std::string, std::string> metas;
        for (pugi::xml_node meta : resc.doc.child("metadata").children("meta")) {
            // The metas come in two forms: name with content, or property with the value as text.
            // Both go into one map so they can be checked alike.
            metas[meta.attribute("name") ? meta.attribute("name").value()
                                         : meta.attribute("property").value()] =
                meta.attribute("content") ? meta.attribute("content").value() : meta.text().get();
        }
        EXPECT_EQ(metas["fixed-layout"], "true");
        EXPECT_EQ(metas["book-type"], "comic");
        EXPECT_EQ(metas["original-resolution"], c.resolution);
        EXPECT_EQ(metas["primary-writing-mode"], c.direction == "rtl" ? "horizontal-rl" : "horizontal-lr");
        EXPECT_EQ(metas["rendition:layout"], "pre-paginated");
        // The title must not be repeated in the RESC. A lookup that finds nothing gives a null
        // node, which equals a default one.
        EXPECT_EQ(resc.doc.child("metadata").child("dc:title"), pugi::xml_node());
    }
}

// The setting follows the package and not the page markup: a Kindle book without Panel View has
// it, while a Panel View book made with kfx does not.
TEST_F(Azw3Test, RegionMagnificationIsWhatThePackageSays) {
    struct Case {
        std::string name;
        std::function<void(Azw3Test&)> make;
        bool regionMag;
    };
    const std::vector<Case> cases = {
        {"a Kindle book without Panel View markup", [](Azw3Test& t) { t.kindle("KV", 1072, 1448, false); },
         true},
        {"a Kindle book with Panel View", [](Azw3Test& t) { t.kindle("KV", 1072, 1448, true); }, true},
        {"Panel View markup under region-mag false",
         [](Azw3Test& t) {
             t.kindle("KV", 1072, 1448, true);
             t.job_.options.kfx = true;
         },
         false},
        {"another reader's profile",
         [](Azw3Test& t) {
             t.job_.options.profile = "KoL";
             t.job_.options.profileData.width = 1264;
             t.job_.options.profileData.height = 1680;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(volume());
        job_ = BookJob{};
        pages_ = 0;
        c.make(*this);
        page("ikm-0001-ikm-x.jpg", 1072, 1448);
        build();
        const std::string opf = readFile(volume() / "OEBPS" / "content.opf");
        // Confirms first that the package says what the case assumes; without that, the check of
        // the book would test the wrong thing.
        ASSERT_EQ(opf.find(R"(<meta name="region-mag" content="true"/>)") != std::string::npos, c.regionMag);
        const Kf8Records records = readRecords(write());
        // When the package does not say true, record 132 must be missing altogether, not present
        // with the value false.
        EXPECT_EQ(records.count(132), c.regionMag ? 1u : 0u);
        if (c.regionMag) {
            EXPECT_EQ(records.text(132), "true");
        }
    }
}

TEST_F(Azw3Test, ThumbnailRecordIsTheCoverAsTheHomeScreenShowsIt) {
    kindle("KV", 1072, 1448, false);
    page("ikm-0001-ikm-x.jpg", 1072, 1448);
    page("ikm-0002-ikm-x.jpg", 1072, 1448);
    const fs::path source = scratch_ / "source.jpg";
    writeFile(source, encodeJpeg(Image(1500, 2000, ImageMode::Grey, Colour{90, 90, 90})));
    build({}, std::make_shared<Cover>(source, job_.options));
    // Not const, because the same variable later takes the book without a cover.
    Kf8Records records = readRecords(write());
    // cover, two pages, RESC, thumbnail
    EXPECT_EQ(records.number(125), 5u);
    EXPECT_EQ(records.number(201), 0u);
    // Numbers count from the first resource: the cover is 0, the pages are 1 and 2, the RESC is 3
    // and the thumbnail is 4.
    EXPECT_EQ(records.number(131), 3u);
    ASSERT_EQ(records.count(202), 1u);
    EXPECT_EQ(records.number(202), 4u);
    // Refers into records, so it must not be used once records is assigned again below.
    const std::string& thumbnail = records.resource(202);
    const Image shown =
        decodeImage(std::span(reinterpret_cast<const std::uint8_t*>(thumbnail.data()), thumbnail.size()));
    const Size cover = decodeImage(volume() / "OEBPS" / "Images" / "cover.jpg").size();
    // The cover keeps its proportions: 2000 * 1072 / 1500 is 1429.33, cut to 1429. The thumbnail
    // has the 3 to 4 shape of the source, 300 by 400.
    EXPECT_EQ(cover, (Size{1072, 1429}));
    EXPECT_EQ(shown.size(), (Size{300, 400}));
    // Five resources take the places 0 to 4, so the record after them must already be the FDST.
    EXPECT_EQ(records.records.at(records.firstResource + 5).substr(0, 4), "FDST");
    // The creator of KindleGen 2.9 for Linux, build number included.
    EXPECT_EQ(records.number(204), 201u);
    EXPECT_EQ(records.number(205), 2u);
    EXPECT_EQ(records.number(206), 9u);
    EXPECT_EQ(records.number(207), 0u);
    EXPECT_EQ(records.text(535), "1028-0897292");

    // Without a cover: neither the record nor 202.
    fs::remove_all(volume());
    job_ = BookJob{};
    pages_ = 0;
    kindle("KV", 1072, 1448, false);
    page("ikm-0001-ikm-x.jpg", 1072, 1448);
    build();
    records = readRecords(write());
    EXPECT_EQ(records.count(202), 0u);
    // The page image and the RESC remain, and the FDST moves up to place 2.
    EXPECT_EQ(records.number(125), 2u);
    EXPECT_EQ(records.records.at(records.firstResource + 2).substr(0, 4), "FDST");
}

// The resolution comes from the package if it has one and from the screen setting if not. With
// neither, record 126 is missing, while the other layout records are still written.
TEST_F(Azw3Test, EveryBookIsAFixedLayoutComicOnTheJobsScreen) {
    struct Case {
        std::string name;
        std::function<void(Azw3Test&)> make;
        std::optional<Azw3Screen> screen;
        std::string resolution;
        std::string writingMode;
    };
    const std::vector<Case> cases = {
        {"a custom size on a Kindle", [](Azw3Test& t) { t.kindle("Custom", 900, 1200, false); },
         Azw3Screen{900, 1200}, "900x1200", "horizontal-lr"},
        {"another reader's profile, right to left",
         [](Azw3Test& t) {
             t.job_.options.profile = "KoL";
             t.job_.options.profileData.width = 1264;
             t.job_.options.profileData.height = 1680;
             t.job_.options.righttoleft = true;
         },
         Azw3Screen{1264, 1680}, "1264x1680", "horizontal-rl"},
        {"a Kindle profile: the package's size wins", [](Azw3Test& t) { t.kindle("KV", 1072, 1448, false); },
         Azw3Screen{900, 1200}, "1072x1448", "horizontal-lr"},
        {"no screen known", [](Azw3Test& t) { t.kindle("Custom", 900, 1200, false); }, std::nullopt, "<none>",
         "horizontal-lr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(volume());
        job_ = BookJob{};
        pages_ = 0;
        c.make(*this);
        page("ikm-0001-ikm-x.jpg", 900, 1200);
        build();
        const Kf8Records records = readRecords(write({{}, false, std::nullopt, {}, c.screen}));
        EXPECT_EQ(records.text(122), "true");
        EXPECT_EQ(records.text(123), "comic");
        EXPECT_EQ(records.text(124), "none");
        EXPECT_EQ(records.text(126), c.resolution);
        EXPECT_EQ(records.text(525), c.writingMode);
        // Looking up a text says nothing about duplicates, so the number of records is checked
        // separately.
        EXPECT_EQ(records.count(122), 1u);
        EXPECT_EQ(records.count(525), 1u);
    }
}

TEST_F(Azw3Test, BookmarkLabelsAndChapterStartsPointAtTheirPages) {
    kindle("KPW5", 1236, 1648, false);
    job_.state.comicinfo_chapters = {{0, "Prologue"}, {2, "Middle"}};
    for (int i = 1; i <= 3; ++i) {
        page("ikm-000" + std::to_string(i) + "-ikm-x.jpg", 1236, 1648);
    }
    build();
    const Rebuilt r = rebuild(write());
    ASSERT_EQ(r.parts.size(), 3u);
    // The navigation points name the rebuilt part of the bookmark's page.
    const fs::path ncx = [&] {
        // The search goes through subfolders because mobitool puts the loose files one level down.
        // They are still on disk, as rebuild() clears its folder at the start and not at the end.
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(scratch_ / "rebuilt")) {
            if (e.path().extension() == ".ncx") {
                return e.path();
            }
        }
        return fs::path();
    }();
    const std::string text = readFile(ncx);
    const std::size_t middle = text.find("Middle");
    ASSERT_NE(middle, std::string::npos);
    // The link of a navigation point follows its label, so the search starts at the label. Page
    // position 2 is the third page, which mobitool names part00002.html.
    EXPECT_NE(text.find("part00002.html", middle), std::string::npos) << text;
    // The first bookmark's link must come before the second label, so the points are also in
    // order.
    EXPECT_LT(text.find("part00000.html"), middle);
}

TEST_F(Azw3Test, SettingsChooseTheIdentifierAndDocumentType) {
    kindle("KV", 1072, 1448, false);
    page("ikm-0001-ikm-x.jpg", 1072, 1448);
    build();
    // The identifier replaces the volume's UUID as the ASIN, and the second value turns the
    // document type from EBOK into PDOC.
    const fs::path book = write({"volume-2-id", true, 1700000000});
    const RunResult meta = run({"mobimeta", book.string()});
    EXPECT_NE(meta.out.find("ASIN (113): volume-2-id\n"), std::string::npos) << meta.out;
    EXPECT_NE(meta.out.find("Document type (501): PDOC\n"), std::string::npos) << meta.out;
    // The same volume and settings give the same bytes.
    const std::string first = readFile(book);
    EXPECT_EQ(readFile(write({"volume-2-id", true, 1700000000})), first);
}

TEST_F(Azw3Test, FailuresLeaveNoFile) {
    kindle("KV", 1072, 1448, false);
    page("ikm-0001-ikm-x.jpg", 1072, 1448);
    page("ikm-0002-ikm-x.jpg", 1072, 1448);
    build();
    const fs::path book = scratch_ / "book.azw3";
    // Stands for a book from an earlier run, so the test can tell whether a failed write touched
    // it.
    test::writeFile(book, "old");
    // A page whose image went missing: a fault, and the old file stays as it was.
    fs::remove(images() / "ikm-0002-ikm-x.jpg");
    // The package still lists the page, so the fault shows up while writing. Neither the target
    // nor the .part file beside it may bear traces of the attempt.
    EXPECT_THROW(writeAZW3(volume(), book), std::runtime_error);
    EXPECT_EQ(readFile(book), "old");
    EXPECT_FALSE(fs::exists(scratch_ / "book.azw3.part"));
    // An image type Kindles do not show is the user's problem.
    const fs::path doc = volume() / "OEBPS" / "Text" / "ikm-0002-ikm-x.xhtml";
    std::string text = readFile(doc);
    // The 18 is the length of the old file name, so the replacement covers exactly that name. The
    // document now points at an image that exists but has another type, which separates this case
    // from the missing one above.
    text.replace(text.find("ikm-0002-ikm-x.jpg"), 18, "ikm-0002-ikm-x.tif");
    test::writeFile(doc, text);
    test::writeFile(images() / "ikm-0002-ikm-x.tif", "II*");
    // Another exception type than for the missing image, so callers can tell a problem with the
    // user's input from a fault.
    EXPECT_THROW(writeAZW3(volume(), book), UserWarning);
    EXPECT_FALSE(fs::exists(scratch_ / "book.azw3.part"));
    // No volume at all.
    EXPECT_THROW(writeAZW3(scratch_ / "none", scratch_ / "none.azw3"), std::runtime_error);
    EXPECT_FALSE(fs::exists(scratch_ / "none.azw3"));
}

}  // namespace
}  // namespace ikm
