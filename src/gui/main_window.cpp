/*
 * Passes close requests to the handler, which must call ignore() to keep the window open.
 */
#include "gui/main_window.h"

namespace ikm {

QMainWindowIKM::QMainWindowIKM(QWidget* parent) : QMainWindow(parent) {}

void QMainWindowIKM::closeEvent(QCloseEvent* event) {
    if (closeHandler_) {
        closeHandler_(event);
    } else {
        event->accept();
    }
}

}  // namespace ikm
