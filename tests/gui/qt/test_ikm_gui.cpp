// The main window controller on the real form, offscreen: the first start, a restart restoring
// every stored option, sources by message and drop, the Kindle-folder guard, a close refused
// during a conversion, and every coupling of the device list, the format list and the options.
#include "gui/ikm_gui.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLocalSocket>
#include <QMessageBox>
#include <QMimeData>
#include <QProcess>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "common/killed_run.h"
#include "gui/application_messaging.h"
#include "gui/big_pages.h"
#include "gui/main_window.h"
#include "gui/resource_bundle.h"
#include "gui/settings_store.h"
#include "options/options_check.h"
#include "options/options_parser.h"
#include "pipeline/worker_protocol.h"
#include "sources/metadata.h"
#include "startup/shared/errors.h"
#include "startup/shared/temp_folder.h"

using namespace ikm;
namespace fs = std::filesystem;

namespace {

// Points to the folder that main() owns. It is null until main() sets it, so the helpers that
// build paths from it work only while the tests run.
QTemporaryDir* privateRoot = nullptr;

// A main window and its controller, built as the program builds them.
struct Window {
    // The messaging application made in main() is the one that qApp gives here, so the cast must
    // succeed before it is dereferenced. The default probe names tar and 7z as the archive tools;
    // a test passes its own probe to take them away or to name another worker program.
    explicit Window(GuiToolProbe tools = {std::vector<std::string>{"tar", "7z"}})
        : gui(*qobject_cast<QApplicationMessaging*>(qApp), window, std::move(tools)) {}
    // Declared before gui, since gui is built with a reference to the window and must be destroyed
    // before it.
    QMainWindowIKM window;
    IKMGUI gui;
};

// Returns jobs and message rows alike, in list order. Job rows hold the bare path, message rows
// begin with the blanks that message() adds.
QStringList rowTexts(const IKMGUI& gui) {
    QStringList rows;
    for (int i = 0; i < gui.jobList->count(); ++i) {
        rows << gui.jobList->item(i)->text();
    }
    return rows;
}

// Counts rows equal to the whole text; a row that merely contains it does not count.
int countRows(const IKMGUI& gui, const QString& text) { return rowTexts(gui).count(text); }

// The three blanks in front are what a message row's text has and a job row's text lacks, so an
// expected row needs them to compare equal.
QString message(const QString& text) { return QStringLiteral("   ") + text; }

// The row that a missing KindleGen leaves (its line break stripped with the other tags).
QString kindleGenMissing() {
    return message(
        "Install KindleGen (link) to enable MOBI conversion for Kindles!Choose the format \"AZW3 (no "
        "KindleGen)\" to make a Kindle book without KindleGen.");
}

// Lets the list lay its rows out and place their labels.
void settleList(QListWidget* list) {
    Q_UNUSED(list);
    // A fixed wait that runs the event loop, so layout events already queued and those they cause
    // can be handled before a test measures the rows.
    QTest::qWait(300);
}

// Every row of the list lies within the viewport's width, and a message row's label is at least
// as high as its text needs at the label's width, inside the row.
void checkRowsShownWhole(QListWidget* list) {
    // A failing check returns from this helper only, not from the test that called it. Callers
    // therefore ask QTest::currentTestFailed() afterwards and stop there.
    const int width = list->viewport()->width();
    for (int i = 0; i < list->count(); ++i) {
        QListWidgetItem* item = list->item(i);
        const QRect row = list->visualItemRect(item);
        // QRect::right() is the last column inside the rectangle, so it must be below the width:
        // in a viewport 300 wide, a row over columns 0 to 299 passes.
        QVERIFY2(row.left() >= 0 && row.right() < width, qPrintable(item->text()));
        // Job rows have no label and get only the width check above.
        if (auto* label = qobject_cast<QLabel*>(list->itemWidget(item))) {
            QVERIFY2(label->geometry().right() < width, qPrintable(item->text()));
            QVERIFY2(label->height() >= label->heightForWidth(label->width()), qPrintable(item->text()));
            QVERIFY2(row.contains(label->geometry()), qPrintable(item->text()));
        }
    }
    // A maximum of 0 means there is nothing to scroll sideways, whatever the bar's visibility.
    QCOMPARE(list->horizontalScrollBar()->maximum(), 0);
    QVERIFY(!list->horizontalScrollBar()->isVisible());
}

// The position in the device table serves as the index in the device box, so both must list the
// same rows in the same order. An unknown name gives -1.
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
    // setCurrentIndex does not emit activated, which Qt sends for a user's choice only, so the
    // signal is emitted by hand after it. An unknown name fails the test before the box is
    // touched.
    const int index = deviceIndex(name);
    QVERIFY2(index >= 0, qPrintable(name));
    gui.deviceBox->setCurrentIndex(index);
    emit gui.deviceBox->activated(index);
}

// Works as chooseDevice does, but by index. Of the indexes used below, 0 is MOBI/AZW3, 1 is EPUB,
// 2 is CBZ and 6 is EPUB with the 200 MB limit.
void chooseFormat(IKMGUI& gui, int index) {
    gui.formatBox->setCurrentIndex(index);
    emit gui.formatBox->activated(index);
}

// Makes missing parent folders and overwrites an existing file, so calling it twice with the same
// name gives the same path; tests use the second call simply to name the file again. The one-byte
// default content is no real comic and is enough only where nothing reads it.
QString makeFile(const QString& relative, const QByteArray& content = "x") {
    const QString path = QDir(privateRoot->path()).filePath(relative);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(content);
    return path;
}

// An existing folder is kept with its contents, so a test may call this again just to get the
// path.
QString makeFolder(const QString& relative) {
    const QString path = QDir(privateRoot->path()).filePath(relative);
    QDir().mkpath(path);
    return path;
}

// --- converting from the window ---

fs::path scratchPath(const QString& relative) {
    // Only puts the path together; nothing is created on disk.
    return fs::path(QDir(privateRoot->path()).filePath(relative).toStdString());
}

// A copy of a shared fixture (file or folder) at `to`.
fs::path copyFixture(const char* relative, const fs::path& to) {
    // The target's parent is made first, as fs::copy does not create it. A folder is copied with
    // its contents. Without an overwrite option an existing target file makes fs::copy throw, so
    // each test copies to names of its own.
    fs::create_directories(to.parent_path());
    fs::copy(fs::path(IKM_FIXTURES_DIR) / relative, to, fs::copy_options::recursive);
    return to;
}

// The names in a folder, for failure messages.
QByteArray listing(const fs::path& folder) {
    // Files and folders both appear, hidden ones do not. Some tests compare the joined text as a
    // whole, which also proves that nothing else was left in the folder.
    return QDir(QString::fromStdString(folder.string()))
        .entryList(QDir::AllEntries | QDir::NoDotAndDotDot)
        .join(", ")
        .toUtf8();
}

// Also used for plain files, such as a gate or a mount table. The text must hold no NUL byte,
// since the write goes up to the first one.
void writeScript(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    QFile f(QString::fromStdString(file.string()));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(text.c_str());
    f.close();
    // Replaces the permissions with read, write and execute for the owner, so the file can be
    // started as a program.
    fs::permissions(file, fs::perms::owner_all);
}

// PATH for the worker and the tools it starts; the old value comes back with the object.
class PathFront {
public:
    // The folder goes in front of the old value, so its tool wins over one of the same name
    // further back. Two objects may be nested: the later one is searched first and, being
    // destroyed first, puts back the value that the earlier one had set.
    explicit PathFront(const fs::path& folder) : old_(qgetenv("PATH")) {
        qputenv("PATH", QByteArray::fromStdString(folder.string()) + ":" + old_);
    }
    ~PathFront() { qputenv("PATH", old_); }

private:
    QByteArray old_;
};

// What a run sent to the progress bar, in order, recorded on the GUI thread.
struct BarLog {
    explicit BarLog(Window& w) {
        // With the controller as context object, a signal emitted in another thread is queued and
        // the lambda runs in the controller's thread. That keeps commands free of a lock. The
        // lambda uses this BarLog, so it must not be moved or copied away.
        QObject::connect(&w.window, &QMainWindowIKM::progressBarTick, &w.gui, [this](const QString& command) {
            commands << command;
            // The command is stored before the hook runs, so a hook that aborts the run finds its
            // trigger already recorded.
            if (onCommand) {
                onCommand(command);
            }
        });
    }
    QStringList commands;
    // Empty by default. A test may set or replace it before the run starts, for instance to abort
    // at a certain command.
    std::function<void(const QString&)> onCommand;
};

// Every stage announced as N steps got exactly N ticks before the next stage began; `stages`
// gets the stages' step counts.
void checkStages(const QStringList& commands, QList<int>& stages) {
    // Reads the commands as a small protocol: a number opens a stage of that many steps, "tick" is
    // one step, and other texts such as labels are passed over. For "1", label, "3", "tick",
    // "tick", "tick", "1" the stages become 1, 3, 1, and only the 3 is compared with its ticks.
    stages.clear();
    int ticks = 0;
    // A count of 1 is the busy bar, which no tick fills.
    const auto close = [&] {
        if (!stages.isEmpty() && stages.last() > 1) {
            // A mismatch returns from the lambda only. The test is marked as failed, but the loop
            // goes on and still fills stages.
            QCOMPARE(ticks, stages.last());
        }
    };
    for (const QString& c : commands) {
        bool number = false;
        const int n = c.toInt(&number);
        if (c == QLatin1String("tick")) {
            QVERIFY2(!stages.isEmpty(), "a tick before any stage");
            ++ticks;
        } else if (number) {
            // The previous stage is checked before the new number is appended and the counter
            // starts again at 0.
            close();
            stages << n;
            ticks = 0;
        }
    }
    // No number follows the last stage, so it is checked here.
    close();
}

// Starts the conversion and waits for the run to end.
bool convertToTheEnd(IKMGUI& g, int timeoutMs = 300000) {
    // The spy has to be connected before the start. wait() counts only a signal that arrives while
    // it waits, so this helper suits runs that end through the event loop. Refusals that come
    // straight from convertStart() are tested by calling that directly.
    QSignalSpy finished(&g, &IKMGUI::conversionFinished);
    g.convertStart();
    return finished.wait(timeoutMs);
}

// The texts of the error dialogs open now; they are closed.
QStringList takeDialogs(Window& w) {
    QStringList texts;
    // A closed box may still be a child of the window, so only visible ones count. That way a
    // second call does not report the same dialog again.
    for (QMessageBox* box : w.window.findChildren<QMessageBox*>()) {
        if (box->isVisible()) {
            texts << box->text();
            box->close();
        }
    }
    // Lets the closing take effect before the test goes on.
    QCoreApplication::processEvents();
    return texts;
}

// Names of the folders with the work-folder prefix in the temporary folder.
QStringList workFolders() {
    // Looks in the folder that main() sets as TMPDIR. Tests expect an empty list after a run,
    // which shows that the work folders were removed, also after an abort or a crash.
    return QDir(privateRoot->filePath("tmp")).entryList({"IKM-*"}, QDir::AllEntries | QDir::NoDotAndDotDot);
}

// The entries of a book (a ZIP container) by name, with identifiers and dates masked.
std::map<QString, QByteArray> maskedEntries(const fs::path& book, const fs::path& into) {
    // The book is unpacked into the folder given, which should be fresh, because files already
    // there would be listed too. If 7z fails or takes over a minute, the map is empty; a caller
    // that compares two books must therefore check the size first, or two failures would count as
    // equal.
    std::map<QString, QByteArray> entries;
    QProcess unzip;
    // -y answers every question of 7z with yes, so it does not wait for input, and -o takes its
    // folder without a blank between.
    unzip.start("7z", {"x", "-y", "-o" + QString::fromStdString(into.string()),
                       QString::fromStdString(book.string())});
    if (!unzip.waitForFinished(60000) || unzip.exitCode() != 0) {
        return entries;
    }
    // Matches random identifiers only: the third group must begin with 4 and the fourth with 8, 9,
    // a or b, as in a version 4 UUID.
    static const QRegularExpression uuid(
        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    static const QRegularExpression date(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(into)) {
        if (!e.is_regular_file()) {
            continue;
        }
        QFile f(QString::fromStdString(e.path().string()));
        f.open(QIODevice::ReadOnly);
        // Latin-1 maps each byte to one character and back again, so images pass through the text
        // replacement with their bytes intact and are compared exactly, like the text entries.
        QString text = QString::fromLatin1(f.readAll());
        text.replace(uuid, "<uuid>").replace(date, "<date>");
        entries[QString::fromStdString(fs::relative(e.path(), into).string())] = text.toLatin1();
    }
    return entries;
}

// One coupling case: what the user does, then what the widgets must show.
struct CouplingCase {
    // Also the name of the test's data row, so it shows up in the test output and must differ
    // between cases.
    const char* name;
    std::function<void(IKMGUI&)> act;
    std::function<void(IKMGUI&)> check;
};

const std::vector<CouplingCase>& couplingCases() {
    // Each case runs in a new window on an empty settings store, so it begins from the first
    // start: the Kindle Scribe Colorsoft with MOBI/AZW3. Some cases act again inside their check,
    // to look at the way back in the same window.
    static const std::vector<CouplingCase> cases = {
        {"Other shows the gamma and custom-size rows and links the device list",
         [](IKMGUI& g) { chooseDevice(g, "Other"); },
         [](IKMGUI& g) {
             // The modes seen in these cases are 1 with neither extra row, 2 with the gamma row
             // alone and 3 with gamma and custom size.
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
             // The device has moved the format to CBZ, and output split is enabled for MOBI only.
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
             // Starting from CBZ makes the case mean something: the device choice has to move the
             // format back to index 0, and the hint has to follow that new format rather than the
             // old one.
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
             // The rows are joined, so the search covers the whole list. The text looked for is
             // the start of the Colorsoft hint, which the device's own name does not contain.
             QVERIFY(!rowTexts(g).join('\n').contains("Colorsoft MOBI/EPUB"));
             QVERIFY(g.colorBox->isChecked());
             QVERIFY(!g.upscaleBox->isEnabled());
             QVERIFY(!g.upscaleBox->isChecked());
         }},
        {"a Kobo unchecks and disables Panel View and selects EPUB",
         [](IKMGUI& g) {
             // Goes through a Kindle first, so that Panel View is in use and the Kobo has
             // something to take away.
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
             // These boxes are checked beforehand, so that finding them unchecked later proves
             // that webtoon mode cleared them.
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
             // A partly checked border box stands for white margins;
             // optionsSnapshotFollowsTheWidgets shows the same state as white_borders.
             QCOMPARE(g.borderBox->checkState(), Qt::PartiallyChecked);
             QVERIFY(g.croppingWidget->isHidden());
             // Webtoon mode unchecks the cropping box, and that hides the cropping row and resets
             // the power to 1.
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
             // On and off again in one go: what is checked afterwards is the state that leaving
             // the mode sets, not the one from before it.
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
             // Leaving webtoon mode enables boxes again, but must not enable those that the chosen
             // device keeps disabled. On this Scribe that is upscale.
             chooseDevice(g, "Kindle Scribe 1/2");
             g.webtoonBox->setCheckState(Qt::Checked);
             g.webtoonBox->setCheckState(Qt::Unchecked);
         },
         [](IKMGUI& g) {
             QVERIFY(!g.upscaleBox->isEnabled());
             QVERIFY(g.qualityBox->isEnabled());
             // The second half runs in the same window: on a Kobo it is Panel View that stays
             // disabled, while upscale is enabled again.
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
             // HQ Panel View checks upscale and locks it, also on a device that gives no warning.
             QVERIFY(!g.upscaleBox->isEnabled());
             QCOMPARE(g.upscaleBox->checkState(), Qt::Checked);
         }},
        {"HQ Panel View on Kindle Voyage gives three warnings; back to two panels restores upscale",
         [](IKMGUI& g) {
             chooseDevice(g, "Kindle Voyage");
             g.qualityBox->setCheckState(Qt::Checked);
         },
         [](IKMGUI& g) {
             // Takes the last three rows, so their order counts as well as their text, and the
             // start-up tips before them do not matter.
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
             // Leaving HQ gives back the device's own default for upscale, which is off here,
             // rather than keeping the check that HQ had set.
             QCOMPARE(g.upscaleBox->checkState(), Qt::Unchecked);
         }},
        {"PNG on a Scribe with MOBI warns once",
         [](IKMGUI& g) {
             chooseDevice(g, "Kindle Scribe 1/2");
             // A partly checked MozJPEG box means PNG; the options record then has forcepng set
             // and mozjpeg clear.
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
             // First PNG on a device that is no Scribe, then CBZ on a Scribe. The box goes to
             // checked and back, so that its change is handled once more while the Scribe and CBZ
             // are both selected.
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
             // Real key events are sent, as a user's typing would, instead of setting the text
             // from code.
             QTest::keyClicks(g.titleEdit, "Vol");
         },
         [](IKMGUI& g) {
             QCOMPARE(g.metadataTitleBox->checkState(), Qt::Unchecked);
             QCOMPARE(g.titleEdit->text(), QString("Vol"));
             // The coupling works both ways: checking the box again throws the typed title away.
             g.metadataTitleBox->setCheckState(Qt::Checked);
             QCOMPARE(g.titleEdit->text(), QString());
         }},
        {"File Fusion unchecks and disables Metadata Title, and gives it back",
         [](IKMGUI& g) {
             // Checked first, so that file fusion has to uncheck it as well as disable it.
             g.metadataTitleBox->setCheckState(Qt::Checked);
             g.fileFusionBox->setCheckState(Qt::Checked);
         },
         [](IKMGUI& g) {
             QCOMPARE(g.metadataTitleBox->checkState(), Qt::Unchecked);
             QVERIFY(!g.metadataTitleBox->isEnabled());
             // Ending fusion enables the box again; the case does not ask for the earlier check
             // mark.
             g.fileFusionBox->setCheckState(Qt::Unchecked);
             QVERIFY(g.metadataTitleBox->isEnabled());
         }},
        {"the 200MB formats uncheck and disable the chunk size; EPUB gives it back",
         [](IKMGUI& g) {
             // Checked while the default format still allows it, so that the change to index 6 has
             // to clear it.
             g.chunkSizeCheckBox->setCheckState(Qt::Checked);
             chooseFormat(g, 6);
         },
         [](IKMGUI& g) {
             QCOMPARE(g.chunkSizeCheckBox->checkState(), Qt::Unchecked);
             QVERIFY(!g.chunkSizeCheckBox->isEnabled());
             QVERIFY(g.chunkSizeWidget->isHidden());
             // Going from one 200 MB format to the other must keep the box disabled; only EPUB at
             // index 1 enables it.
             chooseFormat(g, 7);
             QVERIFY(!g.chunkSizeCheckBox->isEnabled());
             chooseFormat(g, 1);
             QVERIFY(g.chunkSizeCheckBox->isEnabled());
         }},
        {"in webtoon mode a format change keeps the chunk size as it is",
         [](IKMGUI& g) {
             // Index 6 disables the chunk size before webtoon mode starts. The change to EPUB,
             // which gives it back in the case above, must not do so while the mode is on.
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
             // isHidden() tells whether the row itself was hidden, independent of whether its
             // window is on screen.
             QVERIFY(!g.chunkSizeWidget->isHidden());
             QVERIFY(!g.jpegQualityWidget->isHidden());
             g.chunkSizeCheckBox->setCheckState(Qt::Unchecked);
             g.jpegQualityBox->setCheckState(Qt::Unchecked);
             QVERIFY(g.chunkSizeWidget->isHidden());
             QVERIFY(g.jpegQualityWidget->isHidden());
         }},
        {"output split is for MOBI only",
         [](IKMGUI& g) {
             // Possible because the first start selects MOBI. The change to another format must
             // both uncheck and disable the box.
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
             // A slider value of 150 stands for a power of 1.50. Unchecking the box has to undo
             // it, so the expected 1.0 cannot be just the initial value.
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
             // The value is moved away from the start first, so that 7 arrives as a real change.
             g.gammaSlider->setValue(183);
             g.gammaSlider->setValue(7);
         },
         [](IKMGUI& g) {
             // Slider values snap to steps of 5 and are divided by 100: 7 becomes 5 and then 0.05,
             // which the label calls Auto; 183 becomes 185 and is shown as 1.85.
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
             // With the custom size of Other, switching custom gamma on and off must end in mode 3
             // again, not in mode 1.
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

// Qt Test runs the private slots one after another, with init() before each of them and before
// each data row; a slot ending in _data supplies the rows for the one named without it. Tests
// share the application and the private folder of main(), so they use different file names and put
// back the environment variables they change.
class TestIKMGUI : public QObject {
    Q_OBJECT
private slots:
    void init() {
        // Empties the store, so that a test begins as a first start whatever the one before it
        // saved. The store lies in the private folder, since main() has set the path before the
        // first test.
        QSettings(SETTINGS_ORGANISATION, SETTINGS_APPLICATION).clear();
        QSettings(SETTINGS_ORGANISATION, SETTINGS_APPLICATION).sync();
    }

    void firstStartWithAnEmptyStore() {
        // What a killed run leaves: a work folder of ours that nobody holds any more.
        const QString leftover = QString::fromStdString(
            test::killedRunsTempFolder(privateRoot->filePath("tmp").toStdString()).string());
        // Puts a file into the abandoned folder, so the sweep at start has to remove a folder that
        // is not empty.
        makeFile("tmp/" + QFileInfo(leftover).fileName() + "/page.png");
        Window w;
        IKMGUI& g = w.gui;
        QCOMPARE(g.deviceBox->currentIndex(), 0);
        QCOMPARE(g.deviceBox->currentText(), QString("Kindle Scribe Colorsoft"));
        QCOMPARE(g.formatBox->currentText(), QString("MOBI/AZW3"));
        // The count includes the separators between device groups, so valid indexes run from 0 to
        // 48; the test of stored indexes relies on this.
        QCOMPARE(g.deviceBox->count(), 49);
        QCOMPARE(g.formatBox->count(), 9);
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
        // Only the first three rows are compared in order. Further rows depend on which tools were
        // found and are counted on their own.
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
        // The label keeps the tags, while the row's text above is the same sentence without them
        // and with the blanks in front.
        QCOMPARE(label->text(),
                 QString("<b>Tip:</b> Hover mouse over options to see additional information in "
                         "tooltips."));
        QVERIFY(!g.jobList->item(0)->icon().isNull());
        // KindleGen is not on this test's search path.
        QVERIFY(!g.kindleGenFound());
        QCOMPARE(countRows(g, kindleGenMissing()), 1);
        // The controller has swept the temporary folder by the time its constructor returns.
        QVERIFY(!QFileInfo::exists(leftover));
        QCOMPARE(w.window.windowTitle(), QString("Inkmason " IKM_VERSION));
        // 500 by 500 on Linux, as far as the layout's minimum allows.
        QCOMPARE(w.window.size(), QSize(500, 500).expandedTo(w.window.minimumSizeHint()));
        QVERIFY(g.jobs().empty());
    }

    void noNewUserTipAfterFiveRunsAndNoArchiveTool() {
        // Stored before the window is built, because the start number decides at start whether the
        // new user tip is shown.
        QSettings(SETTINGS_ORGANISATION, SETTINGS_APPLICATION).setValue("startNumber", 5);
        // An empty list says that the search for archive tools found none, unlike the default
        // probe of Window.
        Window w(GuiToolProbe{std::vector<std::string>{}});
        const QStringList rows = rowTexts(w.gui);
        QVERIFY(!rows.join('\n').contains("new user"));
        QCOMPARE(countRows(w.gui, message("Install 7z (link) to enable CBZ/CBR/ZIP/etc processing.")), 1);
        // Without any archive tool only PDF files are taken.
        w.gui.handleMessage(makeFile("in/Upper.CBZ"));
        w.gui.handleMessage(makeFile("in/doc.pdf"));
        // Making the same file again gives the same path, so this names the PDF accepted above.
        // The archive was refused in spite of its known extension, and left a message instead of a
        // job.
        QCOMPARE(w.gui.jobs(), std::vector<QString>{makeFile("in/doc.pdf")});
        QCOMPARE(countRows(w.gui, message("Unsupported file type for " + makeFile("in/Upper.CBZ"))), 1);
    }

    void storedIndexesOnASeparatorOrBeyondSelectTheFirstDevice() {
        // Of 49 rows, index 8 is a separator, 49 is the first index past the end and 400 is far
        // beyond it. The stored format 99 is likewise beyond the 9 formats.
        for (const int stored : {8, 49, 400}) {
            QSettings store(SETTINGS_ORGANISATION, SETTINGS_APPLICATION);
            store.setValue("lastDevice", stored);
            store.setValue("currentFormat", 99);
            // Written out before the window is built, so that its own settings object reads these
            // values.
            store.sync();
            Window w;
            QCOMPARE(w.gui.deviceBox->currentIndex(), 0);
            QCOMPARE(w.gui.formatBox->currentIndex(), 0);
        }
    }

    void restartRestoresEveryStoredOption() {
        // Declared outside the block, since it has to outlive the first window and be compared
        // with the second one.
        QVariantMap saved;
        {
            Window w;
            IKMGUI& g = w.gui;
            // The device comes first: choosing it sets the format and several boxes, which would
            // overwrite choices made before it.
            chooseDevice(g, "Other");
            chooseFormat(g, 2);  // CBZ instead of the device's EPUB
            g.widthBox->setValue(1264);
            g.heightBox->setValue(1680);
            g.gammaBox->setCheckState(Qt::Checked);
            g.gammaSlider->setValue(180);
            g.croppingBox->setCheckState(Qt::PartiallyChecked);
            // The slider is set after the cropping box for the same reason that matters on
            // restore: a change of the box can reset the power.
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
            // Closing is what writes the settings; the store is read only after it has succeeded.
            QVERIFY(w.window.close());
            saved = QSettings(SETTINGS_ORGANISATION, SETTINGS_APPLICATION).value("options").toMap();
            QCOMPARE(QSettings(SETTINGS_ORGANISATION, SETTINGS_APPLICATION).value("startNumber").toInt(), 1);
        }
        // The sliders are stored with their raw positions, so 180 stands for a gamma of 1.80 and
        // 150 for a power of 1.50.
        QCOMPARE(saved.value("gammaSlider").toDouble(), 180.0);
        QCOMPARE(saved.value("croppingPowerSlider").toDouble(), 150.0);

        Window w;
        IKMGUI& g = w.gui;
        QCOMPARE(g.deviceBox->currentText(), QString("Other"));
        QCOMPARE(g.formatBox->currentText(), QString("CBZ"));
        QCOMPARE(w.window.size(), QSize(720, 980));
        // The stored keys are the object names of the widgets, so each key leads back to its box.
        // Keys that belong to neither a check box nor a spin box, such as the sliders, are passed
        // over here and checked by their effect below.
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
        // File fusion was stored as checked, and restoring it must disable Metadata Title just as
        // a click does.
        QVERIFY(!g.metadataTitleBox->isEnabled());
    }

    void restoredWebtoonModeKeepsTheBoxesItDisables() {
        {
            // The first window is closed and destroyed in this block, so the second one has only
            // the store to go by.
            Window w;
            chooseDevice(w.gui, "Kindle Voyage");
            w.gui.webtoonBox->setCheckState(Qt::Checked);
            QVERIFY(w.window.close());
        }
        Window w;
        QVERIFY(w.gui.webtoonBox->isChecked());
        QVERIFY(!w.gui.mangaBox->isEnabled());
        QCOMPARE(w.gui.borderBox->checkState(), Qt::PartiallyChecked);
        // Leaving webtoon mode checks autocontrast, so finding it unchecked shows that restoring
        // did not pass through that step.
        QCOMPARE(w.gui.autocontrastBox->checkState(), Qt::Unchecked);
    }

    void sourcesByMessage() {
        Window w;
        IKMGUI& g = w.gui;
        const QString comic = makeFile("in/Comic.cbz");
        // Blanks and characters outside ASCII in the name show that the path survives the way
        // through UTF-8 bytes.
        const QString folder = makeFolder(QString::fromUtf8("in/\xC3\x89t\xC3\xA9 \xE6\xBC\xAB\xE7\x94\xBB"));
        const QString text = makeFile("in/notes.txt");
        // "ARISE" is the message that carries no source: it adds no job and leaves the tips alone.
        g.handleMessage("ARISE");
        QVERIFY(rowTexts(g).size() >= 3);  // the tips stay until a job comes
        g.handleMessage(comic);
        QCOMPARE(g.jobList->count(), 1);  // the tips were cleared
        // From another instance, as UTF-8 bytes.
        emit qobject_cast<QApplicationMessaging*>(qApp)->messageFromOtherInstance(folder.toUtf8());
        g.handleMessage(comic);  // once only
        // The file does not exist. The job list checked below shows that such a path is not taken.
        g.handleMessage(makeFolder("in") + "/missing.cbz");
        g.handleMessage(text);
        QCOMPARE(g.jobs(), (std::vector<QString>{comic, folder}));
        QCOMPARE(rowTexts(g).last(), message("Unsupported file type for " + text));
        // While converting, messages only raise the window.
        g.modeConvert(0);
        g.handleMessage(makeFile("in/Other.cbr"));
        QCOMPARE(g.jobs().size(), std::size_t{2});
        // Back to the idle state, so that the window is not left as if a run were going on.
        g.modeConvert(1);
    }

    void probeWithoutDataLeavesTheListAlone() {
        Window w;
        const QStringList before = rowTexts(w.gui);
        // Connects to the application's own socket and closes without sending, as a program does
        // that only asks whether an instance is running.
        QLocalSocket probe;
        probe.connectToServer(qobject_cast<QApplicationMessaging*>(qApp)->key(), QIODevice::WriteOnly);
        QVERIFY(probe.waitForConnected(5000));
        probe.disconnectFromServer();
        // That nothing happens can only be seen after giving the event loop time to deliver
        // something.
        QTest::qWait(300);
        QCOMPARE(rowTexts(w.gui), before);
    }

    void messageAndSpacerRows() {
        Window w;
        IKMGUI& g = w.gui;
        // Removes the start-up tips, so that the rows below count from 0.
        g.clearJobs();
        g.addMessage("Step <b>one</b>", "info", false);
        g.addMessage("", "", false);  // the spacer the driver puts between groups of warnings
        QCOMPARE(rowTexts(g), QStringList({message("Step one"), message("")}));
        // The spacer has neither text nor icon, and like other message rows it must not be taken
        // for a job.
        QVERIFY(g.jobList->item(1)->icon().isNull());
        QVERIFY(g.jobs().empty());
        // A replacing message takes the place of the last row, whatever it is.
        g.addMessage("Step two...", "info", true);
        QCOMPARE(rowTexts(g), QStringList({message("Step one"), message("Step two...")}));
        // The row's own text is fully transparent, because the label paints it; otherwise both
        // would be drawn over each other.
        QCOMPARE(g.jobList->item(1)->foreground().color().alpha(), 0);
        // Queued from another thread through the window's signal.
        std::thread([&w] { emit w.window.addMessage("From a worker", "warning", false); }).join();
        QTRY_COMPARE(rowTexts(g).last(), message("From a worker"));
    }

    void rowsTakeTheHeightOfTheirTextAndWrapAtTheListsWidth() {
        Window w;
        IKMGUI& g = w.gui;
        // The first start on Linux: the start-up tips at the form's smallest size.
        QCOMPARE(w.window.size(), QSize(540, 611));
        settleList(g.jobList);
        checkRowsShownWhole(g.jobList);
        QVERIFY(!QTest::currentTestFailed());
        const int line = g.jobList->fontMetrics().height();
        // A two-line message of a refused run is shown whole.
        chooseDevice(g, "Kobo Libra 2");
        // A title together with two sources is refused, so the one-byte PDF files are not
        // converted. The refusal also ends with conversionFinished, which convertToTheEnd waits
        // for.
        g.titleEdit->setText("My Title");
        g.handleMessage(makeFile("wrap/a.pdf"));
        g.handleMessage(makeFile("wrap/b.pdf"));
        QVERIFY(convertToTheEnd(g));
        QCOMPARE(rowTexts(g).first(),
                 message("Process Failed. Custom title can't be set when processing more "
                         "than 1 source.Did you forget to check fusion?"));
        g.titleEdit->clear();
        // Leaves just the failure row at index 0. takeItem hands the item over to the caller,
        // hence the delete.
        while (g.jobList->count() > 1) {
            delete g.jobList->takeItem(1);
        }
        settleList(g.jobList);
        QVERIFY(g.jobList->visualItemRect(g.jobList->item(0)).height() >= 2 * line);
        checkRowsShownWhole(g.jobList);
        QVERIFY(!QTest::currentTestFailed());
        // A long path without blanks wraps, as a job and inside a message.
        const QString path = "/" + QString("folder/").repeated(40) + "Volume 01.cbz";
        // Added to the list directly, since handleMessage would not take a path that does not
        // exist.
        g.jobList->addItem(new QListWidgetItem(path));
        g.addMessage("<b>[1/1] Source:</b> " + path, "info", false);
        settleList(g.jobList);
        QVERIFY(g.jobList->visualItemRect(g.jobList->item(1)).height() >= 3 * line);
        QVERIFY(g.jobList->visualItemRect(g.jobList->item(2)).height() >= 3 * line);
        QCOMPARE(g.jobList->item(1)->text(), path);
        QCOMPARE(g.jobList->item(2)->text(), message("[1/1] Source: " + path));
        checkRowsShownWhole(g.jobList);
        QVERIFY(!QTest::currentTestFailed());
        // Many rows: the last one ends inside the viewport, above no scroll bar.
        for (int i = 0; i < 30; ++i) {
            g.addMessage(QString("Row %1 of a run with a long text that wraps on a narrow list").arg(i),
                         "info", false);
        }
        settleList(g.jobList);
        QVERIFY(g.jobList->verticalScrollBar()->isVisible());
        checkRowsShownWhole(g.jobList);
        QVERIFY(!QTest::currentTestFailed());
        const QRect last = g.jobList->visualItemRect(g.jobList->item(g.jobList->count() - 1));
        // With its top at 0 or below and its bottom above the lower edge, the last row is wholly
        // visible, so the list has scrolled to the newest message.
        QVERIFY(last.top() >= 0);
        QVERIFY(last.bottom() < g.jobList->viewport()->height());
        // A wider window takes the rows to fewer lines.
        const int narrow = g.jobList->visualItemRect(g.jobList->item(1)).height();
        w.window.resize(1200, 611);
        settleList(g.jobList);
        QVERIFY(g.jobList->visualItemRect(g.jobList->item(1)).height() < narrow);
        checkRowsShownWhole(g.jobList);
        QVERIFY(!QTest::currentTestFailed());
    }

    void dropsOfFilesAndFolders() {
        Window w;
        IKMGUI& g = w.gui;
        const QString b = makeFile("drop/b.cb7");
        const QString a = makeFolder("drop/a folder");
        QMimeData data;
        // Four entries: an archive, one folder written with and without a slash at the end, and a
        // text file. The two spellings of the folder must end up as one job.
        data.setUrls({QUrl::fromLocalFile(b), QUrl::fromLocalFile(a + "/"), QUrl::fromLocalFile(a),
                      QUrl::fromLocalFile(makeFile("drop/c.txt"))});
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(g.centralWidget, &enter);
        // A drag that is not accepted on entering would get no drop in a real session, so this is
        // checked before the drop is sent.
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(g.centralWidget, &drop);
        // Sorted by row text: the message row (leading blanks) first, then the jobs.
        QCOMPARE(rowTexts(g),
                 QStringList({message("Unsupported file type for " + makeFile("drop/c.txt")), a, b}));
        // The message row is no job, so only the folder and the archive remain.
        QCOMPARE(g.jobs(), (std::vector<QString>{a, b}));
    }

    void kindleFolderGuard() {
        Window w;
        const QString documents = makeFolder("Kindle/documents");
        // A documents folder with system/thumbnails beside it is the layout by which the guard
        // knows a Kindle.
        makeFolder("Kindle/system/thumbnails");
        const int before = w.gui.jobList->count();
        // The Manga folder has not been created: the guard has to recognise a place below
        // documents even when the path does not exist yet.
        QVERIFY(w.gui.is_directory_on_kindle(documents + "/Manga"));
        QCOMPARE(rowTexts(w.gui).last(), message("Cannot select Kindle as output directory"));
        QVERIFY(!w.gui.is_directory_on_kindle(makeFolder("Books")));
        // Exactly one row more: the refused folder left a message, the accepted one did not.
        QCOMPARE(w.gui.jobList->count(), before + 1);
    }

    void closeIsRefusedDuringAConversion() {
        Window w;
        IKMGUI& g = w.gui;
        // No worker runs here; only the window's state says that a conversion is going on.
        g.modeConvert(0);
        QCOMPARE(g.convertButton->text(), QString("Abort"));
        QVERIFY(!g.fileButton->isEnabled());
        QVERIFY(g.directoryButton->isEnabled());
        // close() gives false when the close event is refused, and the window must then still be
        // visible.
        QVERIFY(!w.window.close());
        QVERIFY(w.window.isVisible());
        QCOMPARE(rowTexts(g).last(), message("The process will be interrupted. Please wait."));
        // The refused close has already asked for the abort, so the conversion no longer counts as
        // running and the button waits disabled.
        QVERIFY(!g.conversionRunning());
        QVERIFY(!g.convertButton->isEnabled());
        QVERIFY(!g.trayIcon().isVisible());
        // The settings were written all the same.
        QCOMPARE(QSettings(SETTINGS_ORGANISATION, SETTINGS_APPLICATION).value("startNumber").toInt(), 1);
        // While the abort is under way the window stays too.
        QVERIFY(!w.window.close());
        g.modeConvert(1);
        // There is no worker whose end would bring the window back to idle, so the test does it by
        // hand before it closes the window.
        g.convertButton->setEnabled(true);
        QVERIFY(w.window.close());
    }

    void convertChecksTheListAndTheSize() {
        Window w;
        IKMGUI& g = w.gui;
        g.convertStart();
        // The whole list is compared: the tips are gone and the error is the only row left.
        QCOMPARE(rowTexts(g), QStringList({message("No files selected! Please choose files to convert.")}));
        chooseDevice(g, "Other");
        g.handleMessage(makeFile("conv/a.pdf"));
        QCOMPARE(g.jobs().size(), std::size_t{1});  // the error row went with the new job
        g.convertStart();
        // A refusal clears the jobs too, which is why the same file is handed in again for the
        // next check.
        QCOMPARE(rowTexts(g), QStringList({message("Target resolution is not set!")}));
        // MOBI without KindleGen is refused before anything starts.
        chooseDevice(g, "Kindle Voyage");
        g.handleMessage(makeFile("conv/a.pdf"));
        g.convertStart();
        QCOMPARE(rowTexts(g), QStringList({kindleGenMissing()}));
        // The row names the way on by the format list's own text.
        auto* label = qobject_cast<QLabel*>(g.jobList->itemWidget(g.jobList->item(0)));
        QVERIFY(label != nullptr);
        // The label has a line break where the row's plain text runs on without one.
        QVERIFY(label->text().contains("<br>Choose the format \"AZW3 (no KindleGen)\""));
        // The format named in the message must exist in the list under just that name, or the
        // advice would lead nowhere.
        QVERIFY(g.formatBox->findText("AZW3 (no KindleGen)") >= 0);
    }

    void twoJobsConvertFromTheWindowAsTheCommandLineDoes() {
        // Each side gets its own copies, because the books are written beside their sources and
        // the second run would otherwise meet the results of the first.
        const fs::path gui = scratchPath("e2e/gui");
        const fs::path cli = scratchPath("e2e/cli");
        const char* cbz = "cbz/comicbox/Captain Science #001.cbz";
        const char* folder = "folders/comicbox-Captain Science 001";
        const fs::path a = copyFixture(cbz, gui / "Captain.cbz");
        const fs::path b = copyFixture(folder, gui / "Captain folder");
        copyFixture(cbz, cli / "Captain.cbz");
        copyFixture(folder, cli / "Captain folder");
        Window w;
        IKMGUI& g = w.gui;
        chooseDevice(g, "Kobo Libra 2");
        g.handleMessage(QString::fromStdString(a.string()));
        g.handleMessage(QString::fromStdString(b.string()));
        // The command line with the same options record.
        const std::vector<std::string> args = {"--profile",  "KoL", "--format",        "EPUB", "--upscale",
                                               "--cropping", "2",   "--croppingpower", "1"};
        Options fromWindow = g.optionsSnapshot();
        Options fromArgs = makeParser().parse(args).options;
        // The snapshot covers the widgets and not the job, so both records get the same input and
        // any difference left lies in the options.
        fromWindow.input = fromArgs.input = {a.string()};
        // The encoded text is compared rather than single fields, so a difference in any encoded
        // option fails the test and shows up in the message.
        QCOMPARE(QString::fromStdString(encodeOptions(checkOptions(fromWindow))),
                 QString::fromStdString(encodeOptions(checkOptions(fromArgs))));

        BarLog bar(w);
        QVERIFY(convertToTheEnd(g));
        const QStringList rows = rowTexts(g);
        QCOMPARE(rows.count(message("Creating EPUB files... Done!")), 2);
        // Jobs are numbered from 1 in list order, and the total counts both.
        QVERIFY(rows.contains(message("[1/2] Source: ") + QString::fromStdString(a.string())));
        QVERIFY(rows.contains(message("[2/2] Source: ") + QString::fromStdString(b.string())));
        QCOMPARE(rows.last(), message("All jobs completed."));
        QVERIFY(bar.commands.contains("[1/2] Processing images"));
        QVERIFY(bar.commands.contains("[2/2] Compressing EPUB files"));
        QList<int> stages;
        checkStages(bar.commands, stages);
        // Per job: busy, the pages, busy, the book (one volume, plus one).
        QCOMPARE(stages.size(), 8);
        QCOMPARE(stages.count(2), 2);
        QVERIFY(g.progressBar->isHidden());
        QCOMPARE(g.convertButton->text(), QString("Convert"));
        QVERIFY(g.deviceBox->isEnabled());
        // Both work folders are gone once the run has ended.
        QVERIFY(workFolders().isEmpty());

        std::vector<std::string> cliArgs = args;
        cliArgs.push_back((cli / "Captain.cbz").string());
        cliArgs.push_back((cli / "Captain folder").string());
        QProcess z2i;
        QStringList qargs;
        for (const std::string& arg : cliArgs) {
            qargs << QString::fromStdString(arg);
        }
        // The same arguments now go to the real program, followed by the two sources as the last
        // words.
        z2i.start(QStringLiteral(IKM_BINARY_DIR "/bin/ikm-z2i"), qargs);
        QVERIFY(z2i.waitForFinished(300000));
        QCOMPARE(z2i.exitCode(), 0);
        for (const char* name : {"Captain.kepub.epub", "Captain folder.kepub.epub"}) {
            const auto fromGui = maskedEntries(gui / name, scratchPath("e2e/x-gui") / name);
            const auto fromCli = maskedEntries(cli / name, scratchPath("e2e/x-cli") / name);
            // maskedEntries gives an empty map on failure, so the size is checked first; two empty
            // maps would pass the comparison below.
            QVERIFY2(fromGui.size() > 5, listing(gui).constData());
            QVERIFY2(fromGui == fromCli, name);
        }

        // The messages of the run stay until the next job comes.
        g.handleMessage(QString::fromStdString(a.string()));
        QCOMPARE(g.jobList->count(), 1);
    }

    void aCrashingWorkerEndsOnlyItsJob() {
        // The window's worker program: the crashing stand-in for "crash.cbz", the real one else.
        const fs::path dir = scratchPath("crash");
        const fs::path crash = copyFixture("cbz/comicbox/Captain Science #001.cbz", dir / "crash.cbz");
        const fs::path ok = copyFixture("folders/comicbox-Captain Science 001", dir / "ok");
        // The script reads the whole job description from standard input first. If that names
        // crash.cbz, it goes on to the crashing worker and the script exits with its status.
        // Otherwise the script replaces itself with the real worker and passes on the description
        // and its own arguments.
        writeScript(dir / "worker.sh",
                    "#!/bin/sh\ndoc=$(cat)\ncase \"$doc\" in *crash.cbz*)\n"
                    "  printf '%s\\n' \"$doc\" | IKM_FAKE_WORKER=crash " IKM_BINARY_DIR
                    "/test-tools/ikm-worker\n  exit $? ;;\nesac\n"
                    "printf '%s\\n' \"$doc\" | exec " IKM_BINARY_DIR "/bin/ikm-worker \"$@\"\n");
        GuiToolProbe tools{std::vector<std::string>{"tar", "7z"}};
        tools.workerProgram = QString::fromStdString((dir / "worker.sh").string());
        Window w(tools);
        IKMGUI& g = w.gui;
        chooseDevice(g, "Kobo Libra 2");
        g.handleMessage(QString::fromStdString(crash.string()));
        g.handleMessage(QString::fromStdString(ok.string()));
        QVERIFY(convertToTheEnd(g));
        const QStringList rows = rowTexts(g);
        const int crashed = rows.indexOf(QRegularExpression("^   The conversion ended without a result: .*"));
        // Above 0, because the row naming the job's source has to come before its failure.
        QVERIFY2(crashed > 0, qPrintable(rows.join('\n')));
        QVERIFY(rows.at(crashed + 1).startsWith(message("Error during conversion! Please consult wiki")));
        // The second job is announced only after the crash of the first, so the run went on
        // instead of ending.
        QVERIFY(rows.indexOf(message("[2/2] Source: ") + QString::fromStdString(ok.string())) > crashed);
        // One book is finished, that of the second job.
        QCOMPARE(rows.count(message("Creating EPUB files... Done!")), 1);
        QVERIFY(fs::exists(dir / "ok.kepub.epub"));
        QCOMPARE(rows.last(), message("All jobs completed."));
        // The crashed worker could not clean up after itself, yet its work folder must be gone.
        QVERIFY(workFolders().isEmpty());
    }

    void abortEndsTheJobAtOnce_data() {
        QTest::addColumn<QString>("during");
        QTest::newRow("extraction") << "extraction";
        QTest::newRow("image processing") << "image processing";
        QTest::newRow("KindleGen") << "KindleGen";
    }
    // Starts a run that would last far longer than the test allows, aborts it at a chosen moment
    // and measures the time until the run has ended. The data row decides which step hangs and
    // which progress command triggers the abort.
    void abortEndsTheJobAtOnce() {
        QFETCH(QString, during);
        // The first five letters, "extra", "image" and "Kindl", are distinct and free of blanks,
        // so each row has its own folder.
        const fs::path dir = scratchPath("abort-" + during.left(5));
        // Extraction: a 7-Zip that would take a minute. Image processing: many large pages,
        // after a first job that finishes. KindleGen: one that would take five minutes.
        writeScript(dir / "tools" / "7z", "#!/bin/sh\ncase \"$1\" in x) exec sleep 60 ;; esac\nexit 1\n");
        const PathFront tools(dir / "tools");
        const PathFront kindleGen(fs::path(IKM_BINARY_DIR) / "test-tools");
        // The worker and the tools it starts inherit this variable, which tells the KindleGen of
        // the test tools to hang.
        qputenv("IKM_FAKE_KINDLEGEN", "hang");
        std::vector<fs::path> sources;
        QString abortAfter;
        if (during == "extraction") {
            // A 7z archive: a ZIP is unpacked without any tool.
            sources.push_back(copyFixture("cb7/comicbox/Captain Science #001.cb7", dir / "in" / "book.cb7"));
            abortAfter = "1";
        } else if (during == "image processing") {
            sources.push_back(copyFixture("folders/comicbox-Captain Science 001", dir / "in" / "first"));
            // A first job that finishes comes before this one, so the test can also see that an
            // abort leaves earlier results alone.
            sources.push_back(test::bigPages(dir / "in" / "big", 96));
            abortAfter = "[2/2] Processing images";
        } else {
            sources.push_back(copyFixture("folders/comicbox-Captain Science 001", dir / "in" / "book"));
            abortAfter = "[1/1] Creating MOBI files";
        }
        Window w;
        IKMGUI& g = w.gui;
        // KindleGen only comes into play for MOBI, the format that goes with the Voyage; the Kobo
        // makes an EPUB.
        chooseDevice(g, during == "KindleGen" ? "Kindle Voyage" : "Kobo Libra 2");
        for (const fs::path& source : sources) {
            g.handleMessage(QString::fromStdString(source.string()));
        }
        BarLog bar(w);
        QElapsedTimer sinceAbort;
        bool armed = false;
        // Works in two steps. The awaited label arms the hook, and the next tick starts the clock
        // and aborts, so at least one step of that stage is done. Later ticks change nothing,
        // because the clock is then already valid.
        bar.onCommand = [&](const QString& command) {
            if (command == abortAfter) {
                armed = true;
            } else if (armed && !sinceAbort.isValid() && (command == "tick" || abortAfter == "1")) {
                // The first page is done (or the source is being extracted): Abort.
                sinceAbort.start();
                // During a run convertStart() is what the Abort button calls, so it ends the run
                // instead of starting another.
                g.convertStart();
            }
        };
        if (during == "extraction") {
            // Extraction announces nothing more: abort a moment after the job began.
            bar.onCommand = [&](const QString& command) {
                if (command == "1" && !sinceAbort.isValid()) {
                    // The delay gives the extraction time to start the hanging tool. The captured
                    // variables belong to this function, which is still waiting in convertToTheEnd
                    // when the timer fires.
                    QTimer::singleShot(500, &g, [&] {
                        sinceAbort.start();
                        g.convertStart();
                    });
                }
            };
        }
        QVERIFY(convertToTheEnd(g));
        // Removed as soon as the run is over, so that the following tests do not get a hanging
        // KindleGen.
        qunsetenv("IKM_FAKE_KINDLEGEN");
        // If the clock was not started, the run ended by itself and the measurements below would
        // mean nothing.
        QVERIFY(sinceAbort.isValid());
        qInfo().noquote() << "from Abort to the end of the run:" << sinceAbort.elapsed() << "ms";
        // Five seconds lie well below the minute or more that the hanging tools would take, so
        // passing means that the run did not wait for them.
        QVERIFY2(sinceAbort.elapsed() < 5000, qPrintable(QString::number(sinceAbort.elapsed())));
        const QStringList rows = rowTexts(g);
        QCOMPARE(rows.last(), message("Conversion interrupted."));
        QVERIFY(rows.contains(message("The process will be interrupted. Please wait.")));
        QVERIFY(!rows.contains(message("All jobs completed.")));
        QVERIFY(workFolders().isEmpty());
        // No output of the job that was interrupted; the one before it stays.
        const QByteArray left = during == "extraction"         ? "book.cb7"
                                : during == "image processing" ? "big, first, first.kepub.epub"
                                                               : "book";
        // The whole listing is compared: the sources and the finished first book are there, and no
        // partial output lies beside them.
        QCOMPARE(listing(dir / "in"), left);
        QVERIFY(g.convertButton->isEnabled());
        QCOMPARE(g.convertButton->text(), QString("Convert"));
    }

    void aPartlyCheckedOutputFolderIsOneNamedLikeTheSourcesFolder() {
        const fs::path series = scratchPath("output/Series");
        // The source's folder is called Series, so the output is expected in Series/Series/Vol
        // 1.kepub.epub.
        const fs::path source = copyFixture("folders/comicbox-Captain Science 001", series / "Vol 1");
        Window w;
        IKMGUI& g = w.gui;
        chooseDevice(g, "Kobo Libra 2");
        g.defaultOutputFolderBox->setCheckState(Qt::PartiallyChecked);
        g.handleMessage(QString::fromStdString(source.string()));
        QVERIFY(convertToTheEnd(g));
        QCOMPARE(rowTexts(g).last(), message("All jobs completed."));
        // Beside the source there is just the new folder; the book itself lies inside it.
        QCOMPARE(listing(series), QByteArray("Series, Vol 1"));
        QCOMPARE(listing(series / "Series"), QByteArray("Vol 1.kepub.epub"));
        // Convert again without a new job: the old rows go and the refusal comes.
        g.convertStart();
        QCOMPARE(rowTexts(g), QStringList({message("No files selected! Please choose files to convert.")}));
    }

    void closingDuringARunEndsItAndThenCloses() {
        const fs::path dir = scratchPath("close");
        // Extraction hangs for a minute, so the run is surely still going on when the window is
        // asked to close.
        writeScript(dir / "tools" / "7z", "#!/bin/sh\ncase \"$1\" in x) exec sleep 60 ;; esac\nexit 1\n");
        const PathFront tools(dir / "tools");
        // A 7z archive: a ZIP is unpacked without any tool.
        const fs::path source = copyFixture("cb7/comicbox/Captain Science #001.cb7", dir / "book.cb7");
        Window w;
        IKMGUI& g = w.gui;
        chooseDevice(g, "Kobo Libra 2");
        g.handleMessage(QString::fromStdString(source.string()));
        // Connected before the start, as the end of the run is awaited only further down.
        QSignalSpy finished(&g, &IKMGUI::conversionFinished);
        g.convertStart();
        // The visible bar shows that the run is under way, so the close below meets a working
        // conversion.
        QTRY_VERIFY(g.progressBar->isVisible());
        // The first close is refused but asks for the abort, which its message row shows.
        QVERIFY(!w.window.close());
        QVERIFY(w.window.isVisible());
        QCOMPARE(rowTexts(g).last(), message("The process will be interrupted. Please wait."));
        QVERIFY(!w.window.close());  // still ending
        // Ten seconds are allowed, far less than the sleeping tool needs, so the run ended because
        // of the close.
        QVERIFY(finished.wait(10000));
        QCOMPARE(rowTexts(g).last(), message("Conversion interrupted."));
        QVERIFY(workFolders().isEmpty());
        // Once the run has ended, the same call closes the window.
        QVERIFY(w.window.close());
    }

    void fusionRunsAsOneJob() {
        const fs::path dir = scratchPath("fusion");
        const fs::path a = copyFixture("cbz/comicbox/Captain Science #001.cbz", dir / "A.cbz");
        const fs::path b = copyFixture("folders/comicbox-Captain Science 001", dir / "B");
        Window w;
        IKMGUI& g = w.gui;
        chooseDevice(g, "Kobo Libra 2");
        g.fileFusionBox->setCheckState(Qt::Checked);
        // One source cannot be fused: nothing runs.
        g.handleMessage(QString::fromStdString(a.string()));
        // Even a refused fusion ends with conversionFinished, so the same helper can wait for it.
        QVERIFY(convertToTheEnd(g));
        QCOMPARE(
            rowTexts(g).first(),
            message("Fusion Failed. Fusion requires at least 2 sources. Did you forget to uncheck fusion?"));
        QVERIFY(!rowTexts(g).contains(message("Attempting file fusion")));
        QVERIFY(!rowTexts(g).join('\n').contains("Source:"));

        // The refusal dropped the job, so the first source has to be handed in again together with
        // the second.
        g.handleMessage(QString::fromStdString(a.string()));
        g.handleMessage(QString::fromStdString(b.string()));
        QVERIFY(convertToTheEnd(g));
        const QStringList rows = rowTexts(g);
        QCOMPARE(rows.at(0), message("Attempting file fusion"));
        // The fused folder is the worker's: wherever it is, the job converts it and it goes.
        QVERIFY2(rows.at(1).startsWith(message("Created fusion at ")), qPrintable(rows.join('\n')));
        // Cutting off the fixed beginning leaves the path of the fused folder, which the next row
        // must name as the only source.
        const QString fused = rows.at(1).mid(message("Created fusion at ").size());
        QCOMPARE(rows.at(2), message("[1/1] Source: ") + fused);
        QCOMPARE(rows.last(), message("All jobs completed."));
        QVERIFY2(fs::exists(dir / "A [fused].kepub.epub"), listing(dir).constData());
        // The fused folder is temporary and must be gone after the run.
        QVERIFY(!fs::exists(fused.toStdString()));
        // The book is named after the first source and lies beside it; both sources are still
        // there.
        QCOMPARE(listing(dir), QByteArray("A [fused].kepub.epub, A.cbz, B"));
    }

    void theEditorReadsAndSavesWhileTheWindowGoesOn() {
        // A 7-Zip that takes its time over the archive: it waits for a gate the test opens only
        // once the window has gone on (and gives up after a while, failing the read).
        const fs::path dir = scratchPath("editor-slow");
        const fs::path gate = dir / "gate";
        // Looked up before the script comes into PATH. The script needs the full path of the real
        // program, or it would find and start itself.
        const QString sevenZip = QStandardPaths::findExecutable("7z");
        QVERIFY(!sevenZip.isEmpty());
        // Checks for the gate every 0.1 seconds, at most 100 times, which makes about ten seconds.
        // Without a gate it then exits with 2; otherwise it becomes the real 7z with the same
        // arguments.
        writeScript(dir / "tools" / "7z", "#!/bin/sh\ni=0\nwhile [ ! -e '" + gate.string() +
                                              "' ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done\n"
                                              "[ -e '" +
                                              gate.string() + "' ] || exit 2\nexec " +
                                              sevenZip.toStdString() + " \"$@\"\n");
        const PathFront tools(dir / "tools");
        const fs::path cbz = copyFixture("cbz/kavita/ComicInfo_duplicateInfos.zip", dir / "BTOOOM.cbz");
        // The copy takes over the fixture's permissions, and the editor has to write to it later.
        fs::permissions(cbz, fs::perms::owner_read | fs::perms::owner_write);
        Window w;
        IKMGUI& g = w.gui;
        g.selectFileMetaEditor(QString::fromStdString(cbz.string()));
        // Back at once: the read goes on while the window takes events; the button waits.
        QVERIFY(!g.editorButton->isEnabled());
        QVERIFY(takeDialogs(w).isEmpty());
        // The dialog may not exist yet or may exist hidden; either is right while the read is
        // still waiting.
        auto* dialog = w.window.findChild<QDialog*>("editorDialog");
        QVERIFY(dialog == nullptr || !dialog->isVisible());
        // Only the existence of the file matters; its content is not read.
        writeScript(gate, "open");
        // The condition looks the dialog up again on each try, because the pointer taken above may
        // have been null.
        QTRY_VERIFY_WITH_TIMEOUT(
            (dialog = w.window.findChild<QDialog*>("editorDialog")) != nullptr && dialog->isVisible(), 30000);
        QVERIFY(g.editorButton->isEnabled());
        auto* series = dialog->findChild<QLineEdit*>("seriesLine");
        auto* save = dialog->findChild<QPushButton*>("okButton");
        QCOMPARE(series->text(), QString("BTOOOM!"));

        // The write waits for the gate too: the dialog stays, its form disabled, until it ends.
        fs::remove(gate);
        series->setText("Renamed");
        save->click();
        QVERIFY(dialog->isVisible());
        QVERIFY(!save->isEnabled());
        QVERIFY(!series->isEnabled());
        writeScript(gate, "open");
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->isVisible(), 30000);
        const QStringList failures = takeDialogs(w);
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join('\n')));
        // Reads the archive anew from disk, so the new name must have been written and not merely
        // be held by the dialog.
        QCOMPARE(QString::fromStdString(MetadataParser(cbz).data.Series), QString("Renamed"));
    }

    void aDamagedArchiveInTheEditorIsAnErrorDialog() {
        const fs::path dir = scratchPath("editor-damaged");
        fs::create_directories(dir);
        const fs::path cbz = dir / "damaged.cbz";
        // Begins with the signature of a ZIP entry and goes on with 5000 equal bytes, so the file
        // looks like an archive at first but has no valid content. The length is given with the
        // signature so that exactly four bytes are taken.
        writeScript(cbz, std::string("PK\x03\x04", 4) + std::string(5000, '\x55'));
        Window w;
        IKMGUI& g = w.gui;
        g.selectFileMetaEditor(QString::fromStdString(cbz.string()));
        // The button is disabled while the editor reads, so its return marks the end of the failed
        // read.
        QTRY_VERIFY_WITH_TIMEOUT(g.editorButton->isEnabled(), 30000);
        const QStringList dialogs = takeDialogs(w);
        // Exactly one dialog: the failure is reported once, and the editor itself does not open.
        QCOMPARE(dialogs.size(), 1);
        QVERIFY2(dialogs.first().startsWith("Failed to parse metadata!\n\n"), qPrintable(dialogs.first()));
        auto* editor = w.window.findChild<QDialog*>("editorDialog");
        QVERIFY(editor == nullptr || !editor->isVisible());
        // The window goes on: a job is taken as before.
        g.handleMessage(makeFile("editor-damaged/next.cbz"));
        QCOMPARE(g.jobs().size(), std::size_t{1});
    }

    void mobiRunsThroughEveryKindleGenResult_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QStringList>("rows");  // in this order among the rows
        // The listed rows need not be neighbours; other rows may stand between them.
        QTest::addColumn<QString>("dialog");    // the start of the one error dialog, or none
        // Only the beginning is given, since the rest of the text varies. An empty string means
        // that no dialog may appear.
        QTest::addColumn<bool>("mobi");         // the MOBI file is there
        const QString failed = "KindleGen failed to create MOBI!";
        QTest::newRow("ok") << "ok"
                            << QStringList{"Creating MOBI files... Done!", "Processing MOBI files... Done!",
                                           "All jobs completed."}
                            << QString() << true;
        QTest::newRow("warnings") << "warnings"
                                  << QStringList{"Processing MOBI files... Done!", "All jobs completed."}
                                  << QString() << true;
        QTest::newRow("error") << "error" << QStringList{failed, "All jobs completed."}
                               << "KindleGen error:\n\nError(" << false;
        QTest::newRow("too big") << "e23026"
                                 << QStringList{failed,
                                                "Created EPUB file was too big. Weird file structure?",
                                                "EPUB file: 0MB. Supported size: ~350MB."}
                                 << QString() << false;
        // No error dialog is expected here, unlike in the "error" row: the failure shows in the
        // list alone.
        QTest::newRow("fail") << "fail" << QStringList{failed} << QString() << false;
        // A run that ends well but writes nothing is a failed run of KindleGen.
        QTest::newRow("no MOBI written") << "nomobi" << QStringList{failed}
                                         << "KindleGen error:\n\nKindleGen wrote no MOBI file." << false;
    }
    // Runs one job with a fake KindleGen whose behaviour the mode selects, then checks the rows,
    // the dialogs and the files that remain.
    void mobiRunsThroughEveryKindleGenResult() {
        QFETCH(QString, mode);
        QFETCH(QStringList, rows);
        QFETCH(QString, dialog);
        QFETCH(bool, mobi);
        const PathFront tools(fs::path(IKM_BINARY_DIR) / "test-tools");
        qputenv("IKM_FAKE_KINDLEGEN", mode.toLatin1());
        const fs::path dir = scratchPath("mobi-" + mode);
        const fs::path source = copyFixture("folders/comicbox-Captain Science 001", dir / "book");
        Window w;
        IKMGUI& g = w.gui;
        // Makes sure that the fake tool was found through PATH; without it the conversion would be
        // refused before it starts.
        QVERIFY(g.kindleGenFound());
        chooseDevice(g, "Kindle Voyage");
        g.handleMessage(QString::fromStdString(source.string()));
        BarLog bar(w);
        QVERIFY(convertToTheEnd(g));
        qunsetenv("IKM_FAKE_KINDLEGEN");
        const QStringList all = rowTexts(g);
        int at = -1;
        for (const QString& row : rows) {
            // The search begins after the previous hit, which enforces the order. The text is
            // escaped, as it holds dots and other special characters, and anchored at the start
            // only, so a row may go on after it.
            const int found =
                all.indexOf(QRegularExpression("^" + QRegularExpression::escape(message(row))), at + 1);
            QVERIFY2(found > at, qPrintable(row + " in\n" + all.join('\n')));
            at = found;
        }
        const QStringList dialogs = takeDialogs(w);
        if (dialog.isEmpty()) {
            QVERIFY2(dialogs.isEmpty(), qPrintable(dialogs.join('\n')));
        } else {
            QCOMPARE(dialogs.size(), 1);
            QVERIFY2(dialogs.first().startsWith(dialog), qPrintable(dialogs.first()));
        }
        QCOMPARE(fs::exists(dir / "book.mobi"), mobi);
        // The EPUB KindleGen could not take stays, as with the command line.
        QCOMPARE(fs::exists(dir / "book.epub"), !mobi);
        // No intermediate file may stay beside the book, whatever the result was.
        QVERIFY(!fs::exists(dir / "book.mobi_toclean"));
        QVERIFY(workFolders().isEmpty());
        if (mobi) {
            QVERIFY(bar.commands.contains("[1/1] Creating MOBI files"));
            QList<int> stages;
            checkStages(bar.commands, stages);
            QCOMPARE(stages.last(), 3);  // one book: 2 x 1 + 1
        }
    }

    void azw3ThumbnailsGoToAMountedKindle() {
        const fs::path dir = scratchPath("azw3");
        const fs::path source = copyFixture("folders/comicbox-Captain Science 001", dir / "book");
        const fs::path kindle = dir / "kindle";
        fs::create_directories(kindle / "documents");
        fs::create_directories(kindle / "system" / "thumbnails");
        // One line in the form of the system's mount table: device, mount point, file system and
        // options. It makes the prepared folder appear as a mounted vfat volume.
        writeScript(dir / "mounts", "/dev/sdz1 " + kindle.string() + " vfat rw,nosuid 0 0\n");
        GuiToolProbe tools{std::vector<std::string>{"tar", "7z"}};
        tools.workerProgram = QStringLiteral(IKM_BINARY_DIR "/bin/ikm-worker");
        // The worker reads the mounts from this file, so the test needs no real device and does
        // not depend on what is mounted on the machine.
        tools.workerArguments = {"--mount-table", QString::fromStdString((dir / "mounts").string())};
        Window w(tools);
        IKMGUI& g = w.gui;
        chooseDevice(g, "Kindle Voyage");
        const int azw3 = g.formatBox->findText("AZW3 (no KindleGen)");
        QVERIFY(azw3 > 7);  // the stored indexes before it keep their formats
        chooseFormat(g, azw3);
        g.handleMessage(QString::fromStdString(source.string()));
        QVERIFY(convertToTheEnd(g));
        const QStringList rows = rowTexts(g);
        const int done = rows.indexOf(message("Creating AZW3 files... Done!"));
        QVERIFY2(done >= 0, qPrintable(rows.join('\n')));
        // The upload is reported right after the finished book.
        QCOMPARE(rows.at(done + 1), message("Kindle detected. Uploading covers... Done!"));
        QVERIFY(fs::exists(dir / "book.azw3"));
        const QStringList thumbnails =
            QDir(QString::fromStdString((kindle / "system" / "thumbnails").string())).entryList(QDir::Files);
        // One book gives one thumbnail. Its name holds a 36-character identifier between fixed
        // parts.
        QCOMPARE(thumbnails.size(), 1);
        QVERIFY2(QRegularExpression("^thumbnail_[0-9a-f-]{36}_EBOK_portrait\\.jpg$")
                     .match(thumbnails.first())
                     .hasMatch(),
                 qPrintable(thumbnails.first()));
    }

    void theSnapshotCrossesTheWorkerProtocolWhole() {
        // What the worker receives is the record the widgets give, every field as set.
        Window w;
        IKMGUI& g = w.gui;
        chooseDevice(g, "Kobo Libra 2");
        // This index stands for a format and a size limit together: the record below carries them
        // apart, as EPUB and a target size of 195.
        chooseFormat(g, 6);
        g.rotateBox->setCheckState(Qt::PartiallyChecked);
        g.gammaBox->setCheckState(Qt::Checked);
        g.gammaSlider->setValue(180);
        g.croppingBox->setCheckState(Qt::PartiallyChecked);
        g.croppingPowerSlider->setValue(150);
        g.jpegQualityBox->setCheckState(Qt::Checked);
        g.jpegQualitySpinBox->setValue(90);
        g.titleEdit->setText("Vol 1");
        Options o = g.optionsSnapshot();
        // A name that begins with a dash would look like an option on a command line; here it must
        // come through as plain input.
        o.input = {"-odd name.cbz"};
        // The same way that a job takes: checked, encoded for the worker and decoded on the other
        // side.
        const Options sent = decodeOptions(encodeOptions(checkOptions(o)));
        QCOMPARE(QString::fromStdString(sent.profile), QString("KoL"));
        QCOMPARE(QString::fromStdString(sent.format), QString("EPUB"));  // the 200 MB limit is a size
        QCOMPARE(sent.targetsize, std::optional<int>(195));
        // A partly checked rotate box gives 2.
        QCOMPARE(sent.splitter, 2);
        QCOMPARE(sent.gamma, 1.8);
        // Partly checked gives 1 here, while the full check gives 2, as
        // optionsSnapshotFollowsTheWidgets shows.
        QCOMPARE(sent.cropping, 1);
        QCOMPARE(sent.croppingp, 1.5);
        QCOMPARE(sent.jpegquality, std::optional<int>(90));
        QCOMPARE(QString::fromStdString(sent.title), QString("Vol 1"));
        // No author was typed, so the default from the record arrives.
        QCOMPARE(QString::fromStdString(sent.author), QString("defaultauthor"));
        QCOMPARE(sent.input, std::vector<std::string>{"-odd name.cbz"});
    }

    void faultsGoToTheCrashLogAndAnErrorDialog() {
        Window w;
        // Both exceptions leave a function that the event loop calls, so they have to be caught
        // outside of it, by the application. The first is an unexpected fault and leads to a
        // dialog and a log entry; the UserWarning after it becomes a mere message row.
        QTimer::singleShot(0, &w.window,
                           [] { throw std::runtime_error("Cannot read /home/u/secret/Comic.cbz"); });
        QTimer::singleShot(0, &w.window, [] { throw UserWarning("Nothing to convert here."); });
        QTRY_VERIFY(w.window.findChild<QMessageBox*>() != nullptr);
        auto* box = w.window.findChild<QMessageBox*>();
        // Lies below the data folder that main() sets through XDG_DATA_HOME.
        const QString log = QDir(privateRoot->path()).filePath("data/Brackwater/ikm9/crash.log");
        QCOMPARE(box->windowTitle(), QString("IKM - Error"));
        QVERIFY(box->text().startsWith("Cannot read /home/u/secret/Comic.cbz\n\nTraceback:\n"));
        QVERIFY2(box->text().endsWith("was added to " + log + "."), qPrintable(box->text()));
        box->close();
        QFile file(log);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray content = file.readAll();
        // The dialog shows the user the full path, while the log has it replaced, so that no file
        // names are kept there.
        QVERIFY(content.contains("message: Cannot read <removed>"));
        QVERIFY(!content.contains("secret"));
        // Retried, because the second timer may fire only after the dialog was found.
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
        // Each version has its own folder, so that the second row does not find the first one's
        // tool.
        const QString bin = makeFolder("kindlegen-" + version);
        // A script that prints a banner like KindleGen's, with the version after the letter V,
        // which is where the controller gets it from.
        const QString tool = makeFile("kindlegen-" + version + "/kindlegen",
                                      "#!/bin/sh\necho '*****'\necho ' Amazon kindlegen(Linux) V" +
                                          version.toUtf8() + " build 1028-0897292 '\n");
        // makeFile gives no right to execute, and without it the script would not count as a
        // program.
        QFile::setPermissions(tool, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const QByteArray path = qgetenv("PATH");
        // Changed only while the window is built, because that is when the controller looks for
        // KindleGen and asks its version.
        qputenv("PATH", bin.toLocal8Bit() + ":" + path);
        Window w;
        qputenv("PATH", path);
        QVERIFY(w.gui.kindleGenFound());
        // Version 2.9 is the first that passes without the message, so the two rows stand on both
        // sides of the limit.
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
        // A full check of the Panel View box means HQ and excludes autoscale.
        QVERIFY(o.hq && !o.autoscale);
        QVERIFY(o.upscale);  // HQ checks it
        // The partly checked border box gives white borders only.
        QVERIFY(o.white_borders && !o.black_borders);
        QCOMPARE(o.gamma, 1.8);
        QVERIFY(o.forcepng && !o.mozjpeg);
        // The cropping box was not touched: its full check from the first start gives 2, and the
        // power stays at 1.0.
        QCOMPARE(o.cropping, 2);
        QCOMPARE(o.croppingp, 1.0);
        QCOMPARE(QString::fromStdString(o.title), QString("Vol 1"));
        QCOMPARE(QString::fromStdString(o.author), QString("defaultauthor"));
        // Plain EPUB has no size limit and the chunk size box is unchecked, so no target size is
        // set at all.
        QVERIFY(!o.targetsize.has_value());
    }

    void couplings_data() {
        QTest::addColumn<int>("row");
        // A data row carries just the index; couplings() takes the functions from the same table,
        // whose order is fixed once it is built.
        for (int i = 0; i < static_cast<int>(couplingCases().size()); ++i) {
            QTest::newRow(couplingCases()[i].name) << i;
        }
    }
    void couplings() {
        QFETCH(int, row);
        Window w;
        const CouplingCase& c = couplingCases()[row];
        c.act(w.gui);
        // A failed check inside a helper such as chooseDevice returns from that helper only. Going
        // on would report follow-up failures that hide the first one.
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
    // root is declared before the application and so destroyed after it: the folder still exists
    // while the socket and the settings are closed.
    privateRoot = &root;
    // The folder must exist before TMPDIR names it, since programs expect to create files there
    // right away.
    QDir().mkpath(root.filePath("tmp"));
    // The environment is set before the application is built, because the single-instance socket
    // is made then and has to land in the private folder.
    qputenv("TMPDIR", root.filePath("tmp").toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", root.filePath("config").toLocal8Bit());
    qputenv("XDG_DATA_HOME", root.filePath("data").toLocal8Bit());
    // A short search path keeps out a KindleGen installed elsewhere, so the tests that expect it
    // to be missing hold. Tests that need one put its folder in front.
    qputenv("PATH", "/usr/bin:/bin");
    // Sends the user's settings to the private folder for objects created from now on, so it must
    // come before the first QSettings.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, root.filePath("config"));
    QApplicationMessaging app(argc, argv, QStringLiteral("IKM_test_controller"));
    // Made before the first window and kept until the tests are done, so that the resources are
    // there for all of them.
    ResourceBundle resources;
    TestIKMGUI test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_ikm_gui.moc"
