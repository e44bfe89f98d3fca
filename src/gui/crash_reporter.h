#pragma once
// Reports of unexpected exceptions in the GUI. Where reports go is an installation setting
// (the IKM_CRASH_REPORT_ENDPOINT build option); with none set, nothing leaves the machine and
// each report is appended to a crash log in the user's data folder. A report holds the
// release, the exception's type and its message with every path-like word and quoted name
// removed: never a file path or anything of a document.
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace ikm {

class CrashReporter {
public:
    virtual ~CrashReporter() = default;
    // Reports the exception; never throws.
    virtual void report(const std::exception& e) noexcept = 0;
    // Where the user can find what was reported (the log file, or the service's address).
    virtual std::string destination() const = 0;
};

// The report text: "release: R", "type: T", "message: M", one per line, with the message
// scrubbed by scrubReportText.
std::string crashReportText(const std::string& release, const std::exception& e);

// Replaces every quoted run ('...', "...") by "<removed>", and a word holding "/" or "\" together
// with the rest of its line (an unquoted path may hold blanks).
std::string scrubReportText(std::string_view text);

// Appends reports to `logFile`, creating its folder.
class LocalCrashLog : public CrashReporter {
public:
    LocalCrashLog(std::string release, std::filesystem::path logFile);
    void report(const std::exception& e) noexcept override;
    std::string destination() const override { return logFile_.string(); }
    const std::filesystem::path& logFile() const { return logFile_; }

private:
    std::string release_;
    std::filesystem::path logFile_;
};

// The reporter of this installation for `release`: a local crash log (Brackwater/ikm9/crash.log
// in the user's data folder) unless an endpoint was configured at build time.
std::unique_ptr<CrashReporter> makeCrashReporter(const std::string& release);

}  // namespace ikm
