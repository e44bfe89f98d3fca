/*
 * Decides at construction whether this process is the first instance or a later one, by trying to
 * connect to a local socket. The first instance listens and turns each incoming connection into a
 * messageFromOtherInstance signal; a later one owns no server and can only send. Files opened
 * through the system arrive by the same signal.
 */
#include "gui/application_messaging.h"

#include <QDeadlineTimer>
#include <QFileOpenEvent>
#include <QLocalSocket>

#if defined(_WIN32)
#include <QProcessEnvironment>
#else
#include <unistd.h>
#endif

namespace ikm {

QString singleInstanceKey() {
#if defined(_WIN32)
    return QStringLiteral("IKM_") + QProcessEnvironment::systemEnvironment().value("USERNAME");
#else
    return QStringLiteral("IKM_") + QString::number(getuid());
#endif
}

QApplicationMessaging::QApplicationMessaging(int& argc, char** argv, const QString& key)
    : QApplication(argc, argv), key_(key) {
    QLocalSocket probe;
    probe.connectToServer(key_, QIODevice::WriteOnly);
    if (probe.waitForConnected(timeout)) {
        locked_ = true;
    } else {
        // Nobody answers: whatever socket file is left belongs to an instance that is gone.
        QLocalServer::removeServer(key_);
        server_ = std::make_unique<QLocalServer>();
        // The access option applies when the socket is created, so it must be set before listen.
        server_->setSocketOptions(QLocalServer::UserAccessOption);
        connect(server_.get(), &QLocalServer::newConnection, this, &QApplicationMessaging::handleMessage);
        server_->listen(key_);
    }
    // The probe writes nothing, so handleMessage in the running instance emits no signal for it.
    probe.disconnectFromServer();
}

QApplicationMessaging::~QApplicationMessaging() {
    if (server_) {
        server_->close();
    }
}

void QApplicationMessaging::sendMessage(const QString& text) const {
    QLocalSocket socket;
    socket.connectToServer(key_, QIODevice::WriteOnly);
    socket.waitForConnected(timeout);
    socket.write(text.toUtf8());
    socket.waitForBytesWritten(timeout);
    socket.disconnectFromServer();
    // disconnectFromServer may already have closed the socket, and waiting is only valid while it
    // is still closing.
    if (socket.state() != QLocalSocket::UnconnectedState) {
        socket.waitForDisconnected(timeout);
    }
}

void QApplicationMessaging::handleMessage() {
    QLocalSocket* socket = server_->nextPendingConnection();
    if (socket == nullptr) {
        return;
    }
    // A sender closes the connection once its bytes are written; read until then (within one
    // more wait at most) so that a message split over several packets arrives whole.
    if (socket->waitForReadyRead(timeout)) {
        // The deadline starts after the first bytes: if they come after 300 ms, this call blocks
        // for at most about 1300 ms in all.
        const QDeadlineTimer deadline(timeout);
        while (socket->state() == QLocalSocket::ConnectedState && !deadline.hasExpired() &&
               socket->waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
        }
        const QByteArray data = socket->readAll();
        if (!data.isEmpty()) {
            emit messageFromOtherInstance(data);
        }
    }
    socket->deleteLater();
}

bool QApplicationMessaging::notify(QObject* receiver, QEvent* e) {
    if (!faultHandler_) {
        return QApplication::notify(receiver, e);
    }
    try {
        return QApplication::notify(receiver, e);
    } catch (const std::exception& fault) {
        faultHandler_(fault);
    } catch (...) {
        // Wrapped because the handler takes a std::exception, which other thrown types are not.
        faultHandler_(std::runtime_error("Unknown error"));
    }
    return false;
}

bool QApplicationMessaging::event(QEvent* e) {
    // macOS passes a file to open as this event, not as an argument; its path is sent on in UTF-8
    // like a socket message.
    if (e->type() == QEvent::FileOpen) {
        emit messageFromOtherInstance(static_cast<QFileOpenEvent*>(e)->file().toUtf8());
        return true;
    }
    return QApplication::event(e);
}

}  // namespace ikm
