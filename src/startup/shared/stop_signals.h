#pragma once
// Interrupts as stop requests: SIGINT, SIGTERM and SIGHUP stop the running job at its next stop
// point, so that it removes what it made instead of dying with a half-written file under a
// final name.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <stop_token>
#include <thread>

namespace ikm {

// While it lives, SIGINT, SIGTERM and SIGHUP do not end the process: the first one requests
// stopSource(), a second one (of any of the three) ends the process at once with _exit(128 +
// its number). Make it first in main, before any thread starts: the signals are blocked in the
// calling thread, so every thread started later has them blocked too, and one thread of this
// object takes them with sigwait. Child processes start with the default handling again
// (subprocess_run resets mask and dispositions).
// A signal that arrives while the object is being destroyed is dropped: the run is over then.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();

    // The run's stop: shared by every job the front end runs.
    std::stop_source stopSource() const { return stop_; }
    // The first signal's number; 0 while none came.
    int received() const { return received_.load(); }
    // 128 + the first signal's number (130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP); 0
    // while none came.
    int exitStatus() const;

    // One per process: the signal mask and the waiting thread are the process's.
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    void waitForSignals();

    sigset_t set_{};
    std::stop_source stop_;
    std::atomic<int> received_{0};
    std::atomic<bool> closing_{false};
    std::thread thread_;
};

}  // namespace ikm
