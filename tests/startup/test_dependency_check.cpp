/*
 * Checks which components each level of the program requires and how a missing one is reported.
 * Hand-made ComponentStatus values go through missingComponents and dependencyMessage, which makes
 * those results independent of the machine, while probeComponents looks at the running program
 * itself. The levels build on each other: 1 asks for the least, 2 adds to it and 3 adds what the
 * GUI needs. The temporary folder is checked apart from the components, and dependencyCheck, which
 * can end the process, runs in a death test.
 */
#include "startup/dependency_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/test_support.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;

// A baseline that meets every level. Tests spoil one field of it, so that a message can name only
// that component.
ComponentStatus allPresent() {
    ComponentStatus s;
    s.qtVersion = "6.4.2";
    s.crashReporter = true;
    s.systemInformation = true;
    s.transliteration = true;
    s.imageLibrary = true;
    s.mupdfVersion = "1.21.1";
    return s;
}

TEST(DependencyCheck, ThisProgramHasWhatTheCommandLineNeeds) {
    const ComponentStatus s = probeComponents();
    EXPECT_TRUE(s.systemInformation);
    EXPECT_TRUE(s.transliteration);
    EXPECT_TRUE(s.imageLibrary);
    // An assertion, because the next line dereferences the optional.
    ASSERT_TRUE(s.mupdfVersion.has_value());
    EXPECT_TRUE(versionAtLeast(*s.mupdfVersion, "1.16.1"));
    EXPECT_EQ(dependencyMessage(1, s), std::nullopt);
    EXPECT_EQ(dependencyMessage(2, s), std::nullopt);
}

TEST(DependencyCheck, ListsEveryMissingComponentOfTheLevel) {
    // The requirements grow with the level: two components at level 1, four at level 2 and six at
    // level 3, where the crash-report client and Qt join.
    ComponentStatus gone;  // nothing found
    EXPECT_EQ(dependencyMessage(1, gone),
              "ERROR: image library (libjpeg, libpng), MuPDF 1.16.1+ is not installed!");
    EXPECT_EQ(
        dependencyMessage(2, gone),
        "ERROR: system information, ICU transliteration, image library (libjpeg, libpng), MuPDF 1.16.1+ "
        "is not installed!");
    EXPECT_EQ(missingComponents(3, gone).size(), 6u);

    // A GUI-only piece missing stops only the GUI.
    ComponentStatus noCrash = allPresent();
    noCrash.crashReporter = false;
    EXPECT_EQ(dependencyMessage(1, noCrash), std::nullopt);
    EXPECT_EQ(dependencyMessage(2, noCrash), std::nullopt);
    EXPECT_EQ(dependencyMessage(3, noCrash), "ERROR: crash-report client is not installed!");

    struct Case {
        const char* qt;
        const char* mupdf;
        std::vector<std::string> missing;
    };
    // Parts compare as numbers, not as text: MuPDF 1.9.0 is too old because 9 < 16, although "9"
    // sorts after "1". The minimum itself passes, and an empty version counts as missing. Qt comes
    // before MuPDF in the expected list, as the order is compared too.
    const Case versions[] = {
        {"6.0.0", "1.16.1", {}},
        {"5.15.2", "1.16.1", {"Qt 6.0.0+"}},
        {"6.4.2", "1.16.0", {"MuPDF 1.16.1+"}},
        {"6.4.2", "1.9.0", {"MuPDF 1.16.1+"}},
        {"6.10.1", "1.24", {}},
        {"", "", {"Qt 6.0.0+", "MuPDF 1.16.1+"}},
    };
    for (const auto& c : versions) {
        ComponentStatus s = allPresent();
        s.qtVersion = c.qt;
        s.mupdfVersion = c.mupdf;
        EXPECT_EQ(missingComponents(3, s), c.missing) << c.qt << " " << c.mupdf;
    }
}

// The first differing part decides, so "2" beats "1.16.1". A part that is absent makes "1.16"
// lower than "1.16.1", an extra zero does no harm, and a suffix such as "-rc1" does not spoil the
// numbers before it. Text without a leading number never passes.
TEST(VersionAtLeast, ComparesDottedNumbers) {
    EXPECT_TRUE(versionAtLeast("1.21.1", "1.16.1"));
    EXPECT_TRUE(versionAtLeast("1.16.1", "1.16.1"));
    EXPECT_TRUE(versionAtLeast("1.16.1.0", "1.16.1"));
    EXPECT_TRUE(versionAtLeast("2", "1.16.1"));
    EXPECT_TRUE(versionAtLeast("1.21.1-rc1", "1.21"));
    EXPECT_FALSE(versionAtLeast("1.16", "1.16.1"));
    EXPECT_FALSE(versionAtLeast("1.9.9", "1.16.1"));
    EXPECT_FALSE(versionAtLeast("", "1.0"));
    EXPECT_FALSE(versionAtLeast("abc", "1.0"));
}

TEST(DependencyCheck, TemporaryFolderProblemsAreNamed) {
    const test::ScratchDir dir;
    test::writeFile(dir / "file", "not a folder");
    fs::create_directories(dir / "locked");
    // Readable and searchable but not writable: the folder exists and can be entered, so only an
    // attempt to create a file reveals the problem.
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    struct Case {
        fs::path folder;
        std::optional<std::string> problem;
    };
    std::vector<Case> cases{
        {dir.path(), std::nullopt},
        {dir / "missing", "it does not exist"},
        {dir / "file", "it is not a folder"},
        {dir / "file" / "below", "it does not exist"},
    };
    if (::geteuid() != 0) {  // root writes anywhere
        cases.push_back({dir / "locked", "no file can be made in it (Permission denied)"});
    }
    for (const Case& c : cases) {
        EXPECT_EQ(temporaryFolderProblem(c.folder), c.problem) << c.folder;
    }
    EXPECT_TRUE(fs::is_empty(dir.path() / "locked"));
    fs::permissions(dir / "locked", fs::perms::owner_all);
    {
        // TMPDIR names a plain file here. temporaryFolderMessage takes no argument, so it has to
        // find the folder through the environment.
        const test::ScopedEnv tmp("TMPDIR", (dir / "file").string());
        EXPECT_EQ(temporaryFolderMessage(), "ERROR: The temporary folder " + (dir / "file").string() +
                                                " is not usable: it is not a folder.");
        // A probe that fails on the temporary folder is not a missing component.
        EXPECT_TRUE(probeComponents().systemInformation);
    }
}

TEST(DependencyCheckDeathTest, EndsTheProcessWithStatusOne) {
    // Without Qt the GUI level cannot pass; the message itself goes to standard output.
    EXPECT_EXIT(dependencyCheck(3), testing::ExitedWithCode(1), "");
    // dependencyCheck returns when nothing is missing. The statement then has to end the child
    // process itself, since a death test fails if its statement merely returns.
    EXPECT_EXIT(
        {
            dependencyCheck(2);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ikm
