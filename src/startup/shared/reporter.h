#pragma once
// How a running job tells its front end what happens: console lines, the progress bar and rows
// of the message list. The command line prints lines; a GUI shows bars and rows. All members
// may be called from any thread of the job. A front end that ends a job early does so through
// the job's stop source (pipeline/job.h), not through its reporter.
#include <string>
#include <string_view>

namespace ikm {

class Reporter {
public:
    virtual ~Reporter() = default;
    // One console line of the job, without its line end. The job prefix is the reporter's:
    // it goes in front of the line here.
    virtual void consoleLine(const std::string& text) = 0;
    // "tick", a decimal step count that starts a stage, or a label text (without the job
    // prefix, which a reporter that shows one puts in front of labels).
    virtual void progressBarTick(const std::string& text) = 0;
    // icon: "info", "warning", "error" or empty; replace: the row replaces the last one.
    virtual void addMessage(const std::string& text, const std::string& icon, bool replace) = 0;
};

// Shows nothing: for work whose front end wants no reports.
class SilentReporter final : public Reporter {
public:
    void consoleLine(const std::string&) override {}
    void progressBarTick(const std::string&) override {}
    void addMessage(const std::string&, const std::string&, bool) override {}
};

// True for a progress text that is a label, not "tick" or a step count.
inline bool isProgressLabel(std::string_view text) {
    if (text == "tick") {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return true;
        }
    }
    return text.empty();
}

}  // namespace ikm
