#pragma once
// Finding out whether a folder takes a new file without leaving anything in it, even when the
// process is killed in the middle of the test.
#include <filesystem>
#include <string>

namespace ikm {

// 0 when a new file can be made in folder, else the errno of the failure. The probe is an
// unnamed file (O_TMPFILE), which vanishes with its descriptor; only where the file system has
// no unnamed files is a named one (fallbackPrefix + six characters) made and removed at once.
int newFileError(const std::filesystem::path& folder, const std::string& fallbackPrefix);

}  // namespace ikm
