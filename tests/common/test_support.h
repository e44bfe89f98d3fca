#pragma once
// Helpers shared by the test suites: fresh temporary folders, fixtures, running our programs.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <locale>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "startup/shared/reporter.h"

namespace ikm::test {

namespace fs = std::filesystem;

// A fresh folder for one test, removed with its contents at the end.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& rel) const { return path_ / rel; }

private:
    fs::path path_;
};

// A read-only real-world file below the fixtures folder.
fs::path fixture(const fs::path& rel);
// Copies a fixture into folder (keeping its name, or as `as`) and returns the copy's path,
// made writable.
fs::path copyFixture(const fs::path& rel, const fs::path& folder, const std::string& as = "");

// Sets an environment variable (or, with no value, removes it) for the life of the object and
// puts back what was there before. The name-only form just saves and restores, for code under
// test that changes the variable itself.
class ScopedEnv {
public:
    explicit ScopedEnv(std::string name);
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

// Switches the process to a locale whose decimal mark is a comma (German), in the C library and
// as the C++ global locale, for the life of the object, as a Qt application does at start. When
// the system has no such locale, it is generated with localedef into a private folder. active()
// is false, with problem() saying why, only when it cannot be made (no localedef or no locale
// sources).
class CommaDecimalLocale {
public:
    CommaDecimalLocale();
    ~CommaDecimalLocale();
    CommaDecimalLocale(const CommaDecimalLocale&) = delete;
    CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;
    bool active() const { return problem_.empty(); }
    const std::string& problem() const { return problem_; }

private:
    std::optional<ScratchDir> generated_;
    std::optional<ScopedEnv> locpath_;
    std::string savedC_;
    std::locale savedCpp_;
    std::string problem_;
};

struct ProgramResult {
    int status = 0;
    std::string out;
    std::string err;
};

// Runs one of our executables from the build's bin folder with extra environment variables.
ProgramResult runProgram(const std::string& name, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {});
// The same with standard error on a pseudo-terminal of 100 columns (standard output stays a
// pipe, standard input is empty). The terminal turns each line end into CR LF.
ProgramResult runProgramOnTerminal(const std::string& name, const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env = {});

// A ZIP file whose one local entry holds `realSize` zero bytes, deflated, and whose central
// directory lists it `entries` times under different names, each time with the uncompressed
// size `declaredSize`: with entries > 1 the overlapping-entry bomb, with a small declared size
// an archive whose listing lies about what it unpacks to. Made with gzip.
std::string craftedZip(int entries, std::size_t realSize, std::uint32_t declaredSize);

std::string readFile(const fs::path& p);
// One entry of a ZIP file (empty when it has none of that name), read by unzip.
std::string zipEntry(const fs::path& zip, const fs::path& entry);
void writeFile(const fs::path& p, const std::string& bytes);
// Relative paths of all regular files below root, sorted, with "/" separators.
std::vector<std::string> listFiles(const fs::path& root);

// Records what a job reports, as a front end would receive it: console lines and progress
// labels with the prefix in front, message rows as "icon:text". Like a user's abort, it
// requests stopSource() after `stopTicks` "tick"s (0: stopped from the start, negative: never)
// or when abort() is called; give that source to the job (or its token to the stage).
class RecordingReporter : public Reporter {
public:
    explicit RecordingReporter(std::string prefix = "", int stopTicks = -1)
        : prefix_(std::move(prefix)), stopTicks_(stopTicks) {
        if (stopTicks == 0) {
            stop_.request_stop();
        }
    }
    void consoleLine(const std::string& text) override;
    void progressBarTick(const std::string& text) override;
    void addMessage(const std::string& text, const std::string& icon, bool replace) override;
    void abort() { stop_.request_stop(); }
    std::stop_source stopSource() const { return stop_; }

    std::vector<std::string> lines() const;
    std::vector<std::string> ticks() const;
    std::vector<std::string> messages() const;

private:
    std::string prefix_;
    int stopTicks_;
    std::stop_source stop_;
    mutable std::mutex m_;
    int tickCount_ = 0;
    std::vector<std::string> lines_;
    std::vector<std::string> ticks_;
    std::vector<std::string> messages_;
};

}  // namespace ikm::test
