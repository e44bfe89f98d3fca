#pragma once
// The durable record of the files a job holds under a final name only for the time being (the
// EPUB a MOBI is made from, the name claimed for that MOBI). It lives in a locked staging folder
// of the job beside those files; when the job is killed, the next sweep of the folder
// (sweepTempFolders, sweep.h) takes away exactly the files it lists that still are what the job
// left there, and nothing else. A finished book is never listed: its entry ends before or as it
// becomes one.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "startup/shared/file_identity.h"
#include "startup/shared/temp_folder.h"
#include "startup/shared/unique_fd.h"

namespace ikm {

// The journal's name inside its staging folder, beside the owner marker.
inline constexpr const char* INTERIM_JOURNAL = ".ikm-interim";
// A longer journal is none of ours.
inline constexpr std::size_t INTERIM_JOURNAL_MAX_BYTES = 1 << 20;

// One live entry: a name directly inside the folder that holds the staging folder.
struct InterimEntry {
    std::string name;
    FileIdentity identity;

    bool operator==(const InterimEntry&) const = default;
};

class InterimJournal {
public:
    // Makes a locked staging folder (BOOK_STAGING_PREFIX) in folder holding an empty journal, both
    // on disk on return. The object's end removes them: a job that ends keeps what it placed.
    // Throws std::system_error.
    explicit InterimJournal(const std::filesystem::path& folder);
    InterimJournal(const InterimJournal&) = delete;
    InterimJournal& operator=(const InterimJournal&) = delete;

    // Records that file (a name directly inside the folder) holds, or is about to hold, the file
    // of that identity for the time being; on disk on return. An entry already live is not
    // written again. Throws std::system_error, also for a name in another folder.
    void add(const std::filesystem::path& file, const FileIdentity& identity);
    // Ends every live entry of these names in one record, on disk on return (names without one
    // are skipped). Throws std::system_error.
    void drop(const std::vector<std::filesystem::path>& files);
    // drop() for a step that has no way to report a failure: a record that cannot be written
    // leaves the entries to the identity check of the sweep.
    void dropNoThrow(const std::vector<std::filesystem::path>& files) noexcept;

    // The live entries, oldest first.
    const std::vector<InterimEntry>& entries() const { return live_; }
    // The staging folder holding the journal.
    const std::filesystem::path& stagingFolder() const { return staging_.path(); }

private:
    std::string nameIn(const std::filesystem::path& file) const;
    void append(const std::string& records);

    dev_t folderDevice_ = 0;
    ino_t folderInode_ = 0;
    TempFolder staging_;
    UniqueFd journal_;
    std::vector<InterimEntry> live_;
};

// The live entries of the journal in the staging folder open at folderFd: none (an empty list)
// when there is no journal; std::nullopt when the journal is not provably ours and whole: not a
// regular file of this user with one name and no rights for others, larger than
// INTERIM_JOURNAL_MAX_BYTES, or any line malformed or cut off (a name that is not one plain name
// in the folder, an end without a start).
std::optional<std::vector<InterimEntry>> readInterimJournal(int folderFd);

// Unlinks, in the folder open at parentFd, each entry's name that still is a regular file of
// this user with the recorded identity, never through a link; anything else stays. Errors are
// ignored.
void removeInterimFiles(int parentFd, const std::vector<InterimEntry>& entries) noexcept;

}  // namespace ikm
