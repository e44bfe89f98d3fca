// ikm-worker: the GUI's worker for one job (see startup/worker_main.h). A program of its own,
// without Qt: a job's process needs no display, no platform plugin and no single-instance
// channel, and a crash in it ends only that job.
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "startup/allocator.h"
#include "startup/dependency_check.h"
#include "startup/search_path.h"
#include "startup/shared/stop_signals.h"
#include "startup/worker_main.h"

int main(int argc, char** argv) {
    ikm::tuneAllocator();
    // Before any thread starts: every thread has the interrupts blocked, one takes them.
    const ikm::StopSignals signals;
    // A GUI that dies ends its job as its Abort does. A parent gone before this line is not
    // told: then the worker was already handed to init.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() == 1) {
        return 1;
    }
    // A GUI that closed the pipe makes an event write fail (see workerMain), not end the
    // process before the job removed its files.
    std::signal(SIGPIPE, SIG_IGN);
    const std::optional<ikm::WorkerRequest> request =
        ikm::workerRequest(std::vector<std::string>(argv + 1, argv + argc));
    if (!request) {
        std::cerr << "usage: ikm-worker [--fusion] [--mount-table FILE] < options document" << std::endl;
        return 2;
    }
    ikm::extendSearchPath();
    // Events get the real standard output; a stray line printed by any library goes to
    // standard error instead of breaking the protocol. The events' descriptor is not handed to
    // the tools the job starts: a tool that outlives the worker would hold the GUI's pipe open.
    const int events = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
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
    return ikm::workerMain(std::cin, out, *request, signals);
}
