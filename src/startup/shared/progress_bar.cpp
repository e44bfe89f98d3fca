/*
 * Draws a one-line progress bar that rewrites itself on a terminal, driven by text events. A label
 * opens a stage, a number sets its step count, and ticks advance it until finish writes the last
 * state and a newline. progressLine builds the text from plain values, while the class keeps the
 * stage, the counts and the time of the last drawing. An empty stage_ means that nothing is open,
 * and draw and finish then do nothing.
 */
#include "startup/shared/progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace ikm {

namespace {

using Clock = std::chrono::steady_clock;

std::string clockText(double seconds) {
    const long total = std::max(0L, static_cast<long>(seconds + 0.5));
    const long h = total / 3600;
    const long m = total / 60 % 60;
    const long s = total % 60;
    std::string out;
    if (h > 0) {
        out = std::to_string(h) + ":" + (m < 10 ? "0" : "");
    }
    out += std::to_string(m) + ":" + (s < 10 ? "0" : "") + std::to_string(s);
    return out;
}

bool isNumber(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int terminalColumns(int fd) {
    winsize size{};
    // The call fails when fd is no terminal, and some terminals report zero columns; both cases
    // fall back to 80.
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        // write may accept only part of the text, so the loop continues with the remainder.
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0) {
            return;  // a bar is not worth failing a conversion for
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string progressLine(std::string_view stage, int done, int total, double elapsedSeconds, int columns) {
    std::string tail;
    if (total > 0) {
        done = std::clamp(done, 0, total);
        tail = " " + std::to_string(done) + "/" + std::to_string(total) + " " + clockText(elapsedSeconds) +
               " elapsed";
        // Assumes the remaining steps take as long as the finished ones: 30 of 120 after 60
        // seconds gives 60 * 90 / 30 = 180, shown as "3:00 left". Before the first step there is
        // no estimate, which also avoids dividing by zero.
        if (done > 0) {
            tail += ", " + clockText(elapsedSeconds * (total - done) / done) + " left";
        }
    } else {
        tail = " " + clockText(elapsedSeconds) + " elapsed";
    }
    std::string name(stage);
    columns = std::max(columns - 1, 10);  // the last column would wrap on some terminals
    // The bar keeps its width for the whole stage: room is kept for the longest figures.
    int barWidth = 0;
    if (total > 0) {
        // The 32 covers 18 fixed characters and two times of up to 7 characters each. With total
        // 120, a 10-character name and 80 columns, reserve is 38 and the bar gets 79 - 10 - 3 - 38
        // = 28, the 3 being the space and brackets.
        const int reserve = 2 * static_cast<int>(std::to_string(total).size()) + 32;
        barWidth = std::min(30, columns - static_cast<int>(name.size()) - 3 - reserve);
        if (barWidth < 5) {
            barWidth = 0;
        }
    }
    std::string line = name;
    if (barWidth > 0) {
        // The clamp above keeps filled between 0 and barWidth, so neither string length can go
        // negative. The wider type prevents overflow for large counts.
        const int filled = static_cast<int>(static_cast<long long>(barWidth) * done / total);
        line += " [" + std::string(static_cast<std::size_t>(filled), '#') +
                std::string(static_cast<std::size_t>(barWidth - filled), '.') + "]";
    }
    line += tail;
    if (static_cast<int>(line.size()) > columns) {
        // Cut the name, never the figures.
        const int keep = std::max(0, columns - static_cast<int>(line.size() - name.size()));
        line = name.substr(0, static_cast<std::size_t>(keep)) + line.substr(name.size());
        // On a very narrow terminal the figures alone can be too long. The line is then cut at its
        // end, since a wrapped line could not be overwritten in place.
        if (static_cast<int>(line.size()) > columns) {
            line.resize(static_cast<std::size_t>(columns));
        }
    }
    return line;
}

bool progressWanted(int fd, bool switchedOff) {
    if (switchedOff || ::isatty(fd) == 0) {
        return false;
    }
    const char* term = std::getenv("TERM");
    return term == nullptr || std::strcmp(term, "dumb") != 0;
}

ProgressBar::ProgressBar(int fd, bool enabled) : fd_(fd), enabled_(enabled) {}

// Ends a stage that is still open, so later output starts on a fresh line.
ProgressBar::~ProgressBar() { finish(); }

// "Reading", "3" and three ticks show one stage; the third tick reaches the total and closes it.
// Further ticks draw nothing until a new label arrives. Time runs from the label, not from the
// count.
void ProgressBar::event(std::string_view text) {
    if (!enabled_) {
        return;
    }
    if (text == "tick") {
        ++done_;
        if (total_ > 0 && done_ >= total_) {
            finish();  // drawn in full; lines printed after a finished stage go below it
        } else {
            draw(false);
        }
    } else if (isNumber(text)) {
        if (total_ > 0) {
            finish();  // a count without a label of its own (the busy "1") is no stage to show
        }
        total_ = std::atoi(std::string(text).c_str());
        done_ = 0;
        draw(true);
    } else {
        finish();
        stage_ = text;
        done_ = 0;
        total_ = 0;
        started_ = Clock::now();
        draw(true);
    }
}

void ProgressBar::draw(bool force) {
    if (!enabled_ || stage_.empty()) {
        return;
    }
    const auto now = Clock::now();
    // A few redraws a second are enough; many pages a second would flood a slow terminal.
    if (!force && drawn_ && now - lastDraw_ < std::chrono::milliseconds(100)) {
        return;
    }
    lastDraw_ = now;
    const double elapsed = std::chrono::duration<double>(now - started_).count();
    // The carriage return goes back to the start of the line, and the escape sequence erases what
    // a longer previous line left behind.
    writeAll(fd_, "\r" + progressLine(stage_, done_, total_, elapsed, terminalColumns(fd_)) + "\x1b[K");
    drawn_ = true;
}

// Takes the bar off the screen but keeps stage and counts, so redraw can bring it back after other
// output.
void ProgressBar::clear() {
    if (enabled_ && drawn_) {
        writeAll(fd_, "\r\x1b[K");
        drawn_ = false;
    }
}

void ProgressBar::redraw() { draw(true); }

void ProgressBar::finish() {
    if (enabled_ && !stage_.empty()) {
        // Forced, because the time limit in draw could otherwise swallow the final state. Clearing
        // stage_ afterwards makes a second finish harmless: it adds no extra newline.
        draw(true);
        writeAll(fd_, "\n");
        drawn_ = false;
        stage_.clear();
        total_ = 0;
    }
}

}  // namespace ikm
