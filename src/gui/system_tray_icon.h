#pragma once
// The notification-area icon: brings the main window back on any click and shows balloon
// messages while the window is not the active one. Without a system tray it does nothing.
#include <QMainWindow>
#include <QString>
#include <QSystemTrayIcon>

namespace ikm {

class SystemTrayIcon : public QSystemTrayIcon {
    Q_OBJECT
public:
    SystemTrayIcon(QMainWindow* window, QObject* parent = nullptr);

    // The QSystemTrayIcon::MessageIcon of that name ("Critical", "Information", "Warning";
    // anything else: NoIcon).
    static QSystemTrayIcon::MessageIcon messageIconNamed(const QString& name);

    // Whether a balloon would be shown now: the tray supports messages and the main window is
    // not active.
    bool wouldShowBalloon() const;

public slots:
    void catchClicks();
    void addTrayMessage(const QString& message, const QString& icon);

private:
    QMainWindow* window_;
};

}  // namespace ikm
