#include "startup/console_reporter.h"

#include <unistd.h>

#include <iostream>

namespace ikm {

ConsoleReporter::ConsoleReporter(bool progress) : bar_(STDERR_FILENO, progress) {}

void ConsoleReporter::consoleLine(const std::string& text) {
    const std::lock_guard lock(m_);
    // Standard output and error may be one terminal: the bar steps aside for the line.
    bar_.clear();
    std::cout << (text + '\n') << std::flush;
    bar_.redraw();
}

void ConsoleReporter::progressBarTick(const std::string& text) {
    const std::lock_guard lock(m_);
    bar_.event(text);
}

void ConsoleReporter::errorLine(const std::string& text) {
    const std::lock_guard lock(m_);
    bar_.clear();
    std::cerr << (text + '\n') << std::flush;
    bar_.redraw();
}

void ConsoleReporter::finishProgress() {
    const std::lock_guard lock(m_);
    bar_.finish();
}

}  // namespace ikm
