// A careless and a hostile user against a small library: many runs at once into one folder,
// runs killed at random moments, Ctrl-C, names and links planted where the books go, a full
// disk. Whatever happens, nothing of the user's changes and no half-made book has a final name.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/test_support.h"
#include "startup/running_program.h"
#include "startup/shared/claim_file.h"
#include "startup/shared/program_lookup.h"
#include "startup/shared/subprocess.h"
#include "startup/shared/sweep.h"

namespace ikm::test {
namespace {

using namespace std::chrono_literals;

// The delays of the kills and interrupts come from this seed: a failing round can be replayed.
constexpr unsigned SEED = 20240917;

// Until temporary folders appear with their owner marker or not at all, a kill between the
// making of a folder and its marker leaves an empty folder that no sweep can prove ours (see
// HostileKill.AKillBeforeTheMarkerLeavesNothingTheNextRunCannotTake).
constexpr bool UNMARKED_FOLDERS_ARE_TAKEN = true;

// A library: the user's sources below in/, the books into out/, the runs' TMPDIR tmp/, and the
// user's other things in user/.
struct Library {
    ScratchDir dir;
    fs::path in = dir / "in";
    fs::path out = dir / "out";
    fs::path tmp = dir / "tmp";
    fs::path user = dir / "user";
    Library() {
        for (const fs::path& p : {in, out, tmp, user}) {
            fs::create_directories(p);
        }
    }
    std::map<std::string, std::string> env() const { return {{"TMPDIR", tmp.string()}}; }
};

// A small folder source: five pages of a real comic and its ComicInfo.xml.
void copyPages(const fs::path& folder) {
    const fs::path rel = "folders/comicbox-Captain Science 001";
    for (const fs::directory_entry& e : fs::directory_iterator(fixture(rel))) {
        copyFixture(rel / e.path().filename(), folder);
    }
}

fs::path z2i() { return fs::path(IKM_BINARY_DIR) / "bin" / "ikm-z2i"; }

// A whole ZIP: every entry's data matches its checksum (unzip -t).
bool wholeZip(const fs::path& file) {
    RunOptions o;
    o.captureStdout = true;
    o.stderrToStdout = true;
    return subprocess_run({"unzip", "-tqq", file.string()}, o).status == 0;
}

bool isBookName(const fs::path& p) {
    const std::string name = p.filename().string();
    return name.ends_with(".epub") || name.ends_with(".cbz");
}

// The title written into a book: the EPUB's package title or the CBZ's ComicInfo Title.
std::string bookTitle(const fs::path& book) {
    const bool cbz = book.extension() == ".cbz";
    const std::string text = zipEntry(book, cbz ? "ComicInfo.xml" : "OEBPS/content.opf");
    const std::string open = cbz ? "<Title>" : "<dc:title>";
    const std::string close = cbz ? "</Title>" : "</dc:title>";
    const std::size_t start = text.find(open);
    const std::size_t end = text.find(close);
    return start == std::string::npos || end == std::string::npos
               ? std::string()
               : text.substr(start + open.size(), end - start - open.size());
}

// What lstat sees at p: a file's bytes, a link's target, a folder's permissions.
std::string describe(const fs::path& p) {
    const fs::file_status st = fs::symlink_status(p);
    switch (st.type()) {
        case fs::file_type::symlink:
            return "link " + fs::read_symlink(p).string();
        case fs::file_type::regular:
            return "file " + readFile(p);
        case fs::file_type::directory:
            return "folder " + std::to_string(static_cast<unsigned>(st.permissions()));
        case fs::file_type::not_found:
            return "missing";
        default:
            return "other";
    }
}

// Every entry at and below the given paths (links not followed), described.
std::map<std::string, std::string> snapshot(const std::vector<fs::path>& paths) {
    std::map<std::string, std::string> seen;
    for (const fs::path& p : paths) {
        seen[p.string()] = describe(p);
        if (fs::is_directory(fs::symlink_status(p))) {
            for (const fs::directory_entry& e : fs::recursive_directory_iterator(p)) {
                seen[e.path().string()] = describe(e.path());
            }
        }
    }
    return seen;
}

// The names directly in folder.
std::set<std::string> names(const fs::path& folder) {
    std::set<std::string> found;
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
        found.insert(e.path().filename().string());
    }
    return found;
}

// The regular files under a book name directly in folder that are not in `except`.
std::vector<fs::path> books(const fs::path& folder, const std::set<std::string>& except = {}) {
    std::vector<fs::path> found;
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
        if (e.is_regular_file() && !e.is_symlink() && isBookName(e.path()) &&
            !except.contains(e.path().filename().string())) {
            found.push_back(e.path());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

// An empty folder under a temporary folder's name, or one holding only a marker cut short:
// what a run killed between making a temporary folder and marking it leaves.
bool unmarkedTempFolder(const fs::path& p) {
    const std::string name = p.filename().string();
    if (!isTempFolderName(name, TEMP_PREFIX) && !isTempFolderName(name, BOOK_STAGING_PREFIX)) {
        return false;
    }
    if (!fs::is_directory(fs::symlink_status(p))) {
        return false;
    }
    const std::set<std::string> inside = names(p);
    return inside.empty() || inside == std::set<std::string>{OWNER_MARKER};
}

// Reports every entry directly in folder that is neither planted by the user nor a whole book
// (in the output folder) of the runs.
void expectOnly(const fs::path& folder, const std::set<std::string>& planted, bool booksToo) {
    for (const std::string& name : names(folder)) {
        if (planted.contains(name)) {
            continue;
        }
        const fs::path p = folder / name;
        if (booksToo && isBookName(p) && fs::is_regular_file(fs::symlink_status(p)) && wholeZip(p)) {
            continue;
        }
        if (!UNMARKED_FOLDERS_ARE_TAKEN && unmarkedTempFolder(p)) {
            std::cerr << "known leftover of a kill before the marker: " << p << "\n";
            continue;
        }
        ADD_FAILURE() << "left behind: " << p << " (" << describe(p).substr(0, 40) << ")";
    }
}

// "Conversion interrupted." lines in text.
std::size_t interruptedLines(const std::string& text) {
    std::size_t lines = 0;
    for (std::size_t at = text.find("Conversion interrupted.\n"); at != std::string::npos;
         at = text.find("Conversion interrupted.\n", at + 1)) {
        ++lines;
    }
    return lines;
}

// --- Many runs at once ---------------------------------------------------------------------

// Twelve runs at a time convert one source into one output folder with one TMPDIR, round after
// round: every run ends well and its own book (told by its title) is there, whole, under a name
// of its own; nothing else stays anywhere.
TEST(HostileConcurrent, EveryRunPlacesAWholeBookOfItsOwn) {
    Library lib;
    copyFixture("cbz/comicbox/Captain Science #001.cbz", lib.in, "Book.cbz");
    const std::map<std::string, std::string> sourceBefore = snapshot({lib.in});
    constexpr int ROUNDS = 4;
    constexpr int RUNS = 12;
    std::multiset<std::string> titles;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::unique_ptr<RunningProgram>> runs;
        for (int i = 0; i < RUNS; ++i) {
            const std::string title = "Run " + std::to_string(round) + "-" + std::to_string(i);
            titles.insert(title);
            // Every third run writes a CBZ: two kinds of names race for the folder.
            const std::string format = i % 3 == 2 ? "CBZ" : "EPUB";
            runs.push_back(std::make_unique<RunningProgram>(
                "ikm-z2i",
                std::vector<std::string>{"-p", "KoL", "-f", format, "-t", title, "-o", lib.out.string(),
                                         (lib.in / "Book.cbz").string()},
                lib.env()));
        }
        for (auto& run : runs) {
            const Ended ended = run->wait();
            EXPECT_TRUE(ended.exited && ended.code == 0) << ended.code << "\n" << run->out() << run->err();
        }
        std::multiset<std::string> found;
        for (const fs::path& book : books(lib.out)) {
            EXPECT_TRUE(wholeZip(book)) << book;
            found.insert(bookTitle(book));
        }
        EXPECT_EQ(found, titles) << "each run's book once, none lost, none shared";
    }
    expectOnly(lib.out, {}, true);
    expectOnly(lib.tmp, {}, false);
    EXPECT_EQ(snapshot({lib.in}), sourceBefore);
}

// --- kill -9 -------------------------------------------------------------------------------

// What a hostile user keeps where the runs write: look-alikes of every private name.
struct PlantedThings {
    std::set<std::string> inOut;
    std::set<std::string> inTmp;
    std::vector<fs::path> all;
};

PlantedThings plant(const Library& lib) {
    PlantedThings p;
    const fs::path photos = lib.user / "photos";
    writeFile(photos / "holiday.jpg", "the user's photo");
    // Look-alikes of the staging folders, of a work folder and of the run's books.
    writeFile(lib.out / ".ikm-book-keep" / "letter.txt", "the user's letter");
    fs::create_directories(lib.out / ".ikm-book-Us3r0k");
    fs::permissions(lib.out / ".ikm-book-Us3r0k", fs::perms::owner_all, fs::perm_options::replace);
    writeFile(lib.out / ".ikm-book-Us3r0k" / "draft.txt", "the user's draft");
    fs::create_directory_symlink(photos, lib.out / ".ikm-book-L1nk3d");
    writeFile(lib.out / "IKM-notes.txt", "the user's notes");
    copyFixture("cbz/comicbox/Captain Science #001-cix.cbz", lib.out, "book_ikm0.cbz");
    copyFixture("epub/komga/epub3.epub", lib.out, "book_ikm1.kepub.epub");
    p.inOut = {".ikm-book-keep", ".ikm-book-Us3r0k", ".ikm-book-L1nk3d",
               "IKM-notes.txt",  "book_ikm0.cbz",    "book_ikm1.kepub.epub"};
    writeFile(lib.tmp / "IKM-scans" / "scan1.txt", "the user's scan");
    writeFile(lib.tmp / "IKM-scans" / "deep" / "scan2.txt", "another scan");
    fs::create_directories(lib.tmp / "IKM-Us3r0k");
    fs::permissions(lib.tmp / "IKM-Us3r0k", fs::perms::owner_all, fs::perm_options::replace);
    writeFile(lib.tmp / "IKM-Us3r0k" / "work.txt", "the user's work");
    fs::create_directory_symlink(photos, lib.tmp / "IKM-L1nk3d");
    p.inTmp = {"IKM-scans", "IKM-Us3r0k", "IKM-L1nk3d"};
    p.all = {lib.user, lib.tmp / "IKM-scans", lib.tmp / "IKM-Us3r0k", lib.tmp / "IKM-L1nk3d"};
    for (const std::string& name : p.inOut) {
        p.all.push_back(lib.out / name);
    }
    return p;
}

// Runs killed (SIGKILL to the whole group) at seeded random moments, three at a time, round
// after round, beside the user's look-alikes; then one ordinary run. The user's things never
// change, no name of a book ever holds a partial one, and the ordinary run takes away every
// staging and work folder the killed runs left.
TEST(HostileKill, RunsKilledAtRandomMomentsLoseNothingAndLeaveNothing) {
    Library lib;
    copyFixture("cbz/comic-info/BusterBear10.cbz", lib.in, "book.cbz");
    copyPages(lib.in / "book");
    const PlantedThings planted = plant(lib);
    const std::map<std::string, std::string> userBefore = snapshot(planted.all);
    const std::map<std::string, std::string> sourceBefore = snapshot({lib.in});
    const std::vector<std::vector<std::string>> kinds{
        {"-p", "KoL", "-f", "EPUB", "-o", lib.out.string(), (lib.in / "book.cbz").string()},
        {"-p", "KoL", "-f", "CBZ", "-o", lib.out.string(), (lib.in / "book.cbz").string()},
        {"-p", "KoL", "-f", "EPUB", "--nokepub", "-o", lib.out.string(), (lib.in / "book").string()},
    };
    std::mt19937 random(SEED);
    std::uniform_int_distribution<int> delayMs(0, 130);
    constexpr int ROUNDS = 8;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("seed " + std::to_string(SEED) + " round " + std::to_string(round));
        std::vector<std::pair<std::chrono::milliseconds, std::unique_ptr<RunningProgram>>> runs;
        const auto start = std::chrono::steady_clock::now();
        for (const std::vector<std::string>& args : kinds) {
            runs.emplace_back(std::chrono::milliseconds(delayMs(random)),
                              std::make_unique<RunningProgram>("ikm-z2i", args, lib.env()));
        }
        std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& [delay, run] : runs) {
            std::this_thread::sleep_until(start + delay);
            run->signalGroup(SIGKILL);
        }
        for (auto& [delay, run] : runs) {
            run->wait();
        }
        EXPECT_EQ(snapshot(planted.all), userBefore);
        EXPECT_EQ(snapshot({lib.in}), sourceBefore);
        for (const fs::path& book : books(lib.out)) {
            EXPECT_TRUE(wholeZip(book)) << "a partial book under a final name: " << book;
        }
    }
    const ProgramResult ordinary = runProgram(
        "ikm-z2i", {"-p", "KoL", "-f", "EPUB", "-o", lib.out.string(), (lib.in / "book.cbz").string()},
        lib.env());
    EXPECT_EQ(ordinary.status, 0) << ordinary.out << ordinary.err;
    EXPECT_EQ(snapshot(planted.all), userBefore);
    EXPECT_EQ(snapshot({lib.in}), sourceBefore);
    expectOnly(lib.out, planted.inOut, true);
    expectOnly(lib.tmp, planted.inTmp, false);
}

// strace, when it is there and may trace: the one way to stop a run at an exact step.
std::optional<fs::path> usableStrace() {
    const std::optional<fs::path> strace = findProgram("strace");
    if (!strace) {
        return std::nullopt;
    }
    RunOptions o;
    o.captureStdout = true;
    o.stderrToStdout = true;
    if (subprocess_run({strace->string(), "-o", "/dev/null", "true"}, o).status != 0) {
        return std::nullopt;
    }
    return strace;
}

// Runs ikm-z2i with args under strace, killed (SIGKILL) on entering its n-th call of one of
// `calls` (a comma-separated list).
void killAtCall(const fs::path& strace, const std::string& calls, int n, const std::vector<std::string>& args,
                const Library& lib) {
    std::vector<std::string> traced{"-f",
                                    "-o",
                                    "/dev/null",
                                    "-e",
                                    "trace=" + calls,
                                    "-e",
                                    "inject=" + calls + ":signal=KILL:when=" + std::to_string(n),
                                    z2i().string()};
    traced.insert(traced.end(), args.begin(), args.end());
    RunningProgram run(strace.string(), traced, lib.env());
    const Ended ended = run.wait();
    EXPECT_FALSE(ended.exited && ended.code == 0) << "the kill came too late:\n" << run.out() << run.err();
}

// The checks a run makes before any work (can the temporary folder, the source's folder and
// the output folder take a new file?) leave nothing with a name when the run is killed in
// the middle of one: a kill at each of the first file removals, which the checks' probes once
// were, leaves nothing beside the source, in the output folder or, after the next run's
// sweep, in the temporary folder.
TEST(HostileKill, AKillDuringTheWriteChecksLeavesNoProbe) {
    const std::optional<fs::path> strace = usableStrace();
    if (!strace) {
        GTEST_SKIP() << "strace is missing or may not trace here";
    }
    for (int n = 1; n <= 4; ++n) {
        SCOPED_TRACE("killed at removal " + std::to_string(n));
        Library lib;
        copyFixture("cbz/comicbox/Captain Science #001.cbz", lib.in, "Book.cbz");
        const std::vector<std::string> args{
            "-p", "KoL", "-f", "EPUB", "-o", lib.out.string(), (lib.in / "Book.cbz").string()};
        killAtCall(*strace, "unlink,unlinkat", n, args, lib);
        EXPECT_EQ(names(lib.in), std::set<std::string>{"Book.cbz"});
        EXPECT_EQ(names(lib.out), std::set<std::string>{});
        const ProgramResult next = runProgram("ikm-z2i", args, lib.env());
        EXPECT_EQ(next.status, 0) << next.out << next.err;
        EXPECT_EQ(names(lib.tmp), std::set<std::string>{});
        EXPECT_EQ(names(lib.in), std::set<std::string>{"Book.cbz"});
        EXPECT_EQ(names(lib.out), std::set<std::string>{"Book.kepub.epub"});
    }
}

// A run killed right after making a temporary folder (the work folder, then a staging folder
// in the output folder), before the folder holds its owner marker: the next run there must
// take it, or it stays for good beside the user's books.
TEST(HostileKill, AKillBeforeTheMarkerLeavesNothingTheNextRunCannotTake) {
    if (!UNMARKED_FOLDERS_ARE_TAKEN) {
        GTEST_SKIP() << "fault: a temporary folder is made (mkdtemp) before its owner marker is written; a "
                        "kill in between leaves an empty IKM-/.ikm-book- folder without a marker, which no "
                        "sweep removes";
    }
    const std::optional<fs::path> strace = usableStrace();
    if (!strace) {
        GTEST_SKIP() << "strace is missing or may not trace here";
    }
    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE("killed at lock " + std::to_string(n));
        Library lib;
        copyFixture("cbz/comicbox/Captain Science #001.cbz", lib.in, "Book.cbz");
        const std::vector<std::string> args{
            "-p", "KoL", "-f", "EPUB", "-o", lib.out.string(), (lib.in / "Book.cbz").string()};
        // A new folder is locked at once, before its marker is written.
        killAtCall(*strace, "flock", n, args, lib);
        const ProgramResult next = runProgram("ikm-z2i", args, lib.env());
        EXPECT_EQ(next.status, 0) << next.out << next.err;
        EXPECT_EQ(names(lib.tmp), std::set<std::string>{});
        EXPECT_EQ(names(lib.out), std::set<std::string>{"Book.kepub.epub"});
    }
}

// --- Ctrl-C --------------------------------------------------------------------------------

// SIGINT to the whole group (a terminal's Ctrl-C, which reaches 7-Zip too) at seeded random
// moments once the run is up: it ends with 130 and the one line, leaves its source as it was
// and no new file under a final name. A signal that comes after the job's last stop point (its
// timing line is out) cuts nothing short: the run ends with 0 and its book is there, whole.
TEST(HostileInterrupt, CtrlCAtRandomMomentsLeavesTheSourceAndNoNewFile) {
    Library lib;
    copyFixture("cbz/comic-info/BusterBear10.cbz", lib.in, "book.cbz");
    copyPages(lib.in / "pages");
    writeFile(lib.out / "IKM-notes.txt", "the user's notes");
    const std::map<std::string, std::string> sourceBefore = snapshot({lib.in});
    const std::vector<std::vector<std::string>> kinds{
        {"-p", "KoL", "-f", "EPUB", "-o", lib.out.string(), (lib.in / "book.cbz").string()},
        {"-p", "KoL", "-f", "CBZ", "-o", lib.out.string(), (lib.in / "book.cbz").string()},
        {"-p", "KoL", "-s", "-f", "EPUB", "-o", lib.out.string(), (lib.in / "pages").string()},
    };
    std::mt19937 random(SEED);
    std::uniform_int_distribution<int> delayMs(0, 60);
    constexpr int ROUNDS = 12;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("seed " + std::to_string(SEED) + " round " + std::to_string(round));
        const std::set<std::string> before = names(lib.out);
        RunningProgram run("ikm-z2i", kinds[round % kinds.size()], lib.env());
        // The banner comes once the interrupts are taken as stop requests.
        ASSERT_TRUE(run.waitForOutput("Written by")) << run.out() << run.err();
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
        run.signalGroup(SIGINT);
        const Ended ended = run.wait();
        ASSERT_TRUE(ended.exited) << "ended by signal " << ended.code;
        EXPECT_EQ(snapshot({lib.in}), sourceBefore);
        std::set<std::string> added;
        for (const std::string& name : names(lib.out)) {
            if (!before.contains(name)) {
                added.insert(name);
            }
        }
        const bool pastLastStop = run.out().find("makeBook: ") != std::string::npos;
        if (ended.code == 0) {
            EXPECT_EQ(interruptedLines(run.err()), 0u) << run.err();
            EXPECT_TRUE(pastLastStop) << run.out();
        } else {
            EXPECT_EQ(ended.code, 130) << run.out() << run.err();
            EXPECT_EQ(interruptedLines(run.err()), 1u) << run.err();
            EXPECT_EQ(run.err().find("Failed"), std::string::npos) << run.err();
            EXPECT_EQ(run.err().find("Cannot"), std::string::npos) << run.err();
        }
        // An interrupted run leaves no new file; one that the signal reached too late made its book.
        EXPECT_LE(added.size(), ended.code == 0 ? 1u : 0u) << "new files: " << added.size();
        for (const std::string& name : added) {
            EXPECT_TRUE(isBookName(name) && wholeZip(lib.out / name)) << name;
        }
        EXPECT_EQ(names(lib.tmp), std::set<std::string>{});
    }
}

// --- Planted names and links ---------------------------------------------------------------

// The names a book would take, taken by a file, a folder and a dangling link of the user's
// (the link pointing at a name in the user's folder), after the source itself where the book
// goes beside a source of its own name: the run takes the next free name and every planted
// entry stays as it was; nothing is written through the link.
TEST(HostilePlanted, TakenOutputNamesAreSkippedAndLeftAlone) {
    struct Case {
        const char* name;
        const char* format;
        const char* ext;
        bool folderSource;      // in/Book/, else in/Book.cbz
        bool intoOutputFolder;  // -o out, else beside the source
    };
    const std::vector<Case> cases{
        {"EPUB into the output folder", "EPUB", ".kepub.epub", false, true},
        {"CBZ beside a folder", "CBZ", ".cbz", true, false},
        {"CBZ beside the CBZ it is made from", "CBZ", ".cbz", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Library lib;
        fs::path src = lib.in / "Book";
        if (c.folderSource) {
            copyPages(src);
        } else {
            src = copyFixture("cbz/comicbox/Captain Science #001.cbz", lib.in, "Book.cbz");
        }
        const fs::path folder = c.intoOutputFolder ? lib.out : lib.in;
        const std::string ext = c.ext;
        std::vector<std::string> candidates{"Book" + ext};
        for (int n = 0; n < 4; ++n) {
            candidates.push_back("Book_ikm" + std::to_string(n) + ext);
        }
        // The source may hold the first name itself.
        const std::size_t first = fs::exists(folder / candidates[0]) ? 1 : 0;
        writeFile(folder / candidates[first], "the user's own book");
        writeFile(folder / candidates[first + 1] / "inside.txt", "a folder of the user's");
        fs::create_symlink(lib.user / ("wanted" + ext), folder / candidates[first + 2]);
        const std::map<std::string, std::string> before = snapshot({lib.in, lib.out, lib.user});
        std::vector<std::string> args{"-p", "KoL", "-f", c.format};
        if (c.intoOutputFolder) {
            args.insert(args.end(), {"-o", lib.out.string()});
        }
        args.push_back(src.string());
        const ProgramResult r = runProgram("ikm-z2i", args, lib.env());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const fs::path book = folder / candidates[first + 3];
        EXPECT_TRUE(wholeZip(book)) << book;
        std::map<std::string, std::string> after = snapshot({lib.in, lib.out, lib.user});
        after.erase(book.string());
        EXPECT_EQ(after, before);
        EXPECT_FALSE(fs::exists(fs::symlink_status(lib.user / ("wanted" + ext))));
        EXPECT_EQ(names(lib.tmp), std::set<std::string>{});
    }
}

// A source folder holding links to a file and a folder of the user's outside it: the book is
// made (with or without what they point to), and neither the copy, nor the clean-up of the
// work folder, nor --delete of the source reaches through them.
TEST(HostilePlanted, LinksInASourceNeverReachTheUsersThings) {
    for (const bool deleteSource : {false, true}) {
        SCOPED_TRACE(deleteSource ? "with --delete" : "without --delete");
        Library lib;
        const fs::path comic = lib.in / "Comic";
        for (const char* page :
             {"CaptainScience#1_01.jpg", "CaptainScience#1_02.jpg", "CaptainScience#1_03.jpg"}) {
            copyFixture(fs::path("folders/comicbox-Captain Science 001") / page, comic);
        }
        copyFixture("images/mcomix/portrait-no-exif.jpg", lib.user, "photo.jpg");
        copyFixture("images/mcomix/landscape-no-exif.jpg", lib.user / "album", "beach.jpg");
        fs::create_symlink(lib.user / "photo.jpg", comic / "p9.jpg");
        fs::create_directory_symlink(lib.user / "album", comic / "extra");
        const std::map<std::string, std::string> userBefore = snapshot({lib.user});
        const std::map<std::string, std::string> sourceBefore = snapshot({lib.in});
        std::vector<std::string> args{"-p", "KoL", "-f", "CBZ", "-o", lib.out.string(), comic.string()};
        if (deleteSource) {
            args.insert(args.begin(), "--delete");
        }
        const ProgramResult r = runProgram("ikm-z2i", args, lib.env());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(wholeZip(lib.out / "Comic.cbz"));
        EXPECT_EQ(snapshot({lib.user}), userBefore);
        if (deleteSource) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(comic)));
        } else {
            EXPECT_EQ(snapshot({lib.in}), sourceBefore);
        }
        EXPECT_EQ(names(lib.tmp), std::set<std::string>{});
    }
}

// --delete of a source the book would be written into (directly, below it, or reached through
// a link of the user's): refused with exit status 2 before any work; nothing is made anywhere.
TEST(HostilePlanted, DeleteOfASourceHoldingTheBookIsRefused) {
    struct Case {
        const char* name;
        const char* output;  // relative to the library
    };
    for (const Case& c : {Case{"the source itself", "in/Comic"}, Case{"below the source", "in/Comic/books"},
                          Case{"through a link", "out/shortcut/books"}}) {
        SCOPED_TRACE(c.name);
        Library lib;
        const fs::path comic = lib.in / "Comic";
        copyFixture("folders/comicbox-Captain Science 001/CaptainScience#1_01.jpg", comic);
        fs::create_directory_symlink(comic, lib.out / "shortcut");
        const std::map<std::string, std::string> before = snapshot({lib.in, lib.out});
        const ProgramResult r = runProgram(
            "ikm-z2i", {"--delete", "-f", "CBZ", "-o", (lib.dir / c.output).string(), comic.string()},
            lib.env());
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE(r.err.find("Cannot delete the source " + comic.string() +
                             ": the book would be written inside it."),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.find("Working on"), std::string::npos) << r.out;
        EXPECT_EQ(snapshot({lib.in, lib.out}), before);
        EXPECT_EQ(names(lib.tmp), std::set<std::string>{});
    }
}

// --delete of a source that holds a later job's source (named directly or through a link):
// the outer source is kept with the warning, both books are made, the later source goes.
TEST(HostilePlanted, DeleteKeepsASourceHoldingALaterOne) {
    for (const bool throughLink : {false, true}) {
        SCOPED_TRACE(throughLink ? "later source named through a link" : "later source named directly");
        Library lib;
        const fs::path series = lib.in / "Series";
        for (const char* volume : {"Vol1", "Vol2"}) {
            copyFixture("folders/comicbox-Captain Science 001/CaptainScience#1_01.jpg", series / volume);
            copyFixture("folders/comicbox-Captain Science 001/CaptainScience#1_02.jpg", series / volume);
        }
        fs::path later = series / "Vol2";
        if (throughLink) {
            fs::create_directory_symlink(series / "Vol2", lib.user / "Vol2");
            later = lib.user / "Vol2";
        }
        const ProgramResult r = runProgram(
            "ikm-z2i", {"--delete", "-f", "CBZ", "-o", lib.out.string(), series.string(), later.string()},
            lib.env());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("The source " + series.string() +
                             " was not deleted: it holds the source of a later job.\n"),
                  std::string::npos)
            << r.out;
        EXPECT_TRUE(wholeZip(lib.out / "Series.cbz"));
        EXPECT_TRUE(wholeZip(lib.out / "Vol2.cbz"));
        EXPECT_TRUE(fs::exists(series / "Vol1" / "CaptainScience#1_01.jpg"));
        EXPECT_FALSE(fs::exists(fs::symlink_status(later)));
        if (throughLink) {
            // The link is the source the user named; what it points to stays theirs.
            EXPECT_TRUE(fs::exists(series / "Vol2" / "CaptainScience#1_02.jpg"));
        }
        EXPECT_EQ(names(lib.tmp), std::set<std::string>{});
    }
}

// --- A full disk ---------------------------------------------------------------------------

// A small tmpfs mounted on an empty folder for the life of the object.
class SmallDisk {
public:
    SmallDisk(const fs::path& at, const std::string& size) : at_(at) {
        fs::create_directories(at);
        if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) != 0) {
            problem_ = std::strerror(errno);
        }
    }
    ~SmallDisk() {
        if (problem_.empty() && ::umount(at_.c_str()) != 0) {
            ::umount2(at_.c_str(), MNT_DETACH);
        }
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    const std::string& problem() const { return problem_; }

private:
    fs::path at_;
    std::string problem_;
};

// The book does not fit: into an output folder on a small disk, or beside a work folder on
// the same small disk. The run fails with a message that says so and exit status 1; no name
// holds a partial book, the user's files there and the source are as they were, and nothing
// of the run stays.
TEST(HostileDisk, ABookThatDoesNotFitFailsCleanly) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a small disk needs root";
    }
    struct Case {
        const char* name;
        bool tmpOnTheDisk;
        std::vector<std::string> args;  // before "-o out source"
        const char* source;             // below in/
    };
    const std::vector<Case> cases{
        {"output folder full", false, {"-p", "KoL", "-f", "EPUB"}, "book.cbz"},
        {"output folder full, CBZ", false, {"-p", "KoL", "-f", "CBZ"}, "book.cbz"},
        {"one disk for both", true, {"-p", "KoL", "-s", "-f", "EPUB"}, "pages"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Library lib;
        copyFixture("cbz/comic-info/BusterBear10.cbz", lib.in, "book.cbz");
        copyPages(lib.in / "pages");
        const fs::path disk = lib.dir / "disk";
        const SmallDisk mounted(disk, "1m");
        if (!mounted.problem().empty()) {
            GTEST_SKIP() << "no tmpfs: " << mounted.problem();
        }
        const fs::path out = disk / "out";
        const fs::path tmp = c.tmpOnTheDisk ? disk / "tmp" : lib.tmp;
        fs::create_directories(out);
        fs::create_directories(tmp);
        writeFile(out / "notes.txt", "the user's notes");
        copyFixture("cbz/comicbox/Captain Science #001-cix.cbz", out, "book_ikm0.cbz");
        const std::map<std::string, std::string> userBefore = snapshot({out});
        const std::map<std::string, std::string> sourceBefore = snapshot({lib.in});
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", out.string(), (lib.in / c.source).string()});
        const ProgramResult r = runProgram("ikm-z2i", args, {{"TMPDIR", tmp.string()}});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(r.err.find("No space left on device") != std::string::npos ||
                    r.err.find("Not enough disk space") != std::string::npos)
            << r.err;
        EXPECT_EQ(snapshot({out}), userBefore);
        EXPECT_EQ(snapshot({lib.in}), sourceBefore);
        EXPECT_EQ(names(tmp), std::set<std::string>{});
    }
}

}  // namespace
}  // namespace ikm::test
