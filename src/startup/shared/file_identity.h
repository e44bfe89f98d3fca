#pragma once
// What a name held when a job made or placed a file there, so that the file can be taken away
// later only while it is still that file: never what took the name since, never through a link.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace ikm {

// Device and inode, and the inode's birth time where the file system keeps one (a later file that
// reuses the inode number has a later birth).
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    std::optional<std::int64_t> birthNs;  // nanoseconds since the epoch
    bool operator==(const FileIdentity&) const = default;
};

// The identity of the file open at fd. Throws std::system_error.
FileIdentity identityOf(int fd);

// The identity of the regular file of this user named `name` in the folder open at folderFd (or a
// path, with AT_FDCWD), never through a link; none for anything else.
std::optional<FileIdentity> ownRegularFileAt(int folderFd, const char* name);
std::optional<FileIdentity> ownRegularFile(const std::filesystem::path& file);

// True when `now` is the file recorded as `recorded` (a recorded birth time must match too).
bool stillRecorded(const FileIdentity& recorded, const FileIdentity& now);

// Unlinks `name` in the folder open at folderFd while it is a regular file of this user with the
// recorded identity; anything else stays. True when it was removed.
bool removeIfStillAt(int folderFd, const char* name, const FileIdentity& recorded) noexcept;
bool removeIfStill(const std::filesystem::path& file, const FileIdentity& recorded) noexcept;

// Puts `from` (a file of ours in a private folder) under `name`, which holds the file `recorded`:
// swapped with it in one step, so that the name is never free for another run, and swapped back
// when what stood there was not that file after all. Where the file system cannot swap, the name
// is checked and then taken over by rename(). Afterwards `from` holds what stood under the name
// (on a swap). Returns 0, EEXIST when the name did not hold the recorded file (nothing changed),
// or the errno of a failed call.
int replaceRecordedFile(const std::filesystem::path& from, const std::filesystem::path& name,
                        const FileIdentity& recorded) noexcept;

}  // namespace ikm
