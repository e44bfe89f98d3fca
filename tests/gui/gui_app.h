// The one QApplication and resource bundle of the GUI test binary, made on first use.
#pragma once

#include <QtWidgets/QApplication>

#include "gui/resource_bundle.h"

namespace ikm::test {

inline QApplication& guiApp() {
    // Runs straight from a shell without a display too; CTest sets the same.
    [[maybe_unused]] static const bool platform = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        return true;
    }();
    static ResourceBundle bundle;
    static int argc = 1;
    static char name[] = "test_gui";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    return app;
}

}  // namespace ikm::test
