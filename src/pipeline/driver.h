#pragma once
// The conversion driver: one source in, one book per volume out. Front-end policy (ending the
// process, printing errors, the texts of the MOBI stage) belongs to the front ends.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/kindle.h"
#include "packaging/kindlegen.h"
#include "pipeline/job.h"

namespace ikm {

class Cover;

// One volume that makeBook wrote.
struct VolumeResult {
    std::filesystem::path path;         // the book file (for MOBI the EPUB the MOBI is made from)
    std::string uuid;                   // the volume's identifier (EPUB identifier, EXTH 113)
    std::shared_ptr<Cover> cover;       // shared by the volumes of a book; none for CBZ, PDF, webtoon
    std::vector<std::string> warnings;  // raised while this volume was written (job-wide ones: JobState)
};

// Runs after every volume is written, before the source is deleted (the command line's MOBI
// stage). False: a step failed after reporting it; makeBook then returns the volumes at once,
// keeping the source.
using BookFinish = std::function<bool(const std::vector<VolumeResult>&)>;
// Told of every file the moment it is put under its output name (each volume's book, a kept
// EPUB), so that a front end that ends the job meanwhile can take them away again.
using OutputPlaced = std::function<void(const std::filesystem::path&)>;

// Converts one source with job.options (already resolved by checkOptions); what it learns goes
// into job.state. Returns one result per volume, in volume order.
// Throws UserWarning for expected problems (also "Conversion interrupted." after job.stop);
// any other exception is a fault.
std::vector<VolumeResult> makeBook(Job& job, const std::string& source, const BookFinish& finish = {},
                                   const OutputPlaced& placed = {});

// Copies or extracts at least two sources into one folder beside the first; returns its path.
std::string makeFusion(Job& job, const std::vector<std::string>& sources);

// Sweeps leftover work folders of finished jobs and tests that the source's folder is writable.
void checkPre(const std::string& source);

// What the MOBI stage tells its front end at each step; empty members are skipped.
struct MobiStageSteps {
    std::function<void()> converting;                        // before KindleGen starts
    std::function<void(const MobiResult&)> kindleGenFailed;  // the first failing run
    std::function<void()> patching;                          // every run succeeded; patches start
    std::function<void()> patched;                           // after each successful patch
    std::function<void()> uploadingCovers;                   // a Kindle with thumbnails found
    std::function<void(const std::string&)> patchFailed;     // the patch's error text
    // False (the command line): each volume's thumbnail right after its patch. True (the GUI):
    // no thumbnail before every patch succeeded, so a failed book leaves none on the device.
    bool coversAfterEveryPatch = false;
    // The job's stop: kills the KindleGen runs; the stage then fails with UserWarning
    // "Conversion interrupted." (before the next patch, too), its empty ".mobi" names removed.
    std::stop_token stop;
};

// The MOBI stage of a book: KindleGen over every volume's EPUB (progress through reporter),
// then for each volume in order the header patch of its MOBI with the volume's identifier,
// the removal of KindleGen's own "_toclean" file and, when a Kindle with cover thumbnails is
// mounted (looked up for options.profile in partitions), the volume's thumbnail. Returns false
// after the first failure (KindleGen or patch), true when every MOBI is done.
bool makeMobiStage(const Options& options, const std::vector<VolumeResult>& volumes, Reporter& reporter,
                   const MobiStageSteps& steps, const PartitionSource& partitions = mountedPartitions);

// The cover thumbnails of a book written as AZW3: our AZW3 books are EBOK whatever the
// profile, so a Kindle with cover thumbnails mounted (looked up in partitions) gets each
// volume's thumbnail under the volume's identifier; uploading runs first. False when no volume
// has a cover or no such Kindle is mounted. Throws UserWarning("Failed to upload cover.").
bool uploadAzw3Covers(const Options& options, const std::vector<VolumeResult>& volumes,
                      const std::function<void()>& uploading,
                      const PartitionSource& partitions = mountedPartitions);

// Title of volume n of count: "T [2/3]"; above nine volumes both numbers get two digits
// ("T [03/12]"); a single volume (count 1, n 0) keeps the title.
std::string volumeTitle(const std::string& baseTitle, int n, int count);
// File-name suffix of volume n of count: " 2", or empty for a single volume.
std::string volumeSuffix(int n, int count);
// A random version 4 UUID in its 36-character lower-case text form.
std::string uuid4();

}  // namespace ikm
