#pragma once
// Putting finished files into a folder that other conversions may be writing to at the same
// time: a name is claimed atomically, so that no run overwrites a file it did not make.
#include <filesystem>
#include <functional>
#include <string>

namespace ikm {

// Books are written beside their output names inside a private folder with this prefix.
inline constexpr const char* BOOK_STAGING_PREFIX = ".ikm-book-";

// The n-th name to try (0, 1, 2...); every name lies in the same folder.
using NameCandidate = std::function<std::filesystem::path(unsigned n)>;
// A second name that goes with a candidate and must be free as well (the MOBI that KindleGen
// will write beside an EPUB); it is claimed first, as an empty file of ours.
using CompanionName = std::function<std::filesystem::path(const std::filesystem::path& candidate)>;

// Moves `from` into the folder of the candidates under a private temporary name (copies it
// when it lies on another file system), then moves that to the first candidate that names no existing entry:
// renameat2 with RENAME_NOREPLACE (link() and unlink() where the file system lacks it), taking the next
// candidate on a clash. Returns the name taken. `from` is gone afterwards; the private file
// never stays; an existing file is never replaced. Throws std::filesystem::filesystem_error when the folder
// cannot take the copy.
std::filesystem::path placeAsNewFile(const std::filesystem::path& from, const NameCandidate& candidate,
                                     const CompanionName& companion = {});

// The start of the private names under which process `processId` copies books into an output
// folder (".ikm-part-<id>-"), so that whoever killed it can remove what it left there.
std::string partFilePrefix(long processId);

// Makes `file` exclusively (O_EXCL): true when it did not exist and is now an empty file of
// ours, false when something of that name exists. Throws std::filesystem::filesystem_error
// for other failures.
bool createNewFile(const std::filesystem::path& file);

}  // namespace ikm
