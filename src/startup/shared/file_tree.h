#pragma once
// Small file-tree helpers.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ikm {

namespace fs = std::filesystem;

// A name of a macOS stray file: begins with "._" or is exactly ".DS_Store".
bool isStraySystemFile(const std::string& name);

// Deletes every stray system file below filetree, deepest folders first.
void dot_clean(const fs::path& filetree);

struct WalkEntry {
    fs::path folder;
    std::vector<std::string> dirnames;   // natural order
    std::vector<std::string> filenames;  // natural order
};

// Top-down walk of some_dir (an existing folder), descending at most `level` levels:
// level 0 yields some_dir alone. Sub-folders are visited in natural order.
std::vector<WalkEntry> walkLevel(const fs::path& some_dir, int level = 1);

// Full top-down walk (no depth limit), name lists in natural order.
std::vector<WalkEntry> walkTree(const fs::path& top);

// Empties the folder open at folderFd through descriptors: every level is opened from its
// parent's descriptor with O_NOFOLLOW, so the walk never follows a link and never leaves the
// tree (a link inside is removed as a link). Folders of ours that lack owner rights get them.
// The entry named `last` at the top, if any, goes only once everything else is gone, so that a
// partial failure leaves it. True when the folder is empty afterwards.
bool removeContentsAt(int folderFd, std::string_view last = {}) noexcept;

// The whole text of the file `name` in the folder open at folderFd, when it is a regular file of
// this user with no rights for group or others, one link and at most maxBytes (never through a
// link); none otherwise. `missing` (when given) tells whether there was no entry of that name.
std::optional<std::string> readOwnSmallFile(int folderFd, const char* name, std::size_t maxBytes,
                                            bool* missing = nullptr);

// removeContentsAt, then unlinks `name` from the folder open at parentFd, but only while that
// name still names the folder open at folderFd. True when the folder is gone.
bool removeFolderAt(int parentFd, const std::string& name, int folderFd, std::string_view last = {}) noexcept;

// Removes a file, a link (not what it points to) or a folder with its contents, through
// removeFolderAt. True when nothing of that name is left.
bool removeTree(const fs::path& p) noexcept;

// Removes a file or a folder with its contents (removeTree), ignoring every error.
void removeAllIgnoringErrors(const fs::path& p) noexcept;

// Free space available to the user on the file system that holds p, in bytes.
std::uintmax_t freeSpace(const fs::path& p);

// The system's temporary folder.
fs::path systemTempFolder();

}  // namespace ikm
