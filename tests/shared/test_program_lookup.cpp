// Where the program finds its own helpers (ikm-worker, MozJPEG's jpegtran).
#include "startup/shared/program_lookup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_support.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;

void writeProgram(const fs::path& p, fs::perms mode = fs::perms::owner_all) {
    fs::create_directories(p.parent_path());
    test::writeFile(p, "#!/bin/sh\nexit 0\n");
    fs::permissions(p, mode);
}

TEST(HelperFolders, BuildTreeThenInstallationRelativeToTheExecutable) {
    struct Case {
        fs::path exe;
        std::vector<fs::path> folders;
    };
    const std::vector<Case> cases{
        // Build tree and an installed command: never the command's own folder (beside
        // /usr/bin/ikm-z2i lies libjpeg-turbo's jpegtran).
        {"/usr/bin", {"/usr/bin/tools", "/usr/tools", "/usr/lib/inkmason"}},
        {"/w/build/bin", {"/w/build/bin/tools", "/w/build/tools", "/w/build/lib/inkmason"}},
        {"/opt/ikm/bin/", {"/opt/ikm/bin/tools", "/opt/ikm/tools", "/opt/ikm/lib/inkmason"}},
        // The installed worker: its own folder is the helper folder.
        {"/usr/lib/inkmason",
         {"/usr/lib/inkmason/tools", "/usr/lib/tools", "/usr/lib/lib/inkmason", "/usr/lib/inkmason"}},
        {"/usr/local/lib/inkmason/",
         {"/usr/local/lib/inkmason/tools", "/usr/local/lib/tools", "/usr/local/lib/lib/inkmason",
          "/usr/local/lib/inkmason"}},
        // Look-alikes of that folder are not it.
        {"/home/u/inkmason", {"/home/u/inkmason/tools", "/home/u/tools", "/home/u/lib/inkmason"}},
        {"/usr/libx/inkmason", {"/usr/libx/inkmason/tools", "/usr/libx/tools", "/usr/libx/lib/inkmason"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exe.string());
        std::vector<fs::path> got = helperFolders(c.exe);
        for (fs::path& p : got) {
            p = p.lexically_normal();
        }
        EXPECT_EQ(got, c.folders);
    }
}

TEST(HelperFolders, FirstExecutableFileWins) {
    const test::ScratchDir dir;
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    // Planted look-alikes in the build-tree folders: a folder, a file that cannot run, a link
    // to nowhere. None of them is the tool.
    fs::create_directories(bin / "tools" / "jpegtran");
    writeProgram(dir / "tools" / "jpegtran", fs::perms::owner_read | fs::perms::owner_write);
    const fs::path installed = dir / "lib" / "inkmason" / "jpegtran";
    writeProgram(installed);
    const std::vector<fs::path> folders = helperFolders(bin);
    EXPECT_EQ(findHelper("jpegtran", folders), installed);
    // A program beside the command does not count.
    writeProgram(bin / "jpegtran");
    EXPECT_EQ(findHelper("jpegtran", folders), installed);
    // The build tree's tool comes first.
    fs::remove(dir / "tools" / "jpegtran");
    writeProgram(dir / "tools" / "jpegtran");
    EXPECT_EQ(findHelper("jpegtran", folders), (dir / "tools" / "jpegtran").lexically_normal());
    fs::remove(dir / "tools" / "jpegtran");
    fs::create_symlink(dir / "nowhere", dir / "tools" / "jpegtran");
    EXPECT_EQ(findHelper("jpegtran", folders), installed);
    fs::remove(installed);
    EXPECT_EQ(findHelper("jpegtran", folders), std::nullopt);
}

}  // namespace
}  // namespace ikm
