/*
 * Finds executable files by name, either along the search path or in a given list of folders. Both
 * lookups use the same test for an executable and keep the order of the folders, so the earliest
 * match wins. The helper folder list is worked out from the program's own folder by path
 * arithmetic alone; whether those folders exist shows only when they are searched.
 */
#include "startup/shared/program_lookup.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

namespace ikm {

namespace fs = std::filesystem;

namespace {

// Follows links, so a link to a program counts. The regular-file test is needed because folders
// usually carry the execute bit too.
bool isExecutableFile(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// PATH, or the default search path that starting a program by name uses without it.
std::string searchPath() {
    // A PATH that is set but empty is returned as it is, and then means the current folder alone.
    if (const char* path = std::getenv("PATH"); path != nullptr) {
        return path;
    }
    // Called without a buffer, confstr returns the size needed, counting the closing NUL.
    const std::size_t length = ::confstr(_CS_PATH, nullptr, 0);
    std::string fallback(length, '\0');
    if (length == 0 || ::confstr(_CS_PATH, fallback.data(), length) == 0) {
        return "/bin:/usr/bin";
    }
    fallback.pop_back();  // the terminating NUL
    return fallback;
}

}  // namespace

std::vector<fs::path> programsOnPath(std::string_view name) {
    std::vector<fs::path> found;
    if (name.empty()) {
        return found;
    }
    // A name with a slash is a path already and is tested as it stands, without a search.
    if (name.find('/') != std::string_view::npos) {
        if (isExecutableFile(fs::path(name))) {
            found.emplace_back(name);
        }
        return found;
    }
    const std::string path = searchPath();
    std::string_view rest = path;
    for (;;) {
        const std::size_t colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        // An empty entry means the current folder: "/a::/b" tries /a, the current folder, then /b.
        const fs::path candidate = entry.empty() ? fs::path(name) : fs::path(entry) / name;
        if (isExecutableFile(candidate)) {
            found.push_back(candidate);
        }
        // Checked after the entry is tried, so the last one, which has no colon behind it, is
        // still searched.
        if (colon == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(colon + 1);
    }
    return found;
}

std::optional<fs::path> findProgram(std::string_view name) {
    std::vector<fs::path> all = programsOnPath(name);
    if (all.empty()) {
        return std::nullopt;
    }
    return std::move(all.front());
}

std::vector<fs::path> helperFolders(const fs::path& exeFolder) {
    if (exeFolder.empty()) {
        return {};
    }
    std::vector<fs::path> folders{exeFolder / "tools", (exeFolder / ".." / "tools").lexically_normal(),
                                  (exeFolder / ".." / "lib" / "inkmason").lexically_normal()};
    const fs::path own = exeFolder.lexically_normal();
    // A path ending in a slash has no file name: for "a/b/" the parent is "a/b", which gives the
    // same folder as "a/b" does.
    const fs::path folder = own.has_filename() ? own : own.parent_path();
    if (folder.filename() == "inkmason" && folder.parent_path().filename() == "lib") {
        folders.push_back(folder);
    }
    return folders;
}

// The order of folders sets the priority; a file that is present but not executable is passed over
// and the search goes on.
std::optional<fs::path> findHelper(std::string_view name, const std::vector<fs::path>& folders) {
    for (const fs::path& folder : folders) {
        if (fs::path p = folder / name; isExecutableFile(p)) {
            return p;
        }
    }
    return std::nullopt;
}

}  // namespace ikm
