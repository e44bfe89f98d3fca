#pragma once
// Small file-tree helpers.
#include <cstdint>
#include <filesystem>
#include <string>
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

// Removes a file or a folder with its contents, ignoring every error.
void removeAllIgnoringErrors(const fs::path& p) noexcept;

// Free space available to the user on the file system that holds p, in bytes.
std::uintmax_t freeSpace(const fs::path& p);

// The system's temporary folder.
fs::path systemTempFolder();

}  // namespace ikm
