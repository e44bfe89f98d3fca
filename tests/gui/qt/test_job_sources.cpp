// Accepted source kinds, dropped URLs, the Kindle-folder guard and the KindleGen banner.
#include "gui/job_sources.h"

#include "pipeline/job_runner.h"

#include <QTemporaryDir>
#include <QtTest>
#include <filesystem>

using namespace ikm;
namespace fs = std::filesystem;

// Checks the helpers that decide which picked or dropped sources are accepted, turn a dropped URL
// into a path, spot a Kindle's documents folder, and read and compare KindleGen versions. QtTest
// calls each private slot as a test of its own; they share no state, and the folder test builds
// its tree in a temporary directory. The extension test is driven by the rows that its _data slot
// adds.
class TestJobSources : public QObject {
    Q_OBJECT
private slots:
    // QtTest pairs this slot with the test through the _data suffix and runs the test once for
    // each row, so the two names must change together. PDF is the one kind here that is accepted
    // without an archive tool.
    void acceptedExtensionsDependOnTheArchiveTools_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("withTool");
        QTest::addColumn<bool>("withoutTool");
        QTest::newRow("pdf") << "a/b.pdf" << true << true;
        QTest::newRow("upper-case CBZ") << "a/b.CBZ" << true << false;
        QTest::newRow("7z") << "b.7z" << true << false;
        QTest::newRow("rar") << "b.rar" << true << false;
        QTest::newRow("last extension counts") << "b.pdf.txt" << false << false;
        QTest::newRow("text") << "notes.txt" << false << false;
        QTest::newRow("none") << "folder" << false << false;
    }
    void acceptedExtensionsDependOnTheArchiveTools() {
        QFETCH(QString, path);
        QFETCH(bool, withTool);
        QFETCH(bool, withoutTool);
        QCOMPARE(hasAcceptedExtension(path.toStdString(), true), withTool);
        QCOMPARE(hasAcceptedExtension(path.toStdString(), false), withoutTool);
        QCOMPARE(QString::fromStdString(sourceFileFilter(false)), QString("Comic (*.pdf);;All (*.*)"));
        QCOMPARE(QString::fromStdString(sourceFileFilter(true)),
                 QString("Comic (*.cbz *.cbr *.cb7 *.zip *.rar *.7z *.pdf);;All (*.*)"));
        // The window takes with an archive tool exactly what the converter needs one for.
        QCOMPARE(hasAcceptedExtension(path.toStdString(), true) && !path.endsWith(".pdf"),
                 isArchiveSource(path.toStdString()));
    }

    void dropUrlsBecomeLocalPaths() {
        QCOMPARE(dropUrlToPath("file:///home/u/My%20Comic.cbz", false), std::string("/home/u/My Comic.cbz"));
        QCOMPARE(dropUrlToPath("file:///home/u/Series/", false), std::string("/home/u/Series"));
        QCOMPARE(dropUrlToPath("file:///home/u/Series//", false), std::string("/home/u/Series"));
        // Percent-encoded UTF-8 decodes to the same bytes.
        QCOMPARE(dropUrlToPath("file:///tmp/%C3%A9t%C3%A9.pdf", false),
                 std::string("/tmp/\xC3\xA9t\xC3\xA9.pdf"));
        // With the flag set, the slash before the drive letter goes and the remaining slashes
        // become backslashes.
        QCOMPARE(dropUrlToPath("file:///C:/Comics/a.cbz", true), std::string("C:\\Comics\\a.cbz"));
    }

    void kindleDocumentsFolderIsRecognised() {
        QTemporaryDir dir;
        const fs::path root = dir.path().toStdString();
        const fs::path kindle = root / "Kindle";
        fs::create_directories(kindle / "documents" / "Comics");
        fs::create_directories(root / "Other" / "documents");
        fs::create_directories(root / "Other" / "system");  // no thumbnails folder
        QVERIFY(!isOnKindle(kindle / "documents"));         // no system folder yet
        // The same documents folder counts from here on, because system/thumbnails now stands
        // beside it. The device root does not count, nor does a tree whose system folder is bare.
        fs::create_directories(kindle / "system" / "thumbnails");
        QVERIFY(isOnKindle(kindle / "documents"));
        QVERIFY(isOnKindle(kindle / "documents" / "Comics"));
        QVERIFY(!isOnKindle(kindle));
        QVERIFY(!isOnKindle(root / "Other" / "documents"));
    }

    void kindleGenBannerGivesItsVersion() {
        const std::string banner =
            "*************************************************************\n"
            " Amazon kindlegen(Linux) V2.9 build 1028-0897292 \n"
            " A command line e-book compiler \n";
        // value_or turns a missing version into a plain mismatch. The banner's first line holds no
        // version, so the search has to go past it.
        QCOMPARE(kindleGenVersion(banner).value_or("none"), std::string("2.9"));
        QCOMPARE(kindleGenVersion("Amazon kindlegen(Linux) V2.8 build 1\n").value_or("none"),
                 std::string("2.8"));
        QVERIFY(!kindleGenVersion("something else\n").has_value());
        QVERIFY(compareReleases("2.8", "2.9") < 0);
        // A missing part counts as zero, and parts compare as numbers: 10 is above 9, though as
        // text "2.10" would sort before "2.9".
        QCOMPARE(compareReleases("2.9", "2.9.0"), 0);
        QVERIFY(compareReleases("2.10", "2.9") > 0);
    }
};

QTEST_GUILESS_MAIN(TestJobSources)
#include "test_job_sources.moc"
