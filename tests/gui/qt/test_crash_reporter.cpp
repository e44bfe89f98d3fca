// Crash reports stay on the machine by default and never carry paths or names.
#include "gui/crash_reporter.h"

#include <QTemporaryDir>
#include <QtTest>
#include <fstream>
#include <sstream>

#include "startup/shared/errors.h"

using namespace ikm;

// Feeds messages with paths and quoted names through the scrubber, first directly and then by way
// of a crash log that is written to a temporary folder and read back as text. The two tests share
// no state, and neither needs a window.
class TestCrashReporter : public QObject {
    Q_OBJECT
private slots:
    void pathsAndQuotedNamesAreRemoved() {
        // A path outside quotes is cut through to the end of the text, so " now" goes with it: a
        // file name may hold blanks, and nothing marks where it ends.
        QCOMPARE(QString::fromStdString(scrubReportText("Failed to open /home/u/Secret Comic.cbz now")),
                 QString("Failed to open <removed>"));
        QCOMPARE(QString::fromStdString(scrubReportText("Image 'page 01.png' is corrupted.")),
                 QString("Image <removed> is corrupted."));
        QCOMPARE(QString::fromStdString(scrubReportText("C:\\Users\\u\\a.cbz bad")), QString("<removed>"));
    }

    void localLogRecordsReleaseTypeAndScrubbedMessage() {
        QTemporaryDir dir;
        const std::filesystem::path log =
            std::filesystem::path(dir.path().toStdString()) / "data" / "crash.log";
        // The "data" folder does not exist yet, so reading the log back also shows that the
        // reporter creates it.
        LocalCrashLog reporter("9.4.3", log);
        reporter.report(ikm::UserWarning("Cannot read \"/home/u/private/book.cbz\": bad header"));
        reporter.report(std::runtime_error("second"));
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        const std::string content = text.str();
        QVERIFY(content.find("release: 9.4.3") != std::string::npos);
        QVERIFY(content.find("UserWarning") != std::string::npos);
        QVERIFY(content.find("message: Cannot read <removed>: bad header") != std::string::npos);
        QVERIFY(content.find("private") == std::string::npos);
        QVERIFY(content.find("message: second") != std::string::npos);
        QCOMPARE(reporter.destination(), log.string());
    }
};

QTEST_GUILESS_MAIN(TestCrashReporter)
#include "test_crash_reporter.moc"
