#pragma once
// Worker mode: converts one job, or fuses the sources of a run, for the GUI. The resolved options
// arrive on standard input as an options document; every report leaves as an event line
// (pipeline/worker_protocol.h).
#include <cstddef>
#include <cstdio>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "device/kindle.h"
#include "startup/shared/stop_signals.h"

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

// Bounds of the options document: a GUI that sends garbage cannot make the worker hold it.
inline constexpr std::size_t MAX_OPTIONS_DOCUMENT = 4u << 20;
inline constexpr std::size_t MAX_OPTIONS_LINE = 1u << 20;

// The options document from `in`, read line by line up to and with its "end" line (what follows
// is not read: the GUI may keep the pipe open). Without an "end" line, everything up to the end
// of the input. Throws ProtocolError when the document or one line is over its bound.
std::string readOptionsDocument(std::istream& in);

// Reads the options from `in`, converts their one source through the same driver code as
// ikm-z2i (with the MOBI stage for MOBI formats, the thumbnails for AZW3) and writes the events
// to `events`, "hello" first and "end" last. A job that fails still ends with "end" (after its
// warning or fault); returns 0 then too. A job stopped by a signal (its stop is
// signals.stopSource()) ends with "warning Conversion interrupted." and "end", and returns
// signals.exitStatus(). An event that cannot be written (the GUI is gone) stops the job, so that
// it removes its files, and then returns 1. Safe for reports from every thread of the job.
int workerMain(std::istream& in, std::FILE* events, const WorkerRequest& request, const StopSignals& signals);

}  // namespace ikm
