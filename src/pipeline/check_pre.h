#pragma once
// The check made before a job (or a fusion's source) is taken in.
#include <string>

namespace ikm {

// Sweeps leftover work folders of finished jobs and tests that the source's folder is writable.
// Throws UserWarning("Target directory is not writable.").
void checkPre(const std::string& source);

}  // namespace ikm
