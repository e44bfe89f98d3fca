#include "gui/progress_thread.h"

#include <thread>

#include "gui/main_window.h"

namespace ikm {

ProgressThread::ProgressThread(QMainWindowIKM& window, const PulseCaption& caption,
                               const std::atomic<bool>& conversionAlive, std::chrono::milliseconds period)
    : window_(window), caption_(caption), conversionAlive_(conversionAlive), period_(period) {}

ProgressThread::~ProgressThread() {
    stop();
    wait();
}

void ProgressThread::startPulse() {
    if (isRunning() && running_) {
        return;
    }
    wait();
    // Set here, not in run(): a stop() right after this call must still end the loop.
    running_ = true;
    start();
}

void ProgressThread::run() {
    constexpr std::chrono::milliseconds STEP(20);
    while (running_) {
        // Sleep in short steps so that stop() takes effect at once.
        for (std::chrono::milliseconds slept(0); slept < period_ && running_; slept += STEP) {
            std::this_thread::sleep_for(STEP);
        }
        // Sent with the caption held: once the worker has emptied it and replaced the row with
        // its "Done!" line, no redraw of the old caption can arrive after that line.
        caption_.read([this](const std::string& caption) {
            if (!running_ || caption.empty() || !conversionAlive_) {
                return;
            }
            emit window_.addMessage(QString::fromStdString(caption + std::string(progress_, '.')),
                                    QStringLiteral("info"), true);
            progress_ = (progress_ + 1) % 4;
        });
    }
}

}  // namespace ikm
