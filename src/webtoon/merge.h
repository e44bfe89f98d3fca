#pragma once
// Joining the images of one folder into one tall strip.
#include <filesystem>

#include "webtoon/work_stage.h"

namespace ikm::webtoon {

// The tallest strip a merge makes, in rows.
inline constexpr long long MAX_STRIP_HEIGHT = 524288;

// Joins the image files directly in `folder` (not in sub-folders), in natural order, top to
// bottom into one RGB strip saved as PNG under the first image's name with the extension
// ".png"; the joined files are deleted once the strip is written. The strip width is the most
// frequent width (a tie goes to the width met first); other images are scaled to it with the
// bicubic filter, their height becoming trunc(height x strip width / width). Stray system
// files in the folder are removed first. A folder without images is left as it is.
// Runs in a worker and never throws: a failure (a strip above MAX_STRIP_HEIGHT rows, an
// unreadable or oversized image, a write error) comes back as a failure record, with the
// folder's images left in place.
WorkOutput mergeDirectory(const std::filesystem::path& folder);

// Completion handler of the merge pool (see workTick).
inline void mergeDirectoryTick(WorkOutput& output, WorkStage& stage) { workTick(output, stage); }

}  // namespace ikm::webtoon
