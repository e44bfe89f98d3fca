/*
 * Runs ComicArchive on fixture archives and on archives built here, and checks extraction, type
 * names, metadata, changes to an archive and the refusal of hostile or oversized input. A test
 * typically puts one archive into a fresh temporary folder, makes the call, then compares the
 * files in the target, as treeOf lists them, or the exact text of the error. Cases that depend on
 * unar ask hasTool first and are left out without it. The later parts write tar files with
 * tarArchive and ZIP files with the shared helpers, and put a fake 7-Zip on PATH to test the
 * limits on time and output.
 */
#include "sources/comic_archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "archive_fixtures.h"
#include "common/test_support.h"
#include "startup/shared/errors.h"
#include "startup/shared/temp_folder.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;

using test::copyFixture;
using test::readFile;
using test::writeFile;

// Compared whole with what(), so a change of the wording in the class has to be made here too.
constexpr const char* ENCRYPTED = "Failed to extract archive. The archive is encrypted.";

// Every entry below folder (relative, generic form) with its size, -1 for anything not a regular file.
std::map<std::string, long long> treeOf(const fs::path& folder) {
    std::map<std::string, long long> entries;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        // symlink_status does not follow links, so a link to a file counts as a link and gets -1
        // instead of the size of what it points at.
        const auto status = it->symlink_status();
        // Folders leave no trace in the map except in the paths of their files, so an empty folder
        // does not show up in a comparison.
        if (fs::is_directory(status)) {
            continue;
        }
        const long long size = fs::is_regular_file(status) ? static_cast<long long>(it->file_size()) : -1;
        entries[it->path().lexically_relative(folder).generic_string()] = size;
    }
    return entries;
}

// Matches the exact name in the probe's list. Tests use it to leave out what this machine cannot
// run, so a missing unar does not count as a failure.
bool hasTool(const std::string& tool) {
    const auto& tools = available_archive_tools();
    return std::find(tools.begin(), tools.end(), tool) != tools.end();
}

// One archive alone in its own folder (unar takes neighbouring RAR files for volumes of a set),
// with an empty target folder beside it.
struct Workspace {
    // Has to stay the first member: members are initialised in the order of declaration, and both
    // paths below are built from root.path().
    TempFolder root;
    fs::path archiveFolder = root.path() / "in";
    fs::path target = root.path() / "out";
    // Creates the target as well, because extract() reports a missing target as an error and does
    // not make one.
    Workspace() {
        fs::create_directory(archiveFolder);
        fs::create_directory(target);
    }
};

// Sizes in bytes under the relative paths that treeOf makes. Comparing whole maps catches a
// missing page, an extra file and a truncated one alike.
const std::map<std::string, long long> CAPTAIN_SCIENCE_PAGES{
    {"Captain Science 001/CaptainScience#1_01.jpg", 4542},
    {"Captain Science 001/CaptainScience#1_02.jpg", 4065},
    {"Captain Science 001/CaptainScience#1_03.jpg", 4081},
    {"Captain Science 001/CaptainScience#1_04.jpg", 4157},
    {"Captain Science 001/CaptainScience#1_05.jpg", 4108}};

// Takes the first map by value, so the shared constant stays as it is. On a key that is in both
// maps insert keeps the size already there, so more can add files but not override one.
std::map<std::string, long long> withEntries(std::map<std::string, long long> entries,
                                             const std::map<std::string, long long>& more) {
    entries.insert(more.begin(), more.end());
    return entries;
}

TEST(ComicArchive, ExtractsRealArchivesOfEveryKind) {
    struct Case {
        const char* fixture;
        std::map<std::string, long long> expected;
        bool needsUnar;
    };
    const std::vector<Case> cases{
        // .DS_Store is left out by the tools; the "._" file is removed later by dot_clean.
        {"cbz/comic-info/BusterBear10.cbz",
         {{"BusterBear10/._.DS_Store", 120},
          {"BusterBear10/CCI05162016_0002.jpg", 812820},
          {"BusterBear10/CCI05162016_0003.jpg", 786033},
          {"BusterBear10/CCI05162016_0004.jpg", 799701}},
         false},
        {"cb7/comicbox/Captain Science #001.cb7",
         withEntries(CAPTAIN_SCIENCE_PAGES, {{"Captain Science 001/comicinfo.xml", 1347},
                                             {"Captain Science 001/metroninfo.xml", 1709}}),
         false},
        // tar+xz: 7-Zip alone would only unpack the inner .tar.
        {"cbt-tar/comicbox/Captain Science #001-cix.cbt",
         withEntries(CAPTAIN_SCIENCE_PAGES, {{"Captain Science 001/comicinfo.xml", 1347},
                                             {"Captain Science 001/metroninfo.xml", 1709}}),
         false},
        // RAR5 with compressed entries: 7-Zip leaves empty files, unar must replace them.
        {"cbr/comicbox/Captain Science #001-cbi.cbr", CAPTAIN_SCIENCE_PAGES, true},
        {"cbr/komga/rar4.rar", {{"komga-1.png", 3108}, {"komga-2.png", 3108}, {"komga-3.png", 3108}}, true},
        {"cbr/komga/rar5.rar", {{"komga.png", 3108}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        // Leaves out only this case, so the ZIP, 7z and tar cases still run on a machine without
        // unar.
        if (c.needsUnar && !hasTool("unar")) {
            continue;
        }
        Workspace ws;
        ComicArchive archive(copyFixture(c.fixture, ws.archiveFolder));
        // The returned path is the resolved one; the temporary folder may itself be reached
        // through a link, so the expected side is resolved too.
        EXPECT_EQ(archive.extract(ws.target), fs::canonical(ws.target));
        EXPECT_EQ(treeOf(ws.target), c.expected);
    }
}

TEST(ComicArchive, ExtractedPagesMatchTheOriginals) {
    Workspace ws;
    ComicArchive archive(copyFixture("cbt-tar/comicbox/Captain Science #001-cix.cbt", ws.archiveFolder));
    archive.extract(ws.target);
    // The other tests compare sizes, which wrong bytes of the right length would pass. Here one
    // page is compared byte for byte with its unpacked copy.
    EXPECT_EQ(readFile(ws.target / "Captain Science 001" / "CaptainScience#1_03.jpg"),
              readFile(test::fixture("folders/comicbox-Captain Science 001/CaptainScience#1_03.jpg")));
}

TEST(ComicArchive, TarVariants) {
    // Shared by the plain and the gzip tar, which must unpack to the same files. The entry of size
    // 0 in the first case below is a real empty file, as treeOf marks what is not a regular file
    // with -1.
    const std::map<std::string, long long> tree{{"dir1/arg.jpeg", 332},
                                                {"dir1/subdir1/foo.JPG", 140},
                                                {"dir2/subdir1/bar.jpg", 304},
                                                {"meh.png", 69}};
    const std::vector<std::pair<const char*, std::map<std::string, long long>>> cases{
        {"cbt-tar/mcomix/02-TAR-Normal.tar",
         {{"images/01-JPG-Indexed.jpg", 304},
          {"images/02-JPG-RGB.jpg", 304},
          {"images/03-PNG-RGB.png", 140},
          {"images/04-PNG-Indexed.png", 140},
          {"images/Comment.txt", 0}}},
        {"cbt-tar/mcomix/SolidTree.tar", tree},
        {"cbt-tar/mcomix/SolidTree.tar.gz", tree},
        {"cbt-tar/mcomix/SolidFlat.tar.xz",
         {{"arg.jpeg", 332}, {"foo.JPG", 140}, {"bar.jpg", 304}, {"meh.png", 69}}},
    };
    for (const auto& [fixture, expected] : cases) {
        SCOPED_TRACE(fixture);
        Workspace ws;
        ComicArchive archive(copyFixture(fixture, ws.archiveFolder));
        archive.extract(ws.target);
        EXPECT_EQ(treeOf(ws.target), expected);
    }
}

TEST(ComicArchive, TypeAsListedByTheTool) {
    // The name is that of the outermost format: the last case is a tar inside xz and gives XZ, not
    // TAR, while a plain tar gives TAR.
    const std::vector<std::pair<const char*, const char*>> cases{
        {"cbz/comicbox/Captain Science #001.cbz", "ZIP"},
        {"cb7/comicbox/Captain Science #001.cb7", "7Z"},
        {"cbt-tar/mcomix/02-TAR-Normal.tar", "TAR"},
        {"cbr/komga/rar4.rar", "RAR"},
        {"cbr/komga/rar5.rar", "RAR5"},
        {"cbt-tar/comicbox/Captain Science #001-cix.cbt", "XZ"},
    };
    for (const auto& [fixture, type] : cases) {
        SCOPED_TRACE(fixture);
        TempFolder folder;
        ComicArchive archive(copyFixture(fixture, folder.path()));
        EXPECT_EQ(archive.type(), type);
        // Asked a second time on the same object, as a repeated call must give the same answer as
        // the first.
        EXPECT_EQ(archive.type(), type);
    }
}

TEST(ComicArchive, NotAnArchive) {
    Workspace ws;
    const fs::path file = ws.archiveFolder / "notes.cbz";
    writeFile(file, "just some text, not an archive\n");
    // Stands outside the try blocks, so the constructor has to accept a file of the wrong content;
    // the error is due only when a call reads it.
    ComicArchive archive(file);
    try {
        archive.type();
        FAIL() << "type of a text file";
    } catch (const IoError& e) {
        EXPECT_STREQ(e.what(), EXTRACTION_ERROR);
    }
    // Same object again: a failed type() must leave it usable, and extract() has to find the error
    // for itself and report it with the same text.
    try {
        archive.extract(ws.target);
        FAIL() << "extracted a text file";
    } catch (const IoError& e) {
        EXPECT_STREQ(e.what(), EXTRACTION_ERROR);
    }
}

// Returns the first PATH folder's entry of that name, or an empty path when there is none. It
// checks only that the entry exists, not that it can be executed.
fs::path findOnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const fs::path candidate = fs::path(rest.substr(0, colon)) / program;
        // Skips empty PATH entries: for "/a::/b" the middle piece is empty, so the candidate is
        // the bare program name without a parent folder and would be looked for in the current
        // folder.
        if (!candidate.parent_path().empty() && fs::exists(candidate)) {
            return candidate;
        }
        // Without a further colon this was the last entry, and the empty view ends the loop.
        // Adding 1 to npos would wrap to 0 and read the same entry forever.
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
    return {};
}

TEST(ComicArchive, MissingToolTurnsAFailureIntoTheInstallAdvice) {
    // Has to run before PATH is narrowed below, or the real 7-Zip could no longer be found for the
    // link.
    const fs::path sevenZip = findOnPath(SEVENZIP);
    if (sevenZip.empty()) {
        GTEST_SKIP() << "no " << SEVENZIP;
    }
    available_archive_tools();  // probed with the full PATH, as at start-up
    Workspace ws;
    const fs::path bin = ws.root.path() / "bin";
    fs::create_directory(bin);
    fs::create_symlink(sevenZip, bin / SEVENZIP);  // 7-Zip without tar
    const fs::path file = ws.archiveFolder / "damaged.cbz";
    // Starts with the signature of a ZIP entry but has no end record, so it passes for a ZIP at
    // first sight and then fails to open.
    writeFile(file, "PK\x03\x04 but nothing after it");
    ComicArchive archive(file);
    // From here to the end of the test PATH names only the folder with the 7-Zip link. It comes
    // last in the set-up because the steps before it count on the full PATH.
    const test::ScopedEnv onlySevenZip("PATH", bin.string());
    try {
        archive.extract(ws.target);
        FAIL() << "extracted a damaged archive";
    } catch (const IoError& e) {
        // Only the two ends of the message are compared, so the address in the link between them
        // can change without breaking the test.
        EXPECT_TRUE(std::string(e.what()).starts_with("Extraction failed, install <a href=")) << e.what();
        EXPECT_TRUE(std::string(e.what()).ends_with(">specialized extraction software.</a>  ")) << e.what();
    }
}

TEST(ComicArchive, DamagedAndEncryptedArchivesFailWithAClearError) {
    if (!hasTool("unar")) {
        GTEST_SKIP() << "unar is not installed";
    }
    // Encrypted files of the three formats must share one message, and a file that is merely
    // unreadable must keep the general one, so that the user can tell a password from damage.
    const std::vector<std::pair<const char*, const char*>> cases{
        {"cbr/komga/rar5-solid.rar", EXTRACTION_ERROR},  // no free tool here reads solid RAR5
        {"cbz/komga/zip-encrypted.zip", ENCRYPTED},     {"cbz/koreader/encrypted-aes.zip", ENCRYPTED},
        {"cb7/komga/7zip-encrypted.7z", ENCRYPTED},     {"cb7/mcomix/EncryptedHeader.7z", ENCRYPTED},
        {"cbr/komga/rar4-encrypted.rar", ENCRYPTED},    {"cbr/komga/rar5-encrypted.rar", ENCRYPTED},
        {"cbr/mcomix/Encrypted.rar", ENCRYPTED},        {"cbr/mcomix/EncryptedHeader.rar", ENCRYPTED},
    };
    for (const auto& [fixture, message] : cases) {
        SCOPED_TRACE(fixture);
        Workspace ws;
        ComicArchive archive(copyFixture(fixture, ws.archiveFolder));
        try {
            archive.extract(ws.target);
            // Records the failure and goes on to the next fixture; FAIL would return from the test
            // and hide the results of the remaining cases.
            ADD_FAILURE() << "extraction succeeded";
        } catch (const IoError& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
}

TEST(ComicArchive, BombsAreStoppedBeforeOrWhileTheyUnpack) {
    if (!hasTool("unar")) {
        GTEST_SKIP() << "unar (which trusts a ZIP's central directory) is not installed";
    }
    constexpr const char* SPACE =
        "Failed to extract archive. The archive expands to more than the free space.";
    struct Case {
        std::string what;
        std::string zip;
        std::string message;
    };
    // The second case declares 1000 bytes for 64 << 20 = 67108864 real ones. A check of declared
    // sizes lets it through, so the limit has to act while the tool is writing.
    const std::vector<Case> cases{
        // 400 entries over one 1 MiB stream: refused before any tool runs.
        {"overlapping entries", test::craftedZip(400, 1 << 20, 1 << 20),
         "Failed to extract archive. Its entries share their data, as only a ZIP bomb does."},
        // 7-Zip stops at the declared kilobyte; unar writes all 64 MiB and is stopped.
        {"lying sizes", test::craftedZip(1, 64 << 20, 1000), SPACE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Workspace ws;
        test::writeFile(ws.archiveFolder / "bomb.cbz", c.zip);
        ComicArchive archive(ws.archiveFolder / "bomb.cbz");
        try {
            archive.extract(ws.target);
            ADD_FAILURE() << "extraction succeeded";
        } catch (const IoError& e) {
            EXPECT_STREQ(e.what(), c.message.c_str());
        }
    }
}

TEST(ComicArchive, EmptyZipGivesAnEmptyFolder) {
    Workspace ws;
    ComicArchive archive(copyFixture("cbz/comicbox/empty.cbz", ws.archiveFolder));
    EXPECT_EQ(archive.type(), "ZIP");
    archive.extract(ws.target);
    EXPECT_TRUE(fs::is_empty(ws.target));
    // No value means that the archive was read and holds no metadata file; an archive that cannot
    // be read throws instead.
    EXPECT_FALSE(archive.extractMetadata().has_value());
}

TEST(ComicArchive, FileNamesThatLookLikeOptions) {
    // Command-line tools commonly take a leading dash for an option, and 7-Zip takes a leading @
    // for a list file. Each name has to reach the tool as a plain file name, for listing,
    // extracting and reading metadata alike.
    for (const char* name : {"-y.cbz", "--help.cbz", "@list.cbz"}) {
        SCOPED_TRACE(name);
        Workspace ws;
        // A list file that 7-Zip would read for "@list.cbz" if the name were taken as one.
        writeFile(ws.archiveFolder / "list.cbz", "missing.cbz\n");
        ComicArchive archive(copyFixture("cbz/kavita/ComicInfo_duplicateInfos.zip", ws.archiveFolder, name));
        EXPECT_EQ(archive.type(), "ZIP");
        archive.extract(ws.target);
        EXPECT_EQ(treeOf(ws.target),
                  (std::map<std::string, long long>{{"ComicInfo.xml", 1295}, {"Test/ComicInfo.xml", 1205}}));
        EXPECT_TRUE(archive.extractMetadata().has_value());
    }
}

TEST(ComicArchive, ImageFileIsRefusedBeforeAnyTool) {
    // The spellings vary in letter case, as the check of the ending must not depend on it.
    for (const char* name : {"page.jpg", "PAGE.JPG", "cover.webp", "scan.Png"}) {
        SCOPED_TRACE(name);
        Workspace ws;
        // A real zip under an image name: a tool would extract it, so an empty target proves none ran.
        ComicArchive archive(copyFixture("cbz/komga/zip.zip", ws.archiveFolder, name));
        try {
            archive.extract(ws.target);
            ADD_FAILURE() << "image accepted as archive";
        } catch (const UserWarning& e) {
            // The type matters as much as the text: this is advice to the user, and an IoError
            // thrown instead would escape the catch and fail the test.
            EXPECT_STREQ(e.what(), "Put images into folder and drag and drop folder into IKM window.");
        }
        EXPECT_TRUE(fs::is_empty(ws.target));
    }
}

TEST(ComicArchive, MissingFileAndMissingTarget) {
    TempFolder folder;
    // One path does not exist and the other is a folder; both must be refused with the same text.
    for (const fs::path& path : {folder.path() / "absent.cbz", folder.path()}) {
        try {
            // The constructor itself has to throw, before a method is called, so an existing
            // object stands for a file that was there.
            ComicArchive archive(path);
            ADD_FAILURE() << "opened " << path;
        } catch (const IoError& e) {
            EXPECT_STREQ(e.what(), "File not found.");
        }
    }
    ComicArchive archive(copyFixture("cbz/komga/zip.zip", folder.path()));
    try {
        archive.extract(folder.path() / "absent");
        FAIL() << "extracted into a missing folder";
    } catch (const IoError& e) {
        EXPECT_STREQ(e.what(), "Target directory doesn't exist.");
    }
}

TEST(ComicArchive, AddFileAddsAndReplacesTheTopLevelEntry) {
    for (const char* fixture : {"cbz/comicbox/Captain Science #001-comet.cbz", "cb7/komga/7zip.7z"}) {
        SCOPED_TRACE(fixture);
        Workspace ws;
        ComicArchive archive(copyFixture(fixture, ws.archiveFolder));
        // The fixture must start without metadata, or the first pass below would already be a
        // replacement and adding would go untested.
        ASSERT_FALSE(archive.extractMetadata().has_value());
        const fs::path info = ws.root.path() / "ComicInfo.xml";
        // The first pass adds the entry and the second replaces it. Reading the title back after
        // each shows that the old entry does not win.
        for (const char* title : {"First", "Second"}) {
            writeFile(info, std::string("<ComicInfo><Title>") + title + "</Title></ComicInfo>");
            archive.addFile(info);
            const auto document = archive.extractMetadata();
            ASSERT_TRUE(document.has_value());
            EXPECT_STREQ(document->child("ComicInfo").child_value("Title"), title);
        }
        archive.extract(ws.target);
        // The key has no folder part, so this also shows that the file was stored at the top level
        // and not under the path it was read from.
        EXPECT_EQ(treeOf(ws.target).count("ComicInfo.xml"), 1u);
    }
}

TEST(ComicArchive, AddFileRefusedOnRar) {
    TempFolder folder;
    ComicArchive archive(copyFixture("cbr/komga/rar5.rar", folder.path()));
    const fs::path info = folder.path() / "ComicInfo.xml";
    writeFile(info, "<ComicInfo/>");
    const std::string before = readFile(archive.path());
    EXPECT_THROW(archive.addFile(info), NotSupported);
    // The refusal has to come before the file is touched; equal bytes show that no half-made
    // change was left behind.
    EXPECT_EQ(readFile(archive.path()), before);
}

TEST(ComicArchive, ExtractMetadataReadsOnlyTheTopLevelComicInfo) {
    struct Case {
        const char* fixture;
        const char* series;  // nullptr: no document
    };
    const std::vector<Case> cases{
        {"cbz/kavita/ComicInfo_duplicateInfos.zip", "BTOOOM!"},
        {"cbz/kavita/ComicInfo_outside_root.zip", nullptr},
        {"cbz/comic-info/BusterBear10.cbz", nullptr},
        {"cbz/comicbox/Captain Science #001.cbz", "Captain Science"},  // lower-case "comicinfo.xml"
        {"cbz/comicbox/patchme.cbz", "Captain Science"},               // lower-case, nothing else
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        TempFolder folder;
        ComicArchive archive(copyFixture(c.fixture, folder.path()));
        const auto document = archive.extractMetadata();
        // Ends the test on a mismatch, since the next step dereferences the document whenever a
        // series is expected.
        ASSERT_EQ(document.has_value(), c.series != nullptr);
        if (c.series) {
            EXPECT_STREQ(document->child("ComicInfo").child_value("Series"), c.series);
        }
    }
    TempFolder folder;
    ComicArchive encrypted(copyFixture("cb7/mcomix/EncryptedHeader.7z", folder.path()));
    // Here even the list of entries cannot be read. That must throw and not return an empty
    // result, which would pass for an archive without metadata.
    EXPECT_THROW(encrypted.extractMetadata(), IoError);
}

// Every top-level spelling of the metadata file is found, the exact name first and read; a
// nested one is not, and removing one spelling leaves the others.
TEST(ComicArchive, MetadataFileInAnyLetterCase) {
    for (const char* fixture : {"cbz/comicbox/Captain Science #001.cbz", "cb7/komga/7zip.7z"}) {
        SCOPED_TRACE(fixture);
        Workspace ws;
        ComicArchive archive(copyFixture(fixture, ws.archiveFolder));
        const fs::path lower = ws.root.path() / "comicinfo.xml";
        // The ZIP fixture brings a lower-case entry of its own and the 7z has none. Adding one
        // there lets both go through the same steps from the same start.
        if (archive.metadataEntries().empty()) {
            writeFile(lower, "<ComicInfo><Series>Lower</Series></ComicInfo>");
            archive.addFile(lower);
        }
        const fs::path mixed = ws.root.path() / "COMICINFO.xml";
        writeFile(mixed, "<ComicInfo><Series>Mixed</Series></ComicInfo>");
        archive.addFile(mixed);
        // The entry added later comes first, so the list does not follow the order of adding. The
        // result agrees with byte order, where C (67) stands before c (99).
        EXPECT_EQ(archive.metadataEntries(), (std::vector<std::string>{"COMICINFO.xml", "comicinfo.xml"}));
        EXPECT_STREQ(archive.extractMetadata()->child("ComicInfo").child_value("Series"), "Mixed");

        const fs::path exact = ws.root.path() / "ComicInfo.xml";
        writeFile(exact, "<ComicInfo><Series>Exact</Series></ComicInfo>");
        // In byte order COMICINFO.xml would still lead, as O (79) stands before o (111). The exact
        // spelling has to be moved ahead of it, and extractMetadata must then read that one.
        archive.addFile(exact);
        EXPECT_EQ(archive.metadataEntries(),
                  (std::vector<std::string>{"ComicInfo.xml", "COMICINFO.xml", "comicinfo.xml"}));
        EXPECT_STREQ(archive.extractMetadata()->child("ComicInfo").child_value("Series"), "Exact");

        archive.removeFile("comicinfo.xml");
        // Removing a name that is not in the archive must do nothing and must not throw.
        archive.removeFile("absent.xml");
        EXPECT_EQ(archive.metadataEntries(), (std::vector<std::string>{"ComicInfo.xml", "COMICINFO.xml"}));
        archive.extract(ws.target);
        const auto tree = treeOf(ws.target);
        EXPECT_EQ(tree.count("comicinfo.xml"), 0u);
        // The ZIP fixture also has a comicinfo.xml inside its page folder, which must survive the
        // removal of the top-level one. The 7z never had it, hence 0.
        EXPECT_EQ(tree.count("Captain Science 001/comicinfo.xml"),
                  std::string_view(fixture).ends_with(".cbz") ? 1u : 0u);
    }
    TempFolder folder;
    ComicArchive rar(copyFixture("cbr/comicbox/Captain Science #001-cix-cbi.cbr", folder.path()));
    // Listing works on a RAR although changing one does not: the removal below must throw and
    // leave the bytes as they were.
    EXPECT_EQ(rar.metadataEntries(), std::vector<std::string>{"comicinfo.xml"});
    const std::string before = readFile(rar.path());
    EXPECT_THROW(rar.removeFile("comicinfo.xml"), NotSupported);
    EXPECT_EQ(readFile(rar.path()), before);
    // 7-Zip lists RAR5 files without the codec to unpack them; unar reads the entry then.
    if (hasTool("unar")) {
        for (const auto& [fixture, series] :
             {std::pair{"cbr/comicbox/Captain Science #001-cix-cbi.cbr", "Captain Science"},
              std::pair{"cbr/kavita/ComicInfo_duplicateInfos.rar", "BTOOOM!"}}) {
            SCOPED_TRACE(fixture);
            TempFolder alone;
            // The archive object is a temporary that ends with this statement, so the document has
            // to hold its own data.
            const auto document = ComicArchive(copyFixture(fixture, alone.path())).extractMetadata();
            ASSERT_TRUE(document.has_value());
            EXPECT_STREQ(document->child("ComicInfo").child_value("Series"), series);
        }
    }
}

TEST(ComicArchive, ToolProbeListsPresentToolsInOrder) {
    const auto tools = available_archive_tools();
    // Must hold before the indexed checks below. It also makes tar and 7-Zip a requirement for
    // running these tests, unlike unar.
    ASSERT_GE(tools.size(), 2u);
    EXPECT_EQ(tools[0], "tar");
    EXPECT_EQ(tools[1], SEVENZIP);

    // A tool installed meanwhile is seen by the next look-up, which runs none of them; a file
    // that is not executable, or a folder of that name, is no tool.
    TempFolder folder;
    const fs::path marker = folder.path() / "ran";
    const fs::path bin = folder.path() / "bin";
    const fs::path late = folder.path() / "late";
    // A folder named like a tool normally has its execute bits set, so a check of permissions
    // alone would take it for a program.
    fs::create_directories(bin / "unar");
    writeFile(bin / "unrar", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
    // The second folder does not exist yet. It is created after the first look-up, which shows
    // that PATH is searched again each time.
    const test::ScopedEnv onlyBin("PATH", bin.string() + ":" + late.string());
    EXPECT_EQ(available_archive_tools(), std::vector<std::string>{});
    fs::permissions(bin / "unrar", fs::perms::owner_all);
    fs::create_directory(late);
    fs::copy_file(bin / "unrar", late / SEVENZIP);
    fs::permissions(late / SEVENZIP, fs::perms::owner_all);
    // 7-Zip lies in the later PATH folder and still comes first, so the list follows the probe's
    // own order of tools and not that of PATH.
    EXPECT_EQ(available_archive_tools(), (std::vector<std::string>{SEVENZIP, "unrar"}));
    EXPECT_FALSE(fs::exists(marker));
}

TEST(ComicArchive, TheGivenToolsDecideTheFallBacks) {
    if (!hasTool("unar")) {
        GTEST_SKIP() << "unar is not installed";
    }
    // This RAR5 archive needs unar: 7-Zip fails on its compressed entries and tar cannot read
    // it. An archive told of no fall-back does not look for one itself.
    struct Case {
        std::vector<std::string> tools;
        bool extracted;
    };
    // With the full list the archive unpacks. The same list without unar has to fail even though
    // unar is installed here, and so does an empty list.
    const std::vector<Case> cases{{{"tar", SEVENZIP, "unar"}, true}, {{"tar", SEVENZIP}, false}, {{}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tools.size());
        Workspace ws;
        ComicArchive archive(copyFixture("cbr/comicbox/Captain Science #001-cbi.cbr", ws.archiveFolder),
                             c.tools);
        if (c.extracted) {
            archive.extract(ws.target);
            EXPECT_EQ(treeOf(ws.target), CAPTAIN_SCIENCE_PAGES);
        } else {
            EXPECT_THROW(archive.extract(ws.target), IoError);
        }
    }
}

// ---- Containment: archive entries are outside input -------------------------------------------

struct TarEntry {
    std::string name;
    char type = '0';  // '0' file, '2' symbolic link, '5' folder, '6' FIFO
    std::string data;
    std::string link;
};

// Writes width - 1 octal digits, padded with zeros, and a closing NUL: width 12 and value 1000
// give 00000001750. A value with more digits than that would be cut off at its end.
void octal(char* field, std::size_t width, unsigned long long value) {
    std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), value);
}

// A ustar archive, built byte by byte so that it can hold what no honest tool writes.
std::string tarArchive(const std::vector<TarEntry>& entries) {
    std::string out;
    for (const auto& e : entries) {
        // Filled with zeros, so fields not set below read as empty strings, and a short name or
        // link is already terminated.
        std::array<char, 512> header{};
        EXPECT_LT(e.name.size(), 100u);
        EXPECT_LT(e.link.size(), 100u);
        std::copy(e.name.begin(), e.name.end(), header.begin());
        // Offsets and widths are those of a ustar header. A folder gets 0755 because without the
        // execute bit a normal user could not create the files inside it.
        octal(&header[100], 8, e.type == '5' ? 0755 : 0644);
        octal(&header[108], 8, 0);
        octal(&header[116], 8, 0);
        octal(&header[124], 12, e.data.size());
        octal(&header[136], 12, 0);
        // The checksum is defined over a header whose own checksum field holds eight spaces, so
        // they go in before the sum is taken and the digits after it.
        std::fill(&header[148], &header[156], ' ');
        header[156] = e.type;
        std::copy(e.link.begin(), e.link.end(), &header[157]);
        // Six characters, so the NUL behind the five letters is copied as well; it is part of the
        // magic value.
        std::copy_n("ustar", 6, &header[257]);
        header[263] = '0';
        header[264] = '0';
        unsigned sum = 0;
        for (const char c : header) {
            // The sum is over unsigned bytes; where char is signed, a name byte from 0x80 up would
            // otherwise be subtracted.
            sum += static_cast<unsigned char>(c);
        }
        // Six digits and a NUL replace seven of the eight spaces and leave the last one. Six are
        // enough: 512 bytes of 255 sum to 130560, which is 377000 in octal.
        std::snprintf(&header[148], 8, "%06o", sum);
        out.append(header.data(), header.size());
        out += e.data;
        // Pads the data to whole blocks of 512: 8 bytes get 504 more, while 0 or 512 get none
        // thanks to the outer remainder.
        out.append((512 - e.data.size() % 512) % 512, '\0');
    }
    // Two blocks of zeros mark the end of a tar archive.
    out.append(1024, '\0');
    return out;
}

// Archive folder, target and an "outside" folder that a hostile archive aims at.
struct HostileWorkspace : Workspace {
    fs::path outside = root.path() / "outside";
    HostileWorkspace() { fs::create_directory(outside); }
};

// Relies on treeOf, which gives -1 to what is neither a folder nor a regular file and does not
// descend into linked folders.
void expectNoLinksOrSpecialFiles(const fs::path& folder) {
    for (const auto& [name, size] : treeOf(folder)) {
        EXPECT_GE(size, 0) << name << " is not a regular file";
    }
}

TEST(ComicArchive, HostileEntriesNeverWriteOutsideTheTarget) {
    HostileWorkspace ws;
    const std::string outside = ws.outside.string();
    const fs::path file = ws.archiveFolder / "hostile.cbt";
    // Covers a climb out of the target, an absolute path, and links with files addressed through
    // them. Each link stands before the file that uses it, since a tool that had made the link
    // would then write that file outside.
    writeFile(file, tarArchive({
                        {"good.jpg", '0', "good"},
                        {"../evil.jpg", '0', "evil"},
                        {outside + "/abs.jpg", '0', "abs"},
                        {"etc", '2', "", "/etc"},
                        {"link", '2', "", outside},
                        {"link/through.jpg", '0', "through"},
                        {"up", '2', "", "../outside"},
                        {"up/through2.jpg", '0', "through2"},
                    }));
    ComicArchive archive(file);
    try {
        archive.extract(ws.target);
    } catch (const IoError&) {
        // every tool refuses parts of it; what matters is where the bytes went
    }
    EXPECT_TRUE(fs::is_empty(ws.outside)) << "a tool wrote through a link";
    // The name ../evil.jpg, taken from the target folder, would land here in the root of the
    // workspace.
    EXPECT_FALSE(fs::exists(ws.root.path() / "evil.jpg"));
    EXPECT_FALSE(fs::exists(ws.archiveFolder / "evil.jpg"));
    EXPECT_FALSE(fs::exists(fs::path("/etc/through.jpg")));
    expectNoLinksOrSpecialFiles(ws.target);
}

TEST(ComicArchive, SpecialEntriesAreRemovedAfterSuccess) {
    HostileWorkspace ws;
    const fs::path file = ws.archiveFolder / "special.tar";
    writeFile(file, tarArchive({
                        {"pages/", '5'},
                        {"pages/01.jpg", '0', "page one"},
                        {"pages/fifo", '6'},
                    }));
    ComicArchive archive(file);
    // Not wrapped in a try block: a FIFO alone must not make the extraction fail, it must only be
    // gone afterwards while the page stays.
    archive.extract(ws.target);
    expectNoLinksOrSpecialFiles(ws.target);
    EXPECT_EQ(treeOf(ws.target).at("pages/01.jpg"), 8);
}

// Links are refused from the listing, before any tool writes, whatever the extractor would
// make of them: symbolic and hard links in tar, in compressed tar, in ZIP (Unix mode) and 7z.
TEST(ComicArchive, ArchivesWithLinksAreRefusedBeforeExtraction) {
    constexpr const char* LINKS =
        "Failed to extract archive. The archive holds links, which IKM does not unpack.";
    HostileWorkspace ws;
    const fs::path tree = ws.root.path() / "tree";
    fs::create_directories(tree / "pages");
    writeFile(tree / "pages" / "01.jpg", "page one");
    struct Case {
        std::string what;
        std::function<void(const fs::path& dir)> makeLink;
        std::vector<std::string> command;  // run in tree; "ARCHIVE" is the archive's path
        std::string name;
    };
    // Makes a link to the outside folder, so a tool that recreated it and wrote through it would
    // leave something there for the last check to find.
    const auto symlinkOut = [&](const fs::path& dir) {
        fs::create_directory_symlink(ws.outside, dir / "out");
    };
    const auto hardLink = [](const fs::path& dir) {
        fs::create_hard_link(dir / "pages" / "01.jpg", dir / "02.jpg");
    };
    // zip needs -y and 7-Zip -snl to store a link as a link. Without them the archive would hold
    // what the link points at and there would be nothing to refuse.
    const std::vector<Case> cases{
        {"tar, symbolic link", symlinkOut, {"tar", "cf", "ARCHIVE", "."}, "links.cbt"},
        {"tar, hard link", hardLink, {"tar", "cf", "ARCHIVE", "."}, "hard.cbt"},
        {"tar.gz, symbolic link", symlinkOut, {"tar", "czf", "ARCHIVE", "."}, "links.tar.gz"},
        {"zip, symbolic link", symlinkOut, {"zip", "-qry", "ARCHIVE", "."}, "links.cbz"},
        {"7z, symbolic link", symlinkOut, {SEVENZIP, "a", "-snl", "ARCHIVE", "."}, "links.cb7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy of the tree for each case, so that one case's link does not end up in the
        // next case's archive.
        const fs::path dir = ws.root.path() / ("src-" + c.name);
        fs::copy(tree, dir, fs::copy_options::recursive);
        c.makeLink(dir);
        const fs::path archivePath = ws.archiveFolder / c.name;
        // The tools pack the current folder, hence the cd. Each argument is set in single quotes,
        // which copes with spaces but not with a single quote inside a path.
        std::string command = "cd '" + dir.string() + "' &&";
        for (const std::string& arg : c.command) {
            command += " '" + (arg == "ARCHIVE" ? archivePath.string() : arg) + "'";
        }
        ASSERT_EQ(std::system((command + " >/dev/null").c_str()), 0) << command;
        const fs::path target = ws.root.path() / ("out-" + c.name);
        fs::create_directory(target);
        ComicArchive archive(archivePath);
        try {
            archive.extract(target);
            ADD_FAILURE() << "extracted an archive with links";
        } catch (const IoError& e) {
            EXPECT_STREQ(e.what(), LINKS);
        }
        EXPECT_TRUE(fs::is_empty(target)) << "a tool ran";
        // Removed so that the next archive is alone in the folder again.
        fs::remove(archivePath);
    }
    EXPECT_TRUE(fs::is_empty(ws.outside));
}

TEST(ComicArchive, LinksLeftInTheTargetAreNotFollowed) {
    // A fused target may hold what an earlier step left; a tool would write through a link.
    HostileWorkspace ws;
    // The archive's only file is pages/01.jpg, so a tool that followed this link would create
    // 01.jpg in the outside folder.
    fs::create_directory_symlink(ws.outside, ws.target / "pages");
    ASSERT_EQ(::mkfifo((ws.target / "fifo").c_str(), 0600), 0);
    const fs::path file = ws.archiveFolder / "pages.tar";
    writeFile(file, tarArchive({{"pages/01.jpg", '0', "page one"}}));
    ComicArchive archive(file);
    archive.extract(ws.target);
    EXPECT_TRUE(fs::is_empty(ws.outside));
    // The FIFO is gone from the tree, and pages must now be a real folder, as treeOf would have
    // listed a link under its own name with -1.
    EXPECT_EQ(treeOf(ws.target), (std::map<std::string, long long>{{"pages/01.jpg", 8}}));
}

// ---- Bounds: entries, time and output of every tool run ---------------------------------------

// Archives that would exhaust the inodes or hide an overlap are refused from their central
// directory or listing, before any tool writes.
TEST(ComicArchive, RefusedBeforeAnyToolWrites) {
    // Used for a claimed size of MAX - 8. The first entry's data starts at 35, after 30 bytes of
    // header and 5 of name, and 35 + MAX - 8 wraps to 26. That lies before the second entry at
    // 1035, so a check that adds without regard to overflow would see no overlap.
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    std::vector<test::ZipBytesEntry> million;
    // The bound is inclusive and gives 100001 entries, one over the limit. That is also more than
    // 65535, so zipBytes writes the ZIP64 end records and the count has to be read from there.
    for (int i = 0; i <= 100000; ++i) {
        million.push_back({"e" + std::to_string(i), ""});
    }
    // A tar has no central directory to count from, so this case needs a listing by the tool. Four
    // entries against a limit of 3 are enough.
    std::vector<TarEntry> four{
        {"a.jpg", '0', "a"}, {"b.jpg", '0', "b"}, {"c.jpg", '0', "c"}, {"d.jpg", '0', "d"}};
    struct Case {
        std::string what;
        std::string name;
        std::string bytes;
        std::uint64_t maxEntries;
        std::string message;
    };
    const std::vector<Case> cases{
        {"100001 empty entries", "many.cbz", test::zipBytes(million), 100000,
         "Failed to extract archive. The archive holds more than 100000 entries."},
        {"more entries than allowed, from the listing", "four.cbt", tarArchive(four), 3,
         "Failed to extract archive. The archive holds more than 3 entries."},
        {"a size near 2^64 that hides an overlap", "wrap.cbz",
         test::zipBytes(
             {{"a.jpg", std::string(1000, 'a'), 0100644, MAX - 8}, {"b.jpg", std::string(1000, 'b')}}),
         100000, "Failed to extract archive. Its entries share their data, as only a ZIP bomb does."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Workspace ws;
        writeFile(ws.archiveFolder / c.name, c.bytes);
        // Changes one limit and leaves the others at their defaults, so the count alone decides
        // the second case.
        ArchiveLimits limits;
        limits.maxEntries = c.maxEntries;
        ComicArchive archive(ws.archiveFolder / c.name, available_archive_tools(), limits);
        try {
            archive.extract(ws.target);
            ADD_FAILURE() << "extracted";
        } catch (const IoError& e) {
            // One side is a std::string, so this compares the text and not two pointers.
            EXPECT_EQ(e.what(), c.message);
        }
        EXPECT_TRUE(fs::is_empty(ws.target)) << "a tool wrote";
    }
}

// A tool that hangs or reports without end is stopped, and every archive call says why.
TEST(ComicArchive, ToolRunsHaveADeadlineAndAnOutputCap) {
    struct Case {
        const char* what;
        // The body of a shell script that takes the place of 7-Zip. With exec the command replaces
        // the shell, so stopping the started process stops the command too and leaves no child
        // holding the output open.
        std::string script;
        const char* message;
    };
    const std::vector<Case> cases{
        {"a 7-Zip that hangs", "exec sleep 60", "Failed to read archive. The archive tool takes too long."},
        {"a 7-Zip that lists without end", "exec cat /dev/zero",
         "Failed to read archive. Its list of entries is too long."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Workspace ws;
        // A 7z archive: a ZIP is read without any tool.
        const fs::path file = copyFixture("cb7/komga/7zip.7z", ws.archiveFolder, "book.cb7");
        test::FakeTools tools;
        // The fake tools' folder stands first on PATH, so a look-up by name finds this script
        // before an installed 7-Zip.
        tools.add(SEVENZIP, c.script);
        ArchiveLimits limits;
        // With nothing added per MiB the deadline is 300 ms whatever the size of the archive. The
        // endless output has to pass the 1 MiB cap within that time, or the other message would
        // appear.
        limits.baseTime = std::chrono::milliseconds(300);
        limits.timePerMiB = std::chrono::milliseconds(0);
        limits.listingBytes = 1 << 20;
        const std::vector<std::pair<const char*, std::function<void(ComicArchive&)>>> calls{
            {"type", [](ComicArchive& a) { a.type(); }},
            {"extract", [&](ComicArchive& a) { a.extract(ws.target); }},
            {"metadataEntries", [](ComicArchive& a) { a.metadataEntries(); }},
            {"extractMetadata", [](ComicArchive& a) { a.extractMetadata(); }},
        };
        for (const auto& [name, call] : calls) {
            SCOPED_TRACE(name);
            // A new object for each call, so that nothing remembered from an earlier failure can
            // answer for this one. It stands outside the try, so the constructor must not fail
            // because of the fake tool.
            ComicArchive archive(file, {"tar", SEVENZIP}, limits);
            try {
                call(archive);
                ADD_FAILURE() << "no error";
            } catch (const IoError& e) {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
        // Checked after the four calls, one of which is extract(): being stopped must leave
        // nothing behind in the target.
        EXPECT_TRUE(fs::is_empty(ws.target));
    }
}

}  // namespace
}  // namespace ikm
