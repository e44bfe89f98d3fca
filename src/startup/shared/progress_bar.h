#pragma once
// The command line's progress bar: one updating line per stage on a terminal's standard error
// (stage name, bar, done / total, elapsed and remaining time), driven by the same progress
// events the GUI receives. Nothing is drawn on anything but a terminal.
#include <chrono>
#include <string>
#include <string_view>

namespace ikm {

// The line for a stage: "NAME [#####.....] DONE/TOTAL 0:12 elapsed, 0:30 left", fitted to
// `columns` (the bar shrinks first, then the name is cut). Without a total only the name and
// the elapsed time; the remaining time once something is done.
std::string progressLine(std::string_view stage, int done, int total, double elapsedSeconds, int columns);

// Whether a bar belongs on file descriptor fd: a terminal, TERM not "dumb", not switched off.
bool progressWanted(int fd, bool switchedOff);

class ProgressBar {
public:
    // Draws on fd when `enabled`; otherwise every call does nothing.
    ProgressBar(int fd, bool enabled);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // One progress event: "tick" (one more step done), a number (the stage's step count) or a
    // stage label (a new stage; the previous line is finished).
    // The last tick of a stage ends its line; a count without a new label (the busy "1"
    // between stages) draws nothing.
    void event(std::string_view text);
    // Clears the line before other text goes to the terminal, and draws it again after.
    void clear();
    void redraw();
    // Ends the current line, leaving it on screen.
    void finish();

private:
    void draw(bool force);

    int fd_;
    bool enabled_;
    std::string stage_;
    int done_ = 0;
    int total_ = 0;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point lastDraw_;
};

}  // namespace ikm
