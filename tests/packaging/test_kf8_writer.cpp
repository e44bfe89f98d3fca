// The KF8 writer on volumes written by hand (every byte fixed by the test): the bytes of a
// small book, and the largest books a reader takes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "common/test_support.h"
#include "packaging/kf8/azw3.h"
#include "packaging/kf8/palm_database.h"
#include "startup/shared/errors.h"
#include "startup/shared/subprocess.h"
#include "startup/shared/unique_fd.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << text;
}

std::string pageName(std::size_t i) {
    char name[32];
    std::snprintf(name, sizeof name, "ikm-%06zu-ikm-x", i);
    return name;
}

// A real 6 x 8 grey JPEG: the cover is decoded for the book's thumbnail.
constexpr unsigned char COVER_JPEG[] = {
    0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01,
    0x00, 0x01, 0x00, 0x00, 0xFF, 0xDB, 0x00, 0x43, 0x00, 0x03, 0x02, 0x02, 0x03, 0x02, 0x02, 0x03,
    0x03, 0x03, 0x03, 0x04, 0x03, 0x03, 0x04, 0x05, 0x08, 0x05, 0x05, 0x04, 0x04, 0x05, 0x0A, 0x07,
    0x07, 0x06, 0x08, 0x0C, 0x0A, 0x0C, 0x0C, 0x0B, 0x0A, 0x0B, 0x0B, 0x0D, 0x0E, 0x12, 0x10, 0x0D,
    0x0E, 0x11, 0x0E, 0x0B, 0x0B, 0x10, 0x16, 0x10, 0x11, 0x13, 0x14, 0x15, 0x15, 0x15, 0x0C, 0x0F,
    0x17, 0x18, 0x16, 0x14, 0x18, 0x12, 0x14, 0x15, 0x14, 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x08,
    0x00, 0x06, 0x01, 0x01, 0x11, 0x00, 0xFF, 0xC4, 0x00, 0x14, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xC4, 0x00, 0x14,
    0x10, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00, 0x3F, 0xFF, 0xD9,
};

struct HandmadeVolume {
    std::size_t pages = 3;
    std::size_t chapterEvery = 2;  // a chapter starts on every n-th page
    std::size_t labelLength = 0;   // chapter labels padded to this many bytes
    bool sharedImage = false;      // every page shows the same image (fewer files)
    bool sharedPage = false;       // every spine entry is the same page document
    bool smallPages = false;       // page documents of the image alone (less text to write)
};

// A volume as the EPUB assembly lays it out, with page documents of the usual size.
void writeVolume(const fs::path& volume, const HandmadeVolume& v) {
    put(volume / "META-INF" / "container.xml",
        "<?xml version=\"1.0\"?>\n<container version=\"1.0\" "
        "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n<rootfiles>\n<rootfile "
        "full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>\n</rootfiles>\n"
        "</container>");
    const fs::path oebps = volume / "OEBPS";
    put(oebps / "Text" / "style.css", "@page { margin: 0; }\nbody { display: block; margin: 0; }\n");
    put(oebps / "Images" / "cover.jpg", std::string(std::begin(COVER_JPEG), std::end(COVER_JPEG)));
    std::string manifest =
        "<item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>\n"
        "<item id=\"cover\" href=\"Images/cover.jpg\" media-type=\"image/jpeg\" "
        "properties=\"cover-image\"/>\n";
    std::string spine;
    std::string nav;
    for (std::size_t i = 1; i <= v.pages; ++i) {
        const std::string name = pageName(i);
        const std::string document = v.sharedPage ? pageName(1) : name;
        const std::string image = v.sharedImage ? "shared" : name;
        if (!v.sharedImage || i == 1) {
            std::string bytes = "\x89PNG\r\n\x1A\n" + std::to_string(i * 7919);
            put(oebps / "Images" / (image + ".png"), bytes);
            manifest += "<item id=\"img_" + image + "\" href=\"Images/" + image +
                        ".png\" media-type=\"image/png\"/>\n";
        }
        if (v.smallPages && (!v.sharedPage || i == 1)) {
            put(oebps / "Text" / (name + ".xhtml"),
                "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>p</title></head><body><img "
                "src=\"../Images/" +
                    image + ".png\"/></body></html>");
        } else if (!v.sharedPage || i == 1) {
            put(oebps / "Text" / (name + ".xhtml"),
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n<html "
                "xmlns=\"http://www.w3.org/1999/xhtml\" "
                "xmlns:epub=\"http://www.idpf.org/2007/ops\">\n<head>\n<title>" +
                    name +
                    "</title>\n<link href=\"style.css\" type=\"text/css\" rel=\"stylesheet\"/>\n<meta "
                    "name=\"viewport\" content=\"width=1072, height=1448\"/>\n</head>\n<body "
                    "style=\"\">\n<div "
                    "style=\"text-align:center;top:0.0%;\">\n<img width=\"1072\" height=\"1448\" "
                    "src=\"../Images/" +
                    image + ".png\"/>\n</div>\n</body>\n</html>\n");
        }
        manifest += "<item id=\"page_" + name + "\" href=\"Text/" + document +
                    ".xhtml\" media-type=\"application/xhtml+xml\"/>\n";
        spine += "<itemref idref=\"page_" + name + "\"/>\n";
        if ((i - 1) % v.chapterEvery == 0) {
            std::string label = "Chapter " + std::to_string(i);
            label.resize(std::max(label.size(), v.labelLength), '.');
            nav += "<navPoint id=\"c" + std::to_string(i) + "\"><navLabel><text>" + label +
                   "</text></navLabel><content src=\"Text/" + document + ".xhtml\"/></navPoint>\n";
        }
    }
    manifest += "<item id=\"css\" href=\"Text/style.css\" media-type=\"text/css\"/>\n";
    put(oebps / "content.opf",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package version=\"3.0\" unique-identifier=\"BookID\" "
        "xmlns=\"http://www.idpf.org/2007/opf\">\n<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
        "<dc:title>Handmade</dc:title>\n<dc:language>en-US</dc:language>\n<dc:identifier "
        "id=\"BookID\">urn:uuid:0b5e7c1a-2d3f-4e5a-8b9c-0d1e2f3a4b5c</dc:identifier>\n"
        "<dc:creator>Someone</dc:creator>\n<meta name=\"cover\" content=\"cover\"/>\n<meta "
        "name=\"fixed-layout\" content=\"true\"/>\n<meta name=\"original-resolution\" "
        "content=\"1072x1448\"/>\n<meta name=\"book-type\" content=\"comic\"/>\n</metadata>\n<manifest>\n" +
            manifest + "</manifest>\n<spine toc=\"ncx\">\n" + spine + "</spine>\n</package>\n");
    put(oebps / "toc.ncx",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ncx version=\"2005-1\" "
        "xmlns=\"http://www.daisy.org/z3986/2005/ncx/\">\n<head/>\n<docTitle><text>Handmade</text></"
        "docTitle>\n"
        "<navMap>\n" +
            nav + "</navMap>\n</ncx>\n");
}

RunResult run(const std::vector<std::string>& command) {
    RunOptions options;
    options.captureStdout = true;
    options.stderrToStdout = true;
    return subprocess_run(command, options);
}

std::uint64_t digest(const std::string& bytes) {
    std::uint64_t h = 14695981039346656037ULL;  // FNV-1a
    for (const char c : bytes) {
        h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    return h;
}

// The whole file of a small book of several text records, chapters and images, against the
// bytes the writer gave when it assembled the file in memory: how the file is written must
// not change what is written.
TEST(Kf8Writer, ASmallBookIsTheSameFileByteForByte) {
    test::ScratchDir scratch;
    writeVolume(scratch.path() / "volume", {.pages = 24, .chapterEvery = 5});
    const fs::path book = scratch.path() / "book.azw3";
    writeAZW3(scratch.path() / "volume", book, {"golden", false, 1700000000});
    const std::string bytes = test::readFile(book);
    EXPECT_EQ(bytes.size(), 20985u);
    EXPECT_EQ(digest(bytes), 14338613505621094223u);
}

// The database written record by record, with file records copied from their files, is the
// database assembled in memory: to a file where the kernel copies (same file system) and to one
// where it cannot (memory file), with records on both sides of the write blocks.
TEST(Kf8Writer, StreamedDatabaseEqualsTheOneAssembledInMemory) {
    test::ScratchDir scratch;
    std::mt19937 random(11);
    const auto noise = [&random](std::size_t n) {
        kf8::Bytes b(n);
        for (auto& c : b) {
            c = static_cast<std::uint8_t>(random());
        }
        return b;
    };
    const std::vector<std::pair<std::string, kf8::Bytes>> parts = {
        {"", noise(10)},   {"a.jpg", noise(3 << 20)}, {"", noise(2 << 20)}, {"", noise(5)},
        {"empty.png", {}}, {"b.gif", noise(777)},     {"", noise(3)},
    };
    std::vector<kf8::PalmRecord> records;
    std::vector<kf8::Bytes> inMemory;
    for (const auto& [file, bytes] : parts) {
        inMemory.push_back(bytes);
        if (file.empty()) {
            records.push_back(kf8::PalmRecord::of(bytes));
        } else {
            put(scratch.path() / file, std::string(bytes.begin(), bytes.end()));
            records.push_back(kf8::PalmRecord::ofFile(scratch.path() / file, bytes.size()));
        }
    }
    const kf8::Bytes expected = kf8::palmDatabase("name", 1700000000, inMemory);

    struct Target {
        std::string name;
        std::function<int()> open;
    };
    const fs::path onDisk = scratch.path() / "book.azw3";
    const std::vector<Target> targets = {
        {"a file beside the images",
         [&] { return ::open(onDisk.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); }},
        {"a memory file", [] { return ::memfd_create("book", MFD_CLOEXEC); }},
    };
    for (const Target& target : targets) {
        SCOPED_TRACE(target.name);
        const UniqueFd fd(target.open());
        ASSERT_GE(fd.get(), 0);
        int files = 0;
        kf8::writePalmDatabase(fd.get(), "name", 1700000000, records, [&files] { ++files; });
        EXPECT_EQ(files, 3);
        std::string written(static_cast<std::size_t>(::lseek(fd.get(), 0, SEEK_END)), '\0');
        ASSERT_EQ(::pread(fd.get(), written.data(), written.size(), 0), static_cast<ssize_t>(written.size()));
        EXPECT_TRUE(written == std::string(expected.begin(), expected.end()));
    }

    // An image that is not the size its record was made with is a fault, not a shifted book.
    put(scratch.path() / "b.gif", "longer than it was");
    {
        const UniqueFd fd(::memfd_create("book", MFD_CLOEXEC));
        EXPECT_THROW(kf8::writePalmDatabase(fd.get(), "name", 1700000000, records), std::runtime_error);
    }
    // A stop before an image ends the writing there.
    {
        const UniqueFd fd(::memfd_create("book", MFD_CLOEXEC));
        EXPECT_THROW(kf8::writePalmDatabase(fd.get(), "name", 1700000000, records,
                                            [] { throw UserWarning("Conversion interrupted."); }),
                     UserWarning);
        // The header and the record before the first image.
        EXPECT_EQ(::lseek(fd.get(), 0, SEEK_END), static_cast<off_t>(78 + 8 * parts.size() + 2 + 10));
    }
}

// The book goes through a part file beside it; a link that stands at that name (nothing this
// writer makes) is neither written through nor removed.
TEST(Kf8Writer, ALinkAtThePartFileNameIsLeftAsItIs) {
    test::ScratchDir scratch;
    writeVolume(scratch.path() / "volume", {});
    const fs::path users = scratch.path() / "users.txt";
    put(users, "the user's");
    const fs::path book = scratch.path() / "book.azw3";
    fs::create_symlink(users, book.string() + ".part");
    EXPECT_THROW(writeAZW3(scratch.path() / "volume", book, {"id", false, 1700000000}), std::runtime_error);
    EXPECT_TRUE(test::readFile(users) == "the user's");
    EXPECT_TRUE(fs::is_symlink(book.string() + ".part"));
    EXPECT_FALSE(fs::exists(book));
}

bool haveMobitool() {
    try {
        return run({"mobitool", "-v"}).status == 0;
    } catch (const ProgramNotFound&) {
        return false;
    }
}

// The largest books whose indexes fit the string records a reader takes (15 of 64 512 bytes):
// a page selector of 19 bytes each from page 16 384 on, or a chapter label of 502. One page
// more is refused before anything is written; the largest one a reader still opens.
TEST(Kf8Limits, OnePageMoreThanTheIndexesHoldIsRefusedBeforeWriting) {
    struct Case {
        std::string name;
        HandmadeVolume largest;
    };
    const std::vector<Case> cases = {
        {"a selector per page",
         {.pages = 51816,
          .chapterEvery = 100000,
          .sharedImage = true,
          .sharedPage = true,
          .smallPages = true}},
        {"a long chapter label per page",
         {.pages = 1920, .chapterEvery = 1, .labelLength = 600, .sharedImage = true, .smallPages = true}},
    };
    const bool mobitool = haveMobitool();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScratchDir scratch;
        const fs::path book = scratch.path() / "book.azw3";
        writeVolume(scratch.path() / "largest", c.largest);
        writeAZW3(scratch.path() / "largest", book, {"id", false, 1700000000});
        if (mobitool) {
            const RunResult read = run({"mobitool", "-e", "-o", scratch.path().string(), book.string()});
            EXPECT_EQ(read.status, 0) << read.out;
            EXPECT_EQ(read.out.find("failed"), std::string::npos) << read.out;
        }

        HandmadeVolume past = c.largest;
        ++past.pages;
        writeVolume(scratch.path() / "past", past);
        put(book, "old");
        try {
            writeAZW3(scratch.path() / "past", book, {"id", false, 1700000000});
            ADD_FAILURE() << "written";
        } catch (const UserWarning& e) {
            EXPECT_STREQ(e.what(), "The book has too many pages for a Kindle book.");
        }
        EXPECT_EQ(test::readFile(book), "old");
        EXPECT_FALSE(fs::exists(book.string() + ".part"));
    }
}

// A Palm database numbers its records in 16 bits: a book of more records (here one page of
// 65 536 images, each named through a different pair of folder links to one file) is the
// user's problem, refused before anything is written.
TEST(Kf8Limits, MoreRecordsThanADatabaseNumbersIsRefusedBeforeWriting) {
    test::ScratchDir scratch;
    const fs::path volume = scratch.path() / "volume";
    writeVolume(volume, {.pages = 1});
    const fs::path images = volume / "OEBPS" / "Images";
    for (int k = 0; k < 256; ++k) {
        fs::create_directory_symlink(".", images / ("d" + std::to_string(k)));
    }
    std::string body;
    for (int k = 0; k < 65536; ++k) {
        body += "<img src=\"../Images/d" + std::to_string(k / 256) + "/d" + std::to_string(k % 256) + "/" +
                pageName(1) + ".png\"/>\n";
    }
    put(volume / "OEBPS" / "Text" / (pageName(1) + ".xhtml"),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\">\n<head>\n"
        "<title>many</title>\n</head>\n<body>\n<div>\n" +
            body + "</div>\n</body>\n</html>\n");
    const fs::path book = scratch.path() / "book.azw3";
    try {
        writeAZW3(volume, book, {"id", false, 1700000000});
        ADD_FAILURE() << "written";
    } catch (const UserWarning& e) {
        EXPECT_STREQ(e.what(), "The book has too many pages for a Kindle book.");
    }
    EXPECT_FALSE(fs::exists(book));
    EXPECT_FALSE(fs::exists(book.string() + ".part"));
}

}  // namespace
}  // namespace ikm
