#include "startup/shared/temp_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string_view>
#include <system_error>
#include <vector>

#include "startup/shared/file_tree.h"
#include "startup/shared/unique_fd.h"

namespace ikm {

namespace {

int lockBlocking(int fd) {
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// True while path still names the inode behind fd (nobody removed or replaced it).
bool stillNames(const fs::path& path, int fd) {
    struct stat byPath {};
    struct stat byFd {};
    return ::lstat(path.c_str(), &byPath) == 0 && ::fstat(fd, &byFd) == 0 && byPath.st_dev == byFd.st_dev &&
           byPath.st_ino == byFd.st_ino;
}

// Removes the folder at path, open (and locked) at fd, through its descriptor. The folder takes
// its fresh mode first: a kill after its marker is gone leaves it empty and in that mode, which a
// sweep takes.
void removeThrough(const fs::path& path, int fd) noexcept {
    ::fchmod(fd, FRESH_FOLDER_MODE);
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parentFd.get() >= 0) {
        removeFolderAt(parentFd.get(), path.filename().string(), fd, OWNER_MARKER);
    }
}

// Six letters or digits, as mkdtemp would pick them.
std::string randomNameTail() {
    static constexpr std::string_view LETTERS =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 random{(static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                                        std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, LETTERS.size() - 1);
    std::string tail(6, ' ');
    for (char& c : tail) {
        c = LETTERS[pick(random)];
    }
    return tail;
}

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

TempFolder::TempFolder(const std::filesystem::path& parent, const std::string& prefix) {
    const fs::path base = parent.empty() ? systemTempFolder() : parent;
    // Someone may remove or replace the new folder before we hold it; then we take a new name.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path created = base / (prefix + randomNameTail());
        // Made with FRESH_FOLDER_MODE: until its marker is in place the sticky bit says the
        // folder is ours and still empty, so that a kill in that moment leaves nothing a sweep
        // cannot take.
        if (::mkdir(created.c_str(), FRESH_FOLDER_MODE) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            fail(errno, "Cannot create a temporary folder in " + base.string());
        }
        UniqueFd fd(::open(created.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) {
            if (errno == ENOENT) {
                continue;
            }
            const int error = errno;
            ::rmdir(created.c_str());
            fail(error, "Cannot open temporary folder " + created.string());
        }
        if (lockBlocking(fd.get()) != 0) {
            const int error = errno;
            ::rmdir(created.c_str());
            fail(error, "Cannot lock temporary folder " + created.string());
        }
        if (!stillNames(created, fd.get())) {
            continue;
        }
        try {
            writeOwnerMarker(fd.get(), created.filename().string());
            // Owner-only, and no longer fresh: the marker is the proof from now on.
            if (::fchmod(fd.get(), S_IRWXU) != 0) {
                fail(errno, "Cannot protect temporary folder " + created.string());
            }
        } catch (...) {
            removeThrough(created, fd.get());
            throw;
        }
        path_ = created;
        lockFd_ = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
        if (lockFd_ < 0) {
            const int error = errno;
            removeThrough(created, fd.get());
            path_.clear();
            fail(error, "Cannot lock temporary folder " + created.string());
        }
        return;  // the duplicate shares the lock; the original descriptor closes here
    }
    throw std::runtime_error("Cannot create a temporary folder in " + base.string());
}

TempFolder::~TempFolder() {
    if (!keep_) {
        remove();
    } else if (lockFd_ >= 0) {
        ::close(lockFd_);
    }
}

TempFolder::TempFolder(TempFolder&& other) noexcept
    : path_(std::move(other.path_)), lockFd_(other.lockFd_), keep_(other.keep_) {
    other.path_.clear();
    other.lockFd_ = -1;
}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
    if (this != &other) {
        if (!keep_) {
            remove();
        } else if (lockFd_ >= 0) {
            ::close(lockFd_);
        }
        path_ = std::move(other.path_);
        lockFd_ = other.lockFd_;
        keep_ = other.keep_;
        other.path_.clear();
        other.lockFd_ = -1;
    }
    return *this;
}

void TempFolder::disown() noexcept {
    if (lockFd_ >= 0) {
        ::unlinkat(lockFd_, OWNER_MARKER, 0);
    }
    keep_ = true;
}

void TempFolder::remove() noexcept {
    if (!path_.empty() && lockFd_ >= 0) {
        removeThrough(path_, lockFd_);
    }
    path_.clear();
    // The lock goes last so that a sweep never sees a half-removed live folder as free.
    if (lockFd_ >= 0) {
        ::close(lockFd_);
        lockFd_ = -1;
    }
}

}  // namespace ikm
