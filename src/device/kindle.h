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
    // Searches at once (through `partitions`) and fills the fields. The books are personal
    // documents when the profile belongs to the PDOC group.
    explicit Kindle(std::string profile, PartitionSource partitions = mountedPartitions);
    // The same for books whose document type the caller knows (our own AZW3 books are EBOK
    // whatever the profile).
    Kindle(std::string profile, PartitionSource partitions, bool personalDocuments);

    // The mount point of the Kindle found; none for personal documents (no search) or when no
    // mounted drive looks like a Kindle. The drive listed last wins.
    std::optional<std::filesystem::path> findDevice() const;
    // Whether the folder "system/thumbnails" exists below `path`.
    bool checkThumbnails() const;

    std::string profile;
    bool personalDocuments = false;  // which get no thumbnail
    std::optional<std::filesystem::path> path;
    bool coverSupport = false;

private:
    PartitionSource partitions_;
};

}  // namespace ikm
