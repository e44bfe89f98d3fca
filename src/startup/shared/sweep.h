#pragma once
// Proof that a temporary folder is ours, and the sweep that removes the ones a killed run left.
// A folder counts as a leftover of ours only when everything below holds: its name is the prefix
// and exactly six letters or digits (what mkdtemp makes), it is a real folder (not a link) of
// this user with no rights for group or others, it holds a well-formed marker of this user
// written at creation on this host, and no live process holds its lock. A folder killed before
// its marker was in place is taken too, when it still has the mode it was made with
// (FRESH_FOLDER_MODE, which only a new temporary folder has) and holds nothing but a marker that
// was being written.
#include <filesystem>
#include <string>
#include <string_view>

namespace ikm {

inline constexpr const char* TEMP_PREFIX = "IKM-";
// The marker file at the top of every temporary folder; it is removed last.
inline constexpr const char* OWNER_MARKER = ".ikm-owner";

// The mode a temporary folder is made with, until its marker is in place: owner-only with the
// sticky bit, which nothing else of ours and hardly anyone's folder has.
inline constexpr unsigned FRESH_FOLDER_MODE = 01700;

// True when name is prefix followed by exactly six ASCII letters or digits.
bool isTempFolderName(std::string_view name, std::string_view prefix);

// The marker's text for the folder `folderName` made by this process: boot id, host name, user,
// process and time of the creator.
std::string ownerMarkerText(const std::string& folderName);

// Writes the marker into the folder open at folderFd (owner-only, never through a link); it
// appears whole or not at all. Throws std::system_error.
void writeOwnerMarker(int folderFd, const std::string& folderName);

enum class MarkerVerdict {
    Ours,        // made by this user on this host for this folder
    OtherHost,   // made on another host, whose locks this host cannot see
    NotAMarker,  // missing, a link, not a regular file, another user's, or malformed
};

// Judges the marker inside the folder open at folderFd, named folderName.
MarkerVerdict judgeOwnerMarker(int folderFd, const std::string& folderName);

// Removes every leftover temporary folder of ours (see above) directly inside `parent`
// (default: the system's temporary folder) whose name has the prefix: with the defaults the
// work folders of killed jobs, with an output folder and BOOK_STAGING_PREFIX (claim_file.h) the
// staging folders books were being made in there. The removal goes through
// the locked folder's descriptor and never follows a link; files and anything that is not
// provably ours stay. A folder's journal of interim files (interim_journal.h) is read first and
// the files it lists that still are what it recorded, beside the folder, go before it.
// Errors are ignored.
void sweepTempFolders(const std::filesystem::path& parent = {}, const std::string& prefix = TEMP_PREFIX);

}  // namespace ikm
