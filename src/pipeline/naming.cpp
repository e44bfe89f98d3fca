#include "pipeline/naming.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "startup/shared/errors.h"
#include "startup/shared/write_probe.h"

namespace ikm {

namespace {

// A path that is missing or cannot be examined counts as no folder, so callers treat it as a file
// name.
bool isFolder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Replaces every run of code points that are neither letters nor digits (of any script) nor "_"
// by one "_". Bytes that do not form UTF-8 count as such a run.
std::string underscoreRuns(std::string_view text) {
    // "Vol. 1 (é)" becomes "Vol_1_é_": ". " and " (" each shrink to one underscore, and the
    // closing bracket leaves one at the end.
    std::string out;
    bool inRun = false;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c = 0;
        // Moves i past one whole sequence and sets c to a negative value for malformed bytes,
        // hence the c >= 0 test before the character lookup.
        U8_NEXT(s, i, length, c);
        if (c >= 0 && (c == '_' || u_isalnum(c))) {
            // Copies the original bytes from start up to the new i, so a multi-byte letter is kept
            // unchanged.
            out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
            inRun = false;
        } else if (!inRun) {
            out += '_';
            inRun = true;
        }
    }
    return out;
}

// One extension goes, and dots in folder names are untouched: "/x.y/a.tar.gz" gives "/x.y/a.tar".
std::string withoutLastExtension(const std::string& path) {
    return fs::path(path).replace_extension().string();
}

// Never throws: a current folder that is gone leaves the path as it is.
std::string absoluteText(const fs::path& p) {
    std::error_code ec;
    const fs::path full = fs::absolute(p, ec);
    return (ec ? p : full).lexically_normal().string();
}

}  // namespace

// A folder source's name, or a file source's name without its last extension.
std::string sourceName(const fs::path& source) {
    return isFolder(source) ? source.filename().string() : source.stem().string();
}

namespace {

// A wanted ".mobi" name counts as a file for ".epub" as well, because a MOBI is made from an EPUB
// with the same base name.
bool wantsFile(const std::string& wantedname, const std::string& ext) {
    return wantedname.ends_with(ext) || (fs::path(wantedname).extension() == ".mobi" && ext == ".epub");
}

// For an EPUB with a profile containing "Ko" the extension passed in is discarded; other
// combinations keep it.
std::string outputExtension(const Options& options, std::string ext) {
    const bool koboEpub = options.profile.find("Ko") != std::string::npos && options.format == "EPUB";
    if (koboEpub) {
        ext = options.noKepub ? ".epub" : ".kepub.epub";
    }
    return ext;
}

// A wanted file name of an AZW3 job (".azw3", ".mobi" or ".epub"): the Kindle book and its
// EPUB share its stem, as a MOBI and its EPUB do; the Kindle book keeps the wanted name itself
// unless that is the EPUB's. None for other jobs and names.
std::optional<fs::path> kindlePairName(const Options& options, const fs::path& wanted,
                                       const std::string& ext) {
    const std::string given = wanted.extension().string();
    if (options.format != "AZW3" || (given != ".azw3" && given != ".mobi" && given != ".epub")) {
        return std::nullopt;
    }
    if (ext == ".epub" || given == ".epub") {
        return fs::path(wanted).replace_extension(ext);
    }
    return wanted;
}

// The plain output name of one volume. Looks at the file system only through error codes and
// creates nothing.
std::string plainOutputName(const Options& options, const std::string& srcpath, const std::string& wantedname,
                            const std::string& ext, const std::string& tomenumber) {
    const std::string source = withoutTrailingSeparators(srcpath);
    const bool koboEpub = options.profile.find("Ko") != std::string::npos && options.format == "EPUB";
    if (!wantedname.empty()) {
        const fs::path wanted(wantedname);
        if (const std::optional<fs::path> pair = kindlePairName(options, wanted, ext)) {
            return absoluteText(*pair);
        }
        if (wantedname.ends_with(ext)) {
            return absoluteText(wanted);
        }
        if (wanted.extension() == ".mobi" && ext == ".epub") {
            // The MOBI made from this EPUB later takes the wanted name.
            return absoluteText(fs::path(wanted).replace_extension(".epub"));
        }
        return (wanted / (sourceName(source) + tomenumber + ext)).string();
    }
    if (isFolder(source)) {
        return source + tomenumber + ext;
    }
    if (koboEpub) {
        const fs::path p(source);
        return (p.parent_path() / (underscoreRuns(p.stem().string()) + tomenumber + ext)).string();
    }
    return withoutLastExtension(source) + tomenumber + ext;
}

// Any of the book formats decides the same way: a name with the format's extension is a file.
bool wantsAnyFile(const std::string& wanted) {
    static constexpr const char* EXTENSIONS[] = {".epub", ".cbz", ".pdf", ".kepub.epub", ".mobi", ".azw3"};
    return std::any_of(std::begin(EXTENSIONS), std::end(EXTENSIONS),
                       [&](const char* ext) { return wantsFile(wanted, ext); });
}

// Why nothing can be written into folder, as a predicate ("does not exist"), or none.
std::optional<std::string> unwritableBecause(const fs::path& folder) {
    std::error_code ec;
    const fs::file_status status = fs::status(folder, ec);
    if (!fs::exists(status)) {
        return "does not exist";
    }
    if (!fs::is_directory(status)) {
        return "is not a folder";
    }
    if (const int error = newFileError(folder, ".ikm-probe-"); error != 0) {
        return std::string("takes no new file (") + std::strerror(error) + ")";
    }
    return std::nullopt;
}

}  // namespace

std::string withoutTrailingSeparators(std::string source) {
    while (source.size() > 1 && source.back() == '\\') {
        source.pop_back();
    }
    while (source.size() > 1 && source.back() == '/') {
        source.pop_back();
    }
    return source;
}

void checkOutputFolder(const Options& options) {
    const std::string& wanted = options.output;
    if (wanted.empty()) {
        return;
    }
    const bool file = wantsAnyFile(wanted);
    std::error_code ec;
    const fs::path full = fs::absolute(fs::path(wanted), ec);
    const fs::path folder = file ? full.parent_path() : full;
    if (!file && !fs::exists(fs::symlink_status(folder, ec))) {
        // Made later, one level only: its parent must take it.
        if (const auto why = unwritableBecause(folder.parent_path())) {
            throw UserWarning("The output folder " + folder.string() + " is not usable: its parent " + *why +
                              ".");
        }
        return;
    }
    if (const auto why = unwritableBecause(folder)) {
        throw UserWarning("The output folder " + folder.string() + " is not usable: it " + *why + ".");
    }
}

std::function<fs::path(unsigned)> outputCandidates(const Options& options, const std::string& srcpath,
                                                   const std::string& wantedname, std::string ext,
                                                   const std::string& tomenumber) {
    ext = outputExtension(options, std::move(ext));
    const std::string filename = plainOutputName(options, srcpath, wantedname, ext, tomenumber);
    if (!filename.ends_with(ext)) {
        ext = fs::path(filename).extension().string();  // a Kindle book called .mobi
    }
    return [filename, ext](unsigned n) -> fs::path {
        if (n == 0) {
            return filename;
        }
        return filename.substr(0, filename.size() - ext.size()) + "_ikm" + std::to_string(n - 1) + ext;
    };
}

void makeOutputFolder(const Options& options, const std::string& srcpath) {
    checkOutputFolder(options);
    if (options.output.empty()) {
        return;
    }
    std::error_code ec;
    const fs::path named = bookFolder(options, srcpath);
    const fs::path full = fs::absolute(named, ec);
    const fs::path folder = ec ? named : full;
    fs::create_directory(folder, ec);
    // Another run may have made it meanwhile; what counts is that it takes the books now.
    if (const auto why = unwritableBecause(folder)) {
        throw UserWarning("The output folder " + folder.string() + " is not usable: it " + *why + ".");
    }
}

fs::path bookFolder(const Options& options, const std::string& srcpath) {
    const std::string ext = options.format == "CBZ"    ? ".cbz"
                            : options.format == "PDF"  ? ".pdf"
                            : options.format == "AZW3" ? ".azw3"
                                                       : ".epub";
    // Taken from candidate 0, so it is the folder the book will really go to. The suffix is left
    // empty because it changes just the file name. The result is empty for a bare relative name.
    return outputCandidates(options, srcpath, options.output, ext, "")(0).parent_path();
}

}  // namespace ikm
