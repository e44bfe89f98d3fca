#pragma once
// The command line's reporter: console lines go to standard output, each flushed as it is
// written; progress events draw the progress bar on standard error when it is
// wanted there (see progressWanted); message rows have no place on a console.
#include <mutex>
#include <string>

#include "startup/shared/progress_bar.h"
#include "startup/shared/reporter.h"

namespace ikm {

class ConsoleReporter : public Reporter {
public:
    // progress: draw the bar (progressWanted decides).
    explicit ConsoleReporter(bool progress);
    void consoleLine(const std::string& text) override;
    void progressBarTick(const std::string& text) override;
    void addMessage(const std::string&, const std::string&, bool) override {}

    // A line for standard error (a warning) that must not run into the bar.
    void errorLine(const std::string& text);
    // Ends the bar's line where it stands, before a failure is printed below it.
    void finishProgress();

private:
    std::mutex m_;  // lines and bar updates of pool threads never interleave
    ProgressBar bar_;
};

}  // namespace ikm
