// The settings store: defaults of an empty store, a round trip, and values that cannot be used.
#include "gui/settings_store.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace ikm;

class TestSettingsStore : public QObject {
    Q_OBJECT
private slots:
    void emptyStoreGivesTheDefaults() {
        QTemporaryDir dir;
        // The folder is new and s.ini does not exist yet, so each value read below is a fallback
        // and not a stored one.
        QSettings store(dir.filePath("s.ini"), QSettings::IniFormat);
        const StoredSettings s = readSettings(store);
        QCOMPARE(s.lastDevice, 0);
        QCOMPARE(s.currentFormat, 0);
        QCOMPARE(s.startNumber, 0);
        QCOMPARE(s.windowSize, QString("0x0"));
        QCOMPARE(s.options, defaultOptionsMap());
        QCOMPARE(s.options.value("croppingBox").toInt(), 2);
        QCOMPARE(s.options.value("croppingPowerSlider").toInt(), 100);
    }

    void roundTripAndUnusableValues() {
        QTemporaryDir dir;
        const QString file = dir.filePath("s.ini");
        {
            // The inner block ends this store's life before the next one opens the file. The
            // QSettings destructor writes pending changes out, so the reading half works from what
            // was saved.
            QSettings store(file, QSettings::IniFormat);
            StoredSettings s;
            s.settingsVersion = "9.4.3";
            s.lastPath = dir.path();
            // The folder is never created, and reading gives an empty string for it, while
            // lastPath names the existing temporary folder and comes back unchanged.
            s.defaultOutputFolder = dir.filePath("gone");  // does not exist
            s.lastDevice = 30;
            s.currentFormat = 2;
            s.startNumber = 4;
            s.windowSize = "640x700";
            s.options = {{"mangaBox", 2}, {"gammaSlider", 180.0}};
            writeSettings(store, s);
        }
        QSettings store(file, QSettings::IniFormat);
        StoredSettings s = readSettings(store);
        QCOMPARE(s.lastPath, dir.path());
        QCOMPARE(s.defaultOutputFolder, QString());
        QCOMPARE(s.lastDevice, 30);
        QCOMPARE(s.startNumber, 4);
        QCOMPARE(s.options.value("mangaBox").toInt(), 2);
        QCOMPARE(s.options.value("gammaSlider").toDouble(), 180.0);
        int w = 0;
        int h = 0;
        // "640x700" splits at the "x" into w = 640 and h = 700.
        QVERIFY(parseWindowSize(s.windowSize, w, h));
        QCOMPARE(w, 640);
        QCOMPARE(h, 700);
        // "0x0" is what an empty store returns as its size, so it has to be refused here as no
        // usable size.
        QVERIFY(!parseWindowSize("0x0", w, h));
        QVERIFY(!parseWindowSize("wide", w, h));

        // Replaces the stored map with a plain string. Reading then falls back to the whole
        // default map, and the mangaBox and gammaSlider values saved earlier are gone.
        store.setValue("options", "not a map");
        QCOMPARE(readSettings(store).options, defaultOptionsMap());
    }
};

QTEST_GUILESS_MAIN(TestSettingsStore)
#include "test_settings_store.moc"
