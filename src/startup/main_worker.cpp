// ikm-worker: the GUI's worker for one job (see startup/worker_main.h). A program of its own,
// without Qt: a job's process needs no display, no platform plugin and no single-instance
// channel, and a crash in it ends only that job.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "startup/allocator.h"
#include "startup/dependency_check.h"
#include "startup/search_path.h"
#include "startup/worker_main.h"

int main(int argc, char** argv) {
    ikm::tuneAllocator();
    const std::optional<ikm::WorkerRequest> request =
        ikm::workerRequest(std::vector<std::string>(argv + 1, argv + argc));
    if (!request) {
        std::cerr << "usage: ikm-worker [--fusion] [--mount-table FILE] < options document" << std::endl;
        return 2;
    }
    ikm::extendSearchPath();
    // Events get the real standard output; a stray line printed by any library goes to
    // standard error instead of breaking the protocol.
    const int events = ::dup(STDOUT_FILENO);
    if (events < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        return 1;
    }
    // A missing component is printed (to standard error now) and ends the process: the GUI
    // then shows the job as ended without a result.
    ikm::dependencyCheck(2);
    std::FILE* out = ::fdopen(events, "w");
    if (out == nullptr) {
        return 1;
    }
    return ikm::workerMain(std::cin, out, *request);
}
