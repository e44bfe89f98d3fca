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

// Files read ahead by helper threads give the archive that adding them one at a time gives,
// byte for byte: small and empty files, deflated text, a file too large to be held (written
// from the file), more files than helpers, and a read-ahead limit that lets only the file being
// written be held.
TEST(ZipWriter, ReadAheadGivesTheSameArchiveAsOneFileAtATime) {
    ScratchDir dir;
    std::vector<ZipWriter::FileEntry> files;
    const auto add = [&](const std::string& name, const std::string& data, ZipMethod method) {
        writeFile(dir / name, data);
        files.push_back({"Images/" + name, dir / name, method});
    };
    add("big.bin", noise((std::size_t{17} << 20) + 5), ZipMethod::Store);
    add("empty.jpg", "", ZipMethod::Store);
    add("notes.xml", noise(70000), ZipMethod::Deflate);
    for (int i = 0; i < 40; ++i) {
        add("p" + std::to_string(i) + ".jpg", noise(1000 + 7919 * static_cast<std::size_t>(i)),
            ZipMethod::Store);
    }
    {
        ZipWriter zip(dir / "one.zip");
        for (const ZipWriter::FileEntry& f : files) {
            zip.addFile(f.name, f.file, f.method);
        }
        zip.finish();
    }
    const std::string expected = test::readFile(dir / "one.zip");
    for (const std::uint64_t readAhead : {ZipWriter::READ_AHEAD, std::uint64_t{1}}) {
        const fs::path archive = dir / ("ahead" + std::to_string(readAhead) + ".zip");
        int calls = 0;
        {
            ZipWriter zip(archive);
            zip.addFiles(
                files, [&calls] { ++calls; }, readAhead);
            zip.finish();
        }
        EXPECT_EQ(calls, static_cast<int>(files.size()));
        EXPECT_TRUE(test::readFile(archive) == expected) << "read ahead " << readAhead;
        const ZipReader z = openChecked(archive);
        ASSERT_TRUE(z);
        EXPECT_EQ(entryData(z.get(), 2), test::readFile(dir / "notes.xml"));
    }
}

// A file that cannot be read, or a stop before an entry, ends the writing there with that
// error; the helpers end and the unfinished archive goes.
TEST(ZipWriter, ReadAheadStopsAtTheFirstFailure) {
    ScratchDir dir;
    std::vector<ZipWriter::FileEntry> files;
    for (int i = 0; i < 12; ++i) {
        const std::string name = "p" + std::to_string(i) + ".jpg";
        writeFile(dir / name, noise(5000));
        files.push_back({name, dir / name, ZipMethod::Store});
    }
    files[6].file = dir / "missing.jpg";
    {
        ZipWriter zip(dir / "out.zip");
        int calls = 0;
        try {
            zip.addFiles(files, [&calls] { ++calls; });
            ADD_FAILURE() << "a missing file was packed";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("missing.jpg"), std::string::npos) << e.what();
        }
        EXPECT_EQ(calls, 7);
    }
    files[6].file = dir / "p6.jpg";
    {
        ZipWriter zip(dir / "out.zip");
        int calls = 0;
        const auto stopAtFourth = [&calls] {
            if (++calls == 4) {
                throw std::logic_error("stop");
            }
        };
        EXPECT_THROW(zip.addFiles(files, stopAtFourth, 1), std::logic_error);
    }
    EXPECT_FALSE(fs::exists(dir / "out.zip"));
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().extension(), ".jpg") << entry.path();
    }
}

// The name and general-purpose flags of each local header, in order (the writer uses no data
// descriptors, so the sizes in the header give the next one).
std::vector<std::pair<std::string, std::uint16_t>> localNamesAndFlags(const std::string& bytes) {
    const auto u16 = [&bytes](std::size_t at) {
        return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                          (static_cast<unsigned char>(bytes[at + 1]) << 8));
    };
    const auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(u16(at) | (u16(at + 2) << 16));
    };
    std::vector<std::pair<std::string, std::uint16_t>> found;
    for (std::size_t at = 0; at + 30 <= bytes.size() && u32(at) == 0x04034b50;) {
        const std::size_t nameSize = u16(at + 26);
        found.emplace_back(bytes.substr(at + 30, nameSize), u16(at + 6));
        at += 30 + nameSize + u16(at + 28) + u32(at + 18);
    }
    return found;
}

// The UTF-8 flag tells the truth: set for UTF-8 names beyond ASCII only, never for bytes that
// are not UTF-8 (readers that trust it cannot open such a book); a repeated name is refused.
TEST(ZipWriter, NamesAreFlaggedAsUtf8OnlyWhenTheyAre) {
    ScratchDir dir;
    const std::vector<std::pair<std::string, std::uint16_t>> names = {
        {"ikm-0001-ikm-x.jpg", 0},
        {"Chapter 1/ikm-0002-ikm-x.jpg", 0},
        {"Глава/ikm-0003-ikm-x.jpg", 0x800},
        {"Caf\x82 1/ikm-0004-ikm-x.jpg", 0},     // code page 437 bytes
        {"\xc0\xaf/ikm-0005-ikm-x.jpg", 0},      // an overlong "/"
        {"\xed\xa0\x80/ikm-0006-ikm-x.jpg", 0},  // a surrogate
    };
    {
        ZipWriter zip(dir / "names.zip");
        for (const auto& [name, flags] : names) {
            zip.addBuffer(name, "page", ZipMethod::Store);
        }
        EXPECT_THROW(zip.addBuffer("Глава/ikm-0003-ikm-x.jpg", "again", ZipMethod::Store),
                     std::runtime_error);
    }
    EXPECT_FALSE(fs::exists(dir / "names.zip"));
    {
        ZipWriter zip(dir / "names.zip");
        for (const auto& [name, flags] : names) {
            zip.addBuffer(name, "page", ZipMethod::Store);
        }
        zip.finish();
    }
    EXPECT_EQ(localNamesAndFlags(test::readFile(dir / "names.zip")), names);
    const ZipReader z = openChecked(dir / "names.zip");
    ASSERT_TRUE(z);
    EXPECT_EQ(zip_get_num_entries(z.get(), 0), static_cast<zip_int64_t>(names.size()));
}

TEST(ZipNameText, Utf8StaysAndOtherBytesAreCodePage437) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Chapter 1", "Chapter 1"},
        {"Глава Über", "Глава Über"},
        {"Caf\x82", "Café"},  // CP437 0x82 is é
        {"\x81"
         "ber \x9a",
         "über Ü"},
        {"\xe1\xff", "ß\u00a0"},  // the last byte is a no-break space
        {"\xb0\xdb", "░█"},       // three-byte characters
        {"Caf\xc3", "Caf├"},      // a UTF-8 sequence cut short
        {"\xc3\xa9\x82", "├⌐é"},  // one bad byte: the whole name is read as CP437
    };
    for (const auto& [raw, text] : cases) {
        EXPECT_EQ(zipNameText(raw), text) << raw;
        EXPECT_TRUE(isUtf8(zipNameText(raw))) << raw;
    }
    EXPECT_FALSE(isUtf8("Caf\x82"));
    EXPECT_TRUE(isUtf8("Глава"));
}

}  // namespace
}  // namespace ikm
