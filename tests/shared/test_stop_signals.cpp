#include "startup/shared/stop_signals.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "startup/shared/subprocess.h"

namespace ikm {
namespace {

using namespace std::chrono_literals;

// Each case runs in a fresh process of its own (the signals are process-wide): it prints what it
// saw and ends with the status to check.
class StopSignalsTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

bool waitForStop(const StopSignals& signals) {
    for (int i = 0; i < 500 && !signals.stopSource().stop_requested(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    return signals.stopSource().stop_requested();
}

TEST_F(StopSignalsTest, TheFirstSignalIsAStopRequestAndASecondEndsTheProcessAtOnce) {
    struct Case {
        int first;
        int second;
        int firstStatus;
    };
    for (const Case c : {Case{SIGINT, SIGTERM, 130}, Case{SIGTERM, SIGINT, 143}, Case{SIGHUP, SIGHUP, 129}}) {
        SCOPED_TRACE(c.first);
        EXPECT_EXIT(
            {
                const StopSignals signals;
                // A thread started later has the signals blocked too: a signal sent to the
                // process never ends it by its default action.
                std::thread worker([] { std::this_thread::sleep_for(300ms); });
                ::kill(::getpid(), c.first);
                if (waitForStop(signals) && signals.received() == c.first &&
                    signals.exitStatus() == c.firstStatus) {
                    std::cerr << "stopped" << std::endl;
                }
                ::kill(::getpid(), c.second);
                std::this_thread::sleep_for(5s);
                worker.join();
                std::exit(0);  // not reached: the second signal ends the process
            },
            ::testing::ExitedWithCode(128 + c.second), "stopped");
    }
}

TEST_F(StopSignalsTest, WithoutASignalNothingIsRequestedAndTheObjectEndsQuietly) {
    EXPECT_EXIT(
        {
            {
                const StopSignals signals;
                std::this_thread::sleep_for(50ms);
                if (!signals.stopSource().stop_requested() && signals.received() == 0 &&
                    signals.exitStatus() == 0) {
                    std::cerr << "quiet" << std::endl;
                }
            }
            std::exit(7);
        },
        ::testing::ExitedWithCode(7), "quiet");
}

TEST_F(StopSignalsTest, ChildProcessesStillDieOfTheSignal) {
    // The mask is the process's own: a tool started by the job gets the default handling back.
    EXPECT_EXIT(
        {
            const StopSignals signals;
            const RunResult r = subprocess_run({"sh", "-c", "kill -INT $$; sleep 5; exit 3"});
            std::cerr << (r.status == 128 + SIGINT ? "child killed" : "child exited") << std::endl;
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "child killed");
}

}  // namespace
}  // namespace ikm
