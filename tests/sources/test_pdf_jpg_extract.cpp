// The legacy byte scan for JPEG streams.
#include <gtest/gtest.h>

#include <string>

#include "common/test_support.h"
#include "sources/pdf_extract.h"
#include "startup/shared/temp_folder.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;

using test::readFile;
using test::writeFile;

// A fake JPEG of `size` bytes in total: start marker, filler, end marker.
std::string fakeJpeg(std::size_t size, char fill) {
    return std::string("\xFF\xD8", 2) + std::string(size - 4, fill) + std::string("\xFF\xD9", 2);
}

std::string streamObject(const std::string& data) {
    return "1 0 obj\n<< /Length 9 >>\nstream\r\n" + data + "\r\nendstream\nendobj\n";
}

class PdfJpgExtractTest : public ::testing::Test {
protected:
    TempFolder tmp{{}, "ikmtest-pdfjpg-"};
    fs::path out = tmp.path() / "Images";
    void SetUp() override { fs::create_directories(out); }

    PdfJpgExtract extractor(const std::string& bytes) {
        const fs::path pdf = tmp.path() / "source.pdf";
        writeFile(pdf, bytes);
        return PdfJpgExtract(pdf, out);
    }
    std::string errorOf(const std::string& bytes) {
        try {
            extractor(bytes).extract();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "no error";
    }
};

TEST_F(PdfJpgExtractTest, CopiesJpegStreamsAndSkipsSmallOnes) {
    const std::string first = fakeJpeg(400, 'a');
    const std::string thumbnail = fakeJpeg(200, 'b');  // a thumbnail or mask: skipped, uses no number
    const std::string second = fakeJpeg(300, 'c');     // exactly at the threshold: kept
    const std::string flate = "x\x9c not a jpeg";
    PdfJpgExtract scan = extractor("%PDF-1.4\n" + streamObject(first) + streamObject(thumbnail) +
                                   streamObject(flate) + streamObject(second) + "%%EOF\n");
    EXPECT_EQ(scan.getPath(), out);
    EXPECT_EQ(scan.extract(), 2);
    EXPECT_EQ(readFile(out / "jpg0.jpg"), first);
    EXPECT_EQ(readFile(out / "jpg1.jpg"), second);
    EXPECT_FALSE(fs::exists(out / "jpg2.jpg"));
}

TEST_F(PdfJpgExtractTest, NoJpegStreamsGiveZero) {
    EXPECT_EQ(extractor("%PDF-1.4\n" + streamObject("plain text stream") + "%%EOF\n").extract(), 0);
    EXPECT_EQ(extractor("").extract(), 0);
    // The start marker must lie within 20 bytes of "stream".
    EXPECT_EQ(extractor("stream" + std::string(20, ' ') + fakeJpeg(400, 'a') + "endstream").extract(), 0);
}

TEST_F(PdfJpgExtractTest, UnfinishedStreamsFail) {
    EXPECT_EQ(errorOf("stream\r\n" + fakeJpeg(400, 'a')), "Didn't find end of stream!");
    EXPECT_EQ(errorOf("stream\r\n\xFF\xD8" + std::string(400, 'a') + "endstream"), "Didn't find end of JPG!");
    // An end marker before the start marker is not taken: the scan ends instead of circling.
    EXPECT_EQ(errorOf(std::string("\xFF\xD9", 2) + "stream\r\n\xFF\xD8" + "endstream"),
              "Didn't find end of JPG!");
}

// Every page carries its scan and a JPEG thumbnail (/Thumb); the scan takes both, in file order.
TEST_F(PdfJpgExtractTest, ScannedComic) {
    const fs::path pdf = test::copyFixture("pdf/comic-info/ChillingTales013.pdf", tmp.path(), "comic.pdf");
    const std::string whole = readFile(pdf);
    EXPECT_EQ(PdfJpgExtract(pdf, out).extract(), 10);
    int scans = 0;
    std::size_t previous = 0;
    for (int i = 0; i < 10; ++i) {
        const std::string jpeg = readFile(out / ("jpg" + std::to_string(i) + ".jpg"));
        ASSERT_GE(jpeg.size(), PdfJpgExtract::STRAY_IMAGE_LENGTH_THRESHOLD) << i;
        EXPECT_EQ(jpeg.compare(0, 2, "\xFF\xD8"), 0);
        EXPECT_EQ(jpeg.compare(jpeg.size() - 2, 2, "\xFF\xD9"), 0);
        const std::size_t at = whole.find(jpeg);
        ASSERT_NE(at, std::string::npos) << i;
        EXPECT_GE(at, previous);
        previous = at;
        scans += jpeg.size() > 100000 ? 1 : 0;
    }
    EXPECT_EQ(scans, 5);
}

TEST_F(PdfJpgExtractTest, UnreadableSourceFails) {
    EXPECT_THROW(PdfJpgExtract(tmp.path() / "missing.pdf", out).extract(), std::runtime_error);
}

}  // namespace
}  // namespace ikm
