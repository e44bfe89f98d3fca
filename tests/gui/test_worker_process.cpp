#include "gui/worker_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/test_support.h"
#include "gui/gui_app.h"

namespace ikm {
namespace {

using namespace worker_event;
namespace fs = std::filesystem;

const QString STAND_IN = QStringLiteral(IKM_BINARY_DIR "/test-tools/ikm-worker");

// One word per event, with its main text, to compare sequences.
std::string describe(const WorkerEvent& event) {
    // The lambda is instantiated once per alternative of the variant, and decay_t strips the const
    // reference so that is_same can match. The branches need if constexpr because the event types
    // do not share the same fields.
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ConsoleLine>) {
                return "console " + e.text;
            } else if constexpr (std::is_same_v<E, ProgressTick>) {
                return "progress " + e.text;
            } else if constexpr (std::is_same_v<E, MessageRow>) {
                // A row with text "replaced", icon "warning" and replace set becomes "message
                // replaced warning replace"; without the flag the last word is left off.
                return "message " + e.text + " " + e.icon + (e.replace ? " replace" : "");
            } else if constexpr (std::is_same_v<E, Warning>) {
                return "warning " + e.text;
            } else if constexpr (std::is_same_v<E, Fault>) {
                return "fault " + e.message + " | " + e.trace;
            } else if constexpr (std::is_same_v<E, Placed>) {
                return "placed " + e.path;
            } else if constexpr (std::is_same_v<E, VolumeWritten>) {
                return "volume " + e.path + " " + e.uuid;
            } else if constexpr (std::is_same_v<E, MobiStarted>) {
                return "mobi";
            } else if constexpr (std::is_same_v<E, KindleGenFailed>) {
                return "kindlegen " + std::to_string(e.code) + " " + e.message + " " + e.epub;
            } else if constexpr (std::is_same_v<E, PatchFailed>) {
                return "patch " + e.text;
            } else if constexpr (std::is_same_v<E, CoversUploading>) {
                return "covers";
            } else {
                // An event type with no branch above still compiles, but then shows up as a
                // mismatch in the compared sequences.
                return "unexpected";
            }
        },
        event);
}

// The events fill up while the worker runs; run is assigned only once runWorker returns, so a
// liveness callback must look at events alone.
struct Seen {
    WorkerRun run;
    std::vector<std::string> events;
};

Options twoSources() {
    Options options;
    options.input = {"/comics/A.cbz", "/comics/B\twith tab"};
    options.title = "Book \"one\"";
    return options;
}

// An empty alive means the run is never aborted. It is tested before the call because calling an
// empty std::function throws.
Seen runStandIn(const std::string& mode, const std::function<bool(const Seen&)>& alive = {}) {
    const test::ScopedEnv env("IKM_FAKE_WORKER", mode);
    Seen seen;
    seen.run = runWorker(
        STAND_IN, {}, twoSources(), [&seen](const WorkerEvent& e) { seen.events.push_back(describe(e)); },
        [&seen, &alive] { return !alive || alive(seen); });
    return seen;
}

// The set-up also runs in the helper process that the last test starts, since that process goes
// through the same fixture.
class WorkerProcess : public ::testing::Test {
protected:
    void SetUp() override { test::guiApp(); }
};

TEST_F(WorkerProcess, OptionsGoInAndEveryEventComesOutInOrder) {
    const Seen ok = runStandIn("ok");
    EXPECT_EQ(ok.run.ending, WorkerRun::Ending::Completed) << ok.run.detail.toStdString();
    const std::vector<std::string> expected = {
        "console title Book \"one\" inputs /comics/A.cbz /comics/B\twith tab",
        "progress 2",
        "progress tick",
        "progress tick",
        "message Working on it info",
        "placed /comics/A.cbz.epub",
        "volume /comics/A.cbz.epub uuid-1",
        "placed /comics/B\twith tab.epub",
        "volume /comics/B\twith tab.epub uuid-2",
    };
    EXPECT_EQ(ok.events, expected);

    const Seen all = runStandIn("everything");
    EXPECT_EQ(all.run.ending, WorkerRun::Ending::Completed);
    // The first five events are skipped, so the list must hold at least five for this iterator to
    // be valid.
    const std::vector<std::string> tail(all.events.begin() + 5, all.events.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "message replaced warning replace",
                        "placed /x/book.epub",
                        "warning a warning",
                        "fault a fault | trace line 1\ntrace line 2",
                        "mobi",
                        "kindlegen 23026 Error(prcgen):E23026: too big /x/book.epub",
                        "patch patch failed",
                        "covers",
                        "volume /comics/A.cbz.epub uuid-1",
                        "volume /comics/B\twith tab.epub uuid-2",
                    }));
}

TEST_F(WorkerProcess, WorkersThatMisbehaveEndTheirJobWithAReason) {
    struct Case {
        const char* mode;
        WorkerRun::Ending ending;
        const char* detail;
    };
    // Completed takes both a result and a clean exit: "noresult" exits with status 0 and still
    // counts as Crashed, while "badexit" delivers its result and fails on status 3.
    const std::vector<Case> cases = {
        {"crash", WorkerRun::Ending::Crashed,
         "The conversion ended without a result: the worker process was killed"},
        {"noresult", WorkerRun::Ending::Crashed,
         "The conversion ended without a result: the worker process ended with status 0."},
        // It would sleep for minutes after the garbage: it is killed instead.
        {"garbage", WorkerRun::Ending::Garbled, "The worker process wrote garbage: "},
        // A console line of 20 KiB is no console line.
        {"longline", WorkerRun::Ending::Garbled, "The worker process wrote garbage: "},
        // Its word is complete, its exit is not.
        {"badexit", WorkerRun::Ending::ExitedBadly,
         "The conversion failed: the worker process ended with status 3."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const Seen seen = runStandIn(c.mode);
        EXPECT_EQ(seen.run.ending, c.ending);
        // rfind with position 0 can match only at the start, so this is a prefix test; the garbage
        // cases go on with text that is not pinned down here.
        EXPECT_EQ(seen.run.detail.toStdString().rfind(c.detail, 0), 0u) << seen.run.detail.toStdString();
        // What came before the failure was delivered.
        ASSERT_GE(seen.events.size(), 3u);
        EXPECT_EQ(seen.events[1], "progress 2");
    }
    // Calls runWorker directly because runStandIn always starts STAND_IN.
    const Seen missing = [] {
        Seen seen;
        seen.run = runWorker(
            QStringLiteral(IKM_BINARY_DIR "/test-tools/no-such-worker"), {}, Options{},
            [](const WorkerEvent&) {}, [] { return true; });
        return seen;
    }();
    EXPECT_EQ(missing.run.ending, WorkerRun::Ending::NotStarted);
}

// Gone means that the stat entry cannot be read or that the process is a zombie. There is no
// /proc/0, so a pid of 0 counts as gone too.
bool processGone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    // A zombie waits only for its reaper: it runs no more.
    const std::size_t close = line.rfind(')');
    // The state letter stands two places after the last closing parenthesis. The search runs from
    // the end because the process name may itself hold parentheses or spaces. In "4242 (sleep) Z
    // 1" the parenthesis is at 11 and the state at 13.
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST_F(WorkerProcess, AbortKillsTheWholeGroupAtOnce) {
    const test::ScratchDir scratch;
    const fs::path pidFile = scratch / "grandchild.pid";
    const test::ScopedEnv env("IKM_FAKE_WORKER_PIDFILE", pidFile.string());
    std::atomic<bool> alive = true;
    QElapsedTimer sinceAbort;
    const Seen seen = runStandIn("hang", [&](const Seen& s) {
        // Waiting for this line makes sure the worker is already hanging when the abort comes.
        // Testing alive first lets the timer start only once.
        if (alive && !s.events.empty() && s.events.back() == "console waiting") {
            alive = false;
            sinceAbort.start();
        }
        return alive.load();
    });
    EXPECT_EQ(seen.run.ending, WorkerRun::Ending::Aborted);
    // The worker would sleep for five minutes.
    EXPECT_LT(sinceAbort.elapsed(), 10000);
    std::ifstream in(pidFile);
    pid_t grandchild = 0;
    ASSERT_TRUE(in >> grandchild);
    // The grandchild is not a child of this process, so it cannot be waited for with waitpid; its
    // end is polled instead.
    QElapsedTimer reaping;
    reaping.start();
    while (!processGone(grandchild) && reaping.elapsed() < 10000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(processGone(grandchild));
    if (!processGone(grandchild)) {
        ::kill(grandchild, SIGKILL);
    }
}

// The two process ids the stand-in writes once it hangs: its sleeping child's and its own.
std::pair<pid_t, pid_t> hangingPids(const fs::path& pidFile) {
    QElapsedTimer waiting;
    waiting.start();
    std::pair<pid_t, pid_t> pids{0, 0};
    // The file may not exist yet or may hold only one number, so it is opened afresh each round
    // until both can be read. After 20 seconds, whatever was not read is still 0.
    while (waiting.elapsed() < 20000) {
        std::ifstream in(pidFile);
        if (in >> pids.first >> pids.second) {
            return pids;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pids;
}

bool goneWithin(pid_t pid, int ms) {
    QElapsedTimer waiting;
    waiting.start();
    while (!processGone(pid) && waiting.elapsed() < ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A fresh look, so a process that ends right at the deadline still counts as gone.
    return processGone(pid);
}

TEST_F(WorkerProcess, AbortAsksTheWorkerToStopThenKillsWhatDoesNot) {
    // A worker that stops on SIGTERM cleans up and says so; one that ignores it is killed
    // with its group after the grace period.
    for (const char* mode : {"hang", "stubborn"}) {
        SCOPED_TRACE(mode);
        // Each mode gets its own directory object: a "stopped" file left by "hang" would make
        // "stubborn" look as if it had stopped politely.
        const test::ScratchDir scratch;
        const fs::path stopped = scratch / "stopped";
        const test::ScopedEnv pidEnv("IKM_FAKE_WORKER_PIDFILE", (scratch / "pids").string());
        const test::ScopedEnv stopEnv("IKM_FAKE_WORKER_STOPPED", stopped.string());
        bool asked = false;
        const Seen seen = runStandIn(mode, [&](const Seen& s) {
            // Once set, asked stays set. The worker may still send its farewell warning, after
            // which the last event is no longer "console waiting" and the answer would flip back
            // to alive.
            asked = asked || (!s.events.empty() && s.events.back() == "console waiting");
            return !asked;
        });
        EXPECT_EQ(seen.run.ending, WorkerRun::Ending::Aborted);
        EXPECT_EQ(seen.run.detail.toStdString(), "Conversion interrupted.");
        const bool stops = std::string(mode) == "hang";
        EXPECT_EQ(fs::exists(stopped), stops);
        EXPECT_EQ(seen.events.back() == "warning Conversion interrupted.", stops) << seen.events.back();
        const auto [grandchild, worker] = hangingPids(scratch / "pids");
        // A pid of 0 would pass as gone below, and kill with 0 signals the test's own process
        // group.
        ASSERT_GT(grandchild, 0);
        EXPECT_TRUE(goneWithin(grandchild, 10000));
        EXPECT_TRUE(processGone(worker));
        ::kill(grandchild, SIGKILL);
    }
}

// Run by the test below in a process of its own, which it then kills: the worker it starts
// must not outlive it.
TEST_F(WorkerProcess, DeathSignalHelper) {
    const char* pidFile = std::getenv("IKM_DEATH_HELPER_PIDFILE");
    // In an ordinary run of the whole suite the variable is unset and this test skips itself.
    if (pidFile == nullptr) {
        GTEST_SKIP() << "started by WorkerTheWindowLeavesBehindIsStopped only";
    }
    const test::ScopedEnv env("IKM_FAKE_WORKER_PIDFILE", pidFile);
    // Without a liveness callback nothing aborts this run, so it lasts until the parent test kills
    // the process.
    runStandIn("hang");
}

TEST_F(WorkerProcess, AWorkerTheWindowLeavesBehindIsStopped) {
    const test::ScratchDir scratch;
    const fs::path pidFile = scratch / "pids";
    const fs::path stopped = scratch / "stopped";
    QProcess helper;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("IKM_DEATH_HELPER_PIDFILE", QString::fromStdString(pidFile.string()));
    env.insert("IKM_FAKE_WORKER_STOPPED", QString::fromStdString(stopped.string()));
    helper.setProcessEnvironment(env);
    helper.start(QString::fromStdString(fs::read_symlink("/proc/self/exe").string()),
                 {"--gtest_filter=WorkerProcess.DeathSignalHelper"});
    ASSERT_TRUE(helper.waitForStarted());
    // Returns once the worker has written both ids, so the helper is killed only while a worker is
    // really running under it.
    const auto [grandchild, worker] = hangingPids(pidFile);
    // Also guards the group kill at the end: negating 0 gives 0, which would hit this test's own
    // group.
    ASSERT_GT(worker, 0);
    helper.kill();  // as the window would end: at once, without a word
    helper.waitForFinished();
    EXPECT_TRUE(goneWithin(worker, 10000));
    EXPECT_TRUE(fs::exists(stopped));  // by SIGTERM: it could clean up
    ::kill(-worker, SIGKILL);          // its sleeping child, which has no parent to end it
    ::kill(grandchild, SIGKILL);
}

}  // namespace
}  // namespace ikm
