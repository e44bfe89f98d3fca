/*
 * Checks that TempFolder makes private, uniquely named folders and removes them, and that
 * sweepTempFolders deletes what a dead process left while sparing everything else. The cases work
 * below a parent folder of their own, since a sweep judges whatever it finds there. leftover()
 * supplies abandoned folders, and Child keeps a folder held by a second process until the test
 * lets go. A live owner is known by a lock that ends with its process, so the order matters: sweep
 * while the owner lives, end it, then sweep again.
 */
#include "startup/shared/temp_folder.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "common/killed_run.h"
#include "common/test_support.h"
#include "startup/shared/file_tree.h"
#include "startup/shared/unique_fd.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;

// Creators and sweepers of the concurrent case must use the same prefix, or the sweeps would pass
// over the folders they are meant to compete for.
constexpr const char* BOOK_PREFIX = ".ikm-book-";

// Points TMPDIR at a private folder for the length of a test.
class PrivateTmpdir {
public:
    const fs::path& path() const { return outer_.path(); }

private:
    // Must stay declared before tmpdir_, which reads its path when it is built. Members are
    // destroyed in reverse order, so the folder outlives the setting that points to it.
    TempFolder outer_{{}, "ikm-test-"};
    test::ScopedEnv tmpdir_{"TMPDIR", outer_.path().string()};
};

TEST(TempFolder, PrivateUniqueAndRemovedAtTheEnd) {
    PrivateTmpdir tmpdir;
    // Declared outside the block so that the path can still be checked after both objects are
    // gone.
    fs::path first;
    {
        TempFolder a;
        TempFolder b;
        first = a.path();
        EXPECT_EQ(a.path().parent_path(), tmpdir.path());
        EXPECT_TRUE(a.path().filename().string().starts_with("IKM-"));
        EXPECT_NE(a.path(), b.path());
        struct stat st {};
        ASSERT_EQ(::stat(a.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        std::ofstream(a.path() / "f") << "x";
        // Nested content makes sure that the removal is recursive.
        fs::create_directories(a.path() / "sub/sub");
    }
    EXPECT_FALSE(fs::exists(first));
}

TEST(TempFolder, PrefixMoveAndRemove) {
    PrivateTmpdir tmpdir;
    EXPECT_TRUE(TempFolder(tmpdir.path(), "vol-").path().filename().string().starts_with("vol-"));

    TempFolder moved;
    const fs::path p = moved.path();
    {
        TempFolder target(std::move(moved));
        EXPECT_EQ(target.path(), p);
        // Reading the moved-from object is intended: its path must be empty, so that only one
        // object owns the folder.
        EXPECT_TRUE(moved.path().empty());
        TempFolder other;
        const fs::path otherPath = other.path();
        other = std::move(target);  // the folder other held goes away
        EXPECT_FALSE(fs::exists(otherPath));
        EXPECT_EQ(other.path(), p);
        other.remove();
        EXPECT_FALSE(fs::exists(p));
        EXPECT_TRUE(other.path().empty());
    }
}

TEST(TempFolder, FailsInAMissingParent) {
    PrivateTmpdir tmpdir;
    EXPECT_THROW(TempFolder(tmpdir.path() / "missing"), std::system_error);
}

// Runs body in a child process that holds what it makes until the parent lets go or it ends; parent
// side: the child's line of output (a path), and waiting for it.
class Child {
public:
    // Forks and returns in the parent only when the child has run body and sent its text. Two
    // pipes connect them: one carries the text back, the other holds the child until its write end
    // is closed.
    explicit Child(const std::function<std::string()>& body) {
        int toChild[2];
        int fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) {
            throw std::runtime_error("pipe");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            const std::string said = body();
            [[maybe_unused]] ssize_t w = ::write(fromChild[1], said.data(), said.size());
            ::close(fromChild[1]);
            char c;
            // Nothing is ever sent: the read returns when the parent closes its end or dies, so
            // the child cannot be left behind. It then leaves by _exit, which runs no destructors,
            // so a folder it holds stays on disk as after a kill.
            [[maybe_unused]] ssize_t r = ::read(toChild[0], &c, 1);  // until the parent lets go
            ::_exit(0);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        release_ = toChild[1];
        char buf[512];
        // Reads to the end of file, which comes because the child closes its write end and the
        // parent has closed its own copy above.
        for (ssize_t n; (n = ::read(fromChild[0], buf, sizeof buf)) > 0;) {
            said_.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fromChild[0]);
    }
    ~Child() { wait(); }
    const std::string& said() const { return said_; }
    // Lets the child go, then reaps it. Both handles become -1, so a second call, such as the one
    // from the destructor, does nothing but return the stored status. That is the raw waitpid
    // value, not an exit code.
    int wait() {
        if (release_ >= 0) {
            ::close(release_);
            release_ = -1;
        }
        if (pid_ > 0 && ::waitpid(pid_, &status_, 0) == pid_) {
            pid_ = -1;
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    int status_ = 0;
    std::string said_;
};

// A folder of ours whose creator is gone, as a killed run leaves it.
fs::path leftover(const fs::path& parent, const std::string& prefix = TEMP_PREFIX) {
    const fs::path folder = test::killedRunsTempFolder(parent, prefix);
    // A page deep inside lets the tests tell an untouched folder from one that was emptied but
    // still exists.
    test::writeFile(folder / "OEBPS/Images/p.jpg", "page");
    return folder;
}

// Swaps one piece of the marker's text and puts back owner-only read and write permissions, so
// that the text is the only flaw. A failed ASSERT leaves just this helper, not the calling test.
void rewriteMarker(const fs::path& folder, const std::string& from, const std::string& to) {
    std::string text = test::readFile(folder / OWNER_MARKER);
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, from.size(), to);
    fs::remove(folder / OWNER_MARKER);
    test::writeFile(folder / OWNER_MARKER, text);
    fs::permissions(folder / OWNER_MARKER, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(TempFolder, CarriesAnOwnerMarkerUnderTheExactNameForm) {
    PrivateTmpdir tmpdir;
    const TempFolder folder(tmpdir.path(), ".ikm-book-");
    const std::string name = folder.path().filename().string();
    EXPECT_TRUE(isTempFolderName(name, ".ikm-book-")) << name;
    // The form is the prefix and exactly six characters: a seventh breaks it, and so does a
    // character such as the ! in abc12!.
    EXPECT_FALSE(isTempFolderName(name + "x", ".ikm-book-"));
    EXPECT_FALSE(isTempFolderName(".ikm-book-abc12!", ".ikm-book-"));
    const fs::path marker = folder.path() / OWNER_MARKER;
    // symlink_status does not follow links, so a link to a regular file would fail here.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(marker)));
    EXPECT_EQ(fs::status(marker).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const std::string text = test::readFile(marker);
    for (const std::string& line : {"folder " + name + "\n", "pid " + std::to_string(::getpid()) + "\n",
                                    "uid " + std::to_string(::geteuid())}) {
        EXPECT_NE(text.find(line), std::string::npos) << text;
    }
    // The leading line break ties the key to the start of a line; the value differs between
    // machines and is not compared.
    EXPECT_NE(text.find("\nboot "), std::string::npos) << text;
    EXPECT_NE(text.find("\nhost "), std::string::npos) << text;
}

TEST(TempFolder, RemovingNeverTakesWhatNowHasItsName) {
    PrivateTmpdir tmpdir;
    TempFolder folder(tmpdir.path());
    const fs::path path = folder.path();
    // The original folder moves away and a new one with a user's file takes its name. remove()
    // must therefore recognise its folder by more than the path.
    fs::rename(path, tmpdir.path() / "moved");
    test::writeFile(path / "theirs.txt", "the user's");
    folder.remove();
    EXPECT_EQ(test::readFile(path / "theirs.txt"), "the user's");
}

TEST(SweepTempFolders, TakesOnlyFoldersProvablyOursAndFree) {
    PrivateTmpdir tmpdir;
    const fs::path t = tmpdir.path();
    const fs::path stale = leftover(t);
    // Not ours to judge: the user's files and folders under look-alike names.
    test::writeFile(t / "IKM-scans/page.jpg", "the user's");
    test::writeFile(t / "IKM-notes.txt", "the user's");
    test::writeFile(t / "IKM-comic.cbz", "the user's");
    test::writeFile(t / "IKM-Ab12Cd/page.jpg", "the exact form, but no marker");
    // Owner-only permissions leave the absent marker as the reason to spare this folder.
    fs::permissions(t / "IKM-Ab12Cd", fs::perms::owner_all);
    test::writeFile(t / "IKM-stale_comic.zip", "a loose file");
    fs::create_directories(t / "ikm-lowercase");
    // A link under the exact form, to a leftover elsewhere: neither is followed.
    test::ScratchDir elsewhere;
    // This leftover could be swept where it lies, but it is outside the swept folder and only the
    // link leads to it.
    const fs::path target = leftover(elsewhere.path());
    fs::create_directory_symlink(target, t / "IKM-Li1nk0");
    // Inside a leftover, a link out of it: unlinked as a link.
    test::writeFile(t / "outside/keep.jpg", "the user's");
    fs::create_directory_symlink(t / "outside", stale / "OEBPS/Images/link");

    // Leftovers with one flaw each.
    struct Flaw {
        const char* what;
        std::function<void(const fs::path&)> make;
        bool needsRoot;
    };
    const std::vector<Flaw> flaws = {
        {"open to the group",
         [](const fs::path& f) { fs::permissions(f, fs::perms::group_read, fs::perm_options::add); }, false},
        {"no marker", [](const fs::path& f) { fs::remove(f / OWNER_MARKER); }, false},
        {"the marker a link",
         [](const fs::path& f) {
             // The genuine marker stays readable behind the link, so only its being a link can
             // spare the folder.
             fs::rename(f / OWNER_MARKER, f / "real-marker");
             fs::create_symlink("real-marker", f / OWNER_MARKER);
         },
         false},
        {"the marker a folder",
         [](const fs::path& f) {
             fs::remove(f / OWNER_MARKER);
             fs::create_directory(f / OWNER_MARKER);
         },
         false},
        {"the marker cut off",
         [](const fs::path& f) {
             const std::string text = test::readFile(f / OWNER_MARKER);
             fs::resize_file(f / OWNER_MARKER, text.size() - 3);
         },
         false},
        {"the marker open to others",
         [](const fs::path& f) {
             fs::permissions(f / OWNER_MARKER, fs::perms::others_read, fs::perm_options::add);
         },
         false},
        {"the marker hard-linked elsewhere",
         [&](const fs::path& f) { fs::create_hard_link(f / OWNER_MARKER, t / "x"); }, false},
        {"another folder's marker",
         [](const fs::path& f) { rewriteMarker(f, "folder " + f.filename().string(), "folder IKM-Zz99Zz"); },
         false},
        {"another host's folder",
         [](const fs::path& f) {
             // The buffer starts zeroed and its last byte is never offered to gethostname, so the
             // name is always terminated.
             char host[256] = {};
             ::gethostname(host, sizeof host - 1);
             rewriteMarker(f, std::string("host ") + host + "\n", "host some-other-machine\n");
         },
         false},
        {"another user's folder", [](const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), 4242, 4242), 0); },
         true},
        {"another user's marker",
         [](const fs::path& f) { ASSERT_EQ(::chown((f / OWNER_MARKER).c_str(), 4242, 4242), 0); }, true},
    };
    std::vector<std::pair<const char*, fs::path>> flawed;
    for (const Flaw& flaw : flaws) {
        if (flaw.needsRoot && ::geteuid() != 0) {
            continue;
        }
        const fs::path folder = leftover(t);
        flaw.make(folder);
        flawed.emplace_back(flaw.what, folder);
    }

    // A live folder of another process, and one of this process.
    Child live([&] {
        // Static, so that the folder is still held after body has returned and while the child
        // waits to be let go.
        static std::optional<TempFolder> held;
        held.emplace(t);
        return held->path().string();
    });
    const TempFolder mine(t);
    const fs::path liveInChild(live.said());
    ASSERT_TRUE(fs::is_directory(liveInChild));

    // Without arguments the sweep works on the folder TMPDIR names, which is t here.
    sweepTempFolders();
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_EQ(test::readFile(t / "outside/keep.jpg"), "the user's");
    for (const char* name : {"IKM-scans/page.jpg", "IKM-notes.txt", "IKM-comic.cbz", "IKM-Ab12Cd/page.jpg",
                             "IKM-stale_comic.zip"}) {
        EXPECT_TRUE(fs::exists(t / name)) << name;
    }
    EXPECT_TRUE(fs::is_directory(t / "ikm-lowercase"));
    EXPECT_TRUE(fs::is_symlink(t / "IKM-Li1nk0"));
    EXPECT_TRUE(fs::exists(target / "OEBPS/Images/p.jpg"));
    for (const auto& [what, folder] : flawed) {
        EXPECT_TRUE(fs::exists(folder / "OEBPS/Images/p.jpg")) << what;
    }
    EXPECT_TRUE(fs::is_directory(mine.path()));
    EXPECT_TRUE(fs::is_directory(liveInChild));

    // Once that process has ended its lock is gone and the next sweep takes the folder.
    live.wait();
    // The child's exit alone removes nothing; only the sweep that follows does.
    EXPECT_TRUE(fs::is_directory(liveInChild));
    sweepTempFolders();
    EXPECT_FALSE(fs::exists(liveInChild));
    EXPECT_TRUE(fs::is_directory(mine.path()));
}

TEST(SweepTempFolders, AnOutputFolderLosesOnlyStaleBookFoldersOfItsPrefix) {
    const test::ScratchDir out;
    const fs::path stale = leftover(out.path(), ".ikm-book-");
    test::writeFile(out / ".ikm-book-keep/notes.txt", "the user's, under our prefix");
    test::writeFile(out / ".ikm-book-file", "a file of that name is not ours to judge");
    // A real leftover with the default prefix: sweepable by itself, but not under the prefix
    // passed below.
    const fs::path otherPrefix = leftover(out.path());
    test::writeFile(out / "Book.cbz", "the user's");
    const TempFolder live(out.path(), ".ikm-book-");
    sweepTempFolders(out.path(), ".ikm-book-");
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::is_directory(live.path()));
    EXPECT_EQ(test::readFile(out / ".ikm-book-keep/notes.txt"), "the user's, under our prefix");
    EXPECT_TRUE(fs::exists(out / ".ikm-book-file"));
    EXPECT_TRUE(fs::is_directory(otherPrefix));
    EXPECT_EQ(test::readFile(out / "Book.cbz"), "the user's");
}

// A creator killed between making its folder and putting its marker in place leaves the folder in
// the mode it was made with, empty or with the marker half made: that much is provably ours. The
// same without that mode, or with anything else inside, is not.
TEST(SweepTempFolders, AFolderKilledBeforeItsMarkerIsTakenWhenNothingElseIsInIt) {
    const test::ScratchDir out;
    const auto made = [&](const std::string& name, unsigned mode) {
        const fs::path folder = out / name;
        EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0);
        // mkdir filters its mode through the umask, so the exact bits are set by a separate chmod.
        EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
        return folder;
    };
    struct Case {
        const char* name;
        unsigned mode;
        std::vector<std::pair<std::string, std::string>> files;
        bool taken;
    };
    const std::string marker = OWNER_MARKER;
    // Taken are folders in the fresh mode that are empty or hold just the start of a marker, under
    // its own name or with .new added. A foreign file, marker text that is no such start, other
    // mode bits, or a name with five characters after the prefix (IKM-short) each save the folder.
    const std::vector<Case> cases{
        {"IKM-Fresh1", FRESH_FOLDER_MODE, {}, true},
        {"IKM-Fresh2", FRESH_FOLDER_MODE, {{marker, "ikm-owner 1\nfolder IKM-Fr"}}, true},
        {"IKM-Fresh3", FRESH_FOLDER_MODE, {{marker + ".new", "ikm-owner 1\n"}}, true},
        {"IKM-Fresh4", FRESH_FOLDER_MODE, {{"page.jpg", "the user's"}}, false},
        {"IKM-Fresh5", FRESH_FOLDER_MODE, {{marker, std::string(4096, 'x')}}, false},
        {"IKM-Plain1", 0700, {}, false},
        {"IKM-Group1", FRESH_FOLDER_MODE | 0070, {}, false},
        {"IKM-short", FRESH_FOLDER_MODE, {}, false},
    };
    for (const Case& c : cases) {
        const fs::path folder = made(c.name, c.mode);
        for (const auto& [name, text] : c.files) {
            test::writeFile(folder / name, text);
            fs::permissions(folder / name, fs::perms::owner_read | fs::perms::owner_write);
        }
    }
    // One in the making right now: its creator holds the lock.
    const fs::path making = made("IKM-Making", FRESH_FOLDER_MODE);
    const UniqueFd held(::open(making.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A flock belongs to the open file description, so even a sweep in this same process, which
    // opens the folder anew, finds it locked.
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

    sweepTempFolders(out.path());
    for (const Case& c : cases) {
        EXPECT_EQ(fs::exists(out / c.name), !c.taken) << c.name;
        for (const auto& [name, text] : c.files) {
            if (!c.taken) {
                // Surviving is not enough: the contents must be unchanged too.
                EXPECT_EQ(test::readFile(out / c.name / name), text) << c.name;
            }
        }
    }
    EXPECT_TRUE(fs::is_directory(making));
    // A new folder never keeps that mode once it is whole.
    const TempFolder whole(out.path());
    struct stat st {};
    ASSERT_EQ(::stat(whole.path().c_str(), &st), 0);
    // The mask 07777 also covers the set-id and sticky bits, which the 0777 used earlier would
    // hide.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Creators and sweepers in many threads of several processes, all in one folder: every folder
// stays from its creation to its removal by its own object.
TEST(SweepTempFolders, ConcurrentCreatorsNeverLoseTheirFolders) {
    const test::ScratchDir dir;
    const fs::path out = dir.path();
    // The parent joins in, so 4 + 1 processes run 4 threads each. Even threads sweep and odd ones
    // create, which gives 5 * 2 * 150 = 1500 folders made while 10 threads sweep.
    constexpr int PROCESSES = 4;
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 150;
    const auto run = [&out]() -> int {
        std::atomic<int> lost{0};
        {
            // jthread joins when destroyed, so the end of this block guarantees that every thread
            // is done before lost is read.
            std::vector<std::jthread> threads;
            for (int i = 0; i < THREADS; ++i) {
                threads.emplace_back([&, i] {
                    for (int round = 0; round < ROUNDS; ++round) {
                        if (i % 2 == 0) {
                            sweepTempFolders(out, BOOK_PREFIX);
                            continue;
                        }
                        try {
                            const TempFolder folder(out, BOOK_PREFIX);
                            // Creating a file inside fails if a sweeper has taken the folder in
                            // the meantime, which counts as lost.
                            const int fd =
                                ::open((folder.path() / "book.zip").c_str(), O_WRONLY | O_CREAT, 0600);
                            if (fd < 0) {
                                ++lost;
                                continue;
                            }
                            ::close(fd);
                            // Gives a sweeper the chance to run between making the file and
                            // looking for it again.
                            std::this_thread::yield();
                            if (!fs::exists(folder.path() / "book.zip")) {
                                ++lost;
                            }
                        } catch (const std::exception&) {
                            // A constructor that throws counts as a loss as well; an exception
                            // leaving the thread would end the whole process.
                            ++lost;
                        }
                    }
                });
            }
        }
        return lost.load();
    };
    std::vector<pid_t> children;
    for (int p = 0; p < PROCESSES; ++p) {
        // All forks come before the parent starts threads of its own, so each child begins from a
        // single-threaded process.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // An exit status keeps only 8 bits, so 256 losses would read as 0. A process makes 2 * 150
        // = 300 folders, hence the cap at 100.
        if (pid == 0) {
            ::_exit(std::min(run(), 100));
        }
        children.push_back(pid);
    }
    // Runs before the children are waited for, so that the parent competes with them.
    EXPECT_EQ(run(), 0);
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "folders lost in a child process";
    }
    // With no losses, each object has removed its own folder, so nothing may remain.
    EXPECT_TRUE(fs::is_empty(out));
}

}  // namespace
}  // namespace ikm
