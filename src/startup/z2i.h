#pragma once
// The command-line front end of ikm-z2i.
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "options/options.h"
#include "pipeline/tools.h"
#include "startup/shared/stop_signals.h"

namespace ikm {

// Ends a command-line run early with an exit status after its message was printed
// (a missing outside tool).
class ExitRequest : public std::runtime_error {
public:
    ExitRequest(const std::string& message, int status) : std::runtime_error(message), status(status) {}
    int status;
};

// argv holds the arguments after the program name. Returns the exit status: 0 after the work
// or the help, 1 after a failure, 2 for a malformed command line or a refused --delete. Failures are printed
// to standard error (a fault with its detail). A run that signals stopped (its jobs share
// signals.stopSource()) prints the one line "Conversion interrupted." to standard error, runs
// no further job and returns signals.exitStatus().
int z2iMain(const std::vector<std::string>& argv, const StopSignals& signals);

// Prints "ERROR: 7z is missing!" (7-Zip not among the run's tools) or "ERROR: KindleGen is
// missing!" (followed by the hint to use -f AZW3) and throws ExitRequest(…, 1) when an outside
// tool the source or the format needs is missing. A stop during KindleGen's version run throws
// UserWarning "Conversion interrupted." instead.
void checkTools(const Options& options, const Tools& tools, const std::string& source,
                std::stop_token stop = {});

}  // namespace ikm
