#pragma once
// The GUI's side of one worker process: starts the program in worker mode for one job in a
// process group of its own, hands it the options, and turns what it writes into events.
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <chrono>
#include <functional>

#include "options/options.h"
#include "pipeline/worker_protocol.h"

namespace ikm {

struct WorkerRun {
    enum class Ending {
        Completed,    // the worker said "end" and exited with status 0
        ExitedBadly,  // it said "end", then exited with a non-zero status or by a signal
        Crashed,      // it ended without "end"
        Garbled,      // it wrote something that is not an event, or too much of one; it was killed
        Aborted,      // `alive` turned false; it was stopped
        NotStarted,   // the program could not be started
    };
    Ending ending = Ending::NotStarted;
    QString detail;  // for every ending but Completed: what happened, for the job's error row
    qint64 pid = 0;  // the worker's process id, once it started
};

// How long a worker told to stop (SIGTERM to its group) may take before its group is killed.
inline constexpr std::chrono::milliseconds STOP_GRACE{2000};

// Runs `program` with `arguments` for one job and blocks until it ends; call it on a worker
// thread, which must outlive the worker: the worker gets SIGTERM when the thread that started
// it ends (the GUI died). `onEvent` sees every event after the opening "hello", in order, on the
// calling thread; it may throw ProtocolError to refuse one, which ends the run as Garbled.
// `alive` is polled about every `poll`; once it reads false the worker's whole process group
// (7-Zip, KindleGen, anything it started) gets SIGTERM, and SIGKILL after STOP_GRACE. The
// group is killed at the end of every run too, before the worker is reaped, so a crashed
// worker leaves no grandchild behind and its group id cannot have been reused.
WorkerRun runWorker(const QString& program, const QStringList& arguments, const Options& options,
                    const std::function<void(const WorkerEvent&)>& onEvent,
                    const std::function<bool()>& alive,
                    std::chrono::milliseconds poll = std::chrono::milliseconds(50));

}  // namespace ikm
