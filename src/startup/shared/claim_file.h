#pragma once
// Putting finished files into a folder that other conversions may be writing to at the same
// time: a name is claimed atomically, so that no run overwrites a file it did not make, and the
// file is on disk before it takes its name.
#include <filesystem>
#include <functional>
#include <string>

namespace ikm {

class InterimJournal;

// Books are written beside their output names inside a private folder with this prefix.
inline constexpr const char* BOOK_STAGING_PREFIX = ".ikm-book-";

// The n-th name to try (0, 1, 2...); every name lies in the same folder.
using NameCandidate = std::function<std::filesystem::path(unsigned n)>;
// A second name that goes with a candidate and must be free as well (the MOBI that KindleGen
// will write beside an EPUB); it is claimed first, as an empty file of ours.
using CompanionName = std::function<std::filesystem::path(const std::filesystem::path& candidate)>;

// The calls that put a finished file under its name, each returning 0 or an errno value. Tests
// replace them to reach the failures a real file system rarely shows.
struct PlacingCalls {
    // rename that fails with EEXIST rather than replace (renameat2 RENAME_NOREPLACE).
    std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> renameNoReplace;
    std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> hardLink;
    // Plain rename, used only onto an empty file of ours.
    std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
    std::function<int(int fd, unsigned mode)> setMode;
};
PlacingCalls systemPlacingCalls();

// A finished book that could not take its name: it is kept under kept() (a name in the target
// folder like "Book (unplaced Ab12Cd).cbz", or at worst inside a staging folder that no sweep
// takes), and what() says where.
class UnplacedBook : public std::filesystem::filesystem_error {
public:
    UnplacedBook(const std::filesystem::path& wanted, const std::filesystem::path& kept,
                 std::error_code error);
    const char* what() const noexcept override { return message_.c_str(); }
    const std::filesystem::path& wanted() const { return path1(); }
    const std::filesystem::path& kept() const { return path2(); }

private:
    std::string message_;
};

// Moves `from` into a locked staging folder (BOOK_STAGING_PREFIX, swept like any temporary
// folder) in the folder of the candidates, or copies it there when it lies on another file
// system; gives it the mode any new file gets, flushes it to disk, then moves it to the first
// candidate that names no existing entry: renameat2 with RENAME_NOREPLACE, else link() and
// unlink(), else the name claimed as an empty file of ours (O_EXCL) and renamed over; the next
// candidate on a clash. The folder is flushed after the rename. Returns the name taken; `from`
// is gone afterwards, an existing file is never replaced.
// Throws std::filesystem::filesystem_error (with `from` left where it was) when the folder
// cannot take the file, and UnplacedBook when anything fails once the book is whole in the
// staging folder.
// With interim, the file goes under its name only for the time being (the EPUB a MOBI is made
// from): the companion is recorded there right after it is claimed, and the file under each
// name before it takes it; a name not taken after all loses its entry again.
std::filesystem::path placeAsNewFile(const std::filesystem::path& from, const NameCandidate& candidate,
                                     const CompanionName& companion = {},
                                     const PlacingCalls& calls = systemPlacingCalls(),
                                     InterimJournal* interim = nullptr);

// Makes `file` exclusively (O_EXCL): true when it did not exist and is now an empty file of
// ours, false when something of that name exists. Throws std::filesystem::filesystem_error
// for other failures.
bool createNewFile(const std::filesystem::path& file);

}  // namespace ikm
