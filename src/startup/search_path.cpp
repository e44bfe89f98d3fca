/*
 * Builds the list of folders where outside tools may be installed and appends it to this process's
 * PATH, which child processes then inherit. extendSearchPath ties the steps together: it picks the
 * platform at compile time, gets the folders for it, expands %NAME% references on Windows, joins
 * all to the current PATH and writes it back. The other public functions work on their parameters
 * alone and do not touch the environment.
 */
#include "startup/search_path.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace ikm {

namespace {

// constexpr, so that extendSearchPath can choose its branch with if constexpr.
constexpr Platform currentPlatform() {
#if defined(_WIN32)
    return Platform::Windows;
#elif defined(__APPLE__)
    return Platform::MacOS;
#else
    return Platform::Linux;
#endif
}

// An unset or empty HOME falls back to the user's entry in the password database. An empty path
// means that neither gave a folder.
std::filesystem::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        return pw->pw_dir;
    }
    return {};
}

}  // namespace

std::vector<std::string> toolFolders(Platform platform, const std::filesystem::path& home) {
    switch (platform) {
        case Platform::MacOS:
            return {"/Applications/Kindle Comic Creator/Kindle Comic Creator.app/Contents/MacOS",
                    "/Applications/Kindle Previewer 3.app/Contents/lib/fc/bin/",
                    "/opt/homebrew/bin",
                    "/usr/local/bin",
                    "/usr/bin",
                    "/bin"};
        case Platform::Windows:
            return {"%LOCALAPPDATA%\\Amazon\\KC2",
                    "%LOCALAPPDATA%\\Amazon\\Kindle Previewer 3\\lib\\fc\\bin\\",
                    "%UserProfile%\\Kindle Previewer 3\\lib\\fc\\bin\\",
                    "C:\\Apps\\Kindle Previewer 3\\lib\\fc\\bin",
                    "D:\\Apps\\Kindle Previewer 3\\lib\\fc\\bin",
                    "E:\\Apps\\Kindle Previewer 3\\lib\\fc\\bin",
                    "C:\\Program Files\\7-Zip",
                    "D:\\Program Files\\7-Zip",
                    "E:\\Program Files\\7-Zip"};
        case Platform::Linux:
            break;
    }
    std::vector<std::string> folders;
    // Without this test an empty home would give the relative entry ".local/bin", which depends on
    // the current folder.
    if (!home.empty()) {
        folders.push_back((home / ".local" / "bin").string());
    }
    for (const char* f : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}) {
        folders.emplace_back(f);
    }
    return folders;
}

// Scans for pairs of '%' from left to right. With A unknown and B set to x, "%A%B%" becomes "%Ax":
// "%A" is copied, the scan resumes at the second '%', and that one opens "%B%". Inserted values
// are not scanned again.
std::string expandPercentVariables(
    std::string_view text, const std::function<std::optional<std::string>(const std::string&)>& lookup) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t open = text.find('%', i);
        if (open == std::string_view::npos) {
            break;
        }
        const std::size_t close = text.find('%', open + 1);
        if (close == std::string_view::npos) {
            break;
        }
        out.append(text.substr(i, open - i));
        const std::string name(text.substr(open + 1, close - open - 1));
        // An empty name ("%%") is not looked up and stays as written.
        const std::optional<std::string> value = name.empty() ? std::nullopt : lookup(name);
        if (value) {
            out += *value;
            i = close + 1;
        } else {
            // Left as written; its closing '%' may open the next reference.
            out += '%';
            out += name;
            i = close;
        }
    }
    // Copies what follows the last reference, including a lone '%' without a partner.
    out.append(text.substr(i));
    return out;
}

std::string extendedSearchPath(std::string_view current, const std::vector<std::string>& folders,
                               char separator) {
    // Folders already in the path are not filtered out, so a second call to extendSearchPath would
    // append the list again.
    std::string path(current);
    for (const auto& folder : folders) {
        if (!path.empty()) {
            path += separator;
        }
        path += folder;
    }
    return path;
}

void extendSearchPath() {
    constexpr Platform platform = currentPlatform();
    std::vector<std::string> folders = toolFolders(platform, homeFolder());
    char separator = ':';
    if constexpr (platform == Platform::Windows) {
        separator = ';';
        for (auto& folder : folders) {
            folder =
                expandPercentVariables(folder, [](const std::string& name) -> std::optional<std::string> {
                    const char* v = std::getenv(name.c_str());
                    return v ? std::optional<std::string>(v) : std::nullopt;
                });
        }
    }
    const char* current = std::getenv("PATH");
    // The new value is built as a string of its own before PATH is replaced, since the pointer
    // from getenv may not outlive that change.
    const std::string path = extendedSearchPath(current ? current : "", folders, separator);
#if defined(_WIN32)
    _putenv_s("PATH", path.c_str());
#else
    ::setenv("PATH", path.c_str(), 1);
#endif
}

}  // namespace ikm
