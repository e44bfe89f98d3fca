/*
 * Recognises a file by device, inode and, where there is one, birth time, and removes or replaces
 * a name only after finding the recorded file there. An identity is taken from an open descriptor
 * or from a name; the removing and replacing calls look the name up afresh and compare through
 * stillRecorded. Names are examined without following a final link, and another user's file counts
 * as no match.
 */
#include "startup/shared/file_identity.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "startup/shared/unique_fd.h"

namespace ikm {

namespace {

FileIdentity identityFrom(const struct statx& sx) {
    FileIdentity id;
    id.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    id.inode = static_cast<ino_t>(sx.stx_ino);
    // The mask says whether the file system supplied a birth time; without this test a zero would
    // be recorded as a real one. A birth at 2 s and 5 ns becomes 2000000005.
    if ((sx.stx_mask & STATX_BTIME) != 0) {
        id.birthNs = static_cast<std::int64_t>(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec;
    }
    return id;
}

}  // namespace

FileIdentity identityOf(int fd) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        throw std::system_error(errno, std::generic_category(), "Cannot read what a file is");
    }
    return identityFrom(sx);
}

std::optional<FileIdentity> ownRegularFileAt(int folderFd, const char* name) {
    struct statx sx {};
    if (::statx(folderFd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0 ||
        !S_ISREG(sx.stx_mode) || sx.stx_uid != ::geteuid()) {
        return std::nullopt;
    }
    return identityFrom(sx);
}

std::optional<FileIdentity> ownRegularFile(const std::filesystem::path& file) {
    return ownRegularFileAt(AT_FDCWD, file.c_str());
}

// The arguments are not interchangeable: a record without a birth time matches on device and inode
// alone, while a record with one does not match a file that now reports none.
bool stillRecorded(const FileIdentity& recorded, const FileIdentity& now) {
    return recorded.device == now.device && recorded.inode == now.inode &&
           (!recorded.birthNs || recorded.birthNs == now.birthNs);
}

bool removeIfStillAt(int folderFd, const char* name, const FileIdentity& recorded) noexcept {
    const std::optional<FileIdentity> now = ownRegularFileAt(folderFd, name);
    return now && stillRecorded(recorded, *now) && ::unlinkat(folderFd, name, 0) == 0;
}

bool removeIfStill(const std::filesystem::path& file, const FileIdentity& recorded) noexcept {
    // Through the folder's descriptor, so that the check and the unlink look at one folder.
    const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.get() >= 0 && removeIfStillAt(fd.get(), file.filename().c_str(), recorded);
}

int replaceRecordedFile(const std::filesystem::path& from, const std::filesystem::path& name,
                        const FileIdentity& recorded) noexcept {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, name.c_str(), RENAME_EXCHANGE) == 0) {
        // After the swap `from` names whatever stood at the target, so the check sees the very
        // file that was taken out.
        const std::optional<FileIdentity> was = ownRegularFile(from);
        if (was && stillRecorded(recorded, *was)) {
            return 0;
        }
        ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, name.c_str(), RENAME_EXCHANGE);
        return EEXIST;
    }
    // These values mean that the swap is unavailable. Another errno, such as ENOENT for a missing
    // name, goes back to the caller without trying the rename.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        return errno;
    }
    // File systems without the swap.
    const std::optional<FileIdentity> now = ownRegularFile(name);
    if (!now || !stillRecorded(recorded, *now)) {
        return EEXIST;
    }
    return ::rename(from.c_str(), name.c_str()) == 0 ? 0 : errno;
}

}  // namespace ikm
