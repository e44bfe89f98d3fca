// End-to-end runs of ikm-z2i with page processing: what the processed pages look like.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "image/codec/decode.h"
#include "image/codec/encode.h"
#include "image/image.h"
#include "startup/shared/subprocess.h"

namespace ikm::test {
namespace {

// Only run is filled when the program fails. pages and names then stay empty, so a test has to
// assert the exit status before it reads them.
struct Book {
    ProgramResult run;
    fs::path pages;  // the unpacked CBZ
    std::vector<std::string> names;
};

// Converts src to a CBZ with the given options and unpacks it into dir/pages.
Book convert(const ScratchDir& dir, const fs::path& src, std::vector<std::string> options) {
    Book book;
    const fs::path out = dir / "out";
    // The program gets its own temporary folder, so a test can check afterwards that the run left
    // nothing in it.
    fs::create_directories(dir / "tmp");
    // The fixed arguments follow the caller's, with the source last. options is a by-value copy,
    // so the caller's list stays as it was.
    options.insert(options.end(), {"-f", "CBZ", "-o", out.string(), src.string()});
    book.run = runProgram("ikm-z2i", options,
                          {{"TMPDIR", (dir / "tmp").string()}, {"IKM_TOOLS_DIR", IKM_TOOLS_DIR}});
    if (book.run.status != 0) {
        return book;
    }
    book.pages = dir / "pages";
    fs::create_directories(book.pages);
    // Every file in out is unpacked into the one pages folder. The -o flag lets unzip overwrite a
    // page of the same name instead of stopping to ask.
    for (const auto& e : fs::directory_iterator(out)) {
        RunOptions o;
        o.captureStdout = true;
        subprocess_run({"unzip", "-q", "-o", e.path().string(), "-d", book.pages.string()}, o);
    }
    // The book's metadata, not a page.
    std::error_code ec;
    // With the error_code overload a failed removal does not throw; the name would simply show up
    // in names and fail the comparison there.
    fs::remove(book.pages / "ComicInfo.xml", ec);
    book.names = listFiles(book.pages);
    return book;
}

// The grey value of a grey or palette page at (x, y).
int greyAt(const Image& page, int x, int y) {
    // Both modes hold one byte per pixel: the grey value itself, or an index into a palette of
    // three bytes per colour. Index 5 reads palette byte 15, the first component of its entry,
    // which is enough as long as the palette is grey.
    const std::uint8_t v = page.row(y)[x];
    return page.mode() == ImageMode::Palette ? page.palette()[3u * v] : v;
}

fs::path busterBear(const ScratchDir& dir) {
    return copyFixture("cbz/comic-info/BusterBear10.cbz", dir / "in");
}

// Without --upscale the size is only bounded from above; the next test adds that option and
// demands the exact screen size.
TEST(CliPages, BusterBearBecomesGreyJpegsWithinTheScreen) {
    ScratchDir dir;
    const Book book = convert(dir, busterBear(dir), {"-p", "KV"});
    ASSERT_EQ(book.run.status, 0) << book.run.out << book.run.err;
    EXPECT_EQ(book.names,
              (std::vector<std::string>{"ikm-0001-ikm-x.jpg", "ikm-0002-ikm-x.jpg", "ikm-0003-ikm-x.jpg"}));
    for (const auto& name : book.names) {
        const Image page = decodeImage(book.pages / name);
        EXPECT_EQ(page.mode(), ImageMode::Grey) << name;
        EXPECT_LE(page.width(), 1072) << name;
        EXPECT_LE(page.height(), 1448) << name;
    }
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

TEST(CliPages, UpscaleAndForcePng) {
    ScratchDir dir;
    const Book book = convert(dir, busterBear(dir), {"-p", "KV", "--upscale", "--forcepng"});
    ASSERT_EQ(book.run.status, 0) << book.run.out << book.run.err;
    ASSERT_EQ(book.names.size(), 3u);
    for (const auto& name : book.names) {
        EXPECT_EQ(fs::path(name).extension(), ".png");
        const Image page = decodeImage(book.pages / name);
        EXPECT_EQ(page.width(), 1072) << name;
        EXPECT_EQ(page.height(), 1448) << name;
        // A palette PNG of the device's 16 grey levels.
        std::set<int> levels;
        // Every seventh pixel in both directions is enough to see the levels: 154 columns by 207
        // rows, about 32,000 samples instead of 1.5 million.
        for (int y = 0; y < page.height(); y += 7) {
            for (int x = 0; x < page.width(); x += 7) {
                levels.insert(greyAt(page, x, y));
            }
        }
        EXPECT_LE(levels.size(), 16u);
        for (int v : levels) {
            // Sixteen evenly spaced levels from 0 to 255 lie 255 / 15 = 17 apart, so each has to
            // be a multiple of 17. An undithered 128 leaves a remainder of 9 and would fail.
            EXPECT_EQ(v % 17, 0) << v;
        }
    }
}

// A landscape page with art across the whole spread.
fs::path spreadSource(const ScratchDir& dir) {
    // A white margin of 100 pixels surrounds a checkerboard of 40-pixel squares. At (100, 100) the
    // sum is 2 + 2, even, so the pixel is black; at (120, 100) it is 3 + 2, odd, so it stays
    // white. The art crosses the middle of the sheet, leaving no blank gutter there.
    Image spread(2400, 1700, ImageMode::Grey, WHITE);
    for (int y = 100; y < 1600; ++y) {
        for (int x = 100; x < 2300; ++x) {
            if ((x / 40 + y / 40) % 2 == 0) {
                spread.row(y)[x] = 0;
            }
        }
    }
    const fs::path folder = dir / "spread";
    fs::create_directories(folder);
    // writeFile is given text, so the encoded bytes are copied into a string, zeros included.
    writeFile(folder / "001.png", [&] {
        const std::vector<std::uint8_t> bytes = encodePng(spread);
        return std::string(bytes.begin(), bytes.end());
    }());
    return folder;
}

TEST(CliPages, SpreadsSplitAndTurn) {
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> names;
    };
    // One landscape source gives two pages by default and a third with "-r 2". They share the
    // number 0001 and differ in the last letter, which fixes their order by name.
    for (const Case& c : std::vector<Case>{
             {{}, {"ikm-0001-ikm-b.jpg", "ikm-0001-ikm-c.jpg"}},
             {{"-r", "2"}, {"ikm-0001-ikm-b.jpg", "ikm-0001-ikm-c.jpg", "ikm-0001-ikm-d.jpg"}},
         }) {
        // A fresh folder for each case, because convert reuses the names out and pages: files left
        // by the first case would be listed with those of the second.
        ScratchDir dir;
        const Book book = convert(dir, spreadSource(dir), c.options);
        ASSERT_EQ(book.run.status, 0) << book.run.out << book.run.err;
        EXPECT_EQ(book.names, c.names);
    }
}

TEST(CliPages, ForceColorKeepsColourPages) {
    ScratchDir dir;
    const fs::path folder = dir / "colour";
    copyFixture("images/stump/example.jpeg", folder, "1.jpg");
    for (const auto& [options, mode] : std::vector<std::pair<std::vector<std::string>, ImageMode>>{
             {{}, ImageMode::Grey}, {{"--forcecolor"}, ImageMode::RGB}}) {
        // The source folder is shared by both runs, but each run converts into its own scratch
        // folder, so the grey pages cannot mix with the colour ones.
        ScratchDir run;
        const Book book = convert(run, folder, options);
        ASSERT_EQ(book.run.status, 0) << book.run.out << book.run.err;
        ASSERT_FALSE(book.names.empty());
        for (const auto& name : book.names) {
            EXPECT_EQ(decodeImage(book.pages / name).mode(), mode) << name;
        }
    }
}

TEST(CliPages, MozJpegPagesAreSmallerWithTheSamePixels) {
    ScratchDir plainDir;
    ScratchDir mozDir;
    const Book plain = convert(plainDir, busterBear(plainDir), {});
    const Book moz = convert(mozDir, busterBear(mozDir), {"--mozjpeg"});
    ASSERT_EQ(plain.run.status, 0) << plain.run.err;
    ASSERT_EQ(moz.run.status, 0) << moz.run.err;
    // The pages are paired by name below, so a differing list has to stop the test here.
    ASSERT_EQ(plain.names, moz.names);
    for (const auto& name : plain.names) {
        EXPECT_LT(fs::file_size(moz.pages / name), fs::file_size(plain.pages / name)) << name;
        const Image a = decodeImage(plain.pages / name);
        const Image b = decodeImage(moz.pages / name);
        // Sizes are compared before pixels, since a 2x8 and a 4x4 page could hold the same run of
        // bytes.
        ASSERT_EQ(a.size().width, b.size().width);
        ASSERT_EQ(a.size().height, b.size().height);
        EXPECT_TRUE(std::equal(a.pixels().begin(), a.pixels().end(), b.pixels().begin(), b.pixels().end()))
            << name;
    }
}

TEST(CliPages, DamagedPageAmongManyFailsTheStage) {
    ScratchDir dir;
    const fs::path folder = dir / "book";
    for (int i = 1; i <= 8; ++i) {
        copyFixture("images/mcomix/portrait-no-exif.jpg", folder, std::to_string(i) + ".jpg");
    }
    // A PNG whose header reads fine but whose image data is damaged.
    Image art(64, 64, ImageMode::Grey, Colour{200, 200, 200});
    std::vector<std::uint8_t> png = encodePng(art);
    // The PNG signature (8 bytes) and the IHDR chunk (25) end at 33, and the next chunk's length
    // and type take 8 more, so 41 is its first data byte. The last 16 bytes, a checksum and the
    // 12-byte IEND chunk, are kept. XOR with a nonzero value changes every byte it touches.
    for (std::size_t i = 41; i < png.size() - 16; ++i) {
        png[i] ^= 0x5a;
    }
    writeFile(folder / "5b.png", std::string(png.begin(), png.end()));
    const Book book = convert(dir, folder, {});
    EXPECT_EQ(book.run.status, 1);
    EXPECT_NE(book.run.err.find("One of workers crashed. Cause: "), std::string::npos) << book.run.err;
    EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "no work folder is left";
    // The book would take its name from the source folder. One bad page among nine has to prevent
    // it altogether, not just drop that page.
    EXPECT_FALSE(fs::exists(dir / "out" / "book.cbz"));
}

}  // namespace
}  // namespace ikm::test
