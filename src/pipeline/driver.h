#pragma once
// The conversion driver: one source in, one book per volume out.
#include <string>
#include <vector>

#include "pipeline/job.h"

namespace ikm {

// Ends a command-line run early with an exit status after its message was printed
// (a missing outside tool).
class ExitRequest : public std::runtime_error {
public:
    ExitRequest(const std::string& message, int status) : std::runtime_error(message), status(status) {}
    int status;
};

// The command-line front end of ikm-z2i; argv holds the arguments after the program name.
// Returns the exit status: 0 after the work or the help, 1 after a failure, 2 for a malformed
// command line.
int main(const std::vector<std::string>& argv);

// Converts one source with job.options (already resolved by checkOptions). Returns the output
// files, one per volume (for MOBI the EPUB files the MOBI files are made from).
// Throws UserWarning for expected problems; any other exception is a fault.
std::vector<std::string> makeBook(Job& job, const std::string& source);

// Copies or extracts at least two sources into one folder beside the first; returns its path.
std::string makeFusion(Job& job, const std::vector<std::string>& sources);

// Command line only: throws ExitRequest(…, 1) when a needed outside tool is missing.
void checkTools(const Job& job, const std::string& source);

// Sweeps leftover work folders of finished jobs and tests that the source's folder is writable.
void checkPre(const std::string& source);

// Title of volume n of count: "T [2/3]"; above nine volumes both numbers get two digits
// ("T [03/12]"); a single volume (count 1, n 0) keeps the title.
std::string volumeTitle(const std::string& baseTitle, int n, int count);
// File-name suffix of volume n of count: " 2", or empty for a single volume.
std::string volumeSuffix(int n, int count);
// A random version 4 UUID in its 36-character lower-case text form.
std::string uuid4();

}  // namespace ikm
