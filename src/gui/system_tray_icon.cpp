/*
 * Ties a tray icon to a main window it does not own and which must outlive it: a click brings that
 * window forward, and a message becomes a balloon only while the window is inactive.
 */
#include "gui/system_tray_icon.h"

#include <QIcon>

namespace ikm {

SystemTrayIcon::SystemTrayIcon(QMainWindow* window, QObject* parent)
    : QSystemTrayIcon(parent), window_(window) {
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        setIcon(QIcon(QStringLiteral(":/Icon/icons/zovir2avira.png")));
        connect(this, &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason) { catchClicks(); });
    }
}

// Names compare case-sensitively, so "warning" gives NoIcon.
QSystemTrayIcon::MessageIcon SystemTrayIcon::messageIconNamed(const QString& name) {
    if (name == QLatin1String("Critical")) {
        return QSystemTrayIcon::Critical;
    }
    if (name == QLatin1String("Information")) {
        return QSystemTrayIcon::Information;
    }
    if (name == QLatin1String("Warning")) {
        return QSystemTrayIcon::Warning;
    }
    return QSystemTrayIcon::NoIcon;
}

void SystemTrayIcon::catchClicks() {
    // showNormal ends a minimised or maximised state; raise and activateWindow then act on a
    // visible window.
    window_->showNormal();
    window_->raise();
    window_->activateWindow();
}

bool SystemTrayIcon::wouldShowBalloon() const {
    return QSystemTrayIcon::supportsMessages() && !window_->isActiveWindow();
}

void SystemTrayIcon::addTrayMessage(const QString& message, const QString& icon) {
    if (wouldShowBalloon()) {
        showMessage(QStringLiteral("Inkmason"), message, messageIconNamed(icon));
    }
}

}  // namespace ikm
