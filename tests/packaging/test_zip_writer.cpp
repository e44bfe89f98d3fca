#include "packaging/zip_writer.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <memory>
#include <random>

#include "common/test_support.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;
using test::writeFile;

using ZipReader = std::unique_ptr<zip_t, decltype(&zip_discard)>;

ZipReader openChecked(const fs::path& archive) {
    int error = 0;
    // ZIP_CHECKCONS: libzip compares the central directory with the local headers.
    return ZipReader(zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error), zip_discard);
}

std::string entryData(zip_t* z, zip_uint64_t index) {
    zip_stat_t st;
    zip_stat_index(z, index, 0, &st);
    std::string data(st.size, '\0');
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> f(zip_fopen_index(z, index, 0), zip_fclose);
    if (!f ||
        (st.size > 0 && zip_fread(f.get(), data.data(), st.size) != static_cast<zip_int64_t>(st.size))) {
        ADD_FAILURE() << "cannot read entry " << index;
    }
    // Reading to the end makes libzip check the CRC.
    char extra = 0;
    EXPECT_EQ(zip_fread(f.get(), &extra, 1), 0) << "entry " << index << ": " << zip_strerror(z);
    return data;
}

std::string noise(std::size_t size) {
    std::mt19937 random(7);
    std::string data(size, '\0');
    for (char& c : data) {
        c = static_cast<char>(random() % 7);  // compressible, but not one long run
    }
    return data;
}

// Files larger than the writer's read block, stored and deflated, pass whole and unchanged.
TEST(ZipWriter, LargeFilesPassInBlocksUnchanged) {
    ScratchDir dir;
    const std::string big = noise((std::size_t{9} << 20) + 123);
    writeFile(dir / "big.bin", big);
    writeFile(dir / "empty.txt", "");
    ZipWriter zip(dir / "out.zip");
    zip.addFile("stored.bin", dir / "big.bin", ZipMethod::Store);
    zip.addFile("packed.bin", dir / "big.bin", ZipMethod::Deflate);
    zip.addFile("empty.txt", dir / "empty.txt", ZipMethod::Deflate);
    zip.addBuffer("Глава/note.xml", "<a/>", ZipMethod::Deflate);
    zip.finish();

    const ZipReader z = openChecked(dir / "out.zip");
    ASSERT_TRUE(z);
    ASSERT_EQ(zip_get_num_entries(z.get(), 0), 4);
    EXPECT_STREQ(zip_get_name(z.get(), 3, 0), "Глава/note.xml");
    EXPECT_EQ(entryData(z.get(), 0), big);
    EXPECT_EQ(entryData(z.get(), 1), big);
    EXPECT_EQ(entryData(z.get(), 2), "");
    EXPECT_EQ(entryData(z.get(), 3), "<a/>");
    zip_stat_t packed;
    zip_stat_index(z.get(), 1, 0, &packed);
    EXPECT_LT(packed.comp_size, big.size() / 2);
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        left.push_back(entry.path().filename());
    }
    EXPECT_EQ(left.size(), 3u) << "only big.bin, empty.txt and out.zip";
}

// More entries than the classic end record can count: the ZIP64 end record carries them.
TEST(ZipWriter, ManyEntriesGetTheZip64EndRecord) {
    ScratchDir dir;
    constexpr int COUNT = 70000;
    {
        ZipWriter zip(dir / "many.zip");
        for (int i = 0; i < COUNT; ++i) {
            zip.addBuffer("p" + std::to_string(i), std::to_string(i), ZipMethod::Store);
        }
        zip.finish();
    }
    const ZipReader z = openChecked(dir / "many.zip");
    ASSERT_TRUE(z);
    ASSERT_EQ(zip_get_num_entries(z.get(), 0), COUNT);
    EXPECT_STREQ(zip_get_name(z.get(), COUNT - 1, 0), "p69999");
    EXPECT_EQ(entryData(z.get(), COUNT - 1), "69999");
}

// A writer given up before finish() leaves no archive and no partial file; a failure names
// the file it could not read.
TEST(ZipWriter, UnfinishedArchiveLeavesNothing) {
    ScratchDir dir;
    writeFile(dir / "out.zip", "the user's own file");
    {
        ZipWriter zip(dir / "out.zip");
        zip.addBuffer("a", "b", ZipMethod::Store);
        try {
            zip.addFile("missing", dir / "missing.jpg", ZipMethod::Store);
            ADD_FAILURE() << "a missing file was packed";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("missing.jpg"), std::string::npos) << e.what();
        }
    }
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        left.push_back(entry.path().filename());
    }
    EXPECT_EQ(left, std::vector<fs::path>{"out.zip"});
    EXPECT_EQ(test::readFile(dir / "out.zip"), "the user's own file");
}

}  // namespace
}  // namespace ikm
