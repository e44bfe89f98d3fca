#pragma once
// The running job: passed explicitly instead of module-level "current" values.
#include <string>

#include "device/kindle.h"
#include "options/options.h"
#include "startup/shared/gui_handle.h"

namespace ikm {

struct Job {
    Options options;           // resolved by checkOptions; extended while the job runs
    GuiHandle* gui = nullptr;  // none on the command line
    std::string prefix;        // job prefix of every console line ("" on the command line)
    // Set when a stage failed after reporting it in its own lines and makeBook returned what it
    // had (the command line's MOBI stage); the run then ends with exit status 1.
    bool failed = false;
    // Where the MOBI stage looks for a mounted Kindle; empty: the system's mount table.
    PartitionSource kindlePartitions;
};

}  // namespace ikm
