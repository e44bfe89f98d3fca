#pragma once
// The outside tools a run may use, found once when it starts and carried by its jobs.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ikm {

struct Tools {
    // The archive tools on the search path, in the order tar, 7-Zip, unar, unrar
    // (available_archive_tools()).
    std::vector<std::string> archive;
    // MozJPEG's jpegtran (findJpegtran()); none when it is not wanted or was not found.
    std::optional<std::filesystem::path> jpegtran;

    bool hasArchiveTool(const std::string& name) const;
};

// Looks the tools up without running any archive tool; jpegtran only when withJpegtran (a
// jpegtran found on PATH runs once to tell MozJPEG's from others).
Tools findTools(bool withJpegtran);

}  // namespace ikm
