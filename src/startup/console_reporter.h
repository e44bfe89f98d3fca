#pragma once
// The command line's reporter: console lines go to standard output with the job prefix, each
// flushed as it is written; progress and message rows have no place on a console.
#include <mutex>
#include <string>

#include "startup/shared/reporter.h"

namespace ikm {

class ConsoleReporter : public Reporter {
public:
    explicit ConsoleReporter(std::string prefix = "") : prefix_(std::move(prefix)) {}
    void consoleLine(const std::string& text) override;
    void progressBarTick(const std::string&) override {}
    void addMessage(const std::string&, const std::string&, bool) override {}
    bool conversionAlive() const override { return true; }

private:
    std::string prefix_;
    std::mutex m_;  // lines of pool threads never interleave
};

}  // namespace ikm
