#pragma once
// The MOBI stage of a book (KindleGen, the header patch, the Kindle's thumbnails) and the
// thumbnails of an AZW3 book: one code for ikm-z2i and ikm-worker, their texts as callbacks.
#include <functional>
#include <string>
#include <vector>

#include "device/kindle.h"
#include "packaging/kindlegen.h"
#include "pipeline/job.h"
#include "pipeline/volume_result.h"

namespace ikm {

// What the MOBI stage tells its front end at each step; empty members are skipped.
struct MobiStageSteps {
    std::function<void()> converting;                        // before KindleGen starts
    std::function<void(const MobiResult&)> kindleGenFailed;  // the first failing run
    std::function<void()> patching;                          // every run succeeded; patches start
    std::function<void()> patched;                           // after each successful patch
    std::function<void()> uploadingCovers;                   // a Kindle with thumbnails found
    std::function<void(const std::string&)> patchFailed;     // the patch's error text
    // False: each volume's thumbnail right after its patch. True: no thumbnail before every patch
    // succeeded, so a failed book leaves none on the device.
    bool thumbnailsOnlyForWholeBook = false;
};

// The record of a KindleGen run that ended well but left no MOBI file.
inline constexpr const char* KINDLEGEN_NO_MOBI = "KindleGen wrote no MOBI file.";

// The MOBI stage of a book: KindleGen over every volume's EPUB (progress through
// job.reporter, stopped by job.stop), then for each volume in order the header patch of its
// MOBI with the volume's identifier (told to placed once in place; the EPUB goes after it
// unless options.keep_epub) and, when a Kindle with cover thumbnails is mounted (looked up for
// options.profile in partitions), the volume's thumbnail. A run that leaves no MOBI counts as
// failed (code 1, KINDLEGEN_NO_MOBI). After a failed run the EPUBs stay and the empty names
// claimed for the MOBIs go. Returns false after the first failure (KindleGen or patch), true
// when every MOBI is done. Throws UserWarning("Conversion interrupted.") after a stop.
// With job.interim, what KindleGen wrote is recorded there as soon as it ends, and the stage
// ends the entries of the files it finishes or leaves as they are (see makeMOBIFix).
bool makeMobiStage(const Job& job, const std::vector<VolumeResult>& volumes, const MobiStageSteps& steps,
                   const OutputPlaced& placed = {}, const PartitionSource& partitions = mountedPartitions);

// The cover thumbnails of a book written as AZW3: our AZW3 books are EBOK whatever the
// profile, so a Kindle with cover thumbnails mounted (looked up in partitions) gets each
// volume's thumbnail under the volume's identifier; uploading runs first. False when no volume
// has a cover or no such Kindle is mounted. Throws UserWarning("Failed to upload cover.").
bool uploadAzw3Covers(const Options& options, const std::vector<VolumeResult>& volumes,
                      const std::function<void()>& uploading,
                      const PartitionSource& partitions = mountedPartitions);

}  // namespace ikm
