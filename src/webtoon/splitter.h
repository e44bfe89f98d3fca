#pragma once
// The webtoon splitter: the front end of ikm-c2p and the converter's webtoon stage.
#include <filesystem>
#include <string>
#include <vector>

#include "startup/shared/gui_handle.h"

namespace ikm::webtoon {

// Runs the splitter on the command line `argv` (without the program name). For every input
// folder in order: with merge, the images of each folder are joined into one strip
// (mergeDirectory); then every image below the folder is cut into pages (splitImage), every
// other file is deleted. job_progress goes in front of every console and progress text; gui
// (none on the command line) receives "Combining images" / "Splitting images" stages and
// their ticks, and is asked after every tick whether the job is still alive.
//
// Returns 1 after printing the help to stdout when argv holds no input folder, 0 after -h
// and after processing every input, 2 after printing the usage and an error line to stderr
// for a malformed command line.
// Throws UserWarning "Target height is not set." (height 0 or less), "Target width is not
// set." (width 0 or less), "Provided input is not a directory.", "C2P: Source directory is
// empty." and "Conversion interrupted.", and WorkerCrashed for a failed work item; inputs
// before the failing one stay processed.
// workFolder: the converter's temporary work folder, removed (errors ignored) before the
// last three failures are reported; empty on the command line, where a user's folder is
// left as it is, partly processed.
int main(const std::vector<std::string>& argv, const std::string& job_progress = "",
         GuiHandle* qtgui = nullptr, const std::filesystem::path& workFolder = {});

}  // namespace ikm::webtoon
