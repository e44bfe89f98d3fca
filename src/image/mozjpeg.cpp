/*
 * Finds a jpegtran program and pipes JPEG bytes through it as a child process. The lookup tries
 * the configured folder, the helper folders and then PATH, and only candidates from PATH are run
 * to see whether they identify themselves. The optimiser either does this lookup itself or takes a
 * program found earlier, and turns a failed start, a bad status or empty output into exceptions.
 */
#include "image/mozjpeg.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include <unistd.h>

#include "startup/shared/program_lookup.h"
#include "startup/shared/subprocess.h"
#include "startup/shared/system_info.h"

namespace ikm {

namespace fs = std::filesystem;

namespace {

constexpr const char* MOZJPEG_FAILED = "MozJPEG was not able to process the input image";

bool isExecutableFile(const fs::path& p) {
    std::error_code ec;
    // Directories can pass the X_OK test too, so the file type is checked first; the error code
    // overload turns a failed lookup into false instead of an exception.
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

bool reportsMozjpeg(const fs::path& program) {
    try {
        RunOptions options;
        options.captureStdout = true;
        // Both streams are searched together, so it does not matter which one carries the version
        // text.
        options.stderrToStdout = true;
        const RunResult result = subprocess_run({program.string(), "-version"}, options);
        return result.out.find("mozjpeg") != std::string::npos;
    } catch (const std::exception&) {
        // A candidate that cannot be run counts as no match, and the search goes on to the next
        // one.
        return false;
    }
}

const char* copyArgument(JpegMarkerCopy copy) {
    switch (copy) {
        case JpegMarkerCopy::None:
            return "none";
        case JpegMarkerCopy::Comments:
            return "comments";
        case JpegMarkerCopy::All:
            return "all";
        case JpegMarkerCopy::AllExceptIcc:
        case JpegMarkerCopy::IccOnly:
            break;
    }
    throw std::invalid_argument("jpegtran cannot copy ICC profiles apart from the other markers");
}

}  // namespace

std::optional<fs::path> findJpegtran() {
    // An empty variable counts as unset, and a folder without a usable jpegtran falls through to
    // the next step.
    if (const char* dir = std::getenv("IKM_TOOLS_DIR"); dir != nullptr && *dir != '\0') {
        if (const fs::path p = fs::path(dir) / "jpegtran"; isExecutableFile(p)) {
            return p;
        }
    }
    if (auto p = findHelper("jpegtran", helperFolders(executableFolder()))) {
        return p;
    }
    if (std::getenv("PATH") == nullptr) {
        return std::nullopt;
    }
    for (const fs::path& p : programsOnPath("jpegtran")) {
        // An empty PATH entry (the current folder) does not count here.
        if (p.has_parent_path() && reportsMozjpeg(p)) {
            return p;
        }
    }
    return std::nullopt;
}

std::vector<std::uint8_t> mozjpegOptimize(std::span<const std::uint8_t> jpeg, JpegMarkerCopy copy) {
    // The lookup comes before the copy mode is checked, so with no program found even a refused
    // mode reports the missing tool.
    const auto program = findJpegtran();
    if (!program) {
        throw std::runtime_error(JPEGTRAN_NOT_FOUND);
    }
    return mozjpegOptimize(jpeg, copy, *program);
}

std::vector<std::uint8_t> mozjpegOptimize(std::span<const std::uint8_t> jpeg, JpegMarkerCopy copy,
                                          const fs::path& jpegtran) {
    RunOptions options;
    options.captureStdout = true;
    options.captureStderr = true;
    // The length is passed explicitly because JPEG data contains zero bytes.
    options.input = std::string(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
    RunResult result;
    try {
        // A refused copy mode throws std::invalid_argument here, before anything is started, and
        // passes the handler below.
        result = subprocess_run({jpegtran.string(), "-copy", copyArgument(copy)}, options);
    } catch (const ProgramNotFound& e) {
        throw std::runtime_error(std::string("MozJPEG's jpegtran could not be started: ") + e.what());
    }
    // A non-zero status means jpegtran found the data damaged; whatever it wrote then is not
    // trusted to hold the same pixels.
    if (result.status != 0 || result.out.empty()) {
        throw std::runtime_error(MOZJPEG_FAILED);
    }
    return {result.out.begin(), result.out.end()};
}

}  // namespace ikm
