#pragma once
// Once per start of the GUI: asks for the latest release and the announcements feed and turns
// the answers into job-list messages. Nothing waits for it; every failure stays silent (the
// release step) or goes to the console (the feed).
#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QThread>
#include <functional>
#include <optional>
#include <utility>

#include "gui/release_check.h"

class QNetworkAccessManager;
class QNetworkRequest;

namespace ikm {

class VersionThread : public QThread {
    Q_OBJECT
public:
    explicit VersionThread(ReleaseCheckConfig config, QObject* parent = nullptr);
    // Ends a request under way at once and waits for the thread.
    ~VersionThread() override;

    // Where the feed's error text goes; standard error unless set before start().
    void setConsole(std::function<void(const QString&)> console) { console_ = std::move(console); }

signals:
    // Connected to the main window's signal of the same name; emitted on this thread, so the
    // connection is queued.
    void addMessage(const QString& message, const QString& icon, bool replace);

protected:
    void run() override;

private:
    // The answer's body, or none (with `error` set) on any failure, after the time limit, or when
    // the thread is asked to end.
    std::optional<QByteArray> fetch(QNetworkAccessManager& network, const QNetworkRequest& request,
                                    QString& error);

    ReleaseCheckConfig config_;
    std::function<void(const QString&)> console_;
};

}  // namespace ikm
