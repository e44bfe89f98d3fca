// Two real ikm processes: the second start hands its arguments to the first and ends.
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The build supplies IKM_BINARY_DIR as a string literal, which the compiler joins with the rest of
// the path.
const QString ikmProgram = QStringLiteral(IKM_BINARY_DIR "/bin/ikm");

// A private user: settings, data, temporary folder (where the channel's socket lives).
QProcessEnvironment privateEnvironment(const QTemporaryDir& root) {
    // Starts from the real environment so that things like library paths stay, then overrides what
    // would tie the program to the user's own session.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // Both processes must get the same root: the socket lies in this folder, and with different
    // ones the second start would not find the first.
    env.insert("TMPDIR", root.filePath("tmp"));
    env.insert("HOME", root.filePath("home"));
    env.insert("XDG_CONFIG_HOME", root.filePath("config"));
    env.insert("XDG_DATA_HOME", root.filePath("data"));
    env.insert("XDG_RUNTIME_DIR", root.filePath("runtime"));
    // The release check asks a closed local port instead of the public endpoints.
    QDir().mkpath(root.filePath("config/Brackwater"));
    // Written before the program starts. The call for the second process writes the same two keys
    // again.
    QFile store(root.filePath("config/Brackwater/ikm9.conf"));
    if (store.open(QIODevice::WriteOnly)) {
        store.write(
            "[General]\nreleaseEndpoint=http://127.0.0.1:9/\nannouncementsEndpoint=http://127.0.0.1:9/\n");
    }
    return env;
}

// Polls until something accepts a connection on the socket. Returns false after 60 seconds or as
// soon as the owner is no longer running, so an early exit does not cost the full wait.
bool waitForListener(const QString& socketPath, QProcess& owner) {
    QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired() && owner.state() == QProcess::Running) {
        QLocalSocket probe;
        probe.connectToServer(socketPath, QIODevice::WriteOnly);
        if (probe.waitForConnected(200)) {
            probe.disconnectFromServer();
            return true;
        }
        // qWait keeps the event loop turning, which lets QProcess notice that the owner has ended
        // and update its state.
        QTest::qWait(100);
    }
    return false;
}

}  // namespace

class TestSingleInstance : public QObject {
    Q_OBJECT
private slots:
    void secondStartHandsItsSourcesToTheFirst() {
        QVERIFY2(QFileInfo::exists(ikmProgram), qPrintable(ikmProgram));
        QTemporaryDir root;
        for (const char* sub : {"tmp", "home", "config", "data", "runtime", "in"}) {
            QVERIFY(QDir().mkpath(root.filePath(sub)));
        }
        // XDG_RUNTIME_DIR is meant to be accessible to its owner alone, hence mode 0700.
        QFile::setPermissions(root.filePath("runtime"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // The name mixes accented letters, a space and CJK characters, so an encoding or splitting
        // error in the hand-over would change the printed line.
        const QString folder =
            root.filePath(QString::fromUtf8("in/\xC3\x89t\xC3\xA9 \xE6\xBC\xAB\xE7\x94\xBB"));
        QVERIFY(QDir().mkpath(folder));
        const QString pdf = root.filePath("in/book.pdf");
        QFile file(pdf);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();

        QProcess first;
        first.setProcessEnvironment(privateEnvironment(root));
        first.setProcessChannelMode(QProcess::MergedChannels);
        first.start(ikmProgram, {});
        QVERIFY(first.waitForStarted(30000));
        // The program has to build the same name: for user id 1000 it is IKM_1000 inside TMPDIR.
        const QString socketPath = root.filePath("tmp") + "/IKM_" + QString::number(getuid());
        // The second process may only start once the first one listens, otherwise it could not
        // hand anything over.
        QVERIFY2(waitForListener(socketPath, first), first.readAll().constData());

        QProcess second;
        second.setProcessEnvironment(privateEnvironment(root));
        second.setProcessChannelMode(QProcess::MergedChannels);
        second.start(ikmProgram, {folder, pdf});
        // The second process has to end by itself. One that stayed open as a program of its own
        // would run into this timeout.
        QVERIFY(second.waitForFinished(60000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QVERIFY(!second.readAll().contains("Job added"));

        // The first instance lists both, in the order given.
        QByteArray output;
        const QByteArray folderLine = "Job added: " + folder.toUtf8() + "\n";
        const QByteArray pdfLine = "Job added: " + pdf.toUtf8() + "\n";
        QDeadlineTimer deadline(60000);
        // The PDF was passed last, so its line marks the end of the list. The loop also ends on
        // timeout or when the first process stops, and the checks below then report what was
        // collected.
        while (!output.contains(pdfLine) && !deadline.hasExpired() && first.state() == QProcess::Running) {
            first.waitForReadyRead(200);
            output += first.readAll();
        }
        first.terminate();
        // A process that ignores the polite request for 30 seconds is killed, so it does not
        // outlive the test.
        if (!first.waitForFinished(30000)) {
            first.kill();
            first.waitForFinished(30000);
        }
        // Picks up what arrived after the last read in the loop.
        output += first.readAll();
        QVERIFY2(output.contains(folderLine), output.constData());
        // indexOf gives -1 for a missing PDF line, and no position is below that, so this check
        // fails in that case too.
        QVERIFY2(output.indexOf(folderLine) < output.indexOf(pdfLine), output.constData());
        // Catches a source that was listed twice or an additional one.
        QCOMPARE(output.count("Job added: "), 2);
    }
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "test_single_instance.moc"
