#include "gui/gui_start.h"

#include "gui/application_messaging.h"
#include "gui/ikm_gui.h"
#include "gui/main_window.h"
#include "gui/resource_bundle.h"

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
    const ResourceBundle resources;
    QMainWindowIKM window;
    IKMGUI gui(app, window);
    for (const QString& argument : arguments) {
        gui.handleMessage(argument);
    }
    return QApplication::exec();
}

}  // namespace ikm
