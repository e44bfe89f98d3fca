#pragma once
// The pulse: once a second, while a step is under way, redraws its row with 0 to 3 dots.
#include <QtCore/QThread>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

namespace ikm {

class QMainWindowIKM;

// The caption of the step under way, written by the worker and read by the pulse; each read
// sees a whole text. Empty: no pulse.
class PulseCaption {
public:
    void set(std::string text) {
        const std::lock_guard lock(mutex_);
        text_ = std::move(text);
    }
    void clear() { set({}); }
    // Calls use(text) with the caption held: a set() or clear() waits until it returned, so
    // what `use` emits is queued before anything its caller emits after the change.
    template <class Use>
    void read(Use&& use) const {
        const std::lock_guard lock(mutex_);
        use(static_cast<const std::string&>(text_));
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

class ProgressThread : public QThread {
    Q_OBJECT
public:
    // `conversionAlive` is the controller's flag: no pulse once a run is being interrupted.
    ProgressThread(QMainWindowIKM& window, const PulseCaption& caption,
                   const std::atomic<bool>& conversionAlive,
                   std::chrono::milliseconds period = std::chrono::seconds(1));
    // Stops the loop and waits for it.
    ~ProgressThread() override;

    // Ends the loop within one period; any thread.
    void stop() { running_ = false; }
    // Starts the loop unless it runs (GUI thread); a loop that was stopped but has not ended yet
    // is waited for first, so that a new run always gets its pulse.
    void startPulse();

protected:
    void run() override;

private:
    QMainWindowIKM& window_;
    const PulseCaption& caption_;
    const std::atomic<bool>& conversionAlive_;
    const std::chrono::milliseconds period_;
    std::atomic<bool> running_ = false;
    int progress_ = 0;  // dots of the next redraw; not reset between captions
};

}  // namespace ikm
