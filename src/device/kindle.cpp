/*
 * Finds a mounted drive that looks like a Kindle by narrowing down the system's mount table.
 * Entries are first cut to file systems backed by a device, then tested for type and write access,
 * and only then are folders looked up on the drive. The constructor runs the search once and keeps
 * its result in the object's fields.
 */
#include "device/kindle.h"

#include <mntent.h>
#include <stdio.h>

#include <array>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <system_error>

#include "options/profiles.h"

namespace ikm {

namespace {

// A stream from setmntent must be closed with endmntent; unique_ptr skips the call when the open
// failed and the pointer is null.
struct MountFileCloser {
    void operator()(FILE* f) const noexcept { endmntent(f); }
};

// A file that cannot be opened gives empty text, with which physicalPartitions keeps no entry.
std::string readText(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The partition could be a Kindle: a FAT or APFS drive mounted for writing.
bool qualifies(const MountEntry& m) {
    if (m.fsType == "FAT32" && m.options == "rw,removable") {
        return true;
    }
    const bool fatLike = m.fsType == "vfat" || m.fsType == "msdos" || m.fsType == "FAT" || m.fsType == "apfs";
    return fatLike && m.options.find("rw") != std::string::npos;
}

bool isFolder(const std::filesystem::path& p) {
    // With an error code, a vanished or unreadable mount counts as no folder instead of throwing.
    std::error_code ec;
    return std::filesystem::is_directory(p, ec);
}

}  // namespace

std::vector<MountEntry> readMountTable(const std::filesystem::path& table) {
    std::vector<MountEntry> entries;
    const std::unique_ptr<FILE, MountFileCloser> f(setmntent(table.c_str(), "r"));
    if (!f) {
        return entries;
    }
    mntent entry{};
    std::array<char, 8192> buffer{};
    while (getmntent_r(f.get(), &entry, buffer.data(), static_cast<int>(buffer.size())) != nullptr) {
        // The strings point into buffer, which the next getmntent_r call overwrites, so each entry
        // takes copies.
        entries.push_back(MountEntry{entry.mnt_fsname ? entry.mnt_fsname : "",
                                     entry.mnt_dir ? entry.mnt_dir : "", entry.mnt_type ? entry.mnt_type : "",
                                     entry.mnt_opts ? entry.mnt_opts : ""});
    }
    return entries;
}

std::vector<MountEntry> physicalPartitions(const std::vector<MountEntry>& entries,
                                           std::string_view filesystems) {
    std::set<std::string, std::less<>> physical;
    std::istringstream lines{std::string(filesystems)};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string first;
        std::string second;
        // "\tvfat" gives first = "vfat", which is kept; "nodev\tproc" gives first = "nodev" and is
        // skipped, as is a blank line.
        words >> first >> second;
        if (first != "nodev" && !first.empty()) {
            physical.insert(first);  // lines are "nodev<TAB>type" or "<TAB>type"
        }
    }
    std::vector<MountEntry> out;
    for (const auto& e : entries) {
        if (!e.device.empty() && e.device != "none" && physical.contains(e.fsType)) {
            out.push_back(e);
        }
    }
    return out;
}

std::vector<MountEntry> mountedPartitions() {
    return physicalPartitions(readMountTable("/proc/self/mounts"), readText("/proc/filesystems"));
}

// profile_ is copied, not moved, since another argument reads it and the evaluation order is not
// fixed.
Kindle::Kindle(std::string profile_, PartitionSource partitions)
    : Kindle(profile_, std::move(partitions), inProfilesKindlePDOC(profile_)) {}

Kindle::Kindle(std::string profile_, PartitionSource partitions, bool personalDocuments_)
    : profile(std::move(profile_)),
      personalDocuments(personalDocuments_),
      partitions_(std::move(partitions)) {
    // checkThumbnails reads path, so the search must come first.
    path = findDevice();
    coverSupport = path.has_value() && checkThumbnails();
}

std::optional<std::filesystem::path> Kindle::findDevice() const {
    if (personalDocuments || !partitions_) {
        return std::nullopt;
    }
    const std::vector<MountEntry> partitions = partitions_();
    for (auto it = partitions.rbegin(); it != partitions.rend(); ++it) {
        if (qualifies(*it) && isFolder(it->mountPoint / "system") && isFolder(it->mountPoint / "documents")) {
            return it->mountPoint;
        }
    }
    return std::nullopt;
}

bool Kindle::checkThumbnails() const { return path.has_value() && isFolder(*path / "system" / "thumbnails"); }

}  // namespace ikm
