#pragma once
// Finding a program the way starting it by name would, without starting it.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace ikm {

// The executable regular files called `name` in the folders of PATH, in PATH order (the
// system's default folders when PATH is unset; an empty entry is the current folder). A name
// holding a '/' is taken as it is. Looked up anew on every call.
std::vector<std::filesystem::path> programsOnPath(std::string_view name);

// The first of programsOnPath(name): the program that would run.
std::optional<std::filesystem::path> findProgram(std::string_view name);

}  // namespace ikm
