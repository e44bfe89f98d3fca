#include "startup/shared/temp_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "startup/shared/file_tree.h"

namespace ikm {

namespace {

int openForLock(const fs::path& p, bool directory) {
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (directory ? O_DIRECTORY : 0);
    int fd;
    do {
        fd = ::open(p.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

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

}  // namespace

TempFolder::TempFolder(const std::filesystem::path& parent, const std::string& prefix) {
    const fs::path base = parent.empty() ? systemTempFolder() : parent;
    // A sweep in another process may take the lock in the moment between mkdtemp and our
    // flock and remove the new folder; then we try again with a new name.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string pattern = (base / (prefix + "XXXXXX")).string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data()) == nullptr) {  // mode 0700
            throw std::system_error(errno, std::generic_category(),
                                    "Cannot create a temporary folder in " + base.string());
        }
        fs::path created(buffer.data());
        const int fd = openForLock(created, true);
        if (fd < 0) {
            const int err = errno;
            removeAllIgnoringErrors(created);
            throw std::system_error(err, std::generic_category(),
                                    "Cannot open temporary folder " + created.string());
        }
        if (lockBlocking(fd) != 0) {
            const int err = errno;
            ::close(fd);
            removeAllIgnoringErrors(created);
            throw std::system_error(err, std::generic_category(),
                                    "Cannot lock temporary folder " + created.string());
        }
        if (stillNames(created, fd)) {
            path_ = std::move(created);
            lockFd_ = fd;
            return;
        }
        ::close(fd);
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

void TempFolder::remove() noexcept {
    if (!path_.empty()) {
        removeAllIgnoringErrors(path_);
        path_.clear();
    }
    // The lock goes last so that a sweep never sees a half-removed live folder as free.
    if (lockFd_ >= 0) {
        ::close(lockFd_);
        lockFd_ = -1;
    }
}

namespace {

// A file named after a folder ("IKM-x_comic.zip" beside "IKM-x") belongs to that folder's
// job: it stays while the folder is locked.
bool besideLiveFolder(const fs::path& file) {
    const std::string name = file.filename().string();
    const auto cut = name.find('_', std::string_view(TEMP_PREFIX).size());
    if (cut == std::string::npos) {
        return false;
    }
    const fs::path folder = file.parent_path() / name.substr(0, cut);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
    }
    const int fd = openForLock(folder, true);
    if (fd < 0) {
        return false;
    }
    const bool live = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);  // releases the lock if it was taken
    return live;
}

}  // namespace

void sweepTempFolders(const fs::path& parent, const std::string& prefix) {
    const fs::path tmp = parent.empty() ? systemTempFolder() : parent;
    std::error_code ec;
    fs::directory_iterator it(tmp, ec);
    if (ec) {
        return;
    }
    const uid_t me = ::geteuid();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        const fs::path p = it->path();
        if (!p.filename().string().starts_with(prefix)) {
            continue;
        }
        struct stat st {};
        // Links are not ours to follow; other users' entries are not ours to remove.
        if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != me) {
            continue;
        }
        const bool isDir = S_ISDIR(st.st_mode);
        // Loose files are swept only in the temporary folder, where a job's containers lie.
        if (!isDir && (!parent.empty() || !S_ISREG(st.st_mode) || besideLiveFolder(p))) {
            continue;
        }
        const int fd = openForLock(p, isDir);
        if (fd < 0) {
            continue;
        }
        // A live folder is locked by its owner: leave it alone.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && stillNames(p, fd)) {
            removeAllIgnoringErrors(p);
        }
        ::close(fd);
    }
}

}  // namespace ikm
