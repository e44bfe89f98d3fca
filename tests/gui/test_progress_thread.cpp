#include "gui/progress_thread.h"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <string>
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

}  // namespace
}  // namespace ikm
