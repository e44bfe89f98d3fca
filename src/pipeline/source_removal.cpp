/*
 * Both checks on deleting a source pass their two paths through resolvedPath and then compare them
 * with isWithinPath, which works on path elements alone. Nothing is deleted here; callers get a
 * message or a flag.
 */
#include "pipeline/source_removal.h"

#include <filesystem>
#include <system_error>

#include "pipeline/naming.h"

namespace ikm {

namespace fs = std::filesystem;

fs::path resolvedPath(const fs::path& path) {
    std::error_code ec;
    // Made absolute first, since weakly_canonical can leave a path relative when no part of it
    // exists.
    fs::path full = fs::absolute(path, ec);
    if (ec) {
        full = path;
    }
    fs::path canonical = fs::weakly_canonical(full, ec);
    return ec ? full.lexically_normal() : canonical;
}

bool isWithinPath(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) {
            continue;  // a trailing separator
        }
        // Whole elements are compared, so /a/bc is not within /a/b, as a string prefix test would
        // claim.
        if (i == inner.end() || *i != *o) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> deleteRefusal(const Options& options, const std::string& source) {
    if (!options.delete_) {
        return std::nullopt;
    }
    std::error_code ec;
    // A single file cannot contain the book; a failed lookup also ends here, without a refusal.
    if (!fs::is_directory(source, ec)) {
        return std::nullopt;
    }
    fs::path folder = bookFolder(options, source);
    if (folder.empty()) {
        folder = ".";
    }
    if (!isWithinPath(resolvedPath(folder), resolvedPath(source))) {
        return std::nullopt;
    }
    return "Cannot delete the source " + source + ": the book would be written inside it.";
}

bool holdsLaterSource(const std::string& source, std::span<const std::string> later) {
    const fs::path outer = resolvedPath(source);
    for (const std::string& other : later) {
        if (isWithinPath(resolvedPath(other), outer)) {
            return true;
        }
    }
    return false;
}

std::string keptSourceWarning(const std::string& source) {
    return "The source " + source + " was not deleted: it holds the source of a later job.";
}

}  // namespace ikm
