/*
 * Turns a parsed splitter command line into an exit status, settling error, help and empty input
 * in that order before any splitting starts.
 */
#include "startup/c2p.h"

#include <iostream>

#include "webtoon/splitter.h"

namespace ikm {

int c2pMain(const webtoon::SplitterParse& parsed, Reporter& reporter, std::stop_token stop) {
    if (parsed.error) {
        std::cerr << webtoon::formatSplitterError(*parsed.error) << std::flush;
        return 2;
    }
    if (parsed.help) {
        std::cout << webtoon::formatSplitterHelp() << std::flush;
        return 0;
    }
    // Must follow the help test: `-h` without an input folder then returns 0, not 1.
    if (parsed.options.input.empty()) {
        std::cout << webtoon::formatSplitterHelp() << std::flush;
        return 1;
    }
    webtoon::splitWebtoon(parsed.options, reporter, {}, stop);
    return 0;
}

}  // namespace ikm
