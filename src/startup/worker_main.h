#pragma once
// Worker mode: converts one job, or fuses the sources of a run, for the GUI. The resolved options
// arrive on standard input as an options document; every report leaves as an event line
// (pipeline/worker_protocol.h).
#include <cstdio>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "device/kindle.h"

namespace ikm {

struct WorkerRequest {
    // Fuse the options' inputs (makeFusion) and name the folder, instead of converting one.
    bool fusion = false;
    // Where a mounted Kindle is looked for (the system's mount table by default).
    PartitionSource partitions = mountedPartitions;
};

// The request of the worker's command line: "--fusion", "--mount-table FILE" (a mount table
// read instead of the system's, for tests); none for an unknown argument.
std::optional<WorkerRequest> workerRequest(const std::vector<std::string>& arguments);

// Reads the options from `in`, converts their one source through the same driver code as
// ikm-z2i (with the MOBI stage for MOBI formats, the thumbnails for AZW3) and writes the events
// to `events`, "hello" first and "end" last. A job that fails still ends with "end" (after its
// warning or fault); returns 0 then too. Safe for reports from every thread of the job.
int workerMain(std::istream& in, std::FILE* events, const WorkerRequest& request = {});

}  // namespace ikm
