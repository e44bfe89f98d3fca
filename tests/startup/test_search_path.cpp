/*
 * Checks how the folders for external tools are listed, expanded and joined to PATH. The single
 * steps take the platform, home folder, separator and variable lookup as arguments, so the Windows
 * and macOS rules can be tested on Linux. extendSearchPath is then run on the real environment,
 * and a small script placed in two folders shows which one wins.
 */
#include "startup/search_path.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>

#include "common/test_support.h"
#include "startup/shared/subprocess.h"
#include "startup/shared/system_info.h"
#include "startup/shared/temp_folder.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;

using test::ScopedEnv;

// Makes a runnable script that prints answer, which tells a test which copy was started. The
// temporary stream closes at the end of its statement, so the script is complete and no longer
// open for writing when it is run.
void writeTool(const fs::path& folder, const std::string& answer) {
    fs::create_directories(folder);
    const fs::path tool = folder / "ikm-probe-tool";
    std::ofstream(tool) << "#!/bin/sh\necho " << answer << "\n";
    fs::permissions(tool, fs::perms::owner_all);
}

TEST(SearchPath, LinuxFoldersInOrder) {
    EXPECT_EQ(toolFolders(Platform::Linux, "/home/u"),
              (std::vector<std::string>{"/home/u/.local/bin", "/opt/homebrew/bin", "/usr/local/bin",
                                        "/usr/bin", "/bin"}));
    EXPECT_EQ(toolFolders(Platform::MacOS, "/Users/u").size(), 6u);
    // The Windows entry still holds its variable; expanding it is a separate step, tested below.
    EXPECT_EQ(toolFolders(Platform::Windows, "").front(), "%LOCALAPPDATA%\\Amazon\\KC2");
}

TEST(SearchPath, AppendsAfterExistingEntries) {
    EXPECT_EQ(extendedSearchPath("/a:/b", {"/c", "/d"}, ':'), "/a:/b:/c:/d");
    // No empty entry (the current folder) in front when PATH was empty.
    EXPECT_EQ(extendedSearchPath("", {"/c", "/d"}, ':'), "/c:/d");
    EXPECT_EQ(extendedSearchPath("C:\\x", {"D:\\y"}, ';'), "C:\\x;D:\\y");
}

TEST(SearchPath, ExpandsWindowsVariables) {
    const std::map<std::string, std::string> env{{"LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local"},
                                                 {"UserProfile", "C:\\Users\\u"}};
    const auto lookup = [&](const std::string& name) -> std::optional<std::string> {
        const auto it = env.find(name);
        return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(expandPercentVariables("%LOCALAPPDATA%\\Amazon\\KC2", lookup),
              "C:\\Users\\u\\AppData\\Local\\Amazon\\KC2");
    EXPECT_EQ(expandPercentVariables("%UserProfile%\\K", lookup), "C:\\Users\\u\\K");
    // An unknown name and a lone percent sign stay as they are.
    EXPECT_EQ(expandPercentVariables("%NOPE%\\x %", lookup), "%NOPE%\\x %");
    // The first two percent signs enclose an empty name, so one is kept as text and the second is
    // still free to open %UserProfile%.
    EXPECT_EQ(expandPercentVariables("100%%UserProfile%", lookup), "100%C:\\Users\\u");
}

TEST(SearchPath, ExistingEntriesKeepPrecedence) {
    const ScopedEnv path("PATH");
    const ScopedEnv home("HOME");
    TempFolder tmp;
    writeTool(tmp.path() / "mine", "existing");
    writeTool(tmp.path() / "home/.local/bin", "appended");
    // Sits one level below an appended folder. Lookup does not descend, so "x" must never be the
    // answer.
    writeTool(tmp.path() / "home/.local/bin/only", "x");
    const std::string before = tmp.path().string() + "/mine:/usr/bin:/bin";
    ::setenv("PATH", before.c_str(), 1);
    ::setenv("HOME", (tmp.path() / "home").c_str(), 1);
    extendSearchPath();
    const std::string after = std::getenv("PATH");
    // The old value stays in front unchanged. /usr/bin and /bin appear twice, since entries
    // already present are not filtered out.
    EXPECT_EQ(after, before + ":" + (tmp.path() / "home/.local/bin").string() +
                         ":/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin");
    RunOptions o;
    o.captureStdout = true;
    EXPECT_EQ(subprocess_run({"ikm-probe-tool"}, o).out, "existing\n");

    // A tool only in an appended folder is now found.
    fs::remove(tmp.path() / "mine/ikm-probe-tool");
    EXPECT_EQ(subprocess_run({"ikm-probe-tool"}, o).out, "appended\n");
}

TEST(ExecutableFolder, HoldsThisTestProgram) {
    const fs::path folder = executableFolder();
    // With an empty folder the next check would look in the current directory instead.
    ASSERT_FALSE(folder.empty());
    EXPECT_TRUE(fs::exists(folder / "test_startup"));
}

}  // namespace
}  // namespace ikm
