#pragma once
// The running job: passed explicitly instead of module-level "current" values.
#include <cstdint>
#include <stop_token>
#include <utility>

#include "options/job_state.h"
#include "options/options.h"
#include "pipeline/tools.h"
#include "startup/shared/reporter.h"

namespace ikm {

class InterimJournal;
struct SharedPageWork;

// Where a job of a run that converts several books at once waits before its book goes out:
// placing the book's files (and what follows: the MOBI stage, --delete) happens in the jobs'
// order, so that every name is chosen as if the jobs ran one after another.
class BookTurn {
public:
    virtual ~BookTurn() = default;
    // Returns once every earlier job of the run is done; throws UserWarning("Conversion
    // interrupted.") when stop is requested first.
    virtual void wait(std::stop_token stop) = 0;
    // The job's book is out and its last line told: what is left (removing its work folder)
    // need not hold up the next job.
    virtual void done() {}
};

struct Job {
    // The tools a run found once for all its jobs. `run`: the front end's stop of the whole run
    // (its interrupt signals), shared by its jobs; a job of its own by default.
    Job(Options resolved, Reporter& to, Tools found, std::stop_source run = {})
        : options(std::move(resolved)), tools(std::move(found)), reporter(to), stop(std::move(run)) {}
    // A run of this one job: finds its tools now.
    Job(Options resolved, Reporter& to, std::stop_source run = {})
        : options(std::move(resolved)),
          tools(findTools(options.mozjpeg)),
          reporter(to),
          stop(std::move(run)) {}

    const Options options;  // resolved by checkOptions; unchanged while the job runs
    const Tools tools;      // the outside tools found for this run
    JobState state;         // what the job learns while it runs
    Reporter& reporter;     // console lines, progress and messages of the job
    // Interrupts the job: every stage (extraction, PDF rendering, the pools, the book writers,
    // KindleGen) stops at its next chance, kills its child processes and fails with
    // "Conversion interrupted.". Requested from any thread: a front end's signal thread, a GUI
    // worker whose events can no longer be delivered, a test.
    std::stop_source stop;
    // The durable record of the files the job holds under a final name for the time being (a
    // MOBI job's EPUBs and claimed MOBI names); set by makeBook while it runs, else none.
    InterimJournal* interim = nullptr;
    // A run's jobs that overlap: the turn the job waits for before its book goes out (none: a
    // job alone, always its turn), the page threads and budget it shares with the other jobs
    // (none: its own), and its rank there (its place in the run; lower ranks go first).
    BookTurn* turn = nullptr;
    SharedPageWork* pages = nullptr;
    std::uint64_t rank = 0;
};

}  // namespace ikm
