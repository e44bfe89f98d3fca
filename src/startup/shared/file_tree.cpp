/*
 * Lists folder trees, reads small private files and deletes trees without descending through
 * symbolic links. The listing half works with paths and recursion, gives each folder before its
 * sub-folders, and passes over what it cannot read. The deleting half works with descriptors: a
 * folder is opened relative to its parent, compared with the inode seen under that name, emptied,
 * and then removed by name from its parent. removeTree resolves a path and hands over to
 * removeFolderAt, which relies on removeContentsAt for the emptying.
 */
#include "startup/shared/file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "startup/shared/natural_order.h"
#include "startup/shared/unique_fd.h"

namespace ikm {

namespace {

// One folder's entries, not following symbolic links: a link to a folder is listed among
// the sub-folders (so callers see it) but never descended into. Unreadable folders list
// nothing.
WalkEntry listFolder(const fs::path& folder) {
    WalkEntry entry{folder, {}, {}};
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        return entry;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        std::error_code statEc;
        const bool isDir = it->is_directory(statEc);
        std::string name = it->path().filename().string();
        if (isDir) {
            entry.dirnames.push_back(std::move(name));
        } else {
            entry.filenames.push_back(std::move(name));
        }
    }
    walkSort(entry.dirnames, entry.filenames);
    return entry;
}

// Appends the folder and then its sub-folders, depth first. A negative depthLeft means no limit
// and is passed down unchanged; otherwise it drops by one per level.
void walkInto(const fs::path& folder, int depthLeft, std::vector<WalkEntry>& out) {
    out.push_back(listFolder(folder));
    // At the last level the sub-folder names are dropped, as no entries follow for them. With a
    // depth of 1 the top entry names its sub-folders, and each of those entries holds file names
    // only.
    if (depthLeft == 0) {
        out.back().dirnames.clear();
        return;
    }
    // Copy: out may reallocate while we descend.
    const std::vector<std::string> dirnames = out.back().dirnames;
    for (const auto& name : dirnames) {
        const fs::path sub = folder / name;
        std::error_code ec;
        if (fs::is_symlink(sub, ec)) {
            continue;
        }
        walkInto(sub, depthLeft < 0 ? -1 : depthLeft - 1, out);
    }
}

// Trailing slashes would leave filename() empty: "/a/b//" becomes "/a/b", while "/" stays as it
// is.
fs::path withoutTrailingSeparators(const fs::path& p) {
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') {
        s.pop_back();
    }
    return fs::path(s);
}

}  // namespace

bool isStraySystemFile(const std::string& name) { return name.starts_with("._") || name == ".DS_Store"; }

void dot_clean(const fs::path& filetree) {
    std::vector<WalkEntry> entries = walkTree(filetree);
    // Deepest folders first: the reverse of a top-down walk lists every folder after its
    // sub-folders.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        for (const auto& name : it->filenames) {
            if (isStraySystemFile(name)) {
                std::error_code ec;
                fs::remove(it->folder / name, ec);
            }
        }
    }
}

// A negative level is raised to 0 here, because walkInto would take it as no limit; level 0 gives
// the top folder's files alone.
std::vector<WalkEntry> walkLevel(const fs::path& some_dir, int level) {
    std::vector<WalkEntry> out;
    walkInto(withoutTrailingSeparators(some_dir), level < 0 ? 0 : level, out);
    return out;
}

std::vector<WalkEntry> walkTree(const fs::path& top) {
    std::vector<WalkEntry> out;
    walkInto(withoutTrailingSeparators(top), -1, out);
    return out;
}

namespace {

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Descriptors held open by one walk; deeper levels are reached again through "..".
constexpr std::size_t MAX_OPEN_LEVELS = 32;

// An inode number is unique only within its device, so both must agree.
bool sameInode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The names in the folder open at fd, without "." and "..".
std::optional<std::vector<std::string>> namesAt(int fd) {
    // closedir() also closes the descriptor it was given, so the listing gets a copy and fd stays
    // usable for the caller. The copy shares its read position with fd.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return std::nullopt;
    }
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        ::close(copy);
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    ::closedir(dir);
    return names;
}

// Read-only folders (from an archive, say) block removal of their entries: a folder of ours
// gets full owner rights.
void ensureOwnerRights(int fd, const struct stat& st) {
    // Limited to folders of this user, whose mode may be changed. A folder with mode 0555 becomes
    // 0755: the owner's bits are added and the others kept.
    if (st.st_uid == ::geteuid() && (st.st_mode & S_IRWXU) != S_IRWXU) {
        ::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
    }
}

// Opens the folder `name` inside parentFd, never through a link, and checks that it is the
// inode seen as `seen`. -1 when that cannot be done.
int openFolderAt(int parentFd, const char* name, const struct stat& seen) {
    int fd = ::openat(parentFd, name, DIR_FLAGS);
    // A folder of ours without read permission cannot be opened, so its mode is changed by name
    // first and the open is tried once more.
    if (fd < 0 && errno == EACCES && seen.st_uid == ::geteuid()) {
        ::fchmodat(parentFd, name, (seen.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW);
        fd = ::openat(parentFd, name, DIR_FLAGS);
    }
    struct stat st {};
    // The name may have passed to another folder since it was examined; comparing inodes keeps the
    // walk out of that one.
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !sameInode(st, seen))) {
        ::close(fd);
        return -1;
    }
    if (fd >= 0) {
        ensureOwnerRights(fd, st);
    }
    return fd;
}

// One folder on the way down to the current one. `st` identifies it when it has to be reopened,
// `left` holds the entries still to be handled, and `failed` records that something inside could
// not be removed.
struct Level {
    int fd;  // -1 while closed to spare descriptors
    struct stat st;
    std::string name;  // in the level above
    std::vector<std::string> left;
    bool failed;
};

}  // namespace

std::optional<std::string> readOwnSmallFile(int folderFd, const char* name, std::size_t maxBytes,
                                            bool* missing) {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. The type is then checked on the open descriptor.
    const UniqueFd fd(::openat(folderFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // Set only for a name that does not exist, so that a caller can tell an absent file from one
    // that was refused.
    if (missing != nullptr) {
        *missing = fd.get() < 0 && errno == ENOENT;
    }
    struct stat st {};
    // Accepts just a regular file of this user, with no rights for group or others, a single name
    // and a size within the limit: mode 0600 passes, 0640 does not.
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IRWXG | S_IRWXO)) != 0 || st.st_nlink != 1 ||
        static_cast<std::uintmax_t>(st.st_size) > maxBytes) {
        return std::nullopt;
    }
    // One byte more than allowed makes growth visible: with a limit of 10, reading 11 bytes means
    // refusal, while 10 are returned.
    std::string text(maxBytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    if (got > maxBytes) {
        return std::nullopt;  // grew since fstat
    }
    text.resize(got);
    return text;
}

// Empties the folder with an explicit stack of levels instead of recursion, so a deep tree does
// not use up the call stack. After a failed removal it still goes on with the other entries and
// returns false at the end.
bool removeContentsAt(int folderFd, std::string_view last) noexcept {
    try {
        struct stat top {};
        if (::fstat(folderFd, &top) != 0) {
            return false;
        }
        ensureOwnerRights(folderFd, top);
        std::optional<std::vector<std::string>> names = namesAt(folderFd);
        if (!names) {
            return false;
        }
        // `last` is held back here and unlinked only after everything else has gone, so it is
        // still there if the emptying fails. An empty `last` matches no entry.
        std::erase(*names, std::string(last));
        std::vector<Level> levels;
        // Level 0 uses the caller's descriptor. It is neither closed nor spared below, so the way
        // back up always ends at an open folder.
        levels.push_back(Level{folderFd, top, {}, std::move(*names), false});
        std::size_t open = 1;
        bool lost = false;  // a level could not be found again: stop without touching more
        while (!lost) {
            Level& level = levels.back();
            if (level.left.empty()) {
                if (levels.size() == 1) {
                    break;
                }
                Level done = std::move(levels.back());
                levels.pop_back();
                Level& parent = levels.back();
                if (parent.fd < 0) {
                    // Back up through "..", which must be the folder we came down from.
                    parent.fd = ::openat(done.fd, "..", DIR_FLAGS);
                    struct stat st {};
                    if (parent.fd < 0 || ::fstat(parent.fd, &st) != 0 || !sameInode(st, parent.st)) {
                        lost = true;
                    } else {
                        ++open;
                    }
                }
                ::close(done.fd);
                --open;
                // rmdir is skipped for a folder that kept something, and the failure passes to the
                // parent, so it reaches level 0 step by step.
                if (!lost && (done.failed || ::unlinkat(parent.fd, done.name.c_str(), AT_REMOVEDIR) != 0)) {
                    parent.failed = true;
                }
                continue;
            }
            // The name is moved out first, because the push_back below may reallocate `levels` and
            // invalidate `level`.
            const std::string name = std::move(level.left.back());
            level.left.pop_back();
            struct stat st {};
            if (::fstatat(level.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                // An entry that vanished in the meantime counts as removed; another error marks
                // the folder as failed.
                level.failed = level.failed || errno != ENOENT;
                continue;
            }
            // A link to a folder is not a folder here, since fstatat did not follow it: the link
            // itself is unlinked and its target stays untouched.
            if (!S_ISDIR(st.st_mode)) {
                if (::unlinkat(level.fd, name.c_str(), 0) != 0 && errno != ENOENT) {
                    level.failed = true;
                }
                continue;
            }
            const int fd = openFolderAt(level.fd, name.c_str(), st);
            std::optional<std::vector<std::string>> inside;
            if (fd < 0 || !(inside = namesAt(fd))) {
                if (fd >= 0) {
                    ::close(fd);
                }
                level.failed = true;
                continue;
            }
            if (open >= MAX_OPEN_LEVELS) {
                // Closes the open level nearest the top, which is needed again last. With levels 0
                // to 31 open, entering level 32 closes level 1, which is reopened through ".."
                // once level 2 is finished.
                for (std::size_t i = 1; i < levels.size(); ++i) {
                    if (levels[i].fd >= 0) {
                        ::close(levels[i].fd);
                        levels[i].fd = -1;
                        --open;
                        break;
                    }
                }
            }
            levels.push_back(Level{fd, st, name, std::move(*inside), false});
            ++open;
        }
        // Levels remain here only if the way back was lost; starting at 1 leaves the caller's
        // descriptor open.
        for (std::size_t i = 1; i < levels.size(); ++i) {
            if (levels[i].fd >= 0) {
                ::close(levels[i].fd);
            }
        }
        if (lost || levels.front().failed) {
            return false;
        }
        return last.empty() || ::unlinkat(folderFd, std::string(last).c_str(), 0) == 0 || errno == ENOENT;
    } catch (...) {  // out of memory
        return false;
    }
}

bool removeFolderAt(int parentFd, const std::string& name, int folderFd, std::string_view last) noexcept {
    if (!removeContentsAt(folderFd, last)) {
        return false;
    }
    // While the folder was being emptied its name may have passed to another one, so the name must
    // still lead to the inode behind folderFd before rmdir.
    struct stat byName {};
    struct stat byFd {};
    if (::fstatat(parentFd, name.c_str(), &byName, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstat(folderFd, &byFd) != 0 || !sameInode(byName, byFd)) {
        return false;
    }
    return ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0;
}

bool removeTree(const fs::path& p) noexcept {
    try {
        const fs::path path = withoutTrailingSeparators(p);
        const std::string name = path.filename().string();
        // Refuses paths that do not name an entry in a parent folder; "/" ends up here with an
        // empty name.
        if (name.empty() || name == "." || name == "..") {
            return false;
        }
        const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
        const UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // A missing parent means that there is nothing to remove, which counts as success, like a
        // missing entry below.
        if (parentFd.get() < 0) {
            return errno == ENOENT;
        }
        struct stat st {};
        if (::fstatat(parentFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return errno == ENOENT;
        }
        if (!S_ISDIR(st.st_mode)) {
            return ::unlinkat(parentFd.get(), name.c_str(), 0) == 0 || errno == ENOENT;
        }
        const UniqueFd folder(openFolderAt(parentFd.get(), name.c_str(), st));
        return folder.get() >= 0 && removeFolderAt(parentFd.get(), name, folder.get());
    } catch (...) {
        return false;
    }
}

void removeAllIgnoringErrors(const fs::path& p) noexcept { removeTree(p); }

// Counts the space open to unprivileged users, without blocks reserved for root, and throws
// filesystem_error when it cannot be read.
std::uintmax_t freeSpace(const fs::path& p) { return fs::space(p).available; }

fs::path systemTempFolder() {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    // temp_directory_path() reports an error when the configured folder does not exist or is no
    // folder; /tmp then takes its place.
    if (ec || tmp.empty()) {
        return fs::path("/tmp");
    }
    return tmp;
}

}  // namespace ikm
