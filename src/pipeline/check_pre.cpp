#include "pipeline/check_pre.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "startup/shared/errors.h"
#include "startup/shared/temp_folder.h"

namespace ikm {

namespace fs = std::filesystem;

void checkPre(const std::string& source) {
    sweepTempFolders();
    const fs::path src(source);
    fs::path folder;
    std::error_code ec;
    if (fs::is_directory(src, ec)) {
        folder = fs::absolute(src, ec).parent_path();
    } else {
        folder = src.parent_path();
        if (folder.empty()) {
            folder = ".";
        }
    }
    // A hidden name of its own: a probe left by a kill never looks like a user's or a work folder's.
    std::string pattern = (folder / ".ikm-probe-XXXXXX").string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        throw UserWarning("Target directory is not writable.");
    }
    ::close(fd);
    ::unlink(pattern.c_str());
}

}  // namespace ikm
