#pragma once
// The command-line front end of ikm-c2p.
#include <stop_token>

#include "startup/shared/reporter.h"
#include "webtoon/splitter_options.h"

namespace ikm {

// `parsed`: the command line after the program name, as webtoon::parseSplitterArgs read it.
// Prints the usage and an error line to standard error and returns 2 for a malformed command
// line; prints the help and returns 0 after -h, 1 when no input folder is given; otherwise runs
// the splitter over the inputs and returns 0. The splitter's failures propagate (see
// webtoon::splitWebtoon); stop ends its pools ("Conversion interrupted.").
int c2pMain(const webtoon::SplitterParse& parsed, Reporter& reporter, std::stop_token stop = {});

}  // namespace ikm
