#include "pipeline/mobi_stage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "image/cover.h"
#include "startup/shared/errors.h"
#include "startup/shared/file_identity.h"
#include "startup/shared/interim_journal.h"
#include "startup/shared/unique_fd.h"

namespace ikm {

namespace fs = std::filesystem;

namespace {

void stopIfRequested(const Job& job) {
    if (job.stop.stop_requested()) {
        throw UserWarning("Conversion interrupted.");
    }
}

// The names claimed for the MOBIs that KindleGen did not write: still empty, and the very file the
// job's journal recorded for the name (without a journal: an empty regular file of this user, never
// through a link).
void removeMobiPlaceholders(const std::vector<VolumeResult>& volumes, const InterimJournal* interim) {
    for (const VolumeResult& volume : volumes) {
        const fs::path mobi = mobiPath(volume.path);
        const std::optional<FileIdentity> now = ownRegularFile(mobi);
        struct stat st {};
        if (!now || ::lstat(mobi.c_str(), &st) != 0 || st.st_size != 0) {
            continue;
        }
        if (interim == nullptr) {
            removeIfStill(mobi, *now);
            continue;
        }
        for (const InterimEntry& entry : interim->entries()) {
            if (entry.name == mobi.filename().string() && removeIfStill(mobi, entry.identity)) {
                break;
            }
        }
    }
}

// The first failed run: a non-zero code, or a run that ended well without a MOBI file (or
// never started).
std::optional<MobiResult> firstFailure(const std::vector<MobiResult>& results,
                                       const std::vector<VolumeResult>& volumes) {
    for (const MobiResult& r : results) {
        if (r.code != 0) {
            return r;
        }
    }
    for (const VolumeResult& volume : volumes) {
        if (!kindleGenWroteMobi(volume.path)) {
            return MobiResult{1, KINDLEGEN_NO_MOBI, volume.path};
        }
    }
    return std::nullopt;
}

// Records what KindleGen left under each claimed MOBI name when it is a file of its own rather
// than the one claimed for it.
void recordKindleGenFiles(InterimJournal& interim, const std::vector<VolumeResult>& volumes) {
    for (const VolumeResult& volume : volumes) {
        const fs::path mobi = mobiPath(volume.path);
        const UniqueFd fd(::open(mobi.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
            interim.add(mobi, identityOf(fd.get()));
        }
    }
}

// Every file of the volumes stays as it is now (the stage ends without finishing them): none is
// interim any more.
void keepAll(InterimJournal* interim, const std::vector<VolumeResult>& volumes) {
    if (interim == nullptr) {
        return;
    }
    std::vector<fs::path> files;
    for (const VolumeResult& volume : volumes) {
        files.push_back(volume.path);
        files.push_back(mobiPath(volume.path));
    }
    interim->drop(files);
}

}  // namespace

bool makeMobiStage(const Job& job, const std::vector<VolumeResult>& volumes, const MobiStageSteps& steps,
                   const OutputPlaced& placed, const PartitionSource& partitions) {
    const Options& options = job.options;
    if (steps.converting) {
        steps.converting();
    }
    std::vector<fs::path> work;
    for (const VolumeResult& volume : volumes) {
        work.push_back(volume.path);
    }
    const std::vector<MobiResult> results = makeMOBI(work, job.reporter, job.stop.get_token());
    if (job.interim != nullptr) {
        recordKindleGenFiles(*job.interim, volumes);
    }
    stopIfRequested(job);  // a killed run is no failure of KindleGen's
    if (const std::optional<MobiResult> failed = firstFailure(results, volumes)) {
        // The EPUBs are what the job leaves: theirs first, then the placeholders go.
        if (job.interim != nullptr) {
            std::vector<fs::path> epubs;
            for (const VolumeResult& volume : volumes) {
                epubs.push_back(volume.path);
            }
            job.interim->drop(epubs);
        }
        removeMobiPlaceholders(volumes, job.interim);
        keepAll(job.interim, volumes);
        if (steps.kindleGenFailed) {
            steps.kindleGenFailed(*failed);
        }
        return false;
    }
    const Kindle kindle(options.profile, partitions ? partitions : PartitionSource(mountedPartitions));
    const bool hasCover =
        std::any_of(volumes.begin(), volumes.end(), [](const VolumeResult& v) { return v.cover != nullptr; });
    const bool upload = hasCover && kindle.path.has_value() && kindle.coverSupport;
    if (steps.patching) {
        steps.patching();
    }
    if (upload && steps.uploadingCovers && !steps.thumbnailsOnlyForWholeBook) {
        steps.uploadingCovers();
    }
    for (const VolumeResult& volume : volumes) {
        stopIfRequested(job);
        const MobiFixResult fixed = makeMOBIFix(options, volume.path, volume.uuid, placed, job.interim);
        if (!fixed.ok) {
            keepAll(job.interim, volumes);  // KindleGen's MOBIs and the EPUBs stay as they are
            if (steps.patchFailed) {
                steps.patchFailed(fixed.error);
            }
            return false;
        }
        if (steps.patched) {
            steps.patched();
        }
        if (upload && volume.cover && !steps.thumbnailsOnlyForWholeBook) {
            volume.cover->saveToKindle(*kindle.path, volume.uuid);
        }
    }
    if (upload && steps.thumbnailsOnlyForWholeBook) {
        if (steps.uploadingCovers) {
            steps.uploadingCovers();
        }
        for (const VolumeResult& volume : volumes) {
            if (volume.cover) {
                volume.cover->saveToKindle(*kindle.path, volume.uuid);
            }
        }
    }
    return true;
}

bool uploadAzw3Covers(const Options& options, const std::vector<VolumeResult>& volumes,
                      const std::function<void()>& uploading, const PartitionSource& partitions) {
    const bool hasCover =
        std::any_of(volumes.begin(), volumes.end(), [](const VolumeResult& v) { return v.cover != nullptr; });
    if (!hasCover) {
        return false;
    }
    const Kindle kindle(options.profile, partitions ? partitions : PartitionSource(mountedPartitions), false);
    if (!kindle.path.has_value() || !kindle.coverSupport) {
        return false;
    }
    if (uploading) {
        uploading();
    }
    for (const VolumeResult& volume : volumes) {
        if (volume.cover) {
            volume.cover->saveToKindle(*kindle.path, volume.uuid);
        }
    }
    return true;
}

}  // namespace ikm
