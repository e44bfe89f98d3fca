#pragma once
// The search path for the outside tools, and the program's own folder (executableFolder, from
// the shared system facts).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "startup/shared/system_info.h"

namespace ikm {

enum class Platform { Linux, MacOS, Windows };

// The folders where Amazon's Kindle tools (with KindleGen) and 7-Zip are installed by
// default on `platform`, in order. Windows entries still hold %VARIABLE% references; the
// Linux list starts with `home`/.local/bin.
std::vector<std::string> toolFolders(Platform platform, const std::filesystem::path& home);

// Replaces each %NAME% by lookup(NAME); an unknown name stays as written.
std::string expandPercentVariables(
    std::string_view text, const std::function<std::optional<std::string>(const std::string&)>& lookup);

// `current` with each folder appended, each preceded by `separator`; the existing entries
// keep precedence. An empty `current` gets no leading separator (an empty entry would
// mean the current folder).
std::string extendedSearchPath(std::string_view current, const std::vector<std::string>& folders,
                               char separator);

// Appends this system's tool folders to PATH (Windows: with variables expanded first).
void extendSearchPath();

}  // namespace ikm
