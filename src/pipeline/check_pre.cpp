#include "pipeline/check_pre.h"

#include <filesystem>
#include <system_error>

#include "startup/shared/errors.h"
#include "startup/shared/temp_folder.h"
#include "startup/shared/write_probe.h"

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
    // Beside the user's files: a kill during the test must leave nothing there.
    if (newFileError(folder, ".ikm-probe-") != 0) {
        throw UserWarning("Target directory is not writable.");
    }
}

}  // namespace ikm
