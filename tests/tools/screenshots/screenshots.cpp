// Screenshots of the real window on a real display (scripts/screenshot.sh runs it under Xvfb):
// a conversion of two jobs through ikm-worker while the bar and the pulse show, the message
// rows after it, the metadata editor on the ComicInfo file of a copy of a fixture as the window
// opens it, and the window while and after a conversion is aborted. The pictures are taken
// from the display server, as a user would see them.
//
//   ikm-screenshots OUTPUT_FOLDER FIXTURES_FOLDER WORKER_PROGRAM
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtGui/QImage>
#include <QtGui/QPixmap>
#include <QtGui/QScreen>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialog>
#include <filesystem>
#include <functional>
#include <iostream>

#include "gui/application_messaging.h"
#include "gui/big_pages.h"
#include "gui/device_list.h"
#include "gui/ikm_gui.h"
#include "gui/main_window.h"
#include "gui/resource_bundle.h"

namespace fs = std::filesystem;
using namespace ikm;

namespace {

// Runs the event loop until `done` holds or `ms` have passed; false on time-out.
bool waitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

void settle(int ms) {
    waitFor([] { return false; }, ms);
}

bool shoot(QWidget& widget, const QString& file) {
    const QPixmap picture = widget.screen()->grabWindow(widget.winId());
    std::cout << file.toStdString() << ": " << picture.width() << "x" << picture.height() << std::endl;
    return picture.save(file, "PNG");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: ikm-screenshots OUTPUT_FOLDER FIXTURES_FOLDER WORKER_PROGRAM" << std::endl;
        return 2;
    }
    QApplicationMessaging app(argc, argv, QStringLiteral("IKM_screenshots"));
    const ResourceBundle resources;
    const QDir out(QString::fromLocal8Bit(argv[1]));
    const fs::path fixtures = argv[2];
    QTemporaryDir scratch;
    const fs::path work = scratch.path().toStdString();
    fs::copy(fixtures / "folders" / "comicbox-Captain Science 001", work / "Captain Science 001",
             fs::copy_options::recursive);
    test::bigPages(work / "Big Pages", 1200);
    fs::copy(fixtures / "folders" / "comicbox-Captain Science 001", work / "Edited",
             fs::copy_options::recursive);

    QMainWindowIKM window;
    GuiToolProbe tools;
    tools.workerProgram = QString::fromLocal8Bit(argv[3]);
    IKMGUI gui(app, window, tools);
    window.resize(566, 658);
    const auto& devices = deviceTable();
    for (int i = 0; i < static_cast<int>(devices.size()); ++i) {
        if (devices[i].name == "Kobo Libra 2") {
            gui.deviceBox->setCurrentIndex(i);
            gui.changeDevice();
        }
    }
    gui.handleMessage(QString::fromStdString((work / "Captain Science 001").string()));
    gui.handleMessage(QString::fromStdString((work / "Big Pages").string()));
    settle(1500);

    bool finished = false;
    QObject::connect(&gui, &IKMGUI::conversionFinished, [&finished] { finished = true; });
    gui.convertStart();
    // The second job's pages: the bar counts them and its row pulses.
    const bool converting = waitFor(
        [&] {
            return gui.progressBar->isVisible() && gui.progressBar->format().startsWith("[2/2] Processing") &&
                   gui.progressBar->value() > 40 && gui.jobList->count() > 0 &&
                   gui.jobList->item(gui.jobList->count() - 1)->text().endsWith(".");
        },
        300000);
    if (!converting || !shoot(window, out.filePath("screenshot-converting.png"))) {
        std::cerr << "screenshots: no conversion in progress to show" << std::endl;
        return 1;
    }
    if (!waitFor([&] { return finished; }, 600000)) {
        std::cerr << "screenshots: the conversion did not end" << std::endl;
        return 1;
    }
    settle(1000);
    if (!shoot(window, out.filePath("screenshot-converted.png"))) {
        return 1;
    }

    // The editor as the window opens it: read on the editor's thread, then shown.
    gui.selectFileMetaEditor(QString::fromStdString((work / "Edited" / "comicinfo.xml").string()));
    QDialog* editor = nullptr;
    if (!waitFor(
            [&] {
                editor = window.findChild<QDialog*>("editorDialog");
                return editor != nullptr && editor->isVisible();
            },
            60000)) {
        std::cerr << "screenshots: the editor did not open" << std::endl;
        return 1;
    }
    settle(1500);
    if (!shoot(*editor, out.filePath("screenshot-editor.png"))) {
        return 1;
    }
    editor->close();

    // An abort during the pages of a job: the window after the worker was stopped.
    gui.handleMessage(QString::fromStdString((work / "Big Pages").string()));
    finished = false;
    gui.convertStart();
    if (!waitFor([&] { return gui.progressBar->isVisible() && gui.progressBar->value() > 5; }, 300000)) {
        std::cerr << "screenshots: no conversion to abort" << std::endl;
        return 1;
    }
    gui.convertStart();  // Abort
    settle(300);
    if (!shoot(window, out.filePath("screenshot-aborting.png"))) {
        return 1;
    }
    if (!waitFor([&] { return finished; }, 60000)) {
        std::cerr << "screenshots: the abort did not end the run" << std::endl;
        return 1;
    }
    settle(1000);
    if (!shoot(window, out.filePath("screenshot-aborted.png"))) {
        return 1;
    }
    return 0;
}
