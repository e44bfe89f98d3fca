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
#include "startup/shared/trace.h"
#include "webtoon/splitter_options.h"

// Prepares the process, parses the arguments and runs the splitter, whose result becomes the exit
// status. The check precedes the version line, so a failed start prints just its error. Parsing
// precedes the reporter, which needs to know whether progress is wanted.
int main(int argc, char** argv) {
    ikm::tuneAllocator();
    ikm::extendSearchPath();
    ikm::dependencyCheck(1);
    std::cout << "redad2izuzu v" IKM_VERSION " - Written by Tebbworth." << std::endl;
    const ikm::webtoon::SplitterParse parsed =
        ikm::webtoon::parseSplitterArgs(std::vector<std::string>(argv + 1, argv + argc));
    ikm::ConsoleReporter console(ikm::progressWanted(STDERR_FILENO, parsed.noProgress));
    try {
        return ikm::c2pMain(parsed, console);
    } catch (const ikm::UserWarning& e) {
        console.finishProgress();
        std::cerr << e.what() << std::endl;
    } catch (const ikm::WorkerCrashed& e) {
        console.finishProgress();
        std::cerr << e.what() << std::endl;
        // The detail is printed when it adds something to the message above it.
        if (!e.detail().empty() && e.detail() != e.what()) {
            std::cerr << e.detail() << std::endl;
        }
    } catch (const std::exception& e) {
        // The general handler stands last because handlers are tried in order.
        console.finishProgress();
        std::cerr << e.what() << std::endl;
        const std::string detail = ikm::sanitizeTrace(e);
        if (!detail.empty() && detail != e.what()) {
            std::cerr << detail << std::endl;
        }
    }
    // Reached after a caught exception; a normal run has returned c2pMain's status.
    return 1;
}
