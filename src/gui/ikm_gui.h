#pragma once
// The controller of the main window: builds the form on it, restores and saves the settings,
// keeps the job list (which doubles as the message list), probes the outside tools, and keeps
// every option widget consistent with the device and format lists.
#include <QCloseEvent>
#include <QDropEvent>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/application_messaging.h"
#include "gui/crash_reporter.h"
#include "gui/device_list.h"
#include "gui/icons.h"
#include "gui/main_window.h"
#include "gui/progress_thread.h"
#include "gui/system_tray_icon.h"
#include "gui/ui_main_window.h"
#include "gui/worker_thread.h"
#include "options/options.h"

namespace ikm {

class IKMGUI_MetaEditor;

// What the controller finds of the outside tools; probed unless given (tests give them).
struct GuiToolProbe {
    std::optional<std::vector<std::string>> archiveTools;  // default: available_archive_tools()
    // The program that converts one job, and its arguments; default: ikm-worker beside this
    // program or in its helper folders (helperFolders()), without arguments.
    std::optional<QString> workerProgram;
    QStringList workerArguments;
};

// One conversion run as Convert hands it to the worker: the jobs in list order and the options
// record the widgets give (before checkOptions).
struct ConversionRequest {
    std::vector<QString> jobs;
    Options options;
    QString targetDirectory;
};

class IKMGUI : public QObject, public Ui_mainWindow {
    Q_OBJECT
public:
    IKMGUI(QApplicationMessaging& app, QMainWindowIKM& window, GuiToolProbe tools = {});
    ~IKMGUI() override;

    // --- state the worker and the tests read ---
    bool conversionRunning() const { return conversionAlive.load(); }
    bool kindleGenFound() const { return kindleGen; }
    int mode() const { return currentMode; }
    double gamma() const { return gammaValue; }
    double croppingPower() const { return croppingPowerValue; }
    const DeviceEntry& currentDevice() const;
    const FormatEntry& currentFormatEntry() const;
    // Job rows (no icon), in list order.
    std::vector<QString> jobs() const;
    // The options record the widgets give, on the converter's defaults.
    Options optionsSnapshot() const;
    SystemTrayIcon& trayIcon() { return *tray; }
    // True while a conversion run has jobs in hand.
    bool workerRunning() const { return worker->isRunning(); }

signals:
    // The worker ended its run (after the window went back to idle).
    void conversionFinished();

public slots:
    // Sources and messages.
    void handleMessage(const QString& text);
    void handleMessageBytes(const QByteArray& text) { handleMessage(QString::fromUtf8(text)); }
    void addMessage(const QString& message, const QString& icon, bool replace);
    void showDialog(const QString& message, const QString& kind);
    // An exception no handler caught: a user warning becomes a message row; a fault is
    // reported to the crash-report client (unless a file is just corrupted) and shown in an
    // error dialog with its trace and where the report went.
    void handleFault(const std::exception& e);
    void clearJobs();
    void selectFile();
    void selectDir();
    void selectFileMetaEditor(const QString& path = {});
    void selectDefaultOutputFolder();
    QString selectOutputFolder();
    void openWiki();
    void openKofi();
    void convertStart();
    void modeConvert(int state);
    void updateProgressbar(const QString& command);
    void hideProgressBar();
    void saveSettings(QCloseEvent* event);
    void dragAndDropAccepted(QDropEvent* event);
    bool is_directory_on_kindle(const QString& path);
    void detectKindleGen(bool startup = false);
    void display_kindlegen_missing();

    // Device list, format list and couplings.
    void modeChange(int mode);
    void changeDevice();
    void changeFormat(std::optional<int> index = std::nullopt);
    void changeGamma(int value);
    void changeCroppingPower(int value);
    void togglegammaBox(int state);
    void togglecroppingBox(int state);
    void togglejpegqualityBox(int state);
    void togglewebtoonBox(int state);
    void togglequalityBox(int state);
    void toggleImageFormatBox(int state);
    void togglechunkSizeCheckBox(int state);
    void toggletitleEdit(const QString& text);
    void togglefileFusionBox(int state);
    void togglemetadataTitleBox(int state);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The constructor's steps, in its order.
    void loadSettings();
    void makeConversionThreads(const GuiToolProbe& tools);
    void adjustForPlatform();
    void addStatusLinks();
    void addFirstTips();
    void connectSignals();
    void restoreChoices();
    void showWindow();
    void editSourceMetadata(QListWidgetItem* item);
    void openMetadataEditor(const QString& path);
    void addJob(const QString& path);
    void clearIfNeeded();
    void fillLists();
    void restoreOptions(const QVariantMap& stored);
    QVariantMap currentOptionsMap() const;
    QString stripTags(const QString& html) const;
    bool archiveToolAvailable() const { return tar || sevenzip; }
    // Hands a checked run to the conversion worker. Everything before it (the list, the output
    // folder, the custom size, KindleGen) has been checked by convertStart.
    void startWorker(const ConversionRequest& request);
    void requestAbort();

    QApplicationMessaging& app;
    QMainWindowIKM& window;
    std::unique_ptr<QSettings> settings;
    QString lastPath;
    QString defaultOutputFolder;
    int lastDevice = 0;
    int currentFormat = 0;
    int startNumber = 0;
    QString windowSize;
    QVariantMap options;
    std::unique_ptr<Icons> icons;
    SystemTrayIcon* tray = nullptr;
    std::unique_ptr<CrashReporter> crashReporter;
    std::atomic<bool> conversionAlive{false};
    std::atomic<bool> needClean{true};
    bool kindleGen = false;
    bool tar = false;
    bool sevenzip = false;
    double gammaValue = 1.0;
    double croppingPowerValue = 1.0;
    int currentMode = 1;
    QString targetDirectory;
    std::unique_ptr<IKMGUI_MetaEditor> editor;  // made on first use, reused for every edit
    // Declared last: they refer to the flags above and end before them.
    PulseCaption caption;
    std::unique_ptr<ProgressThread> progress;
    std::unique_ptr<WorkerThread> worker;
};

}  // namespace ikm
