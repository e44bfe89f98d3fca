/*
 * Drives the EPUB to MOBI path end to end: makeMOBI runs a fake kindlegen over a list of EPUBs,
 * then makeMOBIFix patches each MOBI and settles what happens to the EPUB. The fixture puts the
 * fake tool first on PATH, and the environment variable IKM_FAKE_KINDLEGEN picks its behaviour,
 * for all books or by file stem. Tests build a book with epub(), convert it, and only then patch
 * it, since the patch works on the file the conversion left. The two plain tests check the pool
 * size and the reading of exit status and output without any process.
 */
#include "packaging/kindlegen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <mutex>
#include <optional>

#include "common/test_support.h"
#include "packaging/dualmetafix.h"
#include "packaging/zip.h"
#include "startup/shared/interim_journal.h"
#include "startup/shared/subprocess.h"
#include "startup/shared/unique_fd.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::ScopedEnv;
using test::ScratchDir;
using test::writeFile;

// Given to makeMOBIFix and expected back unchanged in EXTH record 113 of both headers.
constexpr const char* UUID = "6fa459ea-ee8a-4ca4-894e-db77e160355e";

// The test folder comes first, so the fake tool wins over a kindlegen installed on the machine,
// while the rest of PATH stays usable for other programs. With PATH unset no colon is appended,
// because an empty PATH element means the current directory.
std::string pathWithStandIn() {
    const char* path = ::getenv("PATH");
    return (fs::path(IKM_BINARY_DIR) / "test-tools").string() +
           (path != nullptr ? std::string(":") + path : "");
}

using ikm::test::RecordingReporter;

// The members set the environment before each test body runs. A test that needs another outcome
// declares its own ScopedEnv in a narrower scope, over the one here.
class KindleGenTest : public ::testing::Test {
protected:
    // A small EPUB whose package document names the title.
    fs::path epub(const std::string& stem, const std::string& title = "A Comic") const {
        // The tree is named after the stem, so several books can be built in one scratch folder
        // without sharing files.
        const fs::path tree = scratch_ / ("tree-" + stem);
        writeFile(tree / "mimetype", "application/epub+zip");
        writeFile(tree / "META-INF" / "container.xml",
                  "<?xml version=\"1.0\"?>\n<container version=\"1.0\" "
                  "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles>"
                  "<rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>"
                  "</rootfiles></container>\n");
        // The title goes into the XML as it is, so the caller has to escape it: "Tom &amp; Jerry"
        // here is the title "Tom & Jerry".
        writeFile(tree / "OEBPS" / "content.opf",
                  "<?xml version=\"1.0\"?>\n<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\">"
                  "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>" +
                      title + "</dc:title></metadata></package>\n");
        // The last argument asks for EPUB packing. makeZIP appends ".zip" to the name it gets, so
        // stem "a" gives a.zip, which is then renamed to a.epub.
        const fs::path zip = makeZIP(scratch_ / stem, tree, quiet_, true);
        const fs::path out = scratch_ / (stem + ".epub");
        fs::rename(zip, out);
        // Tests that list the scratch folder expect nothing but the book's own files, so the
        // source tree must not stay behind.
        fs::remove_all(tree);
        return out;
    }

    ScratchDir scratch_;
    // Mutable because epub() is const and still has to hand makeZIP a reporter it can modify.
    mutable SilentReporter quiet_;
    ScopedEnv path_{"PATH", pathWithStandIn()};
    ScopedEnv mode_{"IKM_FAKE_KINDLEGEN", std::nullopt};
};

// The steps lie just above 2 and 4 decimal gigabytes: 2000000000 bytes still gives one worker and
// 2000000001 gives two. 4294967296 bytes is exactly 4 GiB but more than 4 GB, so it gets four; a
// limit counted in binary units would leave it at two. Zero bytes still gives one worker, so the
// pool is not empty.
TEST(KindleGenPool, SizeByPhysicalMemoryInDecimalGigabytes) {
    const struct {
        std::uint64_t bytes;
        unsigned workers;
    } cases[] = {{0, 1},          {1000000000, 1},    {2000000000, 1},    {2000000001, 2},
                 {4000000000, 2}, {4294967296ull, 4}, {64000000000ull, 4}};
    for (const auto& c : cases) {
        EXPECT_EQ(kindleGenPoolSize(c.bytes), c.workers) << c.bytes;
    }
}

// Status 0 is success whatever the output says. Otherwise the first line that is recognised
// decides: with status 2, an error followed by "built successfully" gives code 1 and the error
// line, while the same two kinds of line in the other order give code 0. E23026 becomes the code
// itself, with a message only if it stands on an Error line. With no known line, the status and
// the whole output are passed on, negative statuses included.
TEST(KindleGenOutput, ResultRules) {
    const fs::path e = "/books/v.epub";
    const struct {
        int status;
        const char* output;
        // Messages are expected without line ends, also for output with CRLF, except where the
        // whole output is handed over.
        MobiResult expected;
    } cases[] = {
        {0, "Error(x):E1: ignored when the status is 0\n", {0, "", e}},
        {1, "Info(prcgen):I1037: Mobi file built with WARNINGS!\n", {0, "", e}},
        {1, "a\r\nInfo(prcgen):I1036: Mobi file built successfully\r\n", {0, "", e}},
        {2,
         "Error(prcgen):E1: first\nInfo(prcgen):I1036: Mobi file built successfully\n",
         {1, "Error(prcgen):E1: first", e}},
        {2, "Error(a):E1: one\r\nError(b):E2: two\n", {1, "Error(a):E1: one", e}},
        {2, "Info(prcgen):E23026: too big\n", {23026, "", e}},
        {2, "Error(prcgen):E23026: too big\n", {23026, "Error(prcgen):E23026: too big", e}},
        {2, "Info(prcgen):I1036: Mobi file built successfully\nError(a):E1: late\n", {0, "", e}},
        {3, "nothing known\n", {3, "nothing known\n", e}},
        {-1073740791, "", {-1073740791, "", e}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kindleGenResult(c.status, c.output, e), c.expected) << c.output;
    }
}

// Checks the setup the other tests rest on: the program is found by bare name through the
// fixture's PATH and prints the expected banner. Both streams are merged, so the banner counts on
// either one.
TEST_F(KindleGenTest, StandInAnswersThePresenceCheck) {
    RunOptions run;
    run.captureStdout = true;
    run.stderrToStdout = true;
    const RunResult r = subprocess_run({"kindlegen", "-locale", "en"}, run);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Amazon kindlegen(Linux) V2.9 build "), std::string::npos) << r.out;
}

TEST_F(KindleGenTest, ConvertsAndPatchesWithTheDocumentTypeOfTheProfile) {
    const struct {
        const char* profile;
        bool keepEpub;
        const char* doctype;
    } cases[] = {
        {"KV", false, "PDOC"}, {"KS", true, "PDOC"}, {"Custom", true, "EBOK"}, {"KoC", false, "EBOK"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        // The profile is part of the stem, so each round has its own EPUB and MOBI in the shared
        // scratch folder. The escaped ampersand lets the title check below tell decoded text from
        // raw XML.
        const fs::path book = epub(std::string("book-") + c.profile, "Tom &amp; Jerry");
        const std::vector<MobiResult> results = makeMOBI({book}, quiet_);
        ASSERT_EQ(results, (std::vector<MobiResult>{{0, "", book}}));
        Options options;
        options.profile = c.profile;
        options.keep_epub = c.keepEpub;
        // Taken before the patch, to show later that the patch rewrites records without changing
        // the file's length.
        const std::uintmax_t written = fs::file_size(mobiPath(book));
        std::vector<fs::path> placed;
        // The callback collects every path it is told about, so the comparison below fails both
        // when it is not called and when it is called twice.
        const MobiFixResult fix =
            makeMOBIFix(options, book, UUID, [&](const fs::path& p) { placed.push_back(p); });
        ASSERT_TRUE(fix.ok) << fix.error;
        EXPECT_EQ(placed, std::vector<fs::path>{mobiPath(book)});
        EXPECT_EQ(fs::exists(book), c.keepEpub);
        // Patched where it lies: no second name, no private folder left beside it.
        EXPECT_FALSE(fs::exists(mobiTocleanPath(book)));
        const std::string mobi = readFile(mobiPath(book));
        EXPECT_EQ(mobi.size(), written);
        const MobiView file(reinterpret_cast<const std::uint8_t*>(mobi.data()), mobi.size());
        const MobiBytes section0 = readsection(file, 0);
        // EXTH record 121 of the first header gives the section number of the second, KF8 header.
        // A reader may use either one, so the loop checks that both were patched.
        const std::uint32_t kf8 = getint(read_exth(section0, 121).at(0), 0);
        for (const std::uint32_t n : {0u, kf8}) {
            const MobiBytes header = readsection(file, n);
            const auto text = [](const MobiBytes& b) { return std::string(b.begin(), b.end()); };
            EXPECT_EQ(text(read_exth(header, 501).at(0)), c.doctype);
            EXPECT_EQ(text(read_exth(header, 113).at(0)), UUID);
            const std::string h = text(header);
            // The header holds the offset of the full title at byte 84 and its length at byte 88,
            // the offset counting from the start of the same section.
            EXPECT_EQ(h.substr(getint(header, 84), getint(header, 88)),
                      "Tom & Jerry");  // title from the package
        }
    }
}

// A MOBI on disk does not prove success: "errorthensuccess" leaves one although its code is 1. A
// run ended by a signal reports 128 plus the signal number, as shells do, so SIGABRT (6 on Linux)
// gives 134.
TEST_F(KindleGenTest, EachKindleGenOutcomeGivesItsCodeAndKeepsTheEpub) {
    const struct {
        const char* mode;
        std::int64_t code;
        const char* message;  // exact, or a part of the whole output when whole is set
        bool whole;
        bool mobi;
    } cases[] = {
        {"ok", 0, "", false, true},
        {"warnings", 0, "", false, true},
        {"successnonzero", 0, "", false, true},
        {"error", 1, "Error(prcgen):E21018: Enhanced Mobi building failed!", false, false},
        {"errorthensuccess", 1, "Error(prcgen):E24010: Hyperlink not resolved", false, true},
        {"e23026", 23026, "Error(prcgen):E23026: Mobi file could not be built: the book is too large.", false,
         false},
        {"fail", 3, "Info(prcgen):I1049: Building the file\n", true, false},
        {"crash", 128 + SIGABRT, "Info(prcgen):I1049: Building  the file\n", true,
         false},  // the 0xFF byte dropped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // Lives for one round only, so each case starts the tool with its own mode.
        const ScopedEnv mode("IKM_FAKE_KINDLEGEN", c.mode);
        const fs::path book = epub(std::string("v-") + c.mode);
        const std::vector<MobiResult> results = makeMOBI({book}, quiet_);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].code, c.code);
        EXPECT_EQ(results[0].epub, book);
        // When no line of the output is recognised, the message is the full output, so the banner
        // and the given fragment are both looked for inside it instead of comparing the text
        // exactly.
        if (c.whole) {
            EXPECT_NE(results[0].message.find("Amazon kindlegen(Linux) V2.9"), std::string::npos);
            EXPECT_NE(results[0].message.find(c.message), std::string::npos) << results[0].message;
        } else {
            EXPECT_EQ(results[0].message, c.message);
        }
        // The EPUB stays after success as well, because removing it is left to makeMOBIFix.
        EXPECT_TRUE(fs::exists(book));
        EXPECT_EQ(fs::exists(mobiPath(book)), c.mobi);
    }
}

// The mode for "big" is error, so running the tool on it would give code 1 and an error text. Code
// 23026 with an empty message therefore shows that the size check answered before any run. The
// limit itself is refused, and one byte less is converted.
TEST_F(KindleGenTest, EpubsOf600MebibytesAreRefusedWithoutKindleGen) {
    const ScopedEnv mode("IKM_FAKE_KINDLEGEN", "big=error,limit=ok");
    const fs::path big = scratch_ / "big.epub";
    const fs::path limit = scratch_ / "limit.epub";
    writeFile(big, "");
    writeFile(limit, "");
    fs::resize_file(big, KINDLEGEN_MAX_EPUB_SIZE);  // sparse: no disk space used
    fs::resize_file(limit, KINDLEGEN_MAX_EPUB_SIZE - 1);
    EXPECT_EQ(makeMOBI({big}, quiet_), (std::vector<MobiResult>{{23026, "", big}}));
    EXPECT_FALSE(fs::exists(mobiPath(big)));
    EXPECT_EQ(makeMOBI({limit}, quiet_), (std::vector<MobiResult>{{0, "", limit}}));
    EXPECT_TRUE(fs::exists(mobiPath(limit)));
}

TEST_F(KindleGenTest, FirstFailureStopsTheOtherRuns) {
    const ScopedEnv mode("IKM_FAKE_KINDLEGEN", "one=error,two=hang");
    const fs::path one = epub("one");
    const fs::path two = epub("two");
    // "two" would sleep for minutes: the test ends only because it is killed or never started.
    const std::vector<MobiResult> results = makeMOBI({one, two}, quiet_);
    // The stopped or unstarted book adds no entry at all, so the result list can be shorter than
    // the input list. Callers have to match results by their epub path, not by position.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].code, 1);
    EXPECT_EQ(results[0].epub, one);
    EXPECT_FALSE(fs::exists(mobiPath(two)));
    EXPECT_TRUE(fs::exists(one));
    EXPECT_TRUE(fs::exists(two));
}

TEST_F(KindleGenTest, GuiGetsOneTickPerRunAndAnAbortStopsThePool) {
    {
        RecordingReporter gui;
        const fs::path a = epub("a");
        const fs::path b = epub("b");
        std::vector<MobiResult> results = makeMOBI({a, b}, gui);
        // Runs in the pool may finish in any order, so the results are sorted by path before the
        // comparison.
        std::sort(results.begin(), results.end(),
                  [](const auto& x, const auto& y) { return x.epub < y.epub; });
        EXPECT_EQ(results, (std::vector<MobiResult>{{0, "", a}, {0, "", b}}));
        EXPECT_EQ(gui.ticks(), (std::vector<std::string>{"tick", "tick"}));
    }
    {
        const ScopedEnv mode("IKM_FAKE_KINDLEGEN", "slow=hang");
        RecordingReporter gui("", 1);  // the user aborts after the first run
        const fs::path quick = epub("quick");
        const fs::path slow = epub("slow");
        // The reporter's stop token is what links its abort to the pool. "slow" would hang, so the
        // call can return only because the token ends that run or keeps it from starting; either
        // way it adds neither a result nor a tick.
        const std::vector<MobiResult> results = makeMOBI({quick, slow}, gui, gui.stopSource().get_token());
        EXPECT_EQ(results, (std::vector<MobiResult>{{0, "", quick}}));
        EXPECT_EQ(gui.ticks(), (std::vector<std::string>{"tick"}));
    }
}

// PATH names a folder that was not created, so no tool can be found. The outcome is an empty list
// and not an error code, which means an empty result must not be taken for success.
TEST_F(KindleGenTest, WithoutKindleGenARunContributesNoResult) {
    const ScopedEnv path("PATH", (scratch_ / "no-tools").string());
    EXPECT_TRUE(makeMOBI({scratch_ / "x.epub"}, quiet_).empty());
}

TEST_F(KindleGenTest, FileNameLikeAnOptionIsPassedAsAPath) {
    const fs::path book = epub("-x");
    const fs::path cwd = fs::current_path();
    // The bare name "-x.epub" only resolves from inside the scratch folder. The current folder
    // belongs to the whole process, so it is put back before the first ASSERT, which could
    // otherwise return early and leave later tests in the wrong place.
    fs::current_path(scratch_.path());
    const std::vector<MobiResult> results = makeMOBI({"-x.epub"}, quiet_);
    fs::current_path(cwd);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].code, 0) << results[0].message;
    EXPECT_TRUE(fs::exists(mobiPath(book)));
}

// The two kinds of failure arrive differently: a MOBI that is missing throws filesystem_error,
// while one with unusable content comes back as a result with ok false and a text.
TEST_F(KindleGenTest, PatchFailures) {
    Options options;
    // KindleGen claimed success but wrote nothing: the rename fails and ends the book.
    {
        const ScopedEnv mode("IKM_FAKE_KINDLEGEN", "nomobi");
        const fs::path book = epub("empty");
        ASSERT_EQ(makeMOBI({book}, quiet_), (std::vector<MobiResult>{{0, "", book}}));
        EXPECT_THROW(makeMOBIFix(options, book, UUID), fs::filesystem_error);
    }
    // A file that is no MOBI: an unsuccessful result with the patch's text; KindleGen's file
    // and the EPUB stay as they were (the EPUB is the book while no MOBI is).
    {
        const fs::path book = scratch_ / "junk.epub";
        writeFile(book, "epub");
        // 200 bytes reach past offset 68, where the type field of a MOBI file ends, so the content
        // is wrong there and not merely missing.
        writeFile(mobiPath(book), std::string(200, 'x'));
        // Asks for the EPUB to be dropped, which makes its survival below a real check: a failed
        // patch overrides the option.
        options.keep_epub = false;
        const MobiFixResult fix = makeMOBIFix(options, book, UUID);
        EXPECT_FALSE(fix.ok);
        EXPECT_EQ(fix.error, "not a MOBI file");
        EXPECT_EQ(readFile(book), "epub");
        EXPECT_EQ(readFile(mobiPath(book)), std::string(200, 'x'));
        EXPECT_FALSE(fs::exists(mobiTocleanPath(book)));
    }
}

// The name claimed for the MOBI is never given up: the patched file takes KindleGen's place in
// one step, a link planted there is not followed, and a file put there by someone else is
// left alone.
TEST_F(KindleGenTest, ThePatchNeverFreesTheMobiName) {
    Options options;
    options.profile = "KV";
    // Sorted because directory_iterator gives entries in no fixed order.
    const auto entries = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(scratch_.path())) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    // A link at the MOBI name to a file of the user's: refused, the file untouched.
    {
        const fs::path book = epub("linked");
        const fs::path theirs = scratch_ / "theirs.mobi";
        writeFile(theirs, "the user's own book");
        // The book is not converted here; the link takes the place where the tool's output would
        // be.
        fs::create_symlink(theirs, mobiPath(book));
        EXPECT_THROW(makeMOBIFix(options, book, UUID), fs::filesystem_error);
        EXPECT_EQ(readFile(theirs), "the user's own book");
        EXPECT_TRUE(fs::is_symlink(mobiPath(book)));
        EXPECT_TRUE(fs::exists(book));
        // remove() deletes the link and not its target. All three files have to go, since the next
        // block compares the full listing of the folder.
        fs::remove(mobiPath(book));
        fs::remove(theirs);
        fs::remove(book);
    }
    // The MOBI's inode changes once (the patched file) and the EPUB goes only after it.
    {
        const fs::path book = epub("swapped");
        ASSERT_EQ(makeMOBI({book}, quiet_).size(), 1u);
        bool epubThereWhenPlaced = false;
        // The callback runs between two steps: the patched MOBI already has its final name and the
        // EPUB is not yet removed. At no moment is the book without a complete file.
        const MobiFixResult fix = makeMOBIFix(options, book, UUID, [&](const fs::path& p) {
            epubThereWhenPlaced = fs::exists(book);
            // The type and creator fields of the Palm database header, four bytes each, start at
            // byte 60.
            EXPECT_EQ(readFile(p).substr(60, 8), "BOOKMOBI");
        });
        ASSERT_TRUE(fix.ok) << fix.error;
        EXPECT_TRUE(epubThereWhenPlaced);
        EXPECT_FALSE(fs::exists(book));
        // Comparing the whole listing also catches a temporary file or folder left over from the
        // patch.
        EXPECT_EQ(entries(), std::vector<std::string>{"swapped.mobi"});
    }
}

// With the job's interim journal: KindleGen's file is recorded before the patch, and no entry of
// a finished book is live once it is in place (what a kill from then on leaves to the sweep).
TEST_F(KindleGenTest, ThePatchEndsTheInterimEntriesOfTheFinishedBooks) {
    // O_NOFOLLOW makes the open fail on a symbolic link, so the identity is that of the file at
    // this name and not of a link's target.
    const auto identity = [](const fs::path& file) {
        const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        return identityOf(fd.get());
    };
    for (const bool keepEpub : {false, true}) {
        SCOPED_TRACE(keepEpub ? "MOBI+EPUB" : "MOBI");
        const fs::path book = epub(keepEpub ? "kept" : "dropped");
        ASSERT_EQ(makeMOBI({book}, quiet_).size(), 1u);
        // KindleGen wrote a file of its own: only the EPUB is recorded so far.
        InterimJournal journal(scratch_.path());
        // The entry holds the bare file name, not the path; the journal was opened for the folder
        // that contains it.
        const std::vector<InterimEntry> epubOnly{{book.filename().string(), identity(book)}};
        journal.add(book, epubOnly[0].identity);
        Options options;
        options.profile = "KV";
        options.keep_epub = keepEpub;
        // Stays without a value if the callback does not run, which an empty vector could not be
        // told apart from a journal with no live entries.
        std::optional<std::vector<InterimEntry>> whenPlaced;
        const MobiFixResult fix = makeMOBIFix(
            options, book, UUID,
            [&](const fs::path&) {
                const UniqueFd folder(
                    ::open(journal.stagingFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                // Reads the records back from disk and not from the journal object, because the
                // disk is all that a later sweep has after a kill.
                whenPlaced = readInterimJournal(folder.get());
            },
            &journal);
        ASSERT_TRUE(fix.ok) << fix.error;
        ASSERT_TRUE(whenPlaced.has_value());
        // Until the MOBI is in place, the EPUB is the book; a kept one is finished just before.
        EXPECT_EQ(*whenPlaced, keepEpub ? std::vector<InterimEntry>{} : epubOnly);
        EXPECT_TRUE(journal.entries().empty());
        // Ended entries are gone from entries(), but their "add" records are still in the file's
        // text, so the search below can show that the MOBI was recorded at some time.
        const std::string records = readFile(journal.stagingFolder() / INTERIM_JOURNAL);
        EXPECT_NE(records.find("add "), std::string::npos);
        // The space before and the newline after make the search match the whole name at the end
        // of a record, such as " kept.mobi", and not a part of a longer name.
        const std::string mobiName = " " + mobiPath(book).filename().string() + "\n";
        EXPECT_NE(records.find(mobiName), std::string::npos) << "KindleGen's file is recorded: " << records;
        EXPECT_EQ(fs::exists(book), keepEpub);
    }
}

// The EPUB goes at the end only while it is the file the job made: one the user put in its place
// meanwhile stays, with and without the job's journal.
TEST_F(KindleGenTest, TheEpubGoesOnlyWhileItIsTheJobsOwn) {
    for (const bool journaled : {false, true}) {
        SCOPED_TRACE(journaled ? "with the journal" : "without a journal");
        const fs::path book = epub(journaled ? "journaled" : "plain");
        ASSERT_EQ(makeMOBI({book}, quiet_).size(), 1u);
        // Optional because only one of the two rounds has a journal; the other passes a null
        // pointer to makeMOBIFix.
        std::optional<InterimJournal> journal;
        if (journaled) {
            journal.emplace(scratch_.path());
            const UniqueFd fd(::open(book.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            journal->add(book, identityOf(fd.get()));
        }
        Options options;
        options.profile = "KV";
        const fs::path users = scratch_.path() / "users-own.epub";
        const MobiFixResult fix = makeMOBIFix(
            options, book, UUID,
            [&](const fs::path&) {
                // Made while the job's EPUB still exists, so it is another inode.
                writeFile(users, "the user's EPUB");
                // The rename replaces the name in one step while the old inode is still in use.
                // Had the EPUB been deleted first, the new file could have received the same inode
                // number and passed for the job's own.
                fs::rename(users, book);
            },
            journal ? &*journal : nullptr);
        ASSERT_TRUE(fix.ok) << fix.error;
        // The options leave keep_epub at its default, which removes the job's EPUB, so only the
        // identity check can have saved this file.
        EXPECT_EQ(readFile(book), "the user's EPUB");
        EXPECT_TRUE(fs::exists(mobiPath(book)));
    }
}

}  // namespace
}  // namespace ikm
