#pragma once
// The application object, which keeps the GUI to one instance per user: a second start finds
// the first one's local server, hands its arguments over and ends.
#include <QApplication>
#include <QByteArray>
#include <QLocalServer>
#include <QString>
#include <exception>
#include <functional>
#include <memory>

namespace ikm {

// The name of this user's single-instance channel: "IKM_" + the user's numeric id, so that
// no other account can reach it.
QString singleInstanceKey();

class QApplicationMessaging : public QApplication {
    Q_OBJECT
public:
    // Wait for every step on the channel (connect, read, write), in milliseconds.
    static constexpr int timeout = 1000;

    // Starts Qt with the program's arguments, then probes the channel named `key`: when a
    // server answers, another instance runs (isRunning()); otherwise a stale socket of a
    // crashed instance is removed and this instance listens, for its user only.
    QApplicationMessaging(int& argc, char** argv, const QString& key = singleInstanceKey());
    ~QApplicationMessaging() override;

    bool isRunning() const { return locked_; }
    const QString& key() const { return key_; }
    // True when this instance owns a listening server.
    bool listening() const { return server_ && server_->isListening(); }

    // Sends one message (UTF-8) over one connection; best effort, nothing is reported back.
    void sendMessage(const QString& text) const;

    bool event(QEvent* e) override;
    // Delivers every event; an exception that escapes a handler goes to the fault handler
    // (when one is set) instead of ending the program.
    bool notify(QObject* receiver, QEvent* e) override;
    void setFaultHandler(std::function<void(const std::exception&)> handler) {
        faultHandler_ = std::move(handler);
    }

signals:
    // One message as raw UTF-8 bytes: a source path, or "ARISE".
    void messageFromOtherInstance(const QByteArray& message);

private slots:
    void handleMessage();

private:
    QString key_;
    bool locked_ = false;
    std::unique_ptr<QLocalServer> server_;
    std::function<void(const std::exception&)> faultHandler_;
};

}  // namespace ikm
