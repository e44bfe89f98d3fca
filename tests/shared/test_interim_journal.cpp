/*
 * Checks the journal that lists files still in the making in an output folder, so that a later
 * sweep can delete what a killed run left there. The journal lies in a staging folder inside that
 * output folder; a file is added with its name and identity and dropped when it no longer needs to
 * be swept. The sweep is tried on three kinds of staging folder: one left by a forked child that
 * exits with live entries, one with a journal written by hand, and one whose journal object is
 * still alive. What then stands in the output folder shows whether just the listed, unchanged
 * files went.
 */
#include "startup/shared/interim_journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/killed_run.h"
#include "common/test_support.h"
#include "startup/shared/claim_file.h"
#include "startup/shared/sweep.h"
#include "startup/shared/unique_fd.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;

// O_NOFOLLOW makes the open fail on a link, so the identity can't be that of a link's target. It
// is read from the open descriptor, which closes on return.
FileIdentity identityOfPath(const fs::path& file) {
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    return identityOf(fd.get());
}

// An identity without a birth time is written as "-", which keeps the number of fields in the line
// the same.
std::string birthText(const FileIdentity& id) { return id.birthNs ? std::to_string(*id.birthNs) : "-"; }

// Builds a record by hand, for example "add 2049 131 - Book.epub" for device 2049, inode 131 and
// no birth time. The name goes in unescaped, so that tests can write names the journal must
// refuse.
std::string addLine(const FileIdentity& id, const std::string& name) {
    return "add " + std::to_string(id.device) + " " + std::to_string(id.inode) + " " + birthText(id) + " " +
           name + "\n";
}

std::vector<fs::path> stagingFolders(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
        if (e.path().filename().string().starts_with(BOOK_STAGING_PREFIX)) {
            found.push_back(e.path());
        }
    }
    return found;
}

// Runs body in a child process that then ends at once, as a killed one does: nothing of its
// objects is cleaned up, its locks go with it.
void killedAfter(const std::function<void()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // An exception must not leave the child: it would unwind into the test runner and a second
        // copy of the process would go on running tests. Exit status 1 reports it to the parent
        // instead.
        try {
            body();
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    // Waiting here means the child and its locks are gone before the caller sweeps.
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(InterimJournal, RecordsEntriesDurablyAndEndsThemByName) {
    const test::ScratchDir out;
    // Names the line form must carry whole.
    const std::vector<std::string> names{"Book.epub",       "Book.mobi",          "100% sure.epub",
                                         "two\nlines.mobi", "tab\there and end ", "caf\xc3\xa9.epub"};
    // Declared outside the block so that the path can still be checked once the journal object is
    // destroyed.
    fs::path staging;
    {
        InterimJournal journal(out.path());
        staging = journal.stagingFolder();
        EXPECT_EQ(staging.parent_path(), out.path());
        EXPECT_TRUE(isTempFolderName(staging.filename().string(), BOOK_STAGING_PREFIX));
        std::vector<InterimEntry> expected;
        for (const std::string& name : names) {
            test::writeFile(out / name, "x");
            const FileIdentity id = identityOfPath(out / name);
            journal.add(out / name, id);
            journal.add(out / name, id);  // already live: no second entry
            expected.push_back({name, id});
        }
        EXPECT_EQ(journal.entries(), expected);
        // Dropping a name that was never recorded changes nothing.
        journal.drop({out / "Book.mobi", out / "two\nlines.mobi", out / "never recorded"});
        // Index 3 goes before index 1: erasing the earlier one first would shift "two\nlines.mobi"
        // down to index 2.
        expected.erase(expected.begin() + 3);
        expected.erase(expected.begin() + 1);
        EXPECT_EQ(journal.entries(), expected);

        // What a sweep would read is what the object holds.
        const UniqueFd folder(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Reads the file back while the journal is still open, so the records must already be
        // written and the escaped names must decode to the originals.
        const std::optional<std::vector<InterimEntry>> read = readInterimJournal(folder.get());
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, expected);
        struct stat st {};
        ASSERT_EQ(::stat((staging / INTERIM_JOURNAL).c_str(), &st), 0);
        // Owner only: the sweep refuses a journal that others may read, as the "open to others"
        // case below shows.
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        // Only names directly inside the folder.
        test::writeFile(out / "sub/inner.epub", "x");
        EXPECT_THROW(journal.add(out / "sub/inner.epub", identityOfPath(out / "sub/inner.epub")),
                     std::system_error);
        // The parent of this path is the output folder itself, so a check of the parent alone
        // would let it pass; the name ".." has to be refused as such.
        EXPECT_THROW(journal.add(out / "..", identityOfPath(out / "Book.epub")), std::system_error);
    }
    EXPECT_FALSE(fs::exists(staging)) << "an ended job's journal goes with its folder";
    for (const std::string& name : names) {
        EXPECT_TRUE(fs::exists(out / name)) << "the files stay: " << name;
    }
}

TEST(InterimJournal, TheSweepTakesOnlyListedFilesThatStillAreWhatWasRecorded) {
    const test::ScratchDir out;
    test::writeFile(out / "user/keep.epub", "the user's");
    killedAfter([&] {
        auto* journal = new InterimJournal(out.path());  // never ends: the process is killed
        for (const char* name : {"Left.epub", "Left.mobi", "Finished.mobi", "Finished.epub", "Replaced.epub",
                                 "Reborn.mobi", "Linked.epub", "Removed.epub", "Folder.epub"}) {
            test::writeFile(out / name, std::string("ours: ") + name);
            journal->add(out / name, identityOfPath(out / name));
        }
        // The name is listed but no such file exists, so the sweep must get past a missing file
        // and still clear the rest.
        journal->add(out / "Claimed.mobi", identityOfPath(out / "Left.mobi"));  // recorded, never made
        journal->drop({out / "Finished.mobi", out / "Finished.epub"});
        // Removed and then dropped: the user's later file of this name is not listed at all,
        // whatever its identity.
        fs::remove(out / "Removed.epub");
        journal->drop({out / "Removed.epub"});
    });
    // After the kill: the user puts files of their own under some of the names.
    test::writeFile(out / "Replaced.epub.new", "the user's");
    // The new file is made while the old one still exists, so it is sure to have another inode
    // number.
    fs::rename(out / "Replaced.epub.new", out / "Replaced.epub");
    // Removed first, so the new file may get the same inode number. Device and inode can then
    // match the record, and the birth time is what tells the two apart.
    fs::remove(out / "Reborn.mobi");
    test::writeFile(out / "Reborn.mobi", "the user's, maybe on the freed inode number");
    fs::remove(out / "Linked.epub");
    // The target is relative to the output folder, so the link leads to the user's file, which
    // must survive as well as the link.
    fs::create_symlink("user/keep.epub", out / "Linked.epub");
    test::writeFile(out / "Removed.epub", "the user's");
    fs::remove(out / "Folder.epub");
    fs::create_directory(out / "Folder.epub");
    // The child left its staging folder behind, as a killed run does; without it the sweep would
    // have nothing to read and the checks for surviving files would prove nothing.
    ASSERT_EQ(stagingFolders(out.path()).size(), 1u);

    sweepTempFolders(out.path(), BOOK_STAGING_PREFIX);
    EXPECT_FALSE(fs::exists(out / "Left.epub"));
    EXPECT_FALSE(fs::exists(out / "Left.mobi"));
    EXPECT_TRUE(stagingFolders(out.path()).empty());
    EXPECT_EQ(test::readFile(out / "Finished.mobi"), "ours: Finished.mobi");
    EXPECT_EQ(test::readFile(out / "Finished.epub"), "ours: Finished.epub");
    EXPECT_EQ(test::readFile(out / "Replaced.epub"), "the user's");
    EXPECT_EQ(test::readFile(out / "Reborn.mobi"), "the user's, maybe on the freed inode number");
    EXPECT_TRUE(fs::is_symlink(out / "Linked.epub"));
    EXPECT_EQ(test::readFile(out / "user/keep.epub"), "the user's");
    EXPECT_EQ(test::readFile(out / "Removed.epub"), "the user's");
    EXPECT_TRUE(fs::is_directory(out / "Folder.epub"));
}

// A journal written by hand into a folder of ours whose creator is gone, listing a victim file
// with its true identity: only the well-formed one takes it.
TEST(InterimJournal, AHostileJournalTakesNothing) {
    struct Hostile {
        const char* what;
        // Writes the journal into the staging folder; victim is the identity line of the victim.
        std::function<void(const fs::path& staging, const fs::path& out)> make;
        bool victimGoes;
    };
    // The identity is the victim's true one in every case, so a mismatch of identity can't be what
    // spares the file.
    const auto victimLine = [](const fs::path& out, const std::string& asName) {
        return addLine(identityOfPath(out / "Victim.epub"), asName);
    };
    // Sets the mode to 0600 whatever the umask. With a wider mode the journal would be refused for
    // that alone, and the cases about its content would pass without testing it.
    const auto write = [](const fs::path& file, const std::string& text) {
        test::writeFile(file, text);
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    };
    const std::vector<Hostile> cases{
        {"well-formed",
         [&](const fs::path& s, const fs::path& o) {
             // The control case: this same record does delete the victim, so in the cases below it
             // is the one added defect that saves it.
             write(s / INTERIM_JOURNAL, "ikm-interim 1\n" + victimLine(o, "Victim.epub"));
         },
         true},
        {"a link to a journal elsewhere",
         [&](const fs::path& s, const fs::path& o) {
             // The target is a journal that would be accepted in place, so only the link stands in
             // the way.
             write(o / "elsewhere", "ikm-interim 1\n" + victimLine(o, "Victim.epub"));
             fs::create_symlink(o / "elsewhere", s / INTERIM_JOURNAL);
         },
         false},
        {"too big",
         [&](const fs::path& s, const fs::path& o) {
             std::string text = "ikm-interim 1\n" + victimLine(o, "Victim.epub");
             const std::string other = victimLine(o, "Other.epub");
             // Adds matched pairs of "add" and "end" for another name, so the records stay well
             // formed and just the size is wrong. substr(3) cuts off "add", leaving the fields to
             // follow "end". The loop stops at the first size above the limit.
             while (text.size() <= INTERIM_JOURNAL_MAX_BYTES) {
                 text += other + "end" + other.substr(3);
             }
             write(s / INTERIM_JOURNAL, text);
         },
         false},
        {"garbage",
         [&](const fs::path& s, const fs::path&) {
             // The literal is split after \x7f because E is a hex digit and would be read as part
             // of the escape.
             write(s / INTERIM_JOURNAL,
                   "\x7f"
                   "ELF\x02\x01\n");
         },
         false},
        {"garbage after the entry",
         [&](const fs::path& s, const fs::path& o) {
             // The good record comes first, so a reader that acted line by line would already have
             // taken the victim; one bad line voids the whole journal.
             write(s / INTERIM_JOURNAL, "ikm-interim 1\n" + victimLine(o, "Victim.epub") + "rm -rf /\n");
         },
         false},
        {"no header",
         [&](const fs::path& s, const fs::path& o) {
             write(s / INTERIM_JOURNAL, victimLine(o, "Victim.epub"));
         },
         false},
        {"the last record cut off",
         [&](const fs::path& s, const fs::path& o) {
             const std::string line = victimLine(o, "Victim.epub");
             // From index 3 there are size - 3 characters left; taking size - 5 loses the last
             // two, the "b" of ".epub" and the line end. Skipping the cut record would leave the
             // victim listed as live, so the journal must be refused as a whole.
             write(s / INTERIM_JOURNAL, "ikm-interim 1\n" + line + "end" + line.substr(3, line.size() - 5));
         },
         false},
        {"a name with a slash",
         [&](const fs::path& s, const fs::path& o) {
             // The path leads to the victim itself, so it is the slash that must be refused, not a
             // missing file.
             write(s / INTERIM_JOURNAL, "ikm-interim 1\n" + victimLine(o, "./Victim.epub"));
         },
         false},
        {"a name climbing out",
         [&](const fs::path& s, const fs::path& o) {
             // Climbs out of the output folder and back in by its own name, again reaching the
             // victim.
             write(s / INTERIM_JOURNAL,
                   "ikm-interim 1\n" + victimLine(o, "../" + o.filename().string() + "/Victim.epub"));
         },
         false},
        {"the name ..",
         [&](const fs::path& s, const fs::path& o) {
             write(s / INTERIM_JOURNAL, "ikm-interim 1\n" + victimLine(o, ".."));
         },
         false},
        {"an escaped slash",
         [&](const fs::path& s, const fs::path& o) {
             // %2F decodes to a slash, so the name has to be checked after decoding and not just
             // as written.
             write(s / INTERIM_JOURNAL, "ikm-interim 1\n" + victimLine(o, ".%2FVictim.epub"));
         },
         false},
        {"a broken escape",
         [&](const fs::path& s, const fs::path& o) {
             // One hex digit follows the percent sign where an escape needs two.
             write(s / INTERIM_JOURNAL, "ikm-interim 1\n" + victimLine(o, "Victim.epub%2"));
         },
         false},
        {"an end before its start",
         [&](const fs::path& s, const fs::path& o) {
             const std::string line = victimLine(o, "Victim.epub");
             // An "end" with nothing to end makes the journal invalid. If it were merely skipped,
             // the "add" after it would stay live and the victim would go.
             write(s / INTERIM_JOURNAL, "ikm-interim 1\nend" + line.substr(3) + line);
         },
         false},
        {"a number out of range",
         [&](const fs::path& s, const fs::path& o) {
             // The device number has 23 digits, more than 64 bits can hold; it must count as an
             // error and not wrap or be clipped to some valid value.
             write(s / INTERIM_JOURNAL, "ikm-interim 1\n" + victimLine(o, "Victim.epub") +
                                            "add 99999999999999999999999 1 - Victim.epub\n");
         },
         false},
        {"open to others",
         [&](const fs::path& s, const fs::path& o) {
             write(s / INTERIM_JOURNAL, "ikm-interim 1\n" + victimLine(o, "Victim.epub"));
             // Adds one bit to 0600, giving 0604; the content stays valid.
             fs::permissions(s / INTERIM_JOURNAL, fs::perms::others_read, fs::perm_options::add);
         },
         false},
        {"hard-linked elsewhere",
         [&](const fs::path& s, const fs::path& o) {
             write(s / INTERIM_JOURNAL, "ikm-interim 1\n" + victimLine(o, "Victim.epub"));
             // The second name raises the link count to 2 while content and mode stay right.
             fs::create_hard_link(s / INTERIM_JOURNAL, o / "journal-link");
         },
         false},
        {"a fifo",
         [&](const fs::path& s, const fs::path&) {
             // A plain open of a fifo for reading waits for a writer, and none comes here, so a
             // reader that did not guard against this would hang the test.
             ASSERT_EQ(::mkfifo((s / INTERIM_JOURNAL).c_str(), 0600), 0);
         },
         false},
        {"a folder", [&](const fs::path& s, const fs::path&) { fs::create_directory(s / INTERIM_JOURNAL); },
         false},
    };
    for (const Hostile& c : cases) {
        SCOPED_TRACE(c.what);
        // A new output folder for each case, so no link or journal from an earlier one can affect
        // the result.
        const test::ScratchDir out;
        test::writeFile(out / "Victim.epub", "the user's");
        // The folder's creator is already gone, so the sweep does not take it for one in use and
        // goes on to look at its journal.
        const fs::path staging = test::killedRunsTempFolder(out.path(), BOOK_STAGING_PREFIX);
        c.make(staging, out.path());
        sweepTempFolders(out.path(), BOOK_STAGING_PREFIX);
        EXPECT_EQ(fs::exists(out / "Victim.epub"), !c.victimGoes);
        EXPECT_FALSE(fs::exists(staging)) << "the folder is ours whatever its journal says";
    }
}

// The journal of a folder still in use is not read at all.
TEST(InterimJournal, ALiveFolderKeepsItsFiles) {
    const test::ScratchDir out;
    test::writeFile(out / "Book.epub", "in the making");
    InterimJournal live(out.path());
    // Listed with its true identity, so the file would be swept if the folder were taken for an
    // abandoned one.
    live.add(out / "Book.epub", identityOfPath(out / "Book.epub"));
    // The sweep runs in the same process that holds the journal, so the folder must count as in
    // use there too, not just for other processes.
    sweepTempFolders(out.path(), BOOK_STAGING_PREFIX);
    EXPECT_TRUE(fs::exists(out / "Book.epub"));
    EXPECT_TRUE(fs::is_directory(live.stagingFolder()));
}

}  // namespace
}  // namespace ikm
