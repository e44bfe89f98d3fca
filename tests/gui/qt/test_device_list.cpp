// The device and format tables and the value rules behind the gamma and cropping sliders.
#include "gui/device_list.h"

#include <QtTest>
#include <set>

#include "options/profiles.h"

using namespace ikm;

// Checks the device and format tables against the converter's profile keys, and the small
// functions that turn stored indexes and slider positions into usable values and label texts. The
// tables are addressed by position, as the combo boxes and the settings do, so several
// expectations are plain row numbers that shift when an entry is inserted. No widget is involved.
class TestDeviceList : public QObject {
    Q_OBJECT
private slots:
    void everyDeviceCodeIsAConverterProfile() {
        const auto& table = deviceTable();
        QCOMPARE(table.size(), std::size_t{49});
        for (const DeviceEntry& d : table) {
            if (d.separator()) {
                continue;
            }
            QVERIFY2(ikm::isProfileKey(d.Label), d.Label.c_str());
            QVERIFY(d.DefaultFormat >= 0 && d.DefaultFormat < static_cast<int>(formatTable().size()));
        }
        // Separators are real entries and count in the indexes.
        const std::set<int> separators = {8, 16, 21, 23, 38};
        // Checks in both directions: the five listed rows must be separators and the other rows
        // must not be.
        for (int i = 0; i < static_cast<int>(table.size()); ++i) {
            QCOMPARE(table[i].separator(), separators.count(i) == 1);
        }
        QCOMPARE(table[22].name, std::string("Other"));
        QVERIFY(table[22].ForceExpert);
    }

    void scribeClassAndIcons() {
        std::set<int> scribe;
        const auto& table = deviceTable();
        for (int i = 0; i < static_cast<int>(table.size()); ++i) {
            if (!table[i].separator() && isScribeClass(table[i])) {
                scribe.insert(i);
            }
        }
        // The extra parentheses keep the commas of the braced list from being read as further
        // macro arguments.
        QCOMPARE(scribe, (std::set<int>{0, 1, 4, 24, 25, 26}));
        QCOMPARE(deviceIcon("Other"), DeviceIcon::Other);
        QCOMPARE(deviceIcon("reMarkable Paper Pro"), DeviceIcon::Remarkable);
        QCOMPARE(deviceIcon("Kobo Aura H2O"), DeviceIcon::Kobo);
        QCOMPARE(deviceIcon("Kindle Colorsoft"), DeviceIcon::Kindle);
    }

    void storedIndexesOutOfRangeOrOnASeparatorBecomeZero() {
        QCOMPARE(validDeviceIndex(30), 30);
        QCOMPARE(validDeviceIndex(8), 0);
        // With 49 entries the last index is 48, so 49 is the first one out of range. Likewise 8 is
        // the last of the nine formats and 9 falls back to 0.
        QCOMPARE(validDeviceIndex(49), 0);
        QCOMPARE(validDeviceIndex(-1), 0);
        QCOMPARE(validFormatIndex(8), 8);
        QCOMPARE(validFormatIndex(9), 0);
        QVERIFY(!findDevice("").has_value());
        QCOMPARE(findDevice("Kindle DX")->DefaultFormat, 2);
    }

    void sliderValuesRoundToFiveAndShowTwoDecimals_data() {
        QTest::addColumn<int>("value");
        QTest::addColumn<int>("rounded");
        QTest::addColumn<QString>("gamma");
        QTest::addColumn<QString>("cropping");
        QTest::newRow("7 moves to 5, shown as Auto") << 7 << 5 << "Gamma: Auto"
                                                     << "Cropping Power: 0.05";
        QTest::newRow("9 up to 10") << 9 << 10 << "Gamma: 0.10"
                                    << "Cropping Power: 0.10";
        QTest::newRow("0") << 0 << 0 << "Gamma: Auto"
                           << "Cropping Power: 0.00";
        QTest::newRow("183") << 183 << 185 << "Gamma: 1.85"
                             << "Cropping Power: 1.85";
        QTest::newRow("180") << 180 << 180 << "Gamma: 1.80"
                             << "Cropping Power: 1.80";
        QTest::newRow("250") << 250 << 250 << "Gamma: 2.50"
                             << "Cropping Power: 2.50";
    }
    void sliderValuesRoundToFiveAndShowTwoDecimals() {
        QFETCH(int, value);
        QFETCH(int, rounded);
        QFETCH(QString, gamma);
        QFETCH(QString, cropping);
        QCOMPARE(roundToStep5(value), rounded);
        // The labels get the factor of the unrounded slider value, so rounding has to happen on
        // the way: 183 must read 1.85 and not 1.83, and 7 becomes 0.05, which gamma shows as Auto
        // but cropping shows as a number.
        QCOMPARE(QString::fromStdString(gammaLabelText(sliderFactor(value))), gamma);
        QCOMPARE(QString::fromStdString(croppingPowerLabelText(sliderFactor(value))), cropping);
    }
};

QTEST_GUILESS_MAIN(TestDeviceList)
#include "test_device_list.moc"
