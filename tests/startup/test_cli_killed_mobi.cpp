// A MOBI run killed outright (SIGKILL, as a power cut or the out-of-memory killer ends it) while
// its EPUBs and claimed MOBI names are under their final names: the next ordinary run into the
// same folder takes away what the killed one left there, and nothing else: the user's files of
// look-alike names, a file the user put in place of a left EPUB, and the books the killed run
// had finished all stay.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/test_support.h"
#include "startup/running_program.h"
#include "startup/shared/claim_file.h"

namespace ikm::test {
namespace {

using namespace std::chrono_literals;

const fs::path STAND_IN = fs::path(IKM_BINARY_DIR) / "test-tools" / "kindlegen";

// Where in the second job's MOBI stage the kill lands.
enum class KillAt {
    KindleGenRunning,  // KindleGen has written nothing yet
    KindleGenWrote,    // KindleGen's unpatched MOBI is there; the converter is held before it sees
    AfterKindleGen,    // the converter runs on for a moment: the patch, the placing, the end
};

// A KindleGen for the EPUBs matching `pattern`: the stand-in runs (or, for KindleGenRunning, does
// not), then the converter that started it is held (SIGSTOP) and the process id of the converter
// goes to the file "started"; KindleGenRunning and KindleGenWrote then sleep, AfterKindleGen ends.
void heldKindleGen(const Scene& run, KillAt at, const std::string& pattern) {
    const std::string started = (run.dir / "started").string();
    std::string onMatch;
    if (at != KillAt::KindleGenRunning) {
        onMatch += "'" + STAND_IN.string() + "' \"$@\"; ";
    }
    onMatch +=
        "kill -STOP $PPID; echo $PPID > '" + started + ".new'; mv '" + started + ".new' '" + started + "'; ";
    onMatch += at == KillAt::AfterKindleGen ? "exit 0" : "exec sleep 300";
    writeFile(run.dir / "bin" / "kindlegen", "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in " + pattern +
                                                 ") " + onMatch + " ;; esac; done\nexec '" +
                                                 STAND_IN.string() + "' \"$@\"\n");
    fs::permissions(run.dir / "bin" / "kindlegen", fs::perms::owner_all);
}

// A MOBI the patch has finished: KindleGen's stand-in writes no document type, the patch writes
// PDOC for a Kindle profile.
bool isPatchedMobi(const fs::path& file) {
    const std::string bytes = readFile(file);
    return !bytes.empty() && bytes.find("PDOC") != std::string::npos;
}

struct Seen {
    // The inode and its birth: a file made anew may get the number of one removed before.
    std::pair<std::uint64_t, std::int64_t> inode;
    std::string bytes;
};

// Every file below folder (its path there) with its inode and bytes.
std::map<std::string, Seen> snapshot(const fs::path& folder) {
    std::map<std::string, Seen> files;
    for (const std::string& name : listFiles(folder)) {
        struct statx sx {};
        ::statx(AT_FDCWD, (folder / name).c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &sx);
        const std::int64_t birth =
            static_cast<std::int64_t>(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec;
        files[name] = Seen{{sx.stx_ino, birth}, readFile(folder / name)};
    }
    return files;
}

bool hasStagingFolder(const fs::path& folder, const std::set<std::string>& usersOwn) {
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(BOOK_STAGING_PREFIX) && !usersOwn.contains(name)) {
            return true;
        }
    }
    return false;
}

struct KilledRun {
    const char* name;
    const char* format;
    KillAt at;
    int resumeMs;           // AfterKindleGen: how long the converter runs on before the kill
    bool userReplacesEpub;  // after the kill the user puts a file of their own where the EPUB was
};

TEST(CliKilledMobi, TheNextRunTakesOnlyWhatTheKilledRunLeftUnfinished) {
    const std::vector<KilledRun> cases{
        {"MOBI, during KindleGen", "MOBI", KillAt::KindleGenRunning, 0, false},
        {"MOBI+EPUB, during KindleGen", "MOBI+EPUB", KillAt::KindleGenRunning, 0, false},
        {"MOBI, KindleGen's MOBI written", "MOBI", KillAt::KindleGenWrote, 0, false},
        {"MOBI+EPUB, KindleGen's MOBI written", "MOBI+EPUB", KillAt::KindleGenWrote, 0, false},
        {"MOBI, the EPUB replaced by the user", "MOBI", KillAt::KindleGenWrote, 0, true},
        {"MOBI+EPUB, the EPUB replaced by the user", "MOBI+EPUB", KillAt::KindleGenRunning, 0, true},
        {"MOBI, at the start of the patch", "MOBI", KillAt::AfterKindleGen, 0, false},
        {"MOBI, during or after the patch", "MOBI", KillAt::AfterKindleGen, 3, false},
        {"MOBI+EPUB, at the start of the patch", "MOBI+EPUB", KillAt::AfterKindleGen, 0, false},
        {"MOBI+EPUB, during or after the patch", "MOBI+EPUB", KillAt::AfterKindleGen, 3, false},
        {"MOBI+EPUB, after the patch", "MOBI+EPUB", KillAt::AfterKindleGen, 30, false},
    };
    for (const KilledRun& c : cases) {
        SCOPED_TRACE(c.name);
        const bool keepEpub = std::string(c.format) == "MOBI+EPUB";
        Scene run;
        const fs::path out = run.dir / "out";
        const fs::path first = copyFixture("cbz/comic-info/BusterBear10.cbz", run.dir / "in", "First.cbz");
        const fs::path second = copyFixture("cbz/comic-info/BusterBear10.cbz", run.dir / "in", "Second.cbz");
        // The user's files: one takes the MOBI name of Second.epub, so the run writes Second_ikm0.*;
        // the others only look like what a run makes.
        writeFile(out / "Second.mobi", "the user's MOBI");
        writeFile(out / "Second_ikm1.epub", "the user's EPUB");
        writeFile(out / "Second_ikm0.epub.part", "the user's");
        writeFile(out / ".ikm-book-notes" / "notes.txt", "the user's, under our prefix");
        const std::set<std::string> usersFolders{".ikm-book-notes"};
        const std::vector<std::string> usersFiles{"Second.mobi", "Second_ikm1.epub", "Second_ikm0.epub.part",
                                                  ".ikm-book-notes/notes.txt"};

        heldKindleGen(run, c.at, "*Second_ikm0.epub");
        {
            RunningProgram killed(
                "ikm-z2i", {"-p", "KV", "-f", c.format, "-o", out.string(), first.string(), second.string()},
                run.env());
            ASSERT_GT(run.waitForSlowTool(), 0) << killed.out() << killed.err();
            if (c.at == KillAt::AfterKindleGen) {
                killed.signal(SIGCONT);
                std::this_thread::sleep_for(std::chrono::milliseconds(c.resumeMs));
            }
            killed.signalGroup(SIGKILL);
            const Ended ended = killed.wait();
            EXPECT_TRUE(killed.waitForGroupGone()) << "a process of the killed run lives on";
            ASSERT_TRUE(!ended.exited || c.at == KillAt::AfterKindleGen) << killed.out() << killed.err();
        }
        if (c.at != KillAt::AfterKindleGen) {
            ASSERT_TRUE(fs::exists(out / "Second_ikm0.epub")) << "the killed run's EPUB";
            ASSERT_TRUE(fs::exists(out / "Second_ikm0.mobi")) << "the killed run's MOBI name";
        }
        if (c.userReplacesEpub) {
            // Removed first, then written anew: the new file may get the freed inode number.
            fs::remove(out / "Second_ikm0.epub");
            writeFile(out / "Second_ikm0.epub", "the user's new EPUB");
        }
        ASSERT_TRUE(isPatchedMobi(out / "First.mobi")) << "the killed run's first book was finished";
        EXPECT_EQ(fs::exists(out / "First.epub"), keepEpub);
        const bool secondFinished =
            fs::exists(out / "Second_ikm0.mobi") && isPatchedMobi(out / "Second_ikm0.mobi");
        if (secondFinished && keepEpub) {
            EXPECT_TRUE(fs::exists(out / "Second_ikm0.epub")) << "the kept EPUB of a finished MOBI";
        }
        const std::map<std::string, Seen> before = snapshot(out);

        // The next ordinary run, with the ordinary KindleGen.
        fs::remove(run.dir / "bin" / "kindlegen");
        const ProgramResult next = runProgram(
            "ikm-z2i", {"-p", "KV", "-f", c.format, "-o", out.string(), second.string()}, run.env());
        ASSERT_EQ(next.status, 0) << next.out << next.err;
        const std::map<std::string, Seen> after = snapshot(out);
        EXPECT_FALSE(hasStagingFolder(out, usersFolders)) << "a staging folder stays";

        // What stays stays as it was; what the next run made is its book alone.
        std::vector<std::string> made;
        std::set<std::string> gone;
        for (const auto& [name, seen] : before) {
            const auto now = after.find(name);
            if (now == after.end() || now->second.inode != seen.inode) {
                gone.insert(name);
            } else {
                EXPECT_EQ(now->second.bytes, seen.bytes) << name << " changed";
            }
        }
        for (const auto& [name, seen] : after) {
            const auto was = before.find(name);
            if (was == before.end() || was->second.inode != seen.inode) {
                made.push_back(name);
            }
        }
        ASSERT_FALSE(made.empty());
        const std::string nextBook = fs::path(made.back()).stem().string();
        std::vector<std::string> book{nextBook + ".mobi"};
        if (keepEpub) {
            book.insert(book.begin(), nextBook + ".epub");
        }
        EXPECT_EQ(made, book);
        EXPECT_TRUE(isPatchedMobi(out / (nextBook + ".mobi")));

        std::vector<std::string> mustStay = usersFiles;
        mustStay.push_back("First.mobi");
        if (keepEpub) {
            mustStay.push_back("First.epub");
        }
        if (c.userReplacesEpub) {
            mustStay.push_back("Second_ikm0.epub");
        }
        if (secondFinished) {
            mustStay.push_back("Second_ikm0.mobi");
            if (keepEpub) {
                mustStay.push_back("Second_ikm0.epub");
            }
        }
        for (const std::string& name : mustStay) {
            EXPECT_FALSE(gone.contains(name)) << name << " was lost";
        }
        if (c.userReplacesEpub) {
            EXPECT_EQ(readFile(out / "Second_ikm0.epub"), "the user's new EPUB");
        }
        if (before.contains("Second_ikm0.mobi") && !secondFinished) {
            EXPECT_TRUE(gone.contains("Second_ikm0.mobi")) << "an unfinished MOBI stays";
        }
        // A kept EPUB is finished a moment before its MOBI takes the name: only a kill in that
        // moment may leave it without one.
        const bool epubMayStay =
            c.userReplacesEpub || (keepEpub && (secondFinished || c.at == KillAt::AfterKindleGen));
        if (before.contains("Second_ikm0.epub") && !epubMayStay) {
            EXPECT_TRUE(gone.contains("Second_ikm0.epub")) << "the EPUB a MOBI was made from stays";
        }
        for (const std::string& name : gone) {
            const bool leftover =
                name == "Second_ikm0.epub" || name == "Second_ikm0.mobi" ||
                (name.starts_with(BOOK_STAGING_PREFIX) && !name.starts_with(".ikm-book-notes/"));
            EXPECT_TRUE(leftover) << name << " was taken";
        }
    }
}

}  // namespace
}  // namespace ikm::test
