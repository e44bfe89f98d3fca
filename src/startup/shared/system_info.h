#pragma once
// Facts about the machine the program runs on.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ikm {

// The folder holding the running executable; empty when the system does not say.
std::filesystem::path executableFolder();

// Total physical memory in bytes (0 when the system does not say).
std::uint64_t physicalMemoryBytes();

constexpr bool isMacOS() {
#if defined(__APPLE__)
    return true;
#else
    return false;
#endif
}

constexpr bool isWindows() {
#if defined(_WIN32)
    return true;
#else
    return false;
#endif
}

// The distribution identifiers of /etc/os-release: ID and ID_LIKE (related distributions,
// separated by blanks), unquoted; empty when unknown or not on Linux.
struct LinuxDistribution {
    std::string id;
    std::string idLike;
};

// Reads the os-release file (default: /etc/os-release, else /usr/lib/os-release).
LinuxDistribution linuxDistribution(const std::filesystem::path& osRelease = {});
// Parses the text of an os-release file.
LinuxDistribution parseOsRelease(std::string_view text);

// A Fedora-like system: ID "fedora", or ID_LIKE exactly "fedora".
bool isFedoraLike(const LinuxDistribution& distribution);
bool isFedoraLike();

}  // namespace ikm
