#pragma once
// The running job: passed explicitly instead of module-level "current" values.
#include <stop_token>
#include <utility>

#include "options/job_state.h"
#include "options/options.h"
#include "pipeline/tools.h"
#include "startup/shared/reporter.h"

namespace ikm {

struct Job {
    // The tools a run found once for all its jobs.
    Job(Options resolved, Reporter& to, Tools found)
        : options(std::move(resolved)), tools(std::move(found)), reporter(to) {}
    // A run of this one job: finds its tools now.
    Job(Options resolved, Reporter& to)
        : options(std::move(resolved)), tools(findTools(options.mozjpeg)), reporter(to) {}

    const Options options;  // resolved by checkOptions; unchanged while the job runs
    const Tools tools;      // the outside tools found for this run
    JobState state;         // what the job learns while it runs
    Reporter& reporter;     // console lines, progress and messages of the job
    // Interrupts the job: every stage (extraction, PDF rendering, the pools, ZIP writing)
    // stops at its next chance, kills its child processes and fails with "Conversion
    // interrupted.". makeBook also requests it when reporter.conversionAlive() turns false.
    std::stop_source stop;
};

}  // namespace ikm
