#pragma once
// Worker mode: converts one job for the GUI. The resolved options arrive on standard input as an
// options document; every report leaves as an event line (pipeline/worker_protocol.h).
#include <cstdio>
#include <istream>

namespace ikm {

// Reads the options from `in`, converts their one source through the same driver code as
// ikm-z2i (with the MOBI stage for MOBI formats) and writes the events to `events`, "hello"
// first and "end" last. A job that fails still ends with "end" (after its warning or fault);
// returns 0 then too. Safe for reports from every thread of the job.
int workerMain(std::istream& in, std::FILE* events);

}  // namespace ikm
