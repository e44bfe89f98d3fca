// PDF books: page order, page sizes, metadata, colour, a file that other tools accept.
#include "packaging/pdf_output.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "sources/mupdf/mupdf.h"
#include "sources/pdf_extract.h"
#include "startup/shared/subprocess.h"
#include "startup/shared/temp_folder.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;

// True only when the program starts and ends with status 0. A program that is not installed
// arrives as ProgramNotFound and counts as absent, while any other exception passes through to the
// caller.
bool haveProgram(const std::string& name, const std::string& versionFlag) {
    try {
        return subprocess_run({name, versionFlag}, {.captureStdout = true, .captureStderr = true}).status ==
               0;
    } catch (const ProgramNotFound&) {
        return false;
    }
}

// Error output is merged into standard output, so a test can search one text for warnings and
// print it whole on failure. A non-zero status is handed back for the caller to compare, as no
// check is asked for here.
RunResult runTool(const std::vector<std::string>& command) {
    return subprocess_run(command, {.captureStdout = true, .stderrToStdout = true, .text = true});
}

class PdfOutputTest : public ::testing::Test {
protected:
    // Must stay ahead of volume and images: members are initialised in declaration order, and both
    // paths are built from this one.
    TempFolder tmp{{}, "ikmtest-pdfout-"};
    fs::path volume = tmp.path() / "IKM-volume";
    fs::path images = volume / "OEBPS" / "Images";
    PdfBook book{"Saga Vol. 01", {"Alice Writer", "Bob Penciller"}};

    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the tests can use all three
        // programs without asking again.
        if (!haveProgram("convert", "-version") || !haveProgram("qpdf", "--version") ||
            !haveProgram("mutool", "-v")) {
            GTEST_SKIP() << "ImageMagick, qpdf and mutool are needed";
        }
        fs::create_directories(images);
    }

    // Writes one picture below the images folder. The arguments go between the program name and
    // the output path, and ImageMagick picks the file format from the extension of rel. A failed
    // convert is not ignored, because check is set.
    void makeImage(const fs::path& rel, const std::vector<std::string>& args) {
        fs::create_directories((images / rel).parent_path());
        std::vector<std::string> command{"convert"};
        command.insert(command.end(), args.begin(), args.end());
        command.push_back((images / rel).string());
        subprocess_run(command, {.check = true});
    }

    // Pages in the order they must come out: loose pages of a folder first (file-browser
    // order: 9 before 10), then chapter folders in that order.
    void makeBookPages() {
        // The files are made out of order on purpose. Neither creation order nor plain text order,
        // which puts "page10" before "page9" and "Chapter 10" before "Chapter 2", gives the
        // expected page sequence.
        makeImage("page10.png", {"-size", "300x200", "gradient:red-blue"});
        makeImage("page9.jpg", {"-size", "1404x1872", "xc:gray60", "-colorspace", "Gray"});
        makeImage("Chapter 10/d.jpg", {"-size", "64x48", "xc:red", "-colorspace", "CMYK"});
        makeImage("Chapter 2/c.gif", {"-size", "120x80", "xc:green"});
    }

    // Runs buildPDF and leaves the reported lines in console whether it returns or throws. Without
    // an argument the output name is left to buildPDF.
    fs::path build(const std::optional<fs::path>& output = std::nullopt) {
        test::RecordingReporter reporter("[1/2] ");
        // A test may build more than once, so the lines of the previous run are dropped first.
        console.clear();
        try {
            const fs::path written = buildPDF(book, volume, reporter, output);
            for (const std::string& line : reporter.lines()) {
                console += line + "\n";
            }
            return written;
        } catch (...) {
            // The reporter is local and goes away with the rethrow, so its lines are copied out
            // here first.
            for (const std::string& line : reporter.lines()) {
                console += line + "\n";
            }
            throw;
        }
    }
    std::string console;
};

TEST_F(PdfOutputTest, OnePagePerImageInBookOrder) {
    makeBookPages();
    const fs::path pdf = build(tmp.path() / "book.pdf");
    EXPECT_EQ(pdf, tmp.path() / "book.pdf");

    const mupdf::Context ctx;
    const mupdf::Document doc(ctx, pdf);
    // One pixel becomes one point. The four sizes all differ, so a page in the wrong place shows
    // up as a wrong size.
    const std::vector<std::pair<float, float>> sizes{{1404, 1872}, {300, 200}, {120, 80}, {64, 48}};
    ASSERT_EQ(doc.pageCount(), 4);
    for (int i = 0; i < 4; ++i) {
        const mupdf::PageBounds b = doc.loadPage(i).bounds();
        EXPECT_EQ(b.width(), sizes[i].first) << "page " << i;
        EXPECT_EQ(b.height(), sizes[i].second) << "page " << i;
    }

    const PdfInfo info = readPdfInfo(pdf);
    EXPECT_EQ(info.title, "Saga Vol. 01");
    EXPECT_EQ(info.author, "Alice Writer");  // the first author only

    // With a start position of 0, rfind can match only at the very beginning, so this tests a
    // prefix.
    EXPECT_EQ(console.rfind("[1/2] MuPDF output: ", 0), 0U) << console;
    EXPECT_EQ(console.substr(console.size() - 5), " sec\n") << console;
}

TEST_F(PdfOutputTest, OtherToolsAcceptTheFile) {
    makeBookPages();
    const fs::path pdf = build(tmp.path() / "book.pdf");

    const RunResult check = runTool({"qpdf", "--check", pdf.string()});
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(check.out.find("WARNING"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("No syntax or stream encoding errors"), std::string::npos) << check.out;

    const RunResult info = runTool({"mutool", "info", pdf.string()});
    EXPECT_EQ(info.status, 0) << info.out;
    EXPECT_NE(info.out.find("Pages: 4"), std::string::npos) << info.out;
    // The grey JPEG goes in as it is; the CMYK one is stored as RGB, never as CMYK.
    EXPECT_NE(info.out.find("DCT"), std::string::npos) << info.out;
    EXPECT_EQ(info.out.find("CMYK"), std::string::npos) << info.out;

    // And it still looks red (an Adobe CMYK JPEG stored as CMYK would show cyan).
    const fs::path png = tmp.path() / "page4.png";
    // At 72 dpi one point is one pixel, so page 4, the CMYK picture from "Chapter 10", is drawn as
    // 64x48 and the sampled point 30,20 lies inside it.
    ASSERT_EQ(runTool({"mutool", "draw", "-o", png.string(), "-r", "72", pdf.string(), "4"}).status, 0);
    const RunResult pixel = runTool(
        {"convert", png.string(), "-format", "%[fx:int(255*p{30,20}.r)],%[fx:int(255*p{30,20}.g)]", "info:"});
    // The tool prints two numbers such as "254,0". stoi stops at the comma, giving 254 for red,
    // and the next line reads green from behind the comma.
    const int r = std::stoi(pixel.out);
    const int g = std::stoi(pixel.out.substr(pixel.out.find(',') + 1));
    EXPECT_GT(r, 200) << pixel.out;
    EXPECT_LT(g, 60) << pixel.out;
}

TEST_F(PdfOutputTest, DefaultNameBesideVolumeAndReplacement) {
    makeImage("p.png", {"-size", "10x20", "xc:white"});
    const fs::path first = build();
    EXPECT_EQ(first, fs::path(volume.string() + ".pdf"));
    const fs::path second = build();
    // The plain name is taken by the first build, so the second gets a suffix and the first file
    // stays.
    EXPECT_EQ(second, fs::path(volume.string() + "_ikm0.pdf"));
    EXPECT_TRUE(fs::exists(first));

    // A given output path is replaced when it exists.
    const fs::path given = tmp.path() / "given.pdf";
    // The temporary stream closes at the end of this statement, so the old bytes are on disk
    // before the build starts.
    std::ofstream(given) << "old content";
    build(given);
    EXPECT_EQ(readPdfInfo(given).title, "Saga Vol. 01");
}

TEST_F(PdfOutputTest, UnreadableImageEndsTheBook) {
    makeImage("good.png", {"-size", "10x20", "xc:white"});
    std::ofstream(images / "broken.jpg") << "not an image";
    const fs::path out = tmp.path() / "book.pdf";
    try {
        build(out);
        // FAIL returns from the test at once, so the check for a missing output file is reached
        // only after an exception.
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        // The message has to name the picture that could not be read, since a book may hold many.
        EXPECT_NE(std::string(e.what()).find("broken.jpg"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace ikm
