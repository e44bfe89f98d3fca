// ikm-c2p: the command-line webtoon splitter.
#include <unistd.h>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "startup/allocator.h"
#include "startup/c2p.h"
#include "startup/console_reporter.h"
#include "startup/dependency_check.h"
#include "startup/search_path.h"
#include "startup/shared/errors.h"
#include "startup/shared/progress_bar.h"
#include "startup/shared/stop_signals.h"
#include "startup/shared/trace.h"
#include "webtoon/splitter_options.h"

namespace {

// The message of a failure that ends the run, then its detail where that says more.
void printFailure(const std::exception& e) {
    std::cerr << e.what() << std::endl;
    if (dynamic_cast<const ikm::UserWarning*>(&e) != nullptr) {
        return;
    }
    const auto* crashed = dynamic_cast<const ikm::WorkerCrashed*>(&e);
    const std::string detail = crashed != nullptr ? crashed->detail() : ikm::sanitizeTrace(e);
    if (!detail.empty() && detail != e.what()) {
        std::cerr << detail << std::endl;
    }
}

}  // namespace

int main(int argc, char** argv) {
    ikm::tuneAllocator();
    // Before any thread starts: every thread has the interrupts blocked, one takes them.
    const ikm::StopSignals signals;
    ikm::extendSearchPath();
    ikm::dependencyCheck(1);
    std::cout << "redad2izuzu v" IKM_VERSION " - Written by Tebbworth." << std::endl;
    const ikm::webtoon::SplitterParse parsed =
        ikm::webtoon::parseSplitterArgs(std::vector<std::string>(argv + 1, argv + argc));
    ikm::ConsoleReporter console(ikm::progressWanted(STDERR_FILENO, parsed.noProgress));
    try {
        const int status = ikm::c2pMain(parsed, console, signals.stopSource().get_token());
        if (signals.received() == 0) {
            return status;
        }
    } catch (const std::exception& e) {
        if (signals.received() == 0) {
            console.finishProgress();
            printFailure(e);
            return 1;
        }
    }
    // Whatever the stopped splitter failed with, the run reports the one interruption.
    console.finishProgress();
    std::cerr << "Conversion interrupted." << std::endl;
    return signals.exitStatus();
}
