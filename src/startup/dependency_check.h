#pragma once
// The start-up check of the components a front end needs.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ikm {

// What was found of each component. The two GUI pieces are known only to the GUI program.
struct ComponentStatus {
    std::optional<std::string> qtVersion;  // run-time Qt version; none without Qt
    bool crashReporter = false;
    bool systemInformation = false;  // memory size, disk space, mounted drives
    bool transliteration = false;    // ICU "Any-Latin; Latin-ASCII"
    bool imageLibrary = false;       // libjpeg and libpng usable
    std::optional<std::string> mupdfVersion;
};

// Probes the components linked into this program; qtVersion and crashReporter stay unset.
ComponentStatus probeComponents();

// Entries for the components missing or too old at `level` (1: splitter, 2: converter,
// 3: GUI), in a fixed order, each naming the component and its minimum version.
std::vector<std::string> missingComponents(int level, const ComponentStatus& status);

// The line "ERROR: " + entries joined by ", " + " is not installed!", or none.
std::optional<std::string> dependencyMessage(int level, const ComponentStatus& status);

// Why `folder` cannot hold the work folders of a job (it does not exist, is not a folder, or
// takes no new file, with the system's reason), or none when it can.
std::optional<std::string> temporaryFolderProblem(const std::filesystem::path& folder);

// The line "ERROR: The temporary folder <path> is not usable: <problem>." for the temporary
// folder the process would use (TMPDIR when set, else /tmp), or none when it is usable.
std::optional<std::string> temporaryFolderMessage();

// True when the dotted release number `version` is at least `minimum` (missing parts
// count as 0; "1.21.1" >= "1.16.1", "6.10" >= "6.9").
bool versionAtLeast(std::string_view version, std::string_view minimum);

// Prints the dependency line on standard output and ends the process with status 1 when a
// component needed at `level` is missing or too old; the converter and the GUI (level 2 and
// up) end the same way, with the temporary folder's line, when that folder is not usable. The GUI passes what
// it knows of Qt and of the crash-report client.
void dependencyCheck(int level);
void dependencyCheck(int level, const std::optional<std::string>& qtVersion, bool crashReporter);

}  // namespace ikm
