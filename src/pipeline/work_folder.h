#pragma once
// The job's private work folder and the intake of a source into it.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "pipeline/job.h"
#include "startup/shared/temp_folder.h"

namespace ikm {

namespace fs = std::filesystem;

// The folder one job works in. For a normal job it owns an "IKM-" TempFolder in the system's
// temporary folder: the folder stays locked against sweeps by other processes for as long as
// this object lives, and is removed with its contents when it ends. For a fusion target it owns
// nothing and the target stays.
class WorkFolder {
public:
    explicit WorkFolder(TempFolder folder);
    // A fusion target: pages go straight into target, without the OEBPS/Images level.
    explicit WorkFolder(fs::path target);

    // The work folder (or the fusion target).
    const fs::path& path() const { return path_; }
    // Where the pages live: path()/OEBPS/Images, or the fusion target itself.
    fs::path images() const;
    bool isFusionTarget() const { return !folder_.has_value(); }
    // Deletes the folder with its contents now, ignoring errors (a fusion target too).
    void remove() noexcept;

private:
    std::optional<TempFolder> folder_;
    fs::path path_;
};

// Copies or extracts source (a folder, a PDF or an archive) into a new work folder (workdir empty) or into
// the fusion target workdir. Folder sources are copied, ".pdf" files rendered or their images extracted
// (job.options: pdfextract, cropping, profileData), every other file is extracted as an archive,
// after which a lone top folder is lifted. Throws UserWarning with the user-facing message on
// every expected failure; the work folder is then gone (a fusion target is removed only where
// its contents are half-made: failed copies, renders and extractions). job.stop interrupts
// copying, rendering and extraction ("Conversion interrupted.").
WorkFolder getWorkFolder(const Job& job, const fs::path& source, const fs::path& workdir = {});

// Sum of the sizes in bytes of all files below start_path; a link to a file counts with the size
// of its target, links to folders are not followed.
std::uintmax_t getDirectorySize(const fs::path& start_path);

// Gives filetree and everything below it owner-only permissions (files rw-, folders rwx), without
// following links, then removes stray system files (dot_clean).
void sanitizePermissions(const fs::path& filetree);

}  // namespace ikm
