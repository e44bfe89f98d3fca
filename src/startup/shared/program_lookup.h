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

// The folders where the program's own helpers (ikm-worker, MozJPEG's jpegtran) are looked for,
// relative to `exeFolder`, the running executable's folder, in order:
//   exeFolder/tools, exeFolder/../tools  the build tree: programs in <build>/bin, set-up's tools
//                                        in <build>/tools;
//   exeFolder/../lib/inkmason            an installation: commands in <prefix>/bin, helpers in
//                                        <prefix>/lib/inkmason;
//   exeFolder itself                     only when it is such a <prefix>/lib/inkmason (the
//                                        installed ikm-worker finds jpegtran beside it).
// Relative to the executable, so any installation prefix works. exeFolder itself is not a
// helper folder otherwise: beside /usr/bin/ikm-z2i lies libjpeg-turbo's jpegtran, which is not
// MozJPEG. Empty for an empty exeFolder.
std::vector<std::filesystem::path> helperFolders(const std::filesystem::path& exeFolder);

// The first executable regular file `name` in `folders`, in order.
std::optional<std::filesystem::path> findHelper(std::string_view name,
                                                const std::vector<std::filesystem::path>& folders);

}  // namespace ikm
