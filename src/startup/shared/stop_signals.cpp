#include "startup/shared/stop_signals.h"

#include <unistd.h>

#include <system_error>

namespace ikm {

StopSignals::StopSignals() {
    sigemptyset(&set_);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&set_, sig);
    }
    if (const int rc = pthread_sigmask(SIG_BLOCK, &set_, nullptr); rc != 0) {
        throw std::system_error(rc, std::generic_category(), "pthread_sigmask");
    }
    thread_ = std::thread([this] { waitForSignals(); });
}

StopSignals::~StopSignals() {
    closing_ = true;
    // Directed at the waiting thread only; it sees closing_ and returns.
    pthread_kill(thread_.native_handle(), SIGHUP);
    thread_.join();
}

int StopSignals::exitStatus() const {
    const int sig = received_.load();
    return sig == 0 ? 0 : 128 + sig;
}

void StopSignals::waitForSignals() {
    for (;;) {
        int sig = 0;
        if (sigwait(&set_, &sig) != 0) {
            continue;
        }
        if (closing_) {
            return;
        }
        int first = 0;
        if (!received_.compare_exchange_strong(first, sig)) {
            // The user insists: no clean-up, no output, at once.
            ::_exit(128 + sig);
        }
        // Runs the jobs' stop callbacks here (pools terminate, children are killed); none of
        // them waits for the job.
        stop_.request_stop();
    }
}

}  // namespace ikm
