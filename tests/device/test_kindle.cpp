/*
 * Checks how a Kindle object finds a connected drive and how the system's mount table is read. The
 * search tests build drive roots in temporary folders and pass them in through FakeMounts, so no
 * device is needed and the number of searches can be counted. The mount table test parses a
 * written sample, filters it, and finally queries the real machine.
 */
#include "device/kindle.h"

#include <gtest/gtest.h>

#include <fstream>

#include "startup/shared/temp_folder.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;

// A drive root that looks like a Kindle: "documents" and "system", optionally with
// "system/thumbnails".
fs::path makeDrive(const fs::path& root, bool thumbnails) {
    fs::create_directories(root / "documents");
    fs::create_directories(root / "system");
    if (thumbnails) {
        fs::create_directories(root / "system" / "thumbnails");
    }
    return root;
}

// A partition list that counts how often it was asked.
struct FakeMounts {
    std::vector<MountEntry> entries;
    int calls = 0;
    PartitionSource source() {
        // The callback keeps a pointer to this object, which must outlive each Kindle that may
        // still call it. Entries are read at call time, so a changed list shows in the next
        // search.
        return [this] {
            ++calls;
            return entries;
        };
    }
};

TEST(Kindle, NamedKindleProfileDoesNotSearch) {
    TempFolder tmp;
    // The drive offered here would qualify, so an empty path can only mean that the profile did
    // not look.
    FakeMounts mounts{{{"/dev/sdb1", makeDrive(tmp.path() / "k", true), "vfat", "rw,nosuid"}}};
    for (const char* profile : {"KPW5", "KS", "K11"}) {
        const Kindle k(profile, mounts.source());
        EXPECT_FALSE(k.path.has_value()) << profile;
        EXPECT_FALSE(k.coverSupport) << profile;
    }
    // Zero calls shows that the list was never requested, not merely that its result was ignored.
    EXPECT_EQ(mounts.calls, 0);

    const Kindle custom("Custom", mounts.source());
    EXPECT_EQ(custom.profile, "Custom");
    EXPECT_EQ(custom.path, tmp.path() / "k");
    EXPECT_TRUE(custom.coverSupport);
    EXPECT_EQ(mounts.calls, 1);
}

TEST(Kindle, BooksThatAreNoPersonalDocumentsSearchOnEveryProfile) {
    TempFolder tmp;
    FakeMounts mounts{{{"/dev/sdb1", makeDrive(tmp.path() / "k", true), "vfat", "rw,nosuid"}}};
    // An explicit third argument overrides the profile: KPW5 searches with false, Custom does not
    // with true. The test above leaves it out, and there the profile decides the other way round.
    const Kindle book("KPW5", mounts.source(), false);
    EXPECT_FALSE(book.personalDocuments);
    EXPECT_EQ(book.path, tmp.path() / "k");
    EXPECT_TRUE(book.coverSupport);
    const Kindle document("Custom", mounts.source(), true);
    EXPECT_FALSE(document.path.has_value());
    // The one call belongs to book; document added none.
    EXPECT_EQ(mounts.calls, 1);
}

TEST(Kindle, WhichPartitionsQualify) {
    TempFolder tmp;
    struct Case {
        const char* fsType;
        const char* options;
        bool found;
    };
    // Type names are matched with their case, so "FAT" passes and "VFAT" fails. For types other
    // than FAT32, "rw" may stand anywhere among the options, as in "noatime,rw".
    const Case cases[] = {
        {"vfat", "rw,nosuid,nodev,relatime,uid=1000", true},
        {"msdos", "rw", true},
        {"FAT", "noatime,rw", true},
        {"apfs", "rw,local", true},
        {"FAT32", "rw,removable", true},
        {"FAT32", "rw,removable,nosuid", false},  // FAT32 wants exactly these options
        {"FAT32", "rw", false},
        {"vfat", "ro,nosuid,nodev", false},  // read-only
        {"ext4", "rw,relatime", false},
        {"exfat", "rw", false},
        {"VFAT", "rw", false},
    };
    // Made without thumbnails, which a drive does not need in order to be found.
    const fs::path drive = makeDrive(tmp.path() / "drive", false);
    for (const auto& c : cases) {
        FakeMounts mounts{{{"/dev/sdb1", drive, c.fsType, c.options}}};
        const Kindle k("KoA", mounts.source());  // a Kobo profile searches too
        EXPECT_EQ(k.path.has_value(), c.found) << c.fsType << " " << c.options;
    }
}

TEST(Kindle, NeedsBothFoldersAndTheLastListedDriveWins) {
    TempFolder tmp;
    const fs::path first = makeDrive(tmp.path() / "first", true);
    const fs::path second = makeDrive(tmp.path() / "second", false);
    fs::create_directories(tmp.path() / "docsOnly/documents");
    // The name exists but is no folder, so this root must fail although its "documents" folder is
    // fine.
    std::ofstream(tmp.path() / "docsOnly/system") << "a file, not a folder";
    // The two unsuitable roots stand last, so the expected winner is the last drive that qualifies
    // and not simply the last entry.
    FakeMounts mounts{{
        {"/dev/sdb1", first, "vfat", "rw"},
        {"/dev/sdc1", second, "vfat", "rw"},
        {"/dev/sdd1", tmp.path() / "docsOnly", "vfat", "rw"},
        {"/dev/sde1", tmp.path() / "missing", "vfat", "rw"},
    }};
    const Kindle k("Custom", mounts.source());
    ASSERT_TRUE(k.path.has_value());
    // second wins although first is the one with thumbnails: cover support plays no part in the
    // choice.
    EXPECT_EQ(*k.path, second);
    EXPECT_FALSE(k.coverSupport);  // no "thumbnails" inside "system"
    EXPECT_FALSE(k.checkThumbnails());
    EXPECT_EQ(k.findDevice(), second);

    // Leaves only first, which proves that it qualifies by itself and lost above because of its
    // position.
    mounts.entries.resize(1);
    const Kindle onlyFirst("Custom", mounts.source());
    EXPECT_EQ(onlyFirst.path, first);
    EXPECT_TRUE(onlyFirst.coverSupport);

    mounts.entries.clear();
    const Kindle none("Custom", mounts.source());
    EXPECT_FALSE(none.path.has_value());
    EXPECT_FALSE(none.coverSupport);
}

TEST(MountTable, ReadsEntriesAndKeepsPhysicalOnes) {
    TempFolder tmp;
    const fs::path table = tmp.path() / "mounts";
    std::ofstream(table) << "sysfs /sys sysfs rw,nosuid 0 0\n"
                            "/dev/sda1 / ext4 rw,relatime 0 0\n"
                            "tmpfs /tmp tmpfs rw 0 0\n"
                            "/dev/sdb1 /media/u/Kindle\\040Drive vfat rw,nosuid,uid=1000 0 0\n"
                            "none /mnt/odd vfat rw 0 0\n";
    const std::vector<MountEntry> all = readMountTable(table);
    // An assertion, because the index 3 used below would be out of range in a shorter list.
    ASSERT_EQ(all.size(), 5u);
    // The mount table writes a blank as the octal escape \040 (4 * 8 = 32), which the reader has
    // to decode.
    EXPECT_EQ(all[3].mountPoint, "/media/u/Kindle Drive");
    EXPECT_EQ(all[3].fsType, "vfat");
    EXPECT_EQ(all[3].options, "rw,nosuid,uid=1000");

    // Laid out like /proc/filesystems: "nodev" marks types without a block device, which rules out
    // sysfs and tmpfs. The "none" entry is dropped too although vfat is a device type, so the type
    // alone is not enough.
    const std::string filesystems = "nodev\tsysfs\nnodev\ttmpfs\n\text4\n\tvfat\n";
    const std::vector<MountEntry> physical = physicalPartitions(all, filesystems);
    ASSERT_EQ(physical.size(), 2u);
    EXPECT_EQ(physical[0].device, "/dev/sda1");
    EXPECT_EQ(physical[1].device, "/dev/sdb1");

    // An unreadable table gives an empty list instead of an exception.
    EXPECT_TRUE(readMountTable(tmp.path() / "missing").empty());
    for (const auto& m : mountedPartitions()) {  // this machine: whatever it has, on devices
        EXPECT_FALSE(m.device.empty());
    }
}

}  // namespace
}  // namespace ikm
