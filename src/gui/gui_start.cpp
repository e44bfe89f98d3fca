/*
 * Starts the GUI, or passes the arguments to the instance already running and leaves.
 */
#include "gui/gui_start.h"

#include "gui/application_messaging.h"
#include "gui/ikm_gui.h"
#include "gui/main_window.h"
#include "gui/release_check.h"
#include "gui/resource_bundle.h"
#include "gui/settings_store.h"
#include "gui/version_thread.h"

namespace ikm {

int runGui(int& argc, char** argv) {
    QApplicationMessaging app(argc, argv);
    const QStringList arguments = QApplication::arguments().mid(1);
    if (app.isRunning()) {
        for (const QString& argument : arguments) {
            app.sendMessage(argument);
        }
        app.sendMessage(QStringLiteral("ARISE"));
        return 0;
    }
    // The order of these objects matters: the controller loads its icons from the registered
    // resources and builds its form in the window. They are destroyed in reverse, so the version
    // thread goes first and the controller goes before the window it refers to.
    const ResourceBundle resources;
    QMainWindowIKM window;
    IKMGUI gui(app, window);
    for (const QString& argument : arguments) {
        gui.handleMessage(argument);
    }
    // The news join the start-up tips; a close aborts a request under way instead of waiting.
    const QSettings settings(QString::fromLatin1(SETTINGS_ORGANISATION),
                             QString::fromLatin1(SETTINGS_APPLICATION));
    VersionThread versionThread(releaseCheckConfig(settings));
    QObject::connect(&versionThread, &VersionThread::addMessage, &window, &QMainWindowIKM::addMessage);
    versionThread.start();
    return QApplication::exec();
}

}  // namespace ikm
