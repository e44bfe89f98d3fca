// PDF pages as image files: mode decision, page shares, rendering, extraction, failures.
#include "sources/pdf_extract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "startup/shared/subprocess.h"
#include "startup/shared/temp_folder.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;

using test::readFile;
using test::writeFile;

// Names of the files in a folder, sorted.
std::set<std::string> listNames(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

struct PngHeader {
    int width = 0;
    int height = 0;
    int colorType = -1;  // 0 grey, 2 RGB, 4 grey+alpha, 6 RGBA
};

PngHeader readPngHeader(const fs::path& p) {
    const std::string b = readFile(p);
    if (b.size() < 26 || b.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
        return {};
    }
    const auto be32 = [&](std::size_t at) {
        return (static_cast<unsigned char>(b[at]) << 24) | (static_cast<unsigned char>(b[at + 1]) << 16) |
               (static_cast<unsigned char>(b[at + 2]) << 8) | static_cast<unsigned char>(b[at + 3]);
    };
    return {static_cast<int>(be32(16)), static_cast<int>(be32(20)), static_cast<unsigned char>(b[25])};
}

bool isJpeg(const std::string& b) {
    return b.size() > 4 && b.compare(0, 2, "\xFF\xD8") == 0 && b.compare(b.size() - 2, 2, "\xFF\xD9") == 0;
}

bool haveProgram(const std::string& name) {
    try {
        return subprocess_run({name, "-version"}, {.captureStdout = true, .captureStderr = true}).status !=
               127;
    } catch (const ProgramNotFound&) {
        return false;
    }
}

// A small, well-formed PDF written byte by byte, so that each test can put exactly the
// dictionary entries it is about into the file.
class PdfFile {
public:
    int reserve() {
        objects_.emplace_back();
        return static_cast<int>(objects_.size());
    }
    void set(int num, std::string body) { objects_[num - 1] = std::move(body); }
    int add(std::string body) {
        const int num = reserve();
        set(num, std::move(body));
        return num;
    }
    int addStream(const std::string& dict, const std::string& data) {
        return add("<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
                   "\nendstream");
    }
    std::string build(int root, const std::string& trailerExtra = "") const {
        std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
        std::vector<std::size_t> offsets;
        for (std::size_t i = 0; i < objects_.size(); ++i) {
            offsets.push_back(out.size());
            out += std::to_string(i + 1) + " 0 obj\n" + objects_[i] + "\nendobj\n";
        }
        const std::size_t xref = out.size();
        out += "xref\n0 " + std::to_string(objects_.size() + 1) + "\n0000000000 65535 f \n";
        for (const std::size_t off : offsets) {
            char line[32];
            std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
            out += line;
        }
        out += "trailer\n<< /Size " + std::to_string(objects_.size() + 1) + " /Root " + std::to_string(root) +
               " 0 R " + trailerExtra + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
        return out;
    }

private:
    std::vector<std::string> objects_;
};

struct TestImage {
    std::string dict;  // entries besides /Type, /Subtype and /Length
    std::string data;
};

struct TestPage {
    std::string mediaBox = "[0 0 200 300]";
    std::vector<TestImage> images;
    std::string text;   // drawn in Helvetica when not empty
    std::string extra;  // further page dictionary entries ("/Rotate 90")
};

// A 2 x 2 RGB image without compression: red, green, blue, white.
TestImage rgbImage() {
    return {"/Width 2 /Height 2 /ColorSpace /DeviceRGB /BitsPerComponent 8",
            std::string("\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF\xFF\xFF\xFF", 12)};
}

std::string makePdf(const std::vector<TestPage>& pages, const std::string& info = "") {
    PdfFile pdf;
    const int catalog = pdf.reserve();
    const int pagesObj = pdf.reserve();
    const int font = pdf.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    std::string kids;
    for (const auto& page : pages) {
        std::string xobjects;
        std::string content;
        for (std::size_t i = 0; i < page.images.size(); ++i) {
            const int im =
                pdf.addStream("/Type /XObject /Subtype /Image " + page.images[i].dict, page.images[i].data);
            xobjects += "/Im" + std::to_string(i) + " " + std::to_string(im) + " 0 R ";
            content += "q 200 0 0 300 0 0 cm /Im" + std::to_string(i) + " Do Q\n";
        }
        if (!page.text.empty()) {
            content += "BT /F1 24 Tf 20 100 Td (" + page.text + ") Tj ET\n";
        }
        const int contents = pdf.addStream("", content);
        const int pageObj =
            pdf.add("<< /Type /Page /Parent " + std::to_string(pagesObj) + " 0 R /MediaBox " + page.mediaBox +
                    " /Resources << /Font << /F1 " + std::to_string(font) + " 0 R >> /XObject << " +
                    xobjects + ">> >> /Contents " + std::to_string(contents) + " 0 R " + page.extra + ">>");
        kids += std::to_string(pageObj) + " 0 R ";
    }
    pdf.set(catalog, "<< /Type /Catalog /Pages " + std::to_string(pagesObj) + " 0 R >>");
    pdf.set(pagesObj, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
    std::string trailer;
    if (!info.empty()) {
        trailer = "/Info " + std::to_string(pdf.add(info)) + " 0 R";
    }
    return pdf.build(catalog, trailer);
}

class PdfExtractTest : public ::testing::Test {
protected:
    TempFolder tmp{{}, "ikmtest-pdf-"};
    fs::path out = tmp.path() / "Images";

    void SetUp() override { fs::create_directories(out); }

    // A copy of a fixture below the PDF fixtures.
    fs::path copyFixture(const std::string& rel) {
        return test::copyFixture(fs::path("pdf") / rel, tmp.path());
    }
    fs::path writePdf(const std::string& name, const std::string& bytes) {
        const fs::path p = tmp.path() / name;
        writeFile(p, bytes);
        return p;
    }
    // The lines the extraction reported, each with a line end.
    std::string run(const fs::path& pdf, double height, unsigned workers = 0) {
        test::RecordingReporter reporter;
        mupdf_pdf_process_pages_parallel(pdf, out, height, reporter, workers);
        std::string lines;
        for (const std::string& line : reporter.lines()) {
            lines += line + "\n";
        }
        return lines;
    }
    std::string errorOf(const fs::path& pdf, double height = 100) {
        try {
            run(pdf, height, 2);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "no error";
    }
};

TEST(PdfPageShare, ContiguousSharesOfTruncatedSize) {
    struct Case {
        int pages, workers;
        std::vector<std::pair<int, int>> shares;
    };
    const std::vector<Case> cases{
        {10, 4, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
        {8, 4, {{0, 3}, {3, 6}, {6, 8}, {9, 8}}},  // last one empty
        {1, 3, {{0, 1}, {1, 1}, {2, 1}}},
        {5, 1, {{0, 5}}},
    };
    for (const auto& c : cases) {
        for (int i = 0; i < c.workers; ++i) {
            EXPECT_EQ(pageShare(c.pages, c.workers, i), c.shares[i]) << c.pages << " pages, worker " << i;
        }
    }
}

// A scanned comic: one JPEG per page, no text. Each page's JPEG comes out byte for byte.
TEST_F(PdfExtractTest, ScannedComicPagesAreCopiedUnchanged) {
    const fs::path pdf = copyFixture("comic-info/ChillingTales013.pdf");
    const std::string console = run(pdf, 1448, 3);

    EXPECT_EQ(listNames(out),
              (std::set<std::string>{"p-0.jpeg", "p-1.jpeg", "p-2.jpeg", "p-3.jpeg", "p-4.jpeg"}));
    const std::string whole = readFile(pdf);
    for (int i = 0; i < 5; ++i) {
        const std::string jpeg = readFile(out / ("p-" + std::to_string(i) + ".jpeg"));
        EXPECT_TRUE(isJpeg(jpeg)) << i;
        EXPECT_GT(jpeg.size(), 100000U) << i;
        EXPECT_NE(whole.find(jpeg), std::string::npos) << "page " << i << " is not the embedded stream";
    }
    // 5 pages over 3 workers: shares of 2.
    EXPECT_NE(console.find("Starting 3 processes for '" + pdf.string() + "'.\n"), std::string::npos)
        << console;
    EXPECT_NE(console.find("Processed page numbers 0 through 1\n"), std::string::npos) << console;
    EXPECT_NE(console.find("Processed page numbers 2 through 3\n"), std::string::npos) << console;
    EXPECT_NE(console.find("Processed page numbers 4 through 4\n"), std::string::npos) << console;
    const auto timing = console.rfind("MuPDF: ");
    ASSERT_NE(timing, std::string::npos) << console;
    EXPECT_EQ(console.compare(console.size() - 5, 5, " sec\n"), 0) << console;
}

// Text PDFs are rendered page by page at the target height, whatever the page size.
TEST_F(PdfExtractTest, TextPdfIsRenderedAtTargetHeight) {
    const fs::path pdf = copyFixture("comicbox/test_pdf.pdf");
    const double height = 1448 * 1.2;  // fractional, as with margin cropping
    const std::string console = run(pdf, height, 8);

    EXPECT_EQ(listNames(out), (std::set<std::string>{"p-0.png", "p-1.png", "p-2.png", "p-3.png"}));
    for (int i = 0; i < 4; ++i) {
        const PngHeader png = readPngHeader(out / ("p-" + std::to_string(i) + ".png"));
        const double aspect = i == 0 ? 595.0 / 842 : 612.0 / 792;  // the first page is A4, the rest Letter
        EXPECT_NEAR(png.height, height, 1.0) << i;
        EXPECT_NEAR(png.width, height * aspect, 1.5) << i;
        EXPECT_EQ(png.colorType, 2) << "RGB without alpha";
    }
    // 4 pages over 8 workers: one page each, then empty shares.
    EXPECT_NE(console.find("Processed page numbers 3 through 3\n"), std::string::npos) << console;
    EXPECT_NE(console.find("Processed page numbers 7 through 3\n"), std::string::npos) << console;
}

// No text and no image: the page is drawn with vectors only and must not get lost.
TEST_F(PdfExtractTest, TallVectorPageIsRendered) {
    const fs::path pdf = copyFixture("stump/tall.pdf");
    run(pdf, 1000, 2);
    const PngHeader png = readPngHeader(out / "p-0.png");
    EXPECT_NEAR(png.height, 1000, 1.0);
    EXPECT_NEAR(png.width, 1000.0 * 566 / 1417, 1.5);
}

// The first page that needs rendering switches the whole document, whichever page it is.
TEST_F(PdfExtractTest, ModeDecision) {
    const TestImage rgb = rgbImage();
    const TestImage mask{"/Width 8 /Height 1 /ImageMask true /BitsPerComponent 1", std::string("\xAA", 1)};
    // An all-white 8 x 2 CCITT G4 image: each row is one vertical-mode code, then end of block.
    const TestImage fax{
        "/Width 8 /Height 2 /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode "
        "/DecodeParms << /K -1 /Columns 8 /Rows 2 >>",
        std::string("\xC0\x04\x00\x40", 4)};
    struct Case {
        std::string name;
        std::vector<TestPage> pages;
        bool rendered;
        std::set<std::string> files;
    };
    const std::vector<Case> cases{
        {"images only", {{.images = {rgb}}, {.images = {rgb}}}, false, {"p-0.png", "p-1.png"}},
        // A page without image is rendered (600 high) rather than lost; the others stay extracted.
        {"page without image",
         {{.images = {rgb}}, {}, {.images = {rgb}}},
         false,
         {"p-0.png", "p-1.png", "p-2.png"}},
        {"text on a later page",
         {{.images = {rgb}}, {.images = {rgb}}, {.images = {rgb}, .text = "Hello"}},
         true,
         {"p-0.png", "p-1.png", "p-2.png"}},
        {"two images",
         {{.images = {rgb}}, {.images = {rgb, rgb}}, {}},
         true,
         {"p-0.png", "p-1.png", "p-2.png"}},
        {"image without colour space", {{.images = {mask}}, {}}, true, {"p-0.png", "p-1.png"}},
        {"CCITT image", {{.images = {fax}}, {}}, true, {"p-0.png", "p-1.png"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        fs::create_directories(out);
        const fs::path pdf = writePdf("case.pdf", makePdf(c.pages));
        run(pdf, 600, 2);
        EXPECT_EQ(listNames(out), c.files);
        // Extracted pages keep the image's own 2 x 2 pixels; rendered pages are 600 high.
        const PngHeader first = readPngHeader(out / "p-0.png");
        EXPECT_EQ(first.height, c.rendered ? 600 : 2);
        EXPECT_EQ(first.width, c.rendered ? 400 : 2);
        if (c.name == "page without image") {
            EXPECT_EQ(readPngHeader(out / "p-1.png").height, 600);
            EXPECT_EQ(readPngHeader(out / "p-2.png").height, 2);
        }
    }
}

// Adobe CMYK JPEGs would come out inverted or unreadable; extraction turns them into RGB PNG.
TEST_F(PdfExtractTest, CmykJpegPageBecomesRgbPng) {
    if (!haveProgram("convert")) {
        GTEST_SKIP() << "ImageMagick is needed to make a CMYK JPEG";
    }
    const fs::path jpg = tmp.path() / "cmyk.jpg";
    subprocess_run({"convert", "-size", "16x16", "xc:red", "-colorspace", "CMYK", jpg.string()},
                   {.check = true});
    const std::string data = readFile(jpg);
    ASSERT_TRUE(isJpeg(data));
    const TestImage cmyk{
        "/Width 16 /Height 16 /ColorSpace /DeviceCMYK /BitsPerComponent 8 /Filter /DCTDecode "
        "/Decode [1 0 1 0 1 0 1 0]",
        data};
    const fs::path pdf = writePdf("cmyk.pdf", makePdf({{.images = {cmyk}}}));
    run(pdf, 600, 1);

    EXPECT_EQ(listNames(out), (std::set<std::string>{"p-0.png"}));
    const PngHeader png = readPngHeader(out / "p-0.png");
    EXPECT_EQ(png.width, 16);
    EXPECT_EQ(png.colorType, 2);
    // Red stays red (an inversion would give cyan).
    const RunResult pixel = subprocess_run({"convert", (out / "p-0.png").string(), "-format",
                                            "%[fx:int(255*p{8,8}.r)],%[fx:int(255*p{8,8}.g)]", "info:"},
                                           {.captureStdout = true, .text = true, .check = true});
    const int r = std::stoi(pixel.out);
    const int g = std::stoi(pixel.out.substr(pixel.out.find(',') + 1));
    EXPECT_GT(r, 200) << pixel.out;
    EXPECT_LT(g, 60) << pixel.out;
}

// Real files with every kind of image coding: one readable file per page, none left out.
TEST_F(PdfExtractTest, RealImageCodingsAllConvert) {
    const std::vector<std::pair<std::string, int>> fixtures{
        {"ocrmypdf/multipage.pdf", 6},  // JPEG with ICC profile, Flate RGB (9000 x 9000), Flate+DCT, grey
        {"ocrmypdf/3small.pdf", 3},     // grey and 1-bit indexed
        {"ocrmypdf/cardinal.pdf", 4},   // JBIG2
        {"ocrmypdf/cmyk.pdf", 1},       // CMYK JPEG tiles with text
        {"koreader/2col.jbig2.pdf", 1},
        {"komga/komga.pdf", 1},  // RGB with soft mask
        {"kavita/test-lilypond-vector.pdf", 1},
    };
    for (const auto& [rel, pages] : fixtures) {
        SCOPED_TRACE(rel);
        fs::remove_all(out);
        fs::create_directories(out);
        const fs::path pdf = copyFixture(rel);
        run(pdf, 800);
        const auto names = listNames(out);
        EXPECT_EQ(static_cast<int>(names.size()), pages);
        for (int i = 0; i < pages; ++i) {
            const std::string stem = "p-" + std::to_string(i);
            if (names.count(stem + ".jpeg") != 0) {
                EXPECT_TRUE(isJpeg(readFile(out / (stem + ".jpeg")))) << stem;
            } else {
                EXPECT_GT(readPngHeader(out / (stem + ".png")).width, 0) << stem;
            }
        }
        fs::remove(pdf);
    }
}

// JPEG 2000 pages come out as PNG: a .jpx file would not count as a page image later.
TEST_F(PdfExtractTest, Jpeg2000PageBecomesPng) {
    if (!haveProgram("convert")) {
        GTEST_SKIP() << "ImageMagick is needed to make a JPEG 2000 stream";
    }
    const fs::path jp2 = tmp.path() / "page.jp2";
    subprocess_run({"convert", "-size", "24x32", "gradient:white-black", "-type", "TrueColor", jp2.string()},
                   {.check = true});
    const TestImage jpx{"/Width 24 /Height 32 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /JPXDecode",
                        readFile(jp2)};
    run(writePdf("jpx.pdf", makePdf({{.images = {jpx}}})), 600, 1);
    EXPECT_EQ(listNames(out), (std::set<std::string>{"p-0.png"}));
    const PngHeader png = readPngHeader(out / "p-0.png");
    EXPECT_EQ(png.width, 24);
    EXPECT_EQ(png.height, 32);
}

// Raw RGB pixels of a PNG, through ImageMagick.
std::string rgbPixels(const fs::path& png) {
    return subprocess_run({"convert", png.string(), "-depth", "8", "rgb:-"}, {.captureStdout = true}).out;
}

TEST_F(PdfExtractTest, RotatedPagesComeOutUpright) {
    if (!haveProgram("convert")) {
        GTEST_SKIP() << "ImageMagick is needed to read the pixels";
    }
    // 2 x 3 pixels, rows: red green / blue white / black yellow.
    const std::string R("\xFF\x00\x00", 3), G("\x00\xFF\x00", 3), B("\x00\x00\xFF", 3), W("\xFF\xFF\xFF", 3),
        K("\x00\x00\x00", 3), Y("\xFF\xFF\x00", 3);
    const TestImage image{"/Width 2 /Height 3 /ColorSpace /DeviceRGB /BitsPerComponent 8",
                          R + G + B + W + K + Y};
    struct Case {
        std::string rotate;
        int width;
        int height;
        std::string pixels;  // row by row, as a viewer shows the page
    };
    const Case cases[] = {
        {"/Rotate 90", 3, 2, K + B + R + Y + W + G},  {"/Rotate 180", 2, 3, Y + K + W + B + G + R},
        {"/Rotate 270", 3, 2, G + W + Y + R + B + K}, {"/Rotate -90", 3, 2, G + W + Y + R + B + K},
        {"/Rotate 450", 3, 2, K + B + R + Y + W + G},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rotate);
        fs::remove_all(out);
        fs::create_directories(out);
        run(writePdf("rotated.pdf", makePdf({{.images = {image}, .extra = c.rotate}})), 100, 1);
        ASSERT_EQ(listNames(out), std::set<std::string>{"p-0.png"});
        const PngHeader header = readPngHeader(out / "p-0.png");
        EXPECT_EQ(header.width, c.width);
        EXPECT_EQ(header.height, c.height);
        EXPECT_EQ(rgbPixels(out / "p-0.png"), c.pixels);
    }
    // A JPEG page that viewers turn is not copied as stored.
    const std::string jpeg = readFile(test::fixture("images/mcomix/portrait-no-exif.jpg"));
    fs::remove_all(out);
    fs::create_directories(out);
    run(writePdf("jpeg.pdf", makePdf({{.images = {{"/Width 210 /Height 297 /ColorSpace /DeviceGray "
                                                   "/BitsPerComponent 8 /Filter /DCTDecode",
                                                   jpeg}},
                                       .extra = "/Rotate 90"}})),
        100, 1);
    ASSERT_EQ(listNames(out), std::set<std::string>{"p-0.png"});
    EXPECT_EQ(readPngHeader(out / "p-0.png").width, 297);
    EXPECT_EQ(readPngHeader(out / "p-0.png").height, 210);
}

TEST_F(PdfExtractTest, BrokenInputsGiveClearErrors) {
    PdfFile empty;
    const int pages = empty.add("<< /Type /Pages /Kids [] /Count 0 >>");
    const int catalog = empty.add("<< /Type /Catalog /Pages " + std::to_string(pages) + " 0 R >>");
    const std::map<std::string, std::pair<std::string, std::string>> cases{
        {"not a PDF", {std::string(3000, 'x'), "The PDF file cannot be opened ("}},
        {"no pages", {empty.build(catalog), "The PDF file has no pages."}},
    };
    for (const auto& [name, c] : cases) {
        SCOPED_TRACE(name);
        const std::string message = errorOf(writePdf("broken.pdf", c.first));
        EXPECT_EQ(message.rfind(c.second, 0), 0U) << message;
    }
    EXPECT_EQ(errorOf(tmp.path() / "missing.pdf").rfind("The PDF file cannot be opened (", 0), 0U);
}

// MuPDF replaces an empty page box by its default (Letter), so the page renders normally and
// nothing divides by a zero height.
TEST_F(PdfExtractTest, ZeroHeightPageBoxIsRendered) {
    const fs::path pdf = writePdf("flat.pdf", makePdf({{.mediaBox = "[0 0 200 0]", .text = "Flat"}}));
    run(pdf, 600, 1);
    const PngHeader png = readPngHeader(out / "p-0.png");
    EXPECT_EQ(png.height, 600);
    EXPECT_NEAR(png.width, 600.0 * 612 / 792, 1.0);
}

TEST_F(PdfExtractTest, EncryptedPdf) {
    if (!haveProgram("qpdf")) {
        GTEST_SKIP() << "qpdf is needed to encrypt a PDF";
    }
    const fs::path plain = writePdf("plain.pdf", makePdf({{.text = "Secret"}}));
    const fs::path locked = tmp.path() / "locked.pdf";
    const fs::path ownerOnly = tmp.path() / "owner-only.pdf";
    subprocess_run({"qpdf", "--encrypt", "user", "owner", "256", "--", plain.string(), locked.string()},
                   {.check = true});
    subprocess_run({"qpdf", "--encrypt", "", "owner", "256", "--", plain.string(), ownerOnly.string()},
                   {.check = true});

    EXPECT_EQ(errorOf(locked), "The PDF file is protected by a password.");
    // An empty user password opens the file as readers do.
    run(ownerOnly, 300, 1);
    EXPECT_EQ(listNames(out), (std::set<std::string>{"p-0.png"}));
}

// A failure inside a worker (here: the output folder is gone) reaches the caller.
TEST_F(PdfExtractTest, WorkerErrorReachesCaller) {
    const fs::path pdf = writePdf("two.pdf", makePdf({{.text = "One"}, {.text = "Two"}}));
    fs::remove_all(out);
    const std::string message = errorOf(pdf);
    EXPECT_NE(message.find("cannot be rendered"), std::string::npos) << message;
}

TEST_F(PdfExtractTest, ReadPdfInfo) {
    const PdfInfo fixture = readPdfInfo(copyFixture("comicbox/test_pdf.pdf"));
    EXPECT_EQ(fixture.title, "the tangle of their lives");
    EXPECT_EQ(fixture.author, "Jon Osterman");

    // UTF-16 text strings are decoded to UTF-8; a missing entry is empty.
    const fs::path utf16 =
        writePdf("utf16.pdf", makePdf({{.text = "x"}}, "<< /Title <FEFF00C9007400E9> /Producer (test) >>"));
    const PdfInfo info = readPdfInfo(utf16);
    EXPECT_EQ(info.title, "\xC3\x89t\xC3\xA9");
    EXPECT_EQ(info.author, "");

    // UTF-16 with a trailing NUL code unit, as ImageMagick writes it.
    EXPECT_EQ(readPdfInfo(copyFixture("komga/komga.pdf")).title, "komga");

    const PdfInfo none = readPdfInfo(writePdf("junk.pdf", "not a pdf at all"));
    EXPECT_EQ(none.title, "");
    EXPECT_EQ(none.author, "");
}

}  // namespace
}  // namespace ikm
