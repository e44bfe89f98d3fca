// The single-instance channel inside one process: a stale socket left by a crashed instance is
// taken over, messages arrive whole in UTF-8, a probe without data emits nothing, and the
// desktop's file-open request becomes a message.
#include "gui/application_messaging.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <QDir>
#include <QFileOpenEvent>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>

using namespace ikm;

namespace {

bool staleSocketWasLeft = false;

// A socket file with nobody listening, as a killed instance leaves it.
bool leaveStaleSocket(const QString& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray bytes = path.toLocal8Bit();
    std::strncpy(address.sun_path, bytes.constData(), sizeof(address.sun_path) - 1);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound && QFileInfo::exists(path);
}

QByteArray waitForMessage(QSignalSpy& spy) {
    if (spy.isEmpty() && !spy.wait(5000)) {
        return "<nothing>";
    }
    return spy.takeFirst().at(0).toByteArray();
}

}  // namespace

class TestApplicationMessaging : public QObject {
    Q_OBJECT
private slots:
    void staleSocketIsTakenOver() {
        QVERIFY(staleSocketWasLeft);
        auto* app = qobject_cast<QApplicationMessaging*>(qApp);
        QVERIFY(!app->isRunning());
        QVERIFY(app->listening());
    }

    void messagesArriveWholeAndProbesEmitNothing() {
        auto* app = qobject_cast<QApplicationMessaging*>(qApp);
        QSignalSpy spy(app, &QApplicationMessaging::messageFromOtherInstance);

        // A probe connects and sends nothing.
        {
            QLocalSocket probe;
            probe.connectToServer(app->key(), QIODevice::WriteOnly);
            QVERIFY(probe.waitForConnected(1000));
            probe.disconnectFromServer();
        }
        const QString path = QString::fromUtf8("/tmp/Comics/\xC3\xA9t\xC3\xA9 \xE6\xBC\xAB\xE7\x94\xBB.cbz");
        app->sendMessage(path);
        app->sendMessage("ARISE");
        QCOMPARE(QString::fromUtf8(waitForMessage(spy)), path);
        QCOMPARE(waitForMessage(spy), QByteArray("ARISE"));
        QTest::qWait(200);
        QVERIFY(spy.isEmpty());  // the probe gave nothing
    }

    void fileOpenRequestBecomesAMessage() {
        auto* app = qobject_cast<QApplicationMessaging*>(qApp);
        QSignalSpy spy(app, &QApplicationMessaging::messageFromOtherInstance);
        QFileOpenEvent event(QString::fromUtf8("/media/c\xC3\xB4mics/a.cbz"));
        QVERIFY(QCoreApplication::sendEvent(app, &event));
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.at(0).at(0).toByteArray(), QByteArray("/media/c\xC3\xB4mics/a.cbz"));
    }
};

int main(int argc, char** argv) {
    // A private temporary folder keeps this channel apart from a real instance of the user.
    QTemporaryDir tmp;
    qputenv("TMPDIR", tmp.path().toLocal8Bit());
    const QString key = QStringLiteral("IKM_test");
    staleSocketWasLeft = leaveStaleSocket(tmp.path() + "/" + key);
    QApplicationMessaging app(argc, argv, key);
    TestApplicationMessaging test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_application_messaging.moc"
