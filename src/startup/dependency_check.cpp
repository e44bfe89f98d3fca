#include "startup/dependency_check.h"

#include <jpeglib.h>
#include <mupdf/fitz.h>
#include <png.h>
#include <unicode/udata.h>
#include <unicode/ures.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>

#include "startup/shared/system_info.h"
#include "startup/shared/write_probe.h"

namespace ikm {

namespace {

constexpr const char* MIN_QT = "6.0.0";
constexpr const char* MIN_MUPDF = "1.16.1";

// The jpeg_error_mgr must stay the first member: libjpeg hands back a pointer to it, and
// jpegProbeExit casts that to the whole struct to reach the jump buffer.
struct JpegProbeError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

// libjpeg does not expect error_exit to return, and its default handler ends the process. Jumping
// back to jpegUsable turns the error into a plain false.
[[noreturn]] void jpegProbeExit(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegProbeError*>(cinfo->err)->jump, 1);
}

// libjpeg refuses a decompressor made for another library version, so creating one checks
// that the library in use speaks the API this program was built for.
bool jpegUsable() {
    // Zeroed so that the destroy call in the error branch finds no memory manager to free when
    // creation fails early.
    jpeg_decompress_struct cinfo{};
    JpegProbeError err{};
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegProbeExit;
    // The jump target has to be set before the first call that can fail. setjmp returns 0 here,
    // and 1 when jpegProbeExit jumps back.
    if (setjmp(err.jump) != 0) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

bool pngUsable() {
    // Same major and minor release as the headers; libpng breaks its ABI between them.
    return png_access_version_number() / 100 == PNG_LIBPNG_VER / 100;
}

// The transliteration data is there: its table of rule sets names the one that makes ASCII.
// Building the transliterator itself would load and compile most of that data, which only a
// job with non-ASCII folder names needs; the job builds it then.
bool transliterationUsable() {
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<UResourceBundle, decltype(&ures_close)> root(
        ures_openDirect(U_ICUDATA_NAME U_TREE_SEPARATOR_STRING "translit", "root", &status), &ures_close);
    const std::unique_ptr<UResourceBundle, decltype(&ures_close)> ids(
        ures_getByKey(root.get(), "RuleBasedTransliteratorIDs", nullptr, &status), &ures_close);
    const std::unique_ptr<UResourceBundle, decltype(&ures_close)> ascii(
        ures_getByKey(ids.get(), "Latin-ASCII", nullptr, &status), &ures_close);
    return U_SUCCESS(status) && ascii != nullptr;
}

// Asks about the root file system: a temporary folder that is not usable is a problem of its
// own with its own message, not a missing component.
bool systemInformationUsable() {
    // ec serves two calls. The && chain reads the result of space() before exists() overwrites it,
    // so the order of the tests matters.
    std::error_code ec;
    [[maybe_unused]] const auto space = std::filesystem::space("/", ec);
    return !ec && physicalMemoryBytes() > 0 && std::filesystem::exists("/proc/self/mounts", ec);
}

// MuPDF refuses a context whose header version differs from the library's.
std::optional<std::string> mupdfVersion() {
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_UNLIMITED);
    if (ctx == nullptr) {
        return std::nullopt;
    }
    fz_drop_context(ctx);
    // This is the header's version string. It holds for the library too, because the context could
    // not have been made if the two differed.
    return std::string(FZ_VERSION);
}

// Splits at dots into numbers: "6.10" gives {6, 10}, so 10 later compares as a number and not as
// text. Text that starts with neither a digit nor a dot gives an empty list.
std::vector<unsigned long> versionParts(std::string_view v) {
    std::vector<unsigned long> parts;
    unsigned long part = 0;
    bool digits = false;
    for (const char c : v) {
        if (c >= '0' && c <= '9') {
            part = part * 10 + static_cast<unsigned long>(c - '0');
            digits = true;
        } else if (c == '.') {
            parts.push_back(part);
            part = 0;
            digits = false;
        } else {
            break;  // "1.21.1-rc1": suffixes do not count
        }
    }
    if (digits || !parts.empty()) {
        parts.push_back(part);
    }
    return parts;
}

}  // namespace

bool versionAtLeast(std::string_view version, std::string_view minimum) {
    std::vector<unsigned long> a = versionParts(version);
    std::vector<unsigned long> b = versionParts(minimum);
    // A version that cannot be read counts as too old.
    if (a.empty()) {
        return false;
    }
    const std::size_t n = std::max(a.size(), b.size());
    // Padding to equal length makes "6" equal to "6.0.0". Without it the shorter list would
    // compare as smaller, since vectors compare element by element and then by length.
    a.resize(n, 0);
    b.resize(n, 0);
    return a >= b;
}

ComponentStatus probeComponents() {
    ComponentStatus s;
    s.systemInformation = systemInformationUsable();
    s.transliteration = transliterationUsable();
    s.imageLibrary = jpegUsable() && pngUsable();
    s.mupdfVersion = mupdfVersion();
    return s;
}

std::vector<std::string> missingComponents(int level, const ComponentStatus& status) {
    std::vector<std::string> missing;
    // With qtVersion and crashReporter unset, as probeComponents leaves them, level 3 reports both
    // as missing.
    if (level >= 3) {
        if (!status.qtVersion || !versionAtLeast(*status.qtVersion, MIN_QT)) {
            missing.push_back(std::string("Qt ") + MIN_QT + "+");
        }
        if (!status.crashReporter) {
            missing.emplace_back("crash-report client");
        }
    }
    if (level >= 2) {
        if (!status.systemInformation) {
            missing.emplace_back("system information");
        }
        if (!status.transliteration) {
            missing.emplace_back("ICU transliteration");
        }
    }
    if (!status.imageLibrary) {
        missing.emplace_back("image library (libjpeg, libpng)");
    }
    if (!status.mupdfVersion || !versionAtLeast(*status.mupdfVersion, MIN_MUPDF)) {
        missing.push_back(std::string("MuPDF ") + MIN_MUPDF + "+");
    }
    return missing;
}

std::optional<std::string> dependencyMessage(int level, const ComponentStatus& status) {
    const std::vector<std::string> missing = missingComponents(level, status);
    if (missing.empty()) {
        return std::nullopt;
    }
    std::string line = "ERROR: ";
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) {
            line += ", ";
        }
        line += missing[i];
    }
    return line + " is not installed!";
}

std::optional<std::string> temporaryFolderProblem(const std::filesystem::path& folder) {
    std::error_code ec;
    const auto status = std::filesystem::status(folder, ec);
    if (!std::filesystem::exists(status)) {
        return "it does not exist";
    }
    if (!std::filesystem::is_directory(status)) {
        return "it is not a folder";
    }
    if (const int error = newFileError(folder, "IKM-probe-"); error != 0) {
        return std::string("no file can be made in it (") + std::strerror(error) + ")";
    }
    return std::nullopt;
}

std::optional<std::string> temporaryFolderMessage() {
    const char* env = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    const std::filesystem::path folder = env != nullptr && *env != '\0' ? env : "/tmp";
    if (const auto problem = temporaryFolderProblem(folder)) {
        return "ERROR: The temporary folder " + folder.string() + " is not usable: " + *problem + ".";
    }
    return std::nullopt;
}

void dependencyCheck(int level, const std::optional<std::string>& qtVersion, bool crashReporter) {
    ComponentStatus status = probeComponents();
    status.qtVersion = qtVersion;
    status.crashReporter = crashReporter;
    // Components come first, so the folder is tested only when none is missing, and one line at
    // most is printed.
    if (const auto message = dependencyMessage(level, status)) {
        std::cout << *message << std::endl;
        std::exit(1);
    }
    if (level >= 2) {
        if (const auto message = temporaryFolderMessage()) {
            std::cout << *message << std::endl;
            std::exit(1);
        }
    }
}

void dependencyCheck(int level) { dependencyCheck(level, std::nullopt, false); }

}  // namespace ikm
