/*
 * Checks the memory and platform queries on the running machine, and the parsing of os-release
 * text that decides whether a Linux distribution counts as Fedora-like.
 */
#include "startup/shared/system_info.h"

#include <gtest/gtest.h>

#include <fstream>

#include "startup/shared/temp_folder.h"

namespace ikm {
namespace {

TEST(SystemInfo, MemoryAndPlatform) {
    // A low bound that catches wrong units: 16 GiB counted in KiB is 16777216, well below it.
    EXPECT_GT(physicalMemoryBytes(), 64u * 1024 * 1024);
    EXPECT_FALSE(isMacOS() && isWindows());
}

TEST(OsRelease, ParsesIdsAndDecidesFedoraLike) {
    struct Case {
        const char* text;
        const char* id;
        const char* idLike;
        bool fedoraLike;
    };
    // The texts cover both quote styles, CR LF line ends, a commented-out line, blanks around "="
    // and a last line without a line end.
    const Case cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12\"\nID=debian\n", "debian", "", false},
        {"ID=fedora\nVERSION_ID=39\n", "fedora", "", true},
        {"ID=\"rhel\"\nID_LIKE=\"fedora\"\n", "rhel", "fedora", true},
        {"ID=\"centos\"\nID_LIKE=\"rhel fedora\"\n", "centos", "rhel fedora", false},  // not exactly "fedora"
        {"ID='nobara'\r\nID_LIKE='fedora'\r\n", "nobara", "fedora", true},
        {"# ID=fedora\n  ID = ubuntu \nID_LIKE=debian", "ubuntu", "debian", false},
        {"", "", "", false},
    };
    for (const auto& c : cases) {
        const LinuxDistribution d = parseOsRelease(c.text);
        EXPECT_EQ(d.id, c.id) << c.text;
        EXPECT_EQ(d.idLike, c.idLike) << c.text;
        EXPECT_EQ(isFedoraLike(d), c.fedoraLike) << c.text;
    }
}

TEST(OsRelease, ReadsTheFileOrNothing) {
    TempFolder tmp;
    std::ofstream(tmp.path() / "os-release") << "NAME=Fedora\nID=fedora\n";
    EXPECT_TRUE(isFedoraLike(linuxDistribution(tmp.path() / "os-release")));
    // A file that cannot be read gives an empty record, not an exception.
    EXPECT_EQ(linuxDistribution(tmp.path() / "missing").id, "");
}

}  // namespace
}  // namespace ikm
