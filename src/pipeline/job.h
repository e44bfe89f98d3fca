#pragma once
// The running job: passed explicitly instead of module-level "current" values.
#include <stop_token>
#include <utility>

#include "options/job_state.h"
#include "options/options.h"
#include "pipeline/tools.h"
#include "startup/shared/reporter.h"

namespace ikm {

class InterimJournal;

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
};

}  // namespace ikm
