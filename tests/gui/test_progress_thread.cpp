#include "gui/progress_thread.h"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <string>
#include <thread>
#include <vector>

#include "gui/gui_app.h"
#include "gui/main_window.h"

namespace ikm {
namespace {

TEST(ProgressThread, PulsesTheCaptionWithZeroToThreeDotsReplacingTheLastRow) {
    test::guiApp();
    QMainWindowIKM window;
    std::vector<std::string> rows;
    QObject::connect(&window, &QMainWindowIKM::addMessage, &window,
                     [&rows](const QString& text, const QString& icon, bool replace) {
                         EXPECT_EQ(icon.toStdString(), "info");
                         EXPECT_TRUE(replace);
                         rows.push_back(text.toStdString());
                     });
    PulseCaption caption;
    std::atomic<bool> alive = true;
    ProgressThread pulse(window, caption, alive, std::chrono::milliseconds(30));
    const auto pump = [&](std::size_t rowsWanted) {
        QElapsedTimer t;
        t.start();
        while (rows.size() < rowsWanted && t.elapsed() < 30000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
    };
    pulse.startPulse();
    caption.set("Creating EPUB files");
    pump(6);
    ASSERT_GE(rows.size(), 6u);
    // The first pulse may come before the caption is read; from a full cycle on, the order holds.
    std::vector<std::string> cycle;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i] == "Creating EPUB files") {
            cycle.assign(rows.begin() + static_cast<long>(i), rows.end());
            break;
        }
    }
    ASSERT_GE(cycle.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(cycle.begin(), cycle.begin() + 4),
              (std::vector<std::string>{"Creating EPUB files", "Creating EPUB files.",
                                        "Creating EPUB files..", "Creating EPUB files..."}));

    // No pulse without a caption, nor while the run is being interrupted.
    caption.clear();
    QCoreApplication::processEvents();
    alive = false;
    caption.set("Creating EPUB files");
    const std::size_t before = rows.size();
    QElapsedTimer quiet;
    quiet.start();
    while (quiet.elapsed() < 200) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_LE(rows.size(), before + 1);  // one redraw may have been on its way
    pulse.stop();
    EXPECT_TRUE(pulse.wait(5000));
    // A stop right after a start still ends the loop (the next run's start does not hang).
    pulse.startPulse();
    pulse.stop();
    EXPECT_TRUE(pulse.wait(5000));
}

// The worker empties the caption and then replaces the pulsing row with its "Done!" line; a
// pulse read before the clear must be on its way by then, or it would replace the "Done!" line.
TEST(ProgressThread, ClearingTheCaptionWaitsForAPulseBeingSent) {
    test::guiApp();
    QMainWindowIKM window;
    PulseCaption caption;
    std::atomic<bool> alive = true;
    std::atomic<bool> cleared = false;
    std::atomic<int> pulses = 0;
    std::atomic<int> pulsesAfterClear = 0;
    bool clearedDuringPulse = false;
    std::thread worker;
    // Direct: the slot runs on the pulse thread while the pulse is being sent.
    QObject::connect(
        &window, &QMainWindowIKM::addMessage, &window,
        [&](const QString&, const QString&, bool) {
            if (cleared) {
                ++pulsesAfterClear;
            }
            if (pulses++ > 0) {
                return;
            }
            worker = std::thread([&] {
                caption.clear();
                cleared = true;
            });
            QElapsedTimer t;
            t.start();
            while (!cleared && t.elapsed() < 300) {
                std::this_thread::yield();
            }
            clearedDuringPulse = cleared;
        },
        Qt::DirectConnection);
    ProgressThread pulse(window, caption, alive, std::chrono::milliseconds(10));
    caption.set("Creating EPUB files");
    pulse.startPulse();
    QElapsedTimer t;
    t.start();
    while (!cleared && t.elapsed() < 30000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a late pulse
    pulse.stop();
    EXPECT_TRUE(pulse.wait(5000));
    ASSERT_TRUE(worker.joinable());
    worker.join();
    EXPECT_TRUE(cleared);
    EXPECT_FALSE(clearedDuringPulse);
    EXPECT_EQ(pulsesAfterClear, 0);
}

}  // namespace
}  // namespace ikm
