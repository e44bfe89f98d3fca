// The main window controller on the real form, offscreen: the first start, a restart restoring
// every stored option, sources by message and drop, the Kindle-folder guard, a close refused
// during a conversion, and every coupling of the device list, the format list and the options.
#include "gui/ikm_gui.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QMessageBox>
#include <QMimeData>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "gui/application_messaging.h"
#include "gui/main_window.h"
#include "gui/resource_bundle.h"
#include "gui/settings_store.h"
#include "startup/shared/errors.h"

using namespace ikm;
namespace fs = std::filesystem;

namespace {

QTemporaryDir* privateRoot = nullptr;

// A main window and its controller, built as the program builds them.
struct Window {
    explicit Window(GuiToolProbe tools = {std::vector<std::string>{"tar", "7z"}})
        : gui(*qobject_cast<QApplicationMessaging*>(qApp), window, std::move(tools)) {}
    QMainWindowIKM window;
    IKMGUI gui;
};

QStringList rowTexts(const IKMGUI& gui) {
    QStringList rows;
    for (int i = 0; i < gui.jobList->count(); ++i) {
        rows << gui.jobList->item(i)->text();
    }
    return rows;
}

int countRows(const IKMGUI& gui, const QString& text) { return rowTexts(gui).count(text); }

QString message(const QString& text) { return QStringLiteral("   ") + text; }

int deviceIndex(const QString& name) {
    const auto& table = deviceTable();
    for (int i = 0; i < static_cast<int>(table.size()); ++i) {
        if (QString::fromStdString(table[i].name) == name) {
            return i;
        }
    }
    return -1;
}

// As the user picks them: the combo boxes' activated signals.
void chooseDevice(IKMGUI& gui, const QString& name) {
    const int index = deviceIndex(name);
    QVERIFY2(index >= 0, qPrintable(name));
    gui.deviceBox->setCurrentIndex(index);
    emit gui.deviceBox->activated(index);
}

void chooseFormat(IKMGUI& gui, int index) {
    gui.formatBox->setCurrentIndex(index);
    emit gui.formatBox->activated(index);
}

QString makeFile(const QString& relative, const QByteArray& content = "x") {
    const QString path = QDir(privateRoot->path()).filePath(relative);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(content);
    return path;
}

QString makeFolder(const QString& relative) {
    const QString path = QDir(privateRoot->path()).filePath(relative);
    QDir().mkpath(path);
    return path;
}

// One coupling case: what the user does, then what the widgets must show.
struct CouplingCase {
    const char* name;
    std::function<void(IKMGUI&)> act;
    std::function<void(IKMGUI&)> check;
};

const std::vector<CouplingCase>& couplingCases() {
    static const std::vector<CouplingCase> cases = {
        {"Other shows the gamma and custom-size rows and links the device list",
         [](IKMGUI& g) { chooseDevice(g, "Other"); },
         [](IKMGUI& g) {
             QCOMPARE(g.mode(), 3);
             QVERIFY(!g.gammaWidget->isHidden());
             QVERIFY(!g.customWidget->isHidden());
             QCOMPARE(g.formatBox->currentText(), QString("EPUB"));
             QCOMPARE(countRows(g, message("List of supported Non-Kindle devices.")), 1);
         }},
        {"Kindle DX selects CBZ and gives the margins hint", [](IKMGUI& g) { chooseDevice(g, "Kindle DX"); },
         [](IKMGUI& g) {
             QCOMPARE(g.formatBox->currentText(), QString("CBZ"));
             QCOMPARE(
                 countRows(g, message("Partially check W/B Margins if you don't want IKM to extend the image "
                                      "margins.")),
                 1);
             QVERIFY(!g.outputSplit->isEnabled());
         }},
        {"reMarkable selects PDF and gives the margins hint",
         [](IKMGUI& g) { chooseDevice(g, "reMarkable 2"); },
         [](IKMGUI& g) {
             QCOMPARE(g.formatBox->currentText(), QString("PDF"));
             QCOMPARE(
                 countRows(g, message("Partially check W/B Margins if you don't want IKM to extend the image "
                                      "margins.")),
                 1);
             QVERIFY(g.upscaleBox->isChecked());
         }},
        {"Kindle Colorsoft picks MOBI first, so its hint always shows",
         [](IKMGUI& g) {
             chooseFormat(g, 2);
             chooseDevice(g, "Kindle Colorsoft");
         },
         [](IKMGUI& g) {
             QCOMPARE(g.formatBox->currentIndex(), 0);
             QCOMPARE(
                 countRows(
                     g, message("Colorsoft MOBI/EPUB can have blank pages. Just go back a few pages, exit, "
                                "and reenter book.")),
                 1);
             QVERIFY(g.colorBox->isChecked());
         }},
        {"Kindle Scribe Colorsoft never gives the Colorsoft hint",
         [](IKMGUI& g) { chooseDevice(g, "Kindle Scribe Colorsoft"); },
         [](IKMGUI& g) {
             QVERIFY(!rowTexts(g).join('\n').contains("Colorsoft MOBI/EPUB"));
             QVERIFY(g.colorBox->isChecked());
             QVERIFY(!g.upscaleBox->isEnabled());
             QVERIFY(!g.upscaleBox->isChecked());
         }},
        {"a Kobo unchecks and disables Panel View and selects EPUB",
         [](IKMGUI& g) {
             chooseDevice(g, "Kindle Voyage");
             g.qualityBox->setCheckState(Qt::PartiallyChecked);
             chooseDevice(g, "Kobo Sage");
         },
         [](IKMGUI& g) {
             QCOMPARE(g.qualityBox->checkState(), Qt::Unchecked);
             QVERIFY(!g.qualityBox->isEnabled());
             QCOMPARE(g.formatBox->currentText(), QString("EPUB"));
             QVERIFY(!g.colorBox->isChecked());
         }},
        {"webtoon mode disables eight boxes and sets white margins",
         [](IKMGUI& g) {
             chooseDevice(g, "Kindle Voyage");
             for (QCheckBox* b :
                  {g.mangaBox, g.rotateBox, g.interPanelCropBox, g.autoLevelBox, g.autocontrastBox}) {
                 b->setCheckState(Qt::Checked);
             }
             g.webtoonBox->setCheckState(Qt::Checked);
         },
         [](IKMGUI& g) {
             for (QCheckBox* b : {g.qualityBox, g.mangaBox, g.rotateBox, g.upscaleBox, g.croppingBox,
                                  g.interPanelCropBox, g.autoLevelBox, g.autocontrastBox}) {
                 QVERIFY2(!b->isEnabled(), qPrintable(b->objectName()));
                 QVERIFY2(b->checkState() == Qt::Unchecked, qPrintable(b->objectName()));
             }
             QVERIFY(!g.borderBox->isEnabled());
             QCOMPARE(g.borderBox->checkState(), Qt::PartiallyChecked);
             QVERIFY(g.croppingWidget->isHidden());
             QCOMPARE(g.croppingPower(), 1.0);
             QCOMPARE(
                 countRows(
                     g,
                     message("You can choose a taller device profile to get taller cuts in webtoon mode.")),
                 1);
             QCOMPARE(countRows(g, message("Try reading webtoon panels side by side in landscape!")), 1);
             // A format change leaves the webtoon-disabled boxes alone.
             chooseFormat(g, 2);
             QVERIFY(!g.qualityBox->isEnabled());
             QVERIFY(!rowTexts(g).join('\n').contains("Partially check W/B Margins"));
         }},
        {"leaving webtoon mode enables the boxes and checks autocontrast",
         [](IKMGUI& g) {
             chooseDevice(g, "Kindle Voyage");
             g.webtoonBox->setCheckState(Qt::Checked);
             g.webtoonBox->setCheckState(Qt::Unchecked);
         },
         [](IKMGUI& g) {
             for (QCheckBox* b : {g.qualityBox, g.mangaBox, g.rotateBox, g.borderBox, g.upscaleBox,
                                  g.croppingBox, g.interPanelCropBox, g.autoLevelBox, g.autocontrastBox}) {
                 QVERIFY2(b->isEnabled(), qPrintable(b->objectName()));
             }
             QCOMPARE(g.autocontrastBox->checkState(), Qt::Checked);
         }},
        {"leaving webtoon mode on a Scribe keeps upscale disabled, on a Kobo Panel View too",
         [](IKMGUI& g) {
             chooseDevice(g, "Kindle Scribe 1/2");
             g.webtoonBox->setCheckState(Qt::Checked);
             g.webtoonBox->setCheckState(Qt::Unchecked);
         },
         [](IKMGUI& g) {
             QVERIFY(!g.upscaleBox->isEnabled());
             QVERIFY(g.qualityBox->isEnabled());
             chooseDevice(g, "Kobo Nia");
             g.webtoonBox->setCheckState(Qt::Checked);
             g.webtoonBox->setCheckState(Qt::Unchecked);
             QVERIFY(!g.qualityBox->isEnabled());
             QVERIFY(g.upscaleBox->isEnabled());
         }},
        {"HQ Panel View on Kindle Paperwhite 5/6 gives no warning",
         [](IKMGUI& g) {
             chooseDevice(g, "Kindle Paperwhite 5/6");
             g.qualityBox->setCheckState(Qt::Checked);
         },
         [](IKMGUI& g) {
             QCOMPARE(countRows(g, message("This option is intended for older Kindle models.")), 0);
             QVERIFY(!g.upscaleBox->isEnabled());
             QCOMPARE(g.upscaleBox->checkState(), Qt::Checked);
         }},
        {"HQ Panel View on Kindle Voyage gives three warnings; back to two panels restores upscale",
         [](IKMGUI& g) {
             chooseDevice(g, "Kindle Voyage");
             g.qualityBox->setCheckState(Qt::Checked);
         },
         [](IKMGUI& g) {
             const QStringList rows = rowTexts(g);
             QCOMPARE(
                 rows.mid(rows.size() - 3),
                 QStringList(
                     {message("This option is intended for older Kindle models."),
                      message("On this device, there will be conversion speed and quality issues."),
                      message("Use the Kindle Scribe profile if you want higher resolution when zooming.")}));
             QVERIFY(!g.upscaleBox->isEnabled());
             QCOMPARE(g.upscaleBox->checkState(), Qt::Checked);
             chooseDevice(g, "Kindle 8/10");  // DefaultUpscale no
             g.qualityBox->setCheckState(Qt::Checked);
             g.qualityBox->setCheckState(Qt::PartiallyChecked);
             QVERIFY(g.upscaleBox->isEnabled());
             QCOMPARE(g.upscaleBox->checkState(), Qt::Unchecked);
         }},
        {"PNG on a Scribe with MOBI warns once",
         [](IKMGUI& g) {
             chooseDevice(g, "Kindle Scribe 1/2");
             g.mozJpegBox->setCheckState(Qt::PartiallyChecked);
         },
         [](IKMGUI& g) {
             QCOMPARE(
                 countRows(
                     g, message("Scribe PNG MOBI/EPUB has a lot of problems like blank pages/sections. Use "
                                "JPG instead.")),
                 1);
         }},
        {"PNG on a Kindle Voyage or on a Scribe with CBZ gives no warning",
         [](IKMGUI& g) {
             chooseDevice(g, "Kindle Voyage");
             g.mozJpegBox->setCheckState(Qt::PartiallyChecked);
             chooseDevice(g, "Kindle Scribe 1/2");
             chooseFormat(g, 2);
             g.mozJpegBox->setCheckState(Qt::Checked);
             g.mozJpegBox->setCheckState(Qt::PartiallyChecked);
         },
         [](IKMGUI& g) { QVERIFY(!rowTexts(g).join('\n').contains("Scribe PNG")); }},
        {"typing a title unchecks Metadata Title; checking it empties the title",
         [](IKMGUI& g) {
             g.metadataTitleBox->setCheckState(Qt::PartiallyChecked);
             QTest::keyClicks(g.titleEdit, "Vol");
         },
         [](IKMGUI& g) {
             QCOMPARE(g.metadataTitleBox->checkState(), Qt::Unchecked);
             QCOMPARE(g.titleEdit->text(), QString("Vol"));
             g.metadataTitleBox->setCheckState(Qt::Checked);
             QCOMPARE(g.titleEdit->text(), QString());
         }},
        {"File Fusion unchecks and disables Metadata Title, and gives it back",
         [](IKMGUI& g) {
             g.metadataTitleBox->setCheckState(Qt::Checked);
             g.fileFusionBox->setCheckState(Qt::Checked);
         },
         [](IKMGUI& g) {
             QCOMPARE(g.metadataTitleBox->checkState(), Qt::Unchecked);
             QVERIFY(!g.metadataTitleBox->isEnabled());
             g.fileFusionBox->setCheckState(Qt::Unchecked);
             QVERIFY(g.metadataTitleBox->isEnabled());
         }},
        {"the 200MB formats uncheck and disable the chunk size; EPUB gives it back",
         [](IKMGUI& g) {
             g.chunkSizeCheckBox->setCheckState(Qt::Checked);
             chooseFormat(g, 6);
         },
         [](IKMGUI& g) {
             QCOMPARE(g.chunkSizeCheckBox->checkState(), Qt::Unchecked);
             QVERIFY(!g.chunkSizeCheckBox->isEnabled());
             QVERIFY(g.chunkSizeWidget->isHidden());
             chooseFormat(g, 7);
             QVERIFY(!g.chunkSizeCheckBox->isEnabled());
             chooseFormat(g, 1);
             QVERIFY(g.chunkSizeCheckBox->isEnabled());
         }},
        {"in webtoon mode a format change keeps the chunk size as it is",
         [](IKMGUI& g) {
             chooseFormat(g, 6);
             g.webtoonBox->setCheckState(Qt::Checked);
             chooseFormat(g, 1);
         },
         [](IKMGUI& g) { QVERIFY(!g.chunkSizeCheckBox->isEnabled()); }},
        {"chunk size and JPEG quality show their value rows",
         [](IKMGUI& g) {
             g.chunkSizeCheckBox->setCheckState(Qt::Checked);
             g.jpegQualityBox->setCheckState(Qt::Checked);
         },
         [](IKMGUI& g) {
             QVERIFY(!g.chunkSizeWidget->isHidden());
             QVERIFY(!g.jpegQualityWidget->isHidden());
             g.chunkSizeCheckBox->setCheckState(Qt::Unchecked);
             g.jpegQualityBox->setCheckState(Qt::Unchecked);
             QVERIFY(g.chunkSizeWidget->isHidden());
             QVERIFY(g.jpegQualityWidget->isHidden());
         }},
        {"output split is for MOBI only",
         [](IKMGUI& g) {
             g.outputSplit->setChecked(true);
             chooseFormat(g, 5);
         },
         [](IKMGUI& g) {
             QVERIFY(!g.outputSplit->isEnabled());
             QVERIFY(!g.outputSplit->isChecked());
             chooseFormat(g, 0);
             QVERIFY(g.outputSplit->isEnabled());
         }},
        {"unchecking cropping hides its row and resets the power to 1.00",
         [](IKMGUI& g) {
             g.croppingPowerSlider->setValue(150);
             g.croppingBox->setCheckState(Qt::Unchecked);
         },
         [](IKMGUI& g) {
             QVERIFY(g.croppingWidget->isHidden());
             QCOMPARE(g.croppingPower(), 1.0);
             QCOMPARE(g.croppingPowerLabel->text(), QString("Cropping Power: 1.00"));
             g.croppingBox->setCheckState(Qt::PartiallyChecked);
             QVERIFY(!g.croppingWidget->isHidden());
         }},
        {"a gamma slider value of 7 is kept as 0.05 and shown as Auto",
         [](IKMGUI& g) {
             g.gammaBox->setCheckState(Qt::Checked);
             g.gammaSlider->setValue(183);
             g.gammaSlider->setValue(7);
         },
         [](IKMGUI& g) {
             QCOMPARE(g.gammaSlider->value(), 5);
             QCOMPARE(g.gamma(), 0.05);
             QCOMPARE(g.gammaLabel->text(), QString("Gamma: Auto"));
             g.gammaSlider->setValue(183);
             QCOMPARE(g.gammaLabel->text(), QString("Gamma: 1.85"));
         }},
        {"custom gamma shows its row, and takes it away unless the size is custom",
         [](IKMGUI& g) { g.gammaBox->setCheckState(Qt::Checked); },
         [](IKMGUI& g) {
             QCOMPARE(g.mode(), 2);
             QVERIFY(!g.gammaWidget->isHidden());
             QVERIFY(g.customWidget->isHidden());
             g.gammaBox->setCheckState(Qt::Unchecked);
             QCOMPARE(g.mode(), 1);
             QVERIFY(g.gammaWidget->isHidden());
             chooseDevice(g, "Other");
             g.gammaBox->setCheckState(Qt::Checked);
             g.gammaBox->setCheckState(Qt::Unchecked);
             QCOMPARE(g.mode(), 3);
             // With custom gamma on, leaving Other keeps the gamma row.
             g.gammaBox->setCheckState(Qt::Checked);
             chooseDevice(g, "Kindle Voyage");
             QCOMPARE(g.mode(), 2);
         }},
    };
    return cases;
}

}  // namespace

class TestIKMGUI : public QObject {
    Q_OBJECT
private slots:
    void init() {
        QSettings(SETTINGS_ORGANISATION, SETTINGS_APPLICATION).clear();
        QSettings(SETTINGS_ORGANISATION, SETTINGS_APPLICATION).sync();
    }

    void firstStartWithAnEmptyStore() {
        const QString leftover = makeFolder("tmp/IKM-leftover");
        makeFile("tmp/IKM-leftover/page.png");
        Window w;
        IKMGUI& g = w.gui;
        QCOMPARE(g.deviceBox->currentIndex(), 0);
        QCOMPARE(g.deviceBox->currentText(), QString("Kindle Scribe Colorsoft"));
        QCOMPARE(g.formatBox->currentText(), QString("MOBI/AZW3"));
        QCOMPARE(g.deviceBox->count(), 49);
        QCOMPARE(g.formatBox->count(), 8);
        QVERIFY(g.colorBox->isChecked());
        QVERIFY(!g.upscaleBox->isChecked());
        QVERIFY(!g.upscaleBox->isEnabled());
        QCOMPARE(g.croppingBox->checkState(), Qt::Checked);
        QVERIFY(!g.croppingWidget->isHidden());
        QCOMPARE(g.croppingPowerLabel->text(), QString("Cropping Power: 1.00"));
        QCOMPARE(g.croppingPowerSlider->value(), 100);
        QCOMPARE(g.gammaLabel->text(), QString("Gamma: Auto"));
        QCOMPARE(g.mode(), 1);
        QVERIFY(g.gammaWidget->isHidden());
        QVERIFY(g.customWidget->isHidden());
        const QStringList rows = rowTexts(g);
        QVERIFY(rows.size() >= 3);
        QCOMPARE(
            rows.mid(0, 3),
            QStringList({message("Tip: Hover mouse over options to see additional information in tooltips."),
                         message("Tip: You can drag and drop image folders or comic files/archives into this "
                                 "window to convert."),
                         message("Since you are a new user of IKM please see few important tips.")}));
        // Message rows show rich text through a label; the row's own text is not painted.
        auto* label = qobject_cast<QLabel*>(g.jobList->itemWidget(g.jobList->item(0)));
        QVERIFY(label != nullptr);
        QCOMPARE(label->text(),
                 QString("<b>Tip:</b> Hover mouse over options to see additional information in "
                         "tooltips."));
        QVERIFY(!g.jobList->item(0)->icon().isNull());
        // KindleGen is not on this test's search path.
        QVERIFY(!g.kindleGenFound());
        QCOMPARE(countRows(g, message("Install KindleGen (link) to enable MOBI conversion for Kindles!")), 1);
        QVERIFY(!QFileInfo::exists(leftover));
        QCOMPARE(w.window.windowTitle(), QString("Inkmason " IKM_VERSION));
        // 500 by 500 on Linux, as far as the layout's minimum allows.
        QCOMPARE(w.window.size(), QSize(500, 500).expandedTo(w.window.minimumSizeHint()));
        QVERIFY(g.jobs().empty());
    }

    void noNewUserTipAfterFiveRunsAndNoArchiveTool() {
        QSettings(SETTINGS_ORGANISATION, SETTINGS_APPLICATION).setValue("startNumber", 5);
        Window w(GuiToolProbe{std::vector<std::string>{}});
        const QStringList rows = rowTexts(w.gui);
        QVERIFY(!rows.join('\n').contains("new user"));
        QCOMPARE(countRows(w.gui, message("Install 7z (link) to enable CBZ/CBR/ZIP/etc processing.")), 1);
        // Without any archive tool only PDF files are taken.
        w.gui.handleMessage(makeFile("in/Upper.CBZ"));
        w.gui.handleMessage(makeFile("in/doc.pdf"));
        QCOMPARE(w.gui.jobs(), std::vector<QString>{makeFile("in/doc.pdf")});
        QCOMPARE(countRows(w.gui, message("Unsupported file type for " + makeFile("in/Upper.CBZ"))), 1);
    }

    void storedIndexesOnASeparatorOrBeyondSelectTheFirstDevice() {
        for (const int stored : {8, 49, 400}) {
            QSettings store(SETTINGS_ORGANISATION, SETTINGS_APPLICATION);
            store.setValue("lastDevice", stored);
            store.setValue("currentFormat", 99);
            store.sync();
            Window w;
            QCOMPARE(w.gui.deviceBox->currentIndex(), 0);
            QCOMPARE(w.gui.formatBox->currentIndex(), 0);
        }
    }

    void restartRestoresEveryStoredOption() {
        QVariantMap saved;
        {
            Window w;
            IKMGUI& g = w.gui;
            chooseDevice(g, "Other");
            chooseFormat(g, 2);  // CBZ instead of the device's EPUB
            g.widthBox->setValue(1264);
            g.heightBox->setValue(1680);
            g.gammaBox->setCheckState(Qt::Checked);
            g.gammaSlider->setValue(180);
            g.croppingBox->setCheckState(Qt::PartiallyChecked);
            g.croppingPowerSlider->setValue(150);
            g.preserveMarginBox->setValue(10);
            g.mangaBox->setCheckState(Qt::Checked);
            g.rotateBox->setCheckState(Qt::PartiallyChecked);
            g.upscaleBox->setCheckState(Qt::PartiallyChecked);
            g.borderBox->setCheckState(Qt::Checked);
            g.colorBox->setCheckState(Qt::Checked);
            g.mozJpegBox->setCheckState(Qt::Checked);
            g.maximizeStrips->setCheckState(Qt::Checked);
            g.interPanelCropBox->setCheckState(Qt::PartiallyChecked);
            g.autoLevelBox->setCheckState(Qt::Checked);
            g.autocontrastBox->setCheckState(Qt::PartiallyChecked);
            g.spreadShiftBox->setCheckState(Qt::Checked);
            g.deleteBox->setCheckState(Qt::Checked);
            g.disableProcessingBox->setCheckState(Qt::Checked);
            g.noRotateBox->setCheckState(Qt::Checked);
            g.rotateFirstBox->setCheckState(Qt::Checked);
            g.eraseRainbowBox->setCheckState(Qt::Checked);
            g.pdfExtractBox->setCheckState(Qt::Checked);
            g.jpegQualityBox->setCheckState(Qt::Checked);
            g.chunkSizeCheckBox->setCheckState(Qt::Checked);
            g.chunkSizeBox->setValue(250);
            g.defaultOutputFolderBox->setCheckState(Qt::PartiallyChecked);
            g.fileFusionBox->setCheckState(Qt::Checked);
            w.window.resize(720, 980);
            QVERIFY(w.window.close());
            saved = QSettings(SETTINGS_ORGANISATION, SETTINGS_APPLICATION).value("options").toMap();
            QCOMPARE(QSettings(SETTINGS_ORGANISATION, SETTINGS_APPLICATION).value("startNumber").toInt(), 1);
        }
        QCOMPARE(saved.value("gammaSlider").toDouble(), 180.0);
        QCOMPARE(saved.value("croppingPowerSlider").toDouble(), 150.0);

        Window w;
        IKMGUI& g = w.gui;
        QCOMPARE(g.deviceBox->currentText(), QString("Other"));
        QCOMPARE(g.formatBox->currentText(), QString("CBZ"));
        QCOMPARE(w.window.size(), QSize(720, 980));
        for (auto it = saved.constBegin(); it != saved.constEnd(); ++it) {
            if (auto* box = w.window.findChild<QCheckBox*>(it.key())) {
                QVERIFY2(static_cast<int>(box->checkState()) == it.value().toInt(), qPrintable(it.key()));
            } else if (auto* spin = w.window.findChild<QSpinBox*>(it.key())) {
                QVERIFY2(spin->value() == it.value().toInt(), qPrintable(it.key()));
            }
        }
        // The restored states fired their couplings.
        QCOMPARE(g.mode(), 3);
        QCOMPARE(g.gammaLabel->text(), QString("Gamma: 1.80"));
        QCOMPARE(g.gamma(), 1.8);
        QVERIFY(!g.croppingWidget->isHidden());
        QCOMPARE(g.croppingPower(), 1.5);  // after the cropping box, which would reset it
        QCOMPARE(g.preserveMarginBox->value(), 10);
        QVERIFY(!g.jpegQualityWidget->isHidden());
        QVERIFY(!g.chunkSizeWidget->isHidden());
        QVERIFY(!g.metadataTitleBox->isEnabled());
    }

    void restoredWebtoonModeKeepsTheBoxesItDisables() {
        {
            Window w;
            chooseDevice(w.gui, "Kindle Voyage");
            w.gui.webtoonBox->setCheckState(Qt::Checked);
            QVERIFY(w.window.close());
        }
        Window w;
        QVERIFY(w.gui.webtoonBox->isChecked());
        QVERIFY(!w.gui.mangaBox->isEnabled());
        QCOMPARE(w.gui.borderBox->checkState(), Qt::PartiallyChecked);
        QCOMPARE(w.gui.autocontrastBox->checkState(), Qt::Unchecked);
    }

    void sourcesByMessage() {
        Window w;
        IKMGUI& g = w.gui;
        const QString comic = makeFile("in/Comic.cbz");
        const QString folder = makeFolder(QString::fromUtf8("in/\xC3\x89t\xC3\xA9 \xE6\xBC\xAB\xE7\x94\xBB"));
        const QString text = makeFile("in/notes.txt");
        g.handleMessage("ARISE");
        QVERIFY(rowTexts(g).size() >= 3);  // the tips stay until a job comes
        g.handleMessage(comic);
        QCOMPARE(g.jobList->count(), 1);  // the tips were cleared
        // From another instance, as UTF-8 bytes.
        emit qobject_cast<QApplicationMessaging*>(qApp)->messageFromOtherInstance(folder.toUtf8());
        g.handleMessage(comic);  // once only
        g.handleMessage(makeFolder("in") + "/missing.cbz");
        g.handleMessage(text);
        QCOMPARE(g.jobs(), (std::vector<QString>{comic, folder}));
        QCOMPARE(rowTexts(g).last(), message("Unsupported file type for " + text));
        // While converting, messages only raise the window.
        g.modeConvert(0);
        g.handleMessage(makeFile("in/Other.cbr"));
        QCOMPARE(g.jobs().size(), std::size_t{2});
        g.modeConvert(1);
    }

    void probeWithoutDataLeavesTheListAlone() {
        Window w;
        const QStringList before = rowTexts(w.gui);
        QLocalSocket probe;
        probe.connectToServer(qobject_cast<QApplicationMessaging*>(qApp)->key(), QIODevice::WriteOnly);
        QVERIFY(probe.waitForConnected(5000));
        probe.disconnectFromServer();
        QTest::qWait(300);
        QCOMPARE(rowTexts(w.gui), before);
    }

    void messageAndSpacerRows() {
        Window w;
        IKMGUI& g = w.gui;
        g.clearJobs();
        g.addMessage("Step <b>one</b>", "info", false);
        g.addMessage("", "", false);  // the spacer the driver puts between groups of warnings
        QCOMPARE(rowTexts(g), QStringList({message("Step one"), message("")}));
        QVERIFY(g.jobList->item(1)->icon().isNull());
        QVERIFY(g.jobs().empty());
        // A replacing message takes the place of the last row, whatever it is.
        g.addMessage("Step two...", "info", true);
        QCOMPARE(rowTexts(g), QStringList({message("Step one"), message("Step two...")}));
        QCOMPARE(g.jobList->item(1)->foreground().color().alpha(), 0);
        // Queued from another thread through the window's signal.
        std::thread([&w] { emit w.window.addMessage("From a worker", "warning", false); }).join();
        QTRY_COMPARE(rowTexts(g).last(), message("From a worker"));
    }

    void dropsOfFilesAndFolders() {
        Window w;
        IKMGUI& g = w.gui;
        const QString b = makeFile("drop/b.cb7");
        const QString a = makeFolder("drop/a folder");
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(b), QUrl::fromLocalFile(a + "/"), QUrl::fromLocalFile(a),
                      QUrl::fromLocalFile(makeFile("drop/c.txt"))});
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(g.centralWidget, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(g.centralWidget, &drop);
        // Sorted by row text: the message row (leading blanks) first, then the jobs.
        QCOMPARE(rowTexts(g),
                 QStringList({message("Unsupported file type for " + makeFile("drop/c.txt")), a, b}));
        QCOMPARE(g.jobs(), (std::vector<QString>{a, b}));
    }

    void kindleFolderGuard() {
        Window w;
        const QString documents = makeFolder("Kindle/documents");
        makeFolder("Kindle/system/thumbnails");
        const int before = w.gui.jobList->count();
        QVERIFY(w.gui.is_directory_on_kindle(documents + "/Manga"));
        QCOMPARE(rowTexts(w.gui).last(), message("Cannot select Kindle as output directory"));
        QVERIFY(!w.gui.is_directory_on_kindle(makeFolder("Books")));
        QCOMPARE(w.gui.jobList->count(), before + 1);
    }

    void closeIsRefusedDuringAConversion() {
        Window w;
        IKMGUI& g = w.gui;
        g.modeConvert(0);
        QCOMPARE(g.convertButton->text(), QString("Abort"));
        QVERIFY(!g.fileButton->isEnabled());
        QVERIFY(g.directoryButton->isEnabled());
        QVERIFY(!w.window.close());
        QVERIFY(w.window.isVisible());
        QCOMPARE(rowTexts(g).last(), message("The process will be interrupted. Please wait."));
        QVERIFY(!g.conversionRunning());
        QVERIFY(!g.convertButton->isEnabled());
        QVERIFY(!g.trayIcon().isVisible());
        // The settings were written all the same.
        QCOMPARE(QSettings(SETTINGS_ORGANISATION, SETTINGS_APPLICATION).value("startNumber").toInt(), 1);
        // While the abort is under way the window stays too.
        QVERIFY(!w.window.close());
        g.modeConvert(1);
        g.convertButton->setEnabled(true);
        QVERIFY(w.window.close());
    }

    void convertChecksTheListAndTheSize() {
        Window w;
        IKMGUI& g = w.gui;
        g.convertStart();
        QCOMPARE(rowTexts(g), QStringList({message("No files selected! Please choose files to convert.")}));
        chooseDevice(g, "Other");
        g.handleMessage(makeFile("conv/a.pdf"));
        QCOMPARE(g.jobs().size(), std::size_t{1});  // the error row went with the new job
        g.convertStart();
        QCOMPARE(rowTexts(g), QStringList({message("Target resolution is not set!")}));
        // MOBI without KindleGen is refused before anything starts.
        chooseDevice(g, "Kindle Voyage");
        g.handleMessage(makeFile("conv/a.pdf"));
        g.convertStart();
        QCOMPARE(rowTexts(g),
                 QStringList({message("Install KindleGen (link) to enable MOBI conversion for Kindles!")}));
    }

    void convertRunsEveryJobThroughTheConverter() {
        // The sample comic, copied: the converter writes its book beside the source.
        const fs::path source = fs::path(privateRoot->path().toStdString()) / "run" / "sample-comic";
        fs::create_directories(source.parent_path());
        fs::copy(fs::path(IKM_SOURCE_DIR) / "samples" / "sample-comic", source, fs::copy_options::recursive);
        Window w;
        IKMGUI& g = w.gui;
        chooseDevice(g, "Kindle Voyage");
        chooseFormat(g, 2);
        g.handleMessage(QString::fromStdString(source.string()));
        QSignalSpy finished(&g, &IKMGUI::conversionFinished);
        g.convertStart();
        QCOMPARE(g.convertButton->text(), QString("Abort"));
        QVERIFY(!g.deviceBox->isEnabled());
        QVERIFY(finished.wait(600000));
        QCOMPARE(finished.at(0).at(0).toBool(), false);
        QCOMPARE(finished.at(0).at(1).toInt(), 0);
        QVERIFY(fs::exists(source.parent_path() / "sample-comic.cbz"));
        QCOMPARE(rowTexts(g).last(), message("All jobs completed."));
        QVERIFY(rowTexts(g).contains(message("Creating CBZ file...")));
        QCOMPARE(g.convertButton->text(), QString("Convert"));
        QVERIFY(g.deviceBox->isEnabled());
        // The messages of the run stay until the next job comes.
        g.handleMessage(QString::fromStdString(source.string()));
        QCOMPARE(g.jobs().size(), std::size_t{1});
        QCOMPARE(g.jobList->count(), 1);

        // Abort: the run ends interrupted and the window is idle again.
        g.convertStart();
        g.convertStart();
        QVERIFY(!g.convertButton->isEnabled());
        QVERIFY(finished.wait(600000));
        QCOMPARE(finished.at(1).at(0).toBool(), true);
        QCOMPARE(rowTexts(g).last(), message("Conversion interrupted."));
        QVERIFY(g.convertButton->isEnabled());
        QVERIFY(!g.conversionRunning());
    }

    void converterArgumentsCarryTheWidgetOptions() {
        Options o;
        o.profile = "KoL";
        o.format = "EPUB-200MB";
        o.splitter = 2;
        o.gamma = 1.8;
        o.cropping = 1;
        o.croppingp = 1.5;
        o.title = "Vol 1";
        o.jpegquality = 90;
        const QStringList a = converterArguments(o, {"-odd name.cbz"});
        QCOMPARE(a.mid(0, 4), QStringList({"--profile", "KoL", "--format", "EPUB-200MB"}));
        QVERIFY(a.join(' ').contains("--splitter 2"));
        QVERIFY(a.join(' ').contains("--gamma 1.8"));
        QVERIFY(a.join(' ').contains("--cropping 1 --croppingpower 1.5 --preservemargin 0"));
        QVERIFY(a.join(' ').contains("--title Vol 1"));
        QVERIFY(a.join(' ').contains("--jpeg-quality 90"));
        QVERIFY(!a.contains("--author"));
        QCOMPARE(a.mid(a.size() - 2), QStringList({"--", "-odd name.cbz"}));
    }

    void faultsGoToTheCrashLogAndAnErrorDialog() {
        Window w;
        QTimer::singleShot(0, &w.window,
                           [] { throw std::runtime_error("Cannot read /home/u/secret/Comic.cbz"); });
        QTimer::singleShot(0, &w.window, [] { throw UserWarning("Nothing to convert here."); });
        QTRY_VERIFY(w.window.findChild<QMessageBox*>() != nullptr);
        auto* box = w.window.findChild<QMessageBox*>();
        const QString log = QDir(privateRoot->path()).filePath("data/Brackwater/ikm9/crash.log");
        QCOMPARE(box->windowTitle(), QString("IKM - Error"));
        QVERIFY(box->text().startsWith("Cannot read /home/u/secret/Comic.cbz\n\nTraceback:\n"));
        QVERIFY2(box->text().endsWith("was added to " + log + "."), qPrintable(box->text()));
        box->close();
        QFile file(log);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray content = file.readAll();
        QVERIFY(content.contains("message: Cannot read <removed>"));
        QVERIFY(!content.contains("secret"));
        QTRY_COMPARE(rowTexts(w.gui).last(), message("Nothing to convert here."));
    }

    void kindleGenVersionsBelow29AreOutdated_data() {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("outdated");
        QTest::newRow("2.8") << "2.8" << true;
        QTest::newRow("2.9") << "2.9" << false;
    }
    void kindleGenVersionsBelow29AreOutdated() {
        QFETCH(QString, version);
        QFETCH(bool, outdated);
        const QString bin = makeFolder("kindlegen-" + version);
        const QString tool = makeFile("kindlegen-" + version + "/kindlegen",
                                      "#!/bin/sh\necho '*****'\necho ' Amazon kindlegen(Linux) V" +
                                          version.toUtf8() + " build 1028-0897292 '\n");
        QFile::setPermissions(tool, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", bin.toLocal8Bit() + ":" + path);
        Window w;
        qputenv("PATH", path);
        QVERIFY(w.gui.kindleGenFound());
        QCOMPARE(countRows(w.gui, message("Your KindleGen is outdated! MOBI conversion might fail.")),
                 outdated ? 1 : 0);
        QVERIFY(!rowTexts(w.gui).join('\n').contains("Install KindleGen"));
    }

    void optionsSnapshotFollowsTheWidgets() {
        Window w;
        IKMGUI& g = w.gui;
        chooseDevice(g, "Kindle Voyage");
        chooseFormat(g, 1);
        g.rotateBox->setCheckState(Qt::PartiallyChecked);
        g.qualityBox->setCheckState(Qt::Checked);
        g.borderBox->setCheckState(Qt::PartiallyChecked);
        g.gammaBox->setCheckState(Qt::Checked);
        g.gammaSlider->setValue(180);
        g.mozJpegBox->setCheckState(Qt::PartiallyChecked);
        g.titleEdit->setText("Vol 1");
        const Options o = g.optionsSnapshot();
        QCOMPARE(QString::fromStdString(o.profile), QString("KV"));
        QCOMPARE(QString::fromStdString(o.format), QString("EPUB"));
        QCOMPARE(o.splitter, 2);
        QVERIFY(o.hq && !o.autoscale);
        QVERIFY(o.upscale);  // HQ checks it
        QVERIFY(o.white_borders && !o.black_borders);
        QCOMPARE(o.gamma, 1.8);
        QVERIFY(o.forcepng && !o.mozjpeg);
        QCOMPARE(o.cropping, 2);
        QCOMPARE(o.croppingp, 1.0);
        QCOMPARE(QString::fromStdString(o.title), QString("Vol 1"));
        QCOMPARE(QString::fromStdString(o.author), QString("defaultauthor"));
        QVERIFY(!o.targetsize.has_value());
    }

    void couplings_data() {
        QTest::addColumn<int>("row");
        for (int i = 0; i < static_cast<int>(couplingCases().size()); ++i) {
            QTest::newRow(couplingCases()[i].name) << i;
        }
    }
    void couplings() {
        QFETCH(int, row);
        Window w;
        const CouplingCase& c = couplingCases()[row];
        c.act(w.gui);
        if (QTest::currentTestFailed()) {
            return;
        }
        c.check(w.gui);
    }
};

int main(int argc, char** argv) {
    // Everything this test writes stays in one private folder: the settings store, the
    // temporary folder the sweep looks at, the single-instance socket and the crash log.
    QTemporaryDir root;
    privateRoot = &root;
    QDir().mkpath(root.filePath("tmp"));
    qputenv("TMPDIR", root.filePath("tmp").toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", root.filePath("config").toLocal8Bit());
    qputenv("XDG_DATA_HOME", root.filePath("data").toLocal8Bit());
    qputenv("PATH", "/usr/bin:/bin");
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, root.filePath("config"));
    QApplicationMessaging app(argc, argv, QStringLiteral("IKM_test_controller"));
    ResourceBundle resources;
    TestIKMGUI test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_ikm_gui.moc"
