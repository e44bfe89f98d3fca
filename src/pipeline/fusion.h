#pragma once
// Fusion: several sources copied or extracted into one folder, each a chapter of one book.
#include <filesystem>
#include <string>
#include <vector>

#include "options/options.h"
#include "pipeline/job.h"
#include "startup/shared/temp_folder.h"

namespace ikm {

// The fused folder "<first> [fused]" of a run, inside a private temporary folder of its own:
// nothing of an earlier fusion or of the user's is in it, and it goes with this object on
// every path (success, failure, interruption).
class FusedFolder {
public:
    FusedFolder(TempFolder holder, std::filesystem::path fused, std::filesystem::path besideFirst);

    // The folder to convert.
    const std::filesystem::path& path() const { return path_; }
    // The folder of the first source (with a trailing separator): the fused book goes there
    // when no output is wanted.
    const std::filesystem::path& firstSourceFolder() const { return besideFirst_; }

private:
    TempFolder holder_;
    std::filesystem::path path_;
    std::filesystem::path besideFirst_;
};

// Copies or extracts at least two sources (without trailing separators) into a new fused
// folder, one sub-folder per source named after it (a file's name without its last extension,
// a folder's name); a name already taken in this fusion, letter case aside, gets " (2)",
// " (3)"... Pages are renamed "fusion-NNNN" and flattened into their sub-folder.
// Throws UserWarning("Fusion requires at least 2 sources. Did you forget to uncheck fusion?")
// for fewer; a stop of job.stop fails with "Conversion interrupted.".
FusedFolder makeFusion(Job& job, const std::vector<std::string>& sources);

// The options of the job that converts the fused folder: without a wanted output the book
// goes beside the first source, so that it keeps its name "<first> [fused]" there.
Options fusedJobOptions(Options resolved, const FusedFolder& fused);

}  // namespace ikm
