#pragma once
// Detection of a Kindle mounted as a USB drive, and whether it keeps cover thumbnails.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ikm {

// One mounted partition as the system lists it.
struct MountEntry {
    std::string device;
    std::filesystem::path mountPoint;
    std::string fsType;   // file-system name ("vfat", "ext4"...)
    std::string options;  // mount-option text ("rw,nosuid,...")
};

// The entries of a mount table file in the system's order (octal escapes such as "\040"
// in mount points decoded); empty when the file cannot be read.
std::vector<MountEntry> readMountTable(const std::filesystem::path& table);

// The entries on physical devices: with a device and a file system that /proc/filesystems
// (its text given) does not mark "nodev".
std::vector<MountEntry> physicalPartitions(const std::vector<MountEntry>& entries,
                                           std::string_view filesystems);

// The physical partitions mounted now (/proc/self/mounts).
std::vector<MountEntry> mountedPartitions();

using PartitionSource = std::function<std::vector<MountEntry>()>;

class Kindle {
public:
    // Searches at once (through `partitions`) and fills the fields.
    explicit Kindle(std::string profile, PartitionSource partitions = mountedPartitions);

    // The mount point of the Kindle found; none for a profile of the PDOC group (no search)
    // or when no mounted drive looks like a Kindle. The drive listed last wins.
    std::optional<std::filesystem::path> findDevice() const;
    // Whether the folder "system/thumbnails" exists below `path`.
    bool checkThumbnails() const;

    std::string profile;
    std::optional<std::filesystem::path> path;
    bool coverSupport = false;

private:
    PartitionSource partitions_;
};

}  // namespace ikm
