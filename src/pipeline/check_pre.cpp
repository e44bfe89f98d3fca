#include "pipeline/check_pre.h"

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
    std::string pattern = (folder / (std::string(TEMP_PREFIX) + "XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        throw UserWarning("Target directory is not writable.");
    }
    ::close(fd);
    fs::remove(pattern, ec);
}

}  // namespace ikm
