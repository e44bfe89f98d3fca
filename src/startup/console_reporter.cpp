#include "startup/console_reporter.h"

#include <iostream>

namespace ikm {

void ConsoleReporter::consoleLine(const std::string& text) {
    const std::lock_guard lock(m_);
    std::cout << (prefix_ + text + '\n') << std::flush;
}

}  // namespace ikm
