/*
 * Packs small folder trees with makeZIP and makeCBZ and reads the archives back with libzip, and
 * in one test with Python's zipfile, to check names, order, compression methods and bytes. Each
 * test first fills the volume folder through epubTree(), cbzTree() or its own writes, then packs
 * it to a name beside that folder, so the archive cannot end up inside itself. The search for
 * archive tools is remembered for the whole process, which makes the test of the built-in writer
 * depend on what ran earlier.
 */
#include "packaging/zip.h"

#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "common/test_support.h"
#include "sources/comic_archive.h"
#include "startup/shared/errors.h"
#include "startup/shared/subprocess.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::ScratchDir;
using test::writeFile;

// One archive member as read back: data is already decompressed, while method tells how it was
// packed.
struct Entry {
    std::string name;
    std::string data;
    zip_uint16_t method = 0;
};

// Reads every entry of a ZIP archive in central-directory order.
std::vector<Entry> readZip(const fs::path& archive) {
    int error = 0;
    // zip_discard closes the archive without writing anything, which suits a read-only handle.
    // unique_ptr does not call it when the open failed and the pointer is null.
    std::unique_ptr<zip_t, decltype(&zip_discard)> z(zip_open(archive.c_str(), ZIP_RDONLY, &error),
                                                     zip_discard);
    // Marks the test as failed but still returns, so callers check the size before they use an
    // index.
    if (!z) {
        ADD_FAILURE() << "cannot open " << archive;
        return {};
    }
    std::vector<Entry> entries;
    const zip_int64_t count = zip_get_num_entries(z.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_index(z.get(), static_cast<zip_uint64_t>(i), 0, &st);
        // The buffer gets the uncompressed size at once, since zip_fread below fills it in a
        // single call.
        Entry e{st.name, std::string(st.size, '\0'), st.comp_method};
        std::unique_ptr<zip_file_t, decltype(&zip_fclose)> f(
            zip_fopen_index(z.get(), static_cast<zip_uint64_t>(i), 0), zip_fclose);
        if (f && st.size > 0) {
            EXPECT_EQ(zip_fread(f.get(), e.data.data(), st.size), static_cast<zip_int64_t>(st.size))
                << e.name;
        }
        // Computes the checksum of the extracted bytes anew and compares it with the one recorded
        // in the archive. An empty entry passes with 0 on both sides.
        EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())),
                  st.crc)
            << e.name;
        entries.push_back(std::move(e));
    }
    return entries;
}

// Entry names without the folder entries that 7-Zip adds, sorted.
std::vector<std::string> fileNames(const std::vector<Entry>& entries) {
    std::vector<std::string> names;
    for (const Entry& e : entries) {
        if (!e.name.ends_with("/")) {
            names.push_back(e.name);
        }
    }
    // Sorting is by byte value, and the expected lists follow it: "-rf.jpg" comes before "Chapter
    // 1", capitals before small letters, and Cyrillic names last because their UTF-8 bytes start
    // above 0x7F.
    std::sort(names.begin(), names.end());
    return names;
}

// The first call in a process decides the answer for good, using the PATH of that moment.
bool sevenZipPresent() {
    const auto& tools = available_archive_tools();
    return std::find(tools.begin(), tools.end(), SEVENZIP) != tools.end();
}

class ZipTest : public ::testing::Test {
protected:
    // Only builds the path; the folder comes into being when a test writes a file below it.
    fs::path volume() const { return scratch_ / "IKM-vol"; }
    void epubTree() const {
        writeFile(volume() / "OEBPS" / "Text" / "style.css", "body{}");
        writeFile(volume() / "OEBPS" / "Images" / "ikm-0001.jpg", "jpeg bytes");
        writeFile(volume() / "META-INF" / "container.xml", "<container/>");
        // A folder without files, to show that it adds no file name to the archive.
        fs::create_directories(volume() / "OEBPS" / "empty");
    }
    // Holds a long, easily compressed page, a sub-folder, a name that a command line could take
    // for an option, and a name outside ASCII.
    void cbzTree() const {
        writeFile(volume() / "OEBPS" / "Images" / "ikm-0001-ikm-x.jpg", std::string(5000, 'a'));
        writeFile(volume() / "OEBPS" / "Images" / "Chapter 1" / "ikm-0002-ikm-x.jpg", "two");
        writeFile(volume() / "OEBPS" / "Images" / "-rf.jpg", "dash");
        writeFile(volume() / "OEBPS" / "Images" / "Глава" / "ikm-0003-ikm-x.png", "three");
    }
    ScratchDir scratch_;
    SilentReporter quiet_;
};

TEST_F(ZipTest, EpubHasMimetypeFirstStoredWithoutExtraFieldAndOnlyOnce) {
    epubTree();
    // A stray file with the wrong text: the writer has to supply its own mimetype entry and leave
    // this one out, or the name would appear twice.
    writeFile(volume() / "mimetype", "left over from elsewhere");
    test::RecordingReporter reporter("[2/5] ");
    // The first argument has no extension; makeZIP adds ".zip" and returns the full name.
    const std::string archive = makeZIP(volume().string() + "_comic", volume(), reporter, true);
    EXPECT_EQ(archive, volume().string() + "_comic.zip");
    const std::vector<std::string> lines = reporter.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[2/5] makeZIP time: ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" seconds")) << lines[0];

    const std::vector<Entry> entries = readZip(archive);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].name, "mimetype");
    EXPECT_EQ(entries[0].data, "application/epub+zip");
    EXPECT_EQ(entries[0].method, ZIP_CM_STORE);
    EXPECT_EQ(
        std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.name == "mimetype"; }),
        1);
    EXPECT_EQ(fileNames(entries),
              (std::vector<std::string>{"META-INF/container.xml", "OEBPS/Images/ikm-0001.jpg",
                                        "OEBPS/Text/style.css", "mimetype"}));
    // Page images are compressed already and stored; documents are deflated.
    for (std::size_t i = 1; i < entries.size(); ++i) {
        // Whatever does not end in ".jpg" must be deflated, so this would also catch a folder
        // entry, which is normally stored.
        EXPECT_EQ(entries[i].method, entries[i].name.ends_with(".jpg") ? ZIP_CM_STORE : ZIP_CM_DEFLATE)
            << entries[i].name;
    }
    // Readers look for the type at byte 38 of the file: local header (30) + "mimetype" (8).
    const std::string bytes = readFile(archive);
    // The text ends at 38 + 20 = 58, so the substr calls below stay within the file.
    ASSERT_GT(bytes.size(), 58u);
    EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4));
    EXPECT_EQ(bytes.substr(30, 8), "mimetype");
    // An extra field would lie between the name and the data and push this text past byte 38.
    EXPECT_EQ(bytes.substr(38, 20), "application/epub+zip");
}

TEST_F(ZipTest, RelativeNamesAreMadeAbsolute) {
    epubTree();
    const fs::path cwd = fs::current_path();
    // Both names below are relative, so they depend on the current folder. It is shared by the
    // whole process and is put back before the checks.
    fs::current_path(scratch_.path());
    ::testing::internal::CaptureStdout();
    const std::string archive = makeZIP("IKM-vol_comic", "IKM-vol", quiet_, true);
    ::testing::internal::GetCapturedStdout();
    fs::current_path(cwd);
    EXPECT_EQ(archive, (scratch_ / "IKM-vol_comic.zip").string());
    EXPECT_TRUE(fs::is_regular_file(archive));
}

TEST_F(ZipTest, CbzKeepsChapterFoldersAndOddNames) {
    cbzTree();
    ::testing::internal::CaptureStdout();
    // Without the last argument the archive is a CBZ. The Images folder is the root, so entry
    // names start below it and carry no "OEBPS/Images/".
    const std::string archive = makeZIP(volume().string() + "_comic", volume() / "OEBPS" / "Images", quiet_);
    ::testing::internal::GetCapturedStdout();
    const std::vector<Entry> entries = readZip(archive);
    EXPECT_EQ(fileNames(entries),
              (std::vector<std::string>{"-rf.jpg", "Chapter 1/ikm-0002-ikm-x.jpg", "ikm-0001-ikm-x.jpg",
                                        "Глава/ikm-0003-ikm-x.png"}));
    for (const Entry& e : entries) {
        if (e.name == "ikm-0001-ikm-x.jpg") {
            EXPECT_EQ(e.data, std::string(5000, 'a'));
        }
    }
}

TEST_F(ZipTest, CbzWithTheBuiltInWriter) {
    // The tools are probed once per process: hide them before the first probe.
    const bool present = [&] {
        // PATH is hidden only inside this lambda, but the remembered result of the probe lasts, so
        // makeZIP below still finds no 7-Zip after PATH is back.
        const test::ScopedEnv noTools("PATH", (scratch_ / "no-tools").string());
        return sevenZipPresent();
    }();
    if (present) {
        GTEST_SKIP() << "7-Zip was probed earlier in this process";
    }
    cbzTree();
    // The link points to a parent of the folder being packed. Following it would lead to
    // Images/link/Images/link and so on; the expected names show that it is skipped.
    fs::create_directory_symlink(volume() / "OEBPS", volume() / "OEBPS" / "Images" / "link");
    ::testing::internal::CaptureStdout();
    const std::string archive = makeZIP(volume().string() + "_comic", volume() / "OEBPS" / "Images", quiet_);
    ::testing::internal::GetCapturedStdout();
    const std::vector<Entry> entries = readZip(archive);
    EXPECT_EQ(fileNames(entries),
              (std::vector<std::string>{"-rf.jpg", "Chapter 1/ikm-0002-ikm-x.jpg", "ikm-0001-ikm-x.jpg",
                                        "Глава/ikm-0003-ikm-x.png"}));
    EXPECT_TRUE(
        std::none_of(entries.begin(), entries.end(), [](const Entry& e) { return e.name == "mimetype"; }));
}

TEST_F(ZipTest, FailuresAreFaults) {
    cbzTree();
    writeFile(scratch_ / "file", "a file, not a folder");
    // Every way out ends the capture, because GoogleTest allows one stdout capture at a time and
    // the next attempt starts another. UserWarning is caught first so that the general handler
    // cannot take it.
    const auto attempt = [&](bool isepub) {
        ::testing::internal::CaptureStdout();
        try {
            // "file" is a regular file, so no folder can exist below it and the archive cannot be
            // created.
            makeZIP(scratch_ / "file" / "sub" / "x", volume() / "OEBPS" / "Images", quiet_, isepub);
        } catch (const UserWarning&) {
            ::testing::internal::GetCapturedStdout();
            return std::string("warning");
        } catch (const std::exception&) {
            ::testing::internal::GetCapturedStdout();
            return std::string("fault");
        }
        ::testing::internal::GetCapturedStdout();
        return std::string("no error");
    };
    EXPECT_EQ(attempt(true), "fault");
    EXPECT_EQ(attempt(false), "fault");
}

// A CBZ: the pages in listing order, stored with their bytes unchanged, whatever the
// extension's case, then ComicInfo.xml last and deflated; no folder entries, no mimetype.
TEST_F(ZipTest, CbzStoresPagesAndEndsWithComicInfo) {
    cbzTree();
    writeFile(volume() / "OEBPS" / "Images" / "ikm-0004-ikm-x.GIF", "gif");
    // 3000 spaces make the text clearly worth compressing, in contrast to the pages, which are
    // stored whatever they contain.
    const std::string info =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><ComicInfo>" + std::string(3000, ' ') + "</ComicInfo>";
    test::RecordingReporter reporter("[1/2] ");
    const std::string archive =
        makeCBZ(volume().string() + "_comic", volume() / "OEBPS" / "Images", info, reporter);
    ASSERT_EQ(reporter.lines().size(), 1u);
    EXPECT_TRUE(reporter.lines()[0].starts_with("[1/2] makeZIP time: ")) << reporter.lines()[0];
    EXPECT_EQ(archive, volume().string() + "_comic.zip");
    const std::vector<Entry> entries = readZip(archive);
    // Four pages from cbzTree(), the GIF and ComicInfo.xml; a single folder entry would make it
    // seven.
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries.back().name, "ComicInfo.xml");
    EXPECT_EQ(entries.back().data, info);
    EXPECT_EQ(entries.back().method, ZIP_CM_DEFLATE);
    // Stops before the last entry, ComicInfo.xml, which is deflated and has no file in the folder.
    for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
        EXPECT_EQ(entries[i].method, ZIP_CM_STORE) << entries[i].name;
        EXPECT_EQ(entries[i].data, readFile(volume() / "OEBPS" / "Images" / entries[i].name))
            << entries[i].name;
    }
    // Listing order, top-down: the folder's own files before its sub-folders' files.
    const auto position = [&](const std::string& name) {
        // Gives the index of the entry, or the number of entries when the name is missing.
        return std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.name == name; }) -
               entries.begin();
    };
    EXPECT_LT(position("ikm-0001-ikm-x.jpg"), position("Chapter 1/ikm-0002-ikm-x.jpg"));
    EXPECT_LT(position("ikm-0004-ikm-x.GIF"), position("Глава/ikm-0003-ikm-x.png"));
}

// Entry names as Python's zipfile reads them (it trusts the UTF-8 flag, and reads unflagged
// names as code page 437), sorted, after it has tested every entry; empty when it cannot.
std::vector<std::string> pythonNames(const fs::path& archive) {
    RunOptions o;
    o.captureStdout = true;
    o.captureStderr = true;
    // The archive path goes in as an argument and is not pasted into the script, so no quoting is
    // needed. The names are written as UTF-8 bytes, so the result does not depend on the locale of
    // the machine.
    const RunResult r = subprocess_run(
        {"python3", "-c",
         "import sys, zipfile\n"
         "z = zipfile.ZipFile(sys.argv[1])\n"
         "assert z.testzip() is None\n"
         "sys.stdout.buffer.write(''.join(n + '\\n' for n in sorted(z.namelist())).encode('utf-8'))\n",
         archive.string()},
        o);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    std::string line;
    // Each name ends with a newline, so a name is complete when one arrives; exchange moves it out
    // and leaves the line empty for the next.
    for (const char c : r.out) {
        if (c == '\n') {
            names.push_back(std::exchange(line, {}));
        } else {
            line += c;
        }
    }
    return names;
}

// Folder names from old Windows archives (code page 437 bytes, not UTF-8) become UTF-8 entry
// names; one that then equals a sibling's name, or a look-alike of the book's own ComicInfo.xml,
// gets a name of its own. Python's zipfile and libzip open the book and agree on the names.
TEST_F(ZipTest, NamesThatAreNotUtf8BecomeUtf8AndStayUnique) {
    const fs::path images = volume() / "OEBPS" / "Images";
    // Byte 0x82 is é in code page 437, so this name turns into "Café 1", which the next folder
    // already has. It becomes "Café 1A".
    writeFile(images / "Caf\x82 1" / "ikm-0001-ikm-x.jpg", "one");
    writeFile(images / "Café 1" / "ikm-0002-ikm-x.jpg", "two");
    // Equals ComicInfo.xml when case is ignored, so it gets an "A" as well, although it is a
    // folder.
    writeFile(images / "comicinfo.XML" / "ikm-0003-ikm-x.jpg", "three");
    // Converted in a deeper folder, where no sibling has the name "Café", so nothing is appended.
    writeFile(images / "Vol 1" / "Caf\x82" / "ikm-0004-ikm-x.jpg", "four");
    writeFile(images / "ikm-0005-ikm-x.jpg", "five");
    const std::string archive = makeCBZ(volume().string() + "_comic", images, "<ComicInfo/>", quiet_);

    const std::vector<std::string> expected = {
        "Café 1/ikm-0002-ikm-x.jpg",     "Café 1A/ikm-0001-ikm-x.jpg",        "ComicInfo.xml",
        "Vol 1/Café/ikm-0004-ikm-x.jpg", "comicinfo.XMLA/ikm-0003-ikm-x.jpg", "ikm-0005-ikm-x.jpg"};
    EXPECT_EQ(pythonNames(archive), expected);
    std::vector<Entry> entries = readZip(archive);
    // Byte order of UTF-8 equals the code point order of Python's sorted(), so one expected list
    // serves both readers.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].name, expected[i]);
    }
    // The contents show which folder was renamed: "one" came from the code page 437 name, while
    // the folder that was UTF-8 from the start kept its own.
    EXPECT_EQ(entries[1].data, "one");
    EXPECT_EQ(entries[2].data, "<ComicInfo/>");
    EXPECT_EQ(entries[4].data, "three");
}

}  // namespace
}  // namespace ikm
