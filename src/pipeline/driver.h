#pragma once
// The conversion driver: one source in, one book per volume out. Front-end policy (ending the
// process, printing errors, the texts of the MOBI stage) belongs to the front ends.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/check_pre.h"
#include "pipeline/fusion.h"
#include "pipeline/job.h"
#include "pipeline/mobi_stage.h"
#include "pipeline/volume_result.h"

namespace ikm {

// Runs after every volume is written, before the source is deleted (the MOBI stage, the
// thumbnails). placed is makeBook's own channel for the files the step puts under a final name:
// they are then removed with the job's other files when the job is interrupted. False: a step
// failed after reporting it; makeBook then returns the volumes at once, keeping the source.
using BookFinish = std::function<bool(const std::vector<VolumeResult>&, const OutputPlaced& placed)>;

// Converts one source with job.options (already resolved by checkOptions); what it learns goes
// into job.state. Returns one result per volume, in volume order. Every file put or claimed
// under a final name is told to placed. With options.delete_ the source goes once the whole
// book (finish included) is on disk, unless the book lies inside it (deleteRefusal).
// With job.turn (jobs that overlap) nothing goes out under a final name, and no output folder is
// made, before the turn comes: the book is written ahead only into a staging folder inside an
// output folder that is there already (not for MOBI and AZW3, which wait before their first
// volume); job.turn->done() follows the last line.
// Throws UserWarning for expected problems (also "Conversion interrupted." after job.stop:
// everything the job put or claimed under a final name is
// removed first, the source stays); any other exception is a fault.
std::vector<VolumeResult> makeBook(Job& job, const std::string& source, const BookFinish& finish = {},
                                   const OutputPlaced& placed = {});

// Title of volume n of count: "T [2/3]"; above nine volumes both numbers get two digits
// ("T [03/12]"); a single volume (count 1, n 0) keeps the title.
std::string volumeTitle(const std::string& baseTitle, int n, int count);
// File-name suffix of volume n of count: " 2", or empty for a single volume.
std::string volumeSuffix(int n, int count);
// A random version 4 UUID in its 36-character lower-case text form.
std::string uuid4();

}  // namespace ikm
