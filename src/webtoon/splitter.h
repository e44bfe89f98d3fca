#pragma once
// The webtoon splitter: the work of ikm-c2p and the converter's webtoon stage.
#include <filesystem>
#include <stop_token>

#include "startup/shared/reporter.h"
#include "webtoon/splitter_options.h"

namespace ikm::webtoon {

// For every folder of options.input in order: with merge, the images of each folder are
// joined into one strip (mergeDirectory); then every image below the folder is cut into pages
// (splitImage), every other file is deleted. reporter receives the lines "Merging images..."
// and "Splitting images...", the progress stages "Combining images" / "Splitting images" with
// their ticks; stop terminates the running pool (from any thread) and ends the run with
// "Conversion interrupted.".
//
// Throws UserWarning "Target height is not set." (height 0 or less), "Target width is not
// set." (width 0 or less), "Provided input is not a directory.", "C2P: Source directory is
// empty." and "Conversion interrupted.", and WorkerCrashed for a failed work item; inputs
// before the failing one stay processed.
// workFolder: the converter's temporary work folder, removed (errors ignored) before the
// last three failures are reported; empty on the command line, where a user's folder is
// left as it is, partly processed.
void splitWebtoon(const SplitterOptions& options, Reporter& reporter,
                  const std::filesystem::path& workFolder = {}, std::stop_token stop = {});

}  // namespace ikm::webtoon
