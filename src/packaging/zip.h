#pragma once
#include <filesystem>
#include <string>

namespace ikm {

// Packs the contents of basedir into zipfilename + ".zip" (made absolute) and returns that path.
// isepub: "mimetype" first and stored. Prints job_progress + "makeZIP time: " + seconds + " seconds".
std::string makeZIP(const std::filesystem::path& zipfilename, const std::filesystem::path& basedir,
                    const std::string& job_progress = "", bool isepub = false);

}  // namespace ikm
