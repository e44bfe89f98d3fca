/*
 * Drives the main window: it fills the form from the settings store and the device and format
 * tables, keeps options that depend on each other consistent, and gathers sources as rows of
 * jobList. A run starts in convertStart, which checks the input, takes the sources and an options
 * snapshot and passes them to startWorker. The worker and progress threads answer through signals
 * of the window, delivered as queued calls on the GUI thread. The threads and this class share two
 * flags: conversionAlive, cleared to request an abort, and needClean, which makes the next added
 * source or start empty the list first.
 */
#include "gui/ikm_gui.h"

#include <QApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QMimeData>
#include <QStyleFactory>
#include <QTreeView>
#include <QUrl>
#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "gui/job_list.h"
#include "gui/job_sources.h"
#include "gui/links.h"
#include "gui/meta_editor.h"
#include "gui/settings_store.h"
#include "options/options_parser.h"
#include "pipeline/job_runner.h"
#include "sources/comic_archive.h"
#include "startup/shared/errors.h"
#include "startup/shared/html_stripper.h"
#include "startup/shared/program_lookup.h"
#include "startup/shared/subprocess.h"
#include "startup/shared/system_info.h"
#include "startup/shared/temp_folder.h"
#include "startup/shared/trace.h"

namespace ikm {

namespace fs = std::filesystem;

namespace {

// Marks message rows apart from job rows even where an icon could not be loaded.
constexpr int ROW_KIND_ROLE = Qt::UserRole + 1;

// Names of the check boxes whose states the settings store keeps.
const QStringList& storedCheckBoxes() {
    // Each name is both the object name of a check box in the form and its key in the stored
    // options. currentOptionsMap looks the box up by this name and uses the result directly, so an
    // entry without a matching QCheckBox would dereference null.
    static const QStringList names = {"mangaBox",
                                      "rotateBox",
                                      "qualityBox",
                                      "gammaBox",
                                      "autoLevelBox",
                                      "autocontrastBox",
                                      "croppingBox",
                                      "interPanelCropBox",
                                      "upscaleBox",
                                      "borderBox",
                                      "webtoonBox",
                                      "outputSplit",
                                      "colorBox",
                                      "eraseRainbowBox",
                                      "disableProcessingBox",
                                      "pdfExtractBox",
                                      "metadataTitleBox",
                                      "mozJpegBox",
                                      "jpegQualityBox",
                                      "deleteBox",
                                      "spreadShiftBox",
                                      "fileFusionBox",
                                      "defaultOutputFolderBox",
                                      "noRotateBox",
                                      "rotateFirstBox",
                                      "maximizeStrips",
                                      "chunkSizeCheckBox"};
    return names;
}

// The text goes in as HTML, which lets callers pass markup such as a bold label. Both values are
// filled in by one arg call, so a percent sequence inside the address is not taken for a place
// marker.
QString link(const char* address, const QString& text) {
    return QStringLiteral("<a href=\"%1\">%2</a>").arg(QString::fromLatin1(address), text);
}

// A partly checked box counts as set. Several boxes have three states with a meaning of their own
// for the middle one, so code that needs a particular state compares checkState itself.
bool isSet(const QCheckBox* box) { return box->checkState() != Qt::Unchecked; }

// Going through UTF-16 keeps names outside ASCII intact, whatever narrow encoding the platform
// uses for paths.
fs::path toPath(const QString& text) { return fs::path(text.toStdU16String()); }

// ikm-worker beside this program (the build tree), else in its helper folders (an
// installation keeps it in <prefix>/lib/inkmason); beside it when it is nowhere.
QString defaultWorkerProgram() {
    const fs::path own = toPath(QCoreApplication::applicationDirPath());
    std::vector<fs::path> folders{own};
    for (fs::path& folder : helperFolders(own)) {
        folders.push_back(std::move(folder));
    }
    const fs::path worker = findHelper("ikm-worker", folders).value_or(own / "ikm-worker");
    return QString::fromStdU16String(worker.u16string());
}

}  // namespace

// The order of the steps matters. The form must exist before any widget is touched, and the icons
// before the first addMessage, which looks one up. The stored settings come before the platform
// step and the tips, which read windowSize and startNumber. The tray and worker must exist before
// connectSignals wires the tray and before sync is called.
IKMGUI::IKMGUI(QApplicationMessaging& application, QMainWindowIKM& mainWindow, GuiToolProbe tools)
    : app(application), window(mainWindow) {
    // 1-2: the form, then the icons (the resource bundle is registered by the caller).
    setupUi(&window);
    icons = std::make_unique<Icons>();
    loadSettings();
    makeConversionThreads(tools);
    adjustForPlatform();
    addStatusLinks();
    addFirstTips();
    // 9-10: the outside tools.
    const std::vector<std::string> archiveTools =
        tools.archiveTools ? *tools.archiveTools : available_archive_tools();
    tar = std::find(archiveTools.begin(), archiveTools.end(), "tar") != archiveTools.end();
    sevenzip = std::find(archiveTools.begin(), archiveTools.end(), SEVENZIP) != archiveTools.end();
    // Either tool is enough to avoid this warning. The metadata editor is stricter:
    // selectFileMetaEditor checks sevenzip alone before it offers an archive.
    if (!tar && !sevenzip) {
        addMessage(
            link(links::SEVENZIP_SECTION, "Install 7z (link)") + " to enable CBZ/CBR/ZIP/etc processing.",
            "warning", false);
    }
    // With true, a missing KindleGen is announced at once. convertStart probes again without the
    // flag and shows the message itself.
    detectKindleGen(true);

    // Wiring comes before the stored choices are restored, so that setting a box also runs its
    // toggle handler and brings the dependent widgets into line.
    connectSignals();
    restoreChoices();
    // 16-17: the worker's flag, the tray icon, then the folders earlier runs left behind.
    worker->sync();
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray->show();
    }
    sweepTempFolders();

    showWindow();
}

// 3: the settings store.
void IKMGUI::loadSettings() {
    // The QSettings object is kept, as saveSettings writes through it when the window closes. The
    // device and format indexes are taken over unchecked here; restoreChoices puts them in range
    // once the lists are filled.
    settings = std::make_unique<QSettings>(SETTINGS_ORGANISATION, SETTINGS_APPLICATION);
    const StoredSettings stored = readSettings(*settings);
    lastPath = stored.lastPath;
    defaultOutputFolder = stored.defaultOutputFolder;
    lastDevice = stored.lastDevice;
    currentFormat = stored.currentFormat;
    startNumber = stored.startNumber;
    windowSize = stored.windowSize;
    options = stored.options;
}

// 4: tray icon, crash reporter and the conversion threads (not started).
void IKMGUI::makeConversionThreads(const GuiToolProbe& tools) {
    tray = new SystemTrayIcon(&window, this);
    crashReporter = makeCrashReporter(IKM_VERSION);
    // Built before the worker, which is given a reference to it. Both threads also get
    // conversionAlive, so the flag has to outlive them.
    progress = std::make_unique<ProgressThread>(window, caption, conversionAlive);
    WorkerConfig workerConfig;
    // A program named by the caller replaces the search for ikm-worker.
    workerConfig.program = tools.workerProgram ? *tools.workerProgram : defaultWorkerProgram();
    workerConfig.arguments = tools.workerArguments;
    // The callback reaches the reporter through this object, so the controller must outlive a run.
    // The destructor ensures that by waiting for the worker.
    workerConfig.crashReport = [this](const std::exception& e) { crashReporter->report(e); };
    worker = std::make_unique<WorkerThread>(window, caption, *progress, conversionAlive, needClean,
                                            std::move(workerConfig));
    // Queued: it arrives after everything the run emitted, with the window idle again.
    connect(worker.get(), &QThread::finished, this, &IKMGUI::conversionFinished, Qt::QueuedConnection);
}

// 5: platform adjustments.
void IKMGUI::adjustForPlatform() {
    if constexpr (isMacOS()) {
        for (QWidget* w :
             std::initializer_list<QWidget*>{editorButton, wikiButton, defaultOutputFolderButton, clearButton,
                                             fileButton, deviceBox, convertButton, formatBox}) {
            w->setMinimumSize(0, 0);
        }
        gridLayout->setContentsMargins(-1, -1, -1, -1);
        for (QLayout* l : std::initializer_list<QLayout*>{gridLayout_2, gridLayout_3, gridLayout_4,
                                                          horizontalLayout, horizontalLayout_2}) {
            // A negative margin leaves that side to the style, while zero removes the space above
            // and below.
            l->setContentsMargins(-1, 0, -1, 0);
        }
    } else if constexpr (!isWindows()) {
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("fusion")));
    }
    // The stored text "0x0" gets a starting size of 500 by 500 here. showWindow comes later and
    // resizes again if parseWindowSize accepts the stored text.
    if (!isWindows() && windowSize == QLatin1String("0x0")) {
        window.resize(500, 500);
    }
}

// 7: the status-bar links.
void IKMGUI::addStatusLinks() {
    auto* statusLabel = new QLabel(statusBar);
    statusLabel->setAlignment(Qt::AlignCenter);
    statusLabel->setOpenExternalLinks(true);
    statusLabel->setTextFormat(Qt::RichText);
    statusLabel->setText(QStringLiteral("<b>") + link(links::README, "README") + " - " +
                         link(links::FAQ, "FAQ") + " - " + link(links::YOUTUBE, "YOUTUBE") + " - " +
                         link(links::COMMISSIONS, "COMMISSIONS") + " - " + link(links::DONATE, "DONATE") +
                         " - " + link(links::FORUM, "FORUM") + " - " + link(links::DISCORD, "DISCORD") +
                         QStringLiteral("</b>"));
    // The stretch of 1 lets the label take the free width of the bar, so that its centred links
    // sit in the middle.
    statusBar->addPermanentWidget(statusLabel, 1);
}

// 8: first tips.
void IKMGUI::addFirstTips() {
    addMessage("<b>Tip:</b> Hover mouse over options to see additional information in tooltips.", "info",
               false);
    addMessage(
        "<b>Tip:</b> You can drag and drop image folders or comic files/archives into this window to "
        "convert.",
        "info", false);
    // startNumber grows by one for each session that is closed, because saveSettings stores the
    // loaded value plus one. Stored values 0 to 4 show this tip; from 5 on it stays away.
    if (startNumber < 5) {
        addMessage("Since you are a new user of <b>IKM</b> please see few " +
                       link(links::WIKI_IMPORTANT_TIPS, "important tips") + ".",
                   "info", false);
    }
}

// 11: wiring.
void IKMGUI::connectSignals() {
    connect(&app, &QApplicationMessaging::messageFromOtherInstance, this, &IKMGUI::handleMessageBytes);
    connect(defaultOutputFolderButton, &QPushButton::clicked, this, &IKMGUI::selectDefaultOutputFolder);
    connect(clearButton, &QPushButton::clicked, this, &IKMGUI::clearJobs);
    connect(fileButton, &QPushButton::clicked, this, &IKMGUI::selectFile);
    connect(directoryButton, &QPushButton::clicked, this, &IKMGUI::selectDir);
    // The lambda drops the checked flag that clicked carries and calls the editor without a path,
    // which makes it ask for one.
    connect(editorButton, &QPushButton::clicked, this, [this] { selectFileMetaEditor(); });
    connect(wikiButton, &QPushButton::clicked, this, &IKMGUI::openWiki);
    connect(kofiButton, &QPushButton::clicked, this, &IKMGUI::openKofi);
    connect(convertButton, &QPushButton::clicked, this, &IKMGUI::convertStart);
    connect(gammaSlider, &QSlider::valueChanged, this, &IKMGUI::changeGamma);
    connect(gammaBox, &QCheckBox::stateChanged, this, &IKMGUI::togglegammaBox);
    connect(croppingBox, &QCheckBox::stateChanged, this, &IKMGUI::togglecroppingBox);
    connect(croppingPowerSlider, &QSlider::valueChanged, this, &IKMGUI::changeCroppingPower);
    connect(jpegQualityBox, &QCheckBox::stateChanged, this, &IKMGUI::togglejpegqualityBox);
    connect(webtoonBox, &QCheckBox::stateChanged, this, &IKMGUI::togglewebtoonBox);
    connect(qualityBox, &QCheckBox::stateChanged, this, &IKMGUI::togglequalityBox);
    connect(mozJpegBox, &QCheckBox::stateChanged, this, &IKMGUI::toggleImageFormatBox);
    connect(chunkSizeCheckBox, &QCheckBox::stateChanged, this, &IKMGUI::togglechunkSizeCheckBox);
    // activated fires for a choice made by the user, not for setCurrentIndex. Code that selects a
    // device itself must therefore call changeDevice too, as restoreChoices does.
    connect(deviceBox, &QComboBox::activated, this, [this](int) { changeDevice(); });
    connect(formatBox, &QComboBox::activated, this, [this](int index) { changeFormat(index); });
    connect(titleEdit, &QLineEdit::textChanged, this, &IKMGUI::toggletitleEdit);
    connect(fileFusionBox, &QCheckBox::stateChanged, this, &IKMGUI::togglefileFusionBox);
    connect(metadataTitleBox, &QCheckBox::stateChanged, this, &IKMGUI::togglemetadataTitleBox);
    connect(jobList, &QListWidget::itemDoubleClicked, this, &IKMGUI::editSourceMetadata);
    // Other threads emit these; they reach the widgets as queued calls on this thread.
    connect(&window, &QMainWindowIKM::progressBarTick, this, &IKMGUI::updateProgressbar,
            Qt::QueuedConnection);
    connect(&window, &QMainWindowIKM::modeConvert, this, &IKMGUI::modeConvert, Qt::QueuedConnection);
    connect(&window, &QMainWindowIKM::addMessage, this, &IKMGUI::addMessage, Qt::QueuedConnection);
    connect(&window, &QMainWindowIKM::showDialog, this, &IKMGUI::showDialog, Qt::QueuedConnection);
    connect(&window, &QMainWindowIKM::hideProgressBar, this, &IKMGUI::hideProgressBar, Qt::QueuedConnection);
    connect(&window, &QMainWindowIKM::addTrayMessage, tray, &SystemTrayIcon::addTrayMessage,
            Qt::QueuedConnection);
    // The handler answers through the event: saveSettings accepts it to let the window close or
    // ignores it to keep the window open.
    window.setCloseHandler([this](QCloseEvent* event) { saveSettings(event); });
    // The handler captures this object, so the destructor replaces it with an empty one before
    // anything else.
    app.setFaultHandler([this](const std::exception& e) { handleFault(e); });
    centralWidget->setAcceptDrops(true);
    // Drops on the central widget are handled in eventFilter; accepting drops is switched off
    // while a run is on.
    centralWidget->installEventFilter(this);
    // Starts with the gamma and custom size widgets hidden. changeDevice may raise the mode when
    // the stored device is selected.
    modeChange(1);
}

// 12-14: the lists and the stored choices.
void IKMGUI::restoreChoices() {
    // The lists must be filled before the stored indexes mean anything. The options come last,
    // since restoreOptions leaves boxes alone that the device or format has disabled, and its
    // values must replace the defaults changeDevice sets.
    fillLists();
    lastDevice = validDeviceIndex(lastDevice);
    currentFormat = validFormatIndex(currentFormat);
    deviceBox->setCurrentIndex(lastDevice);
    changeDevice();
    // changeDevice has just selected the device's default format, so a different stored format has
    // to be put back. When both agree the call is skipped, which avoids adding a format tip twice.
    if (currentFormat != currentDevice().DefaultFormat) {
        changeFormat(currentFormat);
    }

    // 15: the stored widget states, with their couplings.
    restoreOptions(options);
}

// 18-19: size and title.
void IKMGUI::showWindow() {
    int width = 0;
    int height = 0;
    // A stored text that does not parse leaves the size as it is.
    if (parseWindowSize(windowSize, width, height)) {
        window.resize(width, height);
    }
    window.setWindowTitle(QStringLiteral("Inkmason " IKM_VERSION));
    window.show();
    window.raise();
}

// Shuts down in a fixed order: faults and the worker's signals are cut off first so that nothing
// calls into a half-destroyed object, then the run is told to stop, and only then are the threads
// waited for. Clearing conversionAlive without the following sync would leave the worker's own
// flag set, and the wait could last for the whole conversion.
IKMGUI::~IKMGUI() {
    app.setFaultHandler({});
    worker->disconnect(this);
    // The pulse first, so that waiting for the run is not waiting for a pulse as well.
    progress->stop();
    conversionAlive = false;
    worker->sync();
    worker->wait();
    progress->wait();
}

// ---------------------------------------------------------------------------------------------
// Lists and options

void IKMGUI::fillLists() {
    for (const DeviceEntry& d : deviceTable()) {
        if (d.separator()) {
            // A separator takes up a row of its own, so combo box indexes stay equal to
            // deviceTable indexes. The stored lastDevice relies on that.
            deviceBox->insertSeparator(deviceBox->count());
            continue;
        }
        QIcon icon;
        switch (deviceIcon(d.name)) {
            case DeviceIcon::Kindle:
                icon = icons->deviceKindle;
                break;
            case DeviceIcon::Kobo:
                icon = icons->deviceKobo;
                break;
            case DeviceIcon::Remarkable:
                icon = icons->deviceRmk;
                break;
            case DeviceIcon::Other:
                icon = icons->deviceOther;
                break;
        }
        deviceBox->addItem(icon, QString::fromStdString(d.name));
    }
    for (const FormatEntry& f : formatTable()) {
        // The table holds a short key and the icon member carries a suffix: "MOBI" becomes
        // "MOBIFormat".
        formatBox->addItem(icons->byName(QString::fromStdString(f.icon) + "Format"),
                           QString::fromStdString(f.text));
    }
}

// Finds the device by the name shown in the box and not by index. If nothing matches, the result
// is an entry with an empty profile code, format 0 and all flags off. That entry is static, so the
// returned reference stays valid in this case as well.
const DeviceEntry& IKMGUI::currentDevice() const {
    static const DeviceEntry none;
    const auto& table = deviceTable();
    const std::string name = deviceBox->currentText().toStdString();
    for (const DeviceEntry& d : table) {
        if (!d.separator() && d.name == name) {
            return d;
        }
    }
    return none;
}

// A combo box without a selection reports index -1, which the clamp turns into the first format.
// The table must hold at least one entry, since clamp requires an upper bound that is not below
// the lower one.
const FormatEntry& IKMGUI::currentFormatEntry() const {
    const int index = std::clamp(formatBox->currentIndex(), 0, static_cast<int>(formatTable().size()) - 1);
    return formatTable()[index];
}

void IKMGUI::restoreOptions(const QVariantMap& stored) {
    // QVariantMap iterates in key order, and the couplings depend on it. For example,
    // fileFusionBox comes before metadataTitleBox: if fusion is set, its handler disables the
    // title box, and the stored title state is then skipped. webtoonBox follows the boxes it
    // clears, so a stored webtoon mode wins over them.
    for (auto it = stored.constBegin(); it != stored.constEnd(); ++it) {
        const QString& key = it.key();
        if (key == "widthBox" || key == "heightBox" || key == "chunkSizeBox") {
            if (auto* spin = window.findChild<QSpinBox*>(key)) {
                spin->setValue(it.value().toInt());
            }
        } else if (key == "gammaSlider") {
            if (gammaSlider->isEnabled()) {
                gammaSlider->setValue(it.value().toInt());
                // setValue emits nothing when the slider already stands at this value, so the
                // direct call makes sure that the label and gammaValue are set too. The stored
                // number is gammaValue times 100; if 1.15 came back as 114 instead of 115,
                // rounding to steps of 5 would still give 1.15.
                changeGamma(it.value().toInt());
            }
        } else if (key == "croppingPowerSlider") {
            if (croppingPowerSlider->isEnabled()) {
                croppingPowerSlider->setValue(it.value().toInt());
                changeCroppingPower(it.value().toInt());
                // Restored along with the slider because its own key leads nowhere: it is no check
                // box, so the lookup in the last branch finds nothing for it.
                preserveMarginBox->setValue(stored.value("preserveMarginBox", 0).toInt());
            }
        } else if (auto* box = window.findChild<QCheckBox*>(key)) {
            // A disabled box has had its state forced by the device, the format or another option,
            // and the stored state must not override that. Keys that match no check box are
            // ignored.
            if (box->isEnabled()) {
                // The stored number is the Qt::CheckState value: 0 unchecked, 1 partly checked, 2
                // checked.
                box->setCheckState(static_cast<Qt::CheckState>(it.value().toInt()));
            }
        }
    }
}

// Collects the widget states under the names by which restoreOptions finds them again. A new kind
// of widget has to be handled in both methods, while a new check box needs just its name in
// storedCheckBoxes.
QVariantMap IKMGUI::currentOptionsMap() const {
    QVariantMap map;
    for (const QString& name : storedCheckBoxes()) {
        map.insert(name, static_cast<int>(window.findChild<QCheckBox*>(name)->checkState()));
    }
    map.insert("croppingPowerSlider", croppingPowerValue * 100);
    map.insert("gammaSlider", gammaValue * 100);
    map.insert("preserveMarginBox", preserveMarginBox->value());
    map.insert("widthBox", widthBox->value());
    map.insert("heightBox", heightBox->value());
    map.insert("chunkSizeBox", chunkSizeBox->value());
    return map;
}

// The modes build on each other: 1 hides both widgets, 2 shows gamma, 3 shows gamma and the custom
// size. Other values are ignored. currentMode also decides whether optionsSnapshot passes on the
// custom width and height.
void IKMGUI::modeChange(int mode) {
    if (mode < 1 || mode > 3) {
        return;
    }
    currentMode = mode;
    gammaWidget->setVisible(mode >= 2);
    customWidget->setVisible(mode == 3);
}

// Applies a device's defaults and limits. The device's default format is selected on the way, so
// whoever wants another format must set it afterwards. Choices the user made for colour and
// upscaling are replaced by the device's defaults.
void IKMGUI::changeDevice() {
    const DeviceEntry& device = currentDevice();
    if (device.ForceExpert) {
        modeChange(3);
    } else if (gammaBox->isChecked()) {
        modeChange(2);
    } else {
        modeChange(1);
    }
    colorBox->setChecked(device.ForceColor);
    changeFormat();
    // Webtoon mode keeps this box disabled, so the device may enable it only while that mode is
    // off.
    if (!webtoonBox->isChecked()) {
        qualityBox->setEnabled(device.PVOptions);
    }
    upscaleBox->setCheckState(device.DefaultUpscale ? Qt::Checked : Qt::Unchecked);
    if (isScribeClass(device)) {
        upscaleBox->setEnabled(false);
    } else {
        upscaleBox->setEnabled(!webtoonBox->isChecked());
    }
    // Read after changeFormat, since that call has just changed the selected format.
    const std::string& converter = currentFormatEntry().converter;
    if (device.Label == "KCS" &&
        (converter.find("MOBI") != std::string::npos || converter.find("EPUB") != std::string::npos)) {
        addMessage(
            "Colorsoft MOBI/EPUB can have blank pages. Just go back a few pages, exit, and reenter book.",
            "info", false);
    }
    // Disabling a box does not clear it, and optionsSnapshot reads disabled boxes as well. The
    // mark must be removed so that a device without these options does not get them from the
    // previous one.
    if (!device.PVOptions) {
        qualityBox->setCheckState(Qt::Unchecked);
    }
    if (device.name == "Other") {
        addMessage(link(links::WIKI_NON_KINDLE_DEVICES, "List of supported Non-Kindle devices."), "info",
                   false);
    }
}

// Without an index the device's default format is selected. setCurrentIndex does not emit
// activated, so this method is not entered again through the wiring.
void IKMGUI::changeFormat(std::optional<int> index) {
    const DeviceEntry& device = currentDevice();
    formatBox->setCurrentIndex(index ? *index : device.DefaultFormat);
    if (!webtoonBox->isChecked()) {
        qualityBox->setEnabled(device.PVOptions);
    }
    const std::string& converter = currentFormatEntry().converter;
    // An exact match: a combined format such as "MOBI+EPUB-200MB" does not offer the split. The
    // box is also cleared, as optionsSnapshot would otherwise still set batchsplit from it.
    if (converter == "MOBI") {
        outputSplit->setEnabled(true);
    } else {
        outputSplit->setEnabled(false);
        outputSplit->setChecked(false);
    }
    // For these two formats targetsize has to stay at its default. Unchecking the box achieves
    // that in optionsSnapshot and, through its handler, hides the size field.
    if (converter == "EPUB-200MB" || converter == "MOBI+EPUB-200MB") {
        chunkSizeCheckBox->setEnabled(false);
        chunkSizeCheckBox->setChecked(false);
    } else if (!webtoonBox->isChecked()) {
        chunkSizeCheckBox->setEnabled(true);
    }
    if ((converter == "CBZ" || converter == "PDF") && !webtoonBox->isChecked()) {
        addMessage("Partially check W/B Margins if you don't want IKM to extend the image margins.", "info",
                   false);
    }
}

// Snaps the slider to steps of 5. A value of 183 gives a gamma of 1.85 and moves the slider to
// 185; that emits valueChanged and enters this method once more, where 185 rounds to itself,
// setValue changes nothing and the chain ends.
void IKMGUI::changeGamma(int value) {
    const int rounded = roundToStep5(value);
    const double gamma = sliderFactor(value);
    gammaLabel->setText(QString::fromStdString(gammaLabelText(gamma)));
    gammaSlider->setValue(rounded);
    gammaValue = gamma;
}

// Works like changeGamma: the slider is moved to the rounded value, which calls this method again
// until the value no longer changes.
void IKMGUI::changeCroppingPower(int value) {
    const int rounded = roundToStep5(value);
    const double power = sliderFactor(value);
    croppingPowerLabel->setText(QString::fromStdString(croppingPowerLabelText(power)));
    croppingPowerSlider->setValue(rounded);
    croppingPowerValue = power;
}

void IKMGUI::togglegammaBox(int state) {
    // Mode 3 already shows the gamma widget and must not be lowered by this box.
    if (currentMode != 3) {
        modeChange(state != Qt::Unchecked ? 2 : 1);
    }
}

void IKMGUI::togglecroppingBox(int state) {
    if (state != Qt::Unchecked) {
        croppingWidget->setVisible(true);
    } else {
        croppingWidget->setVisible(false);
        // Switching cropping off puts the power back to 1.00, so a later switch on starts from
        // there and not from the last setting.
        changeCroppingPower(100);
    }
}

// Hiding the field keeps its number. optionsSnapshot reads it only when the box is fully checked.
void IKMGUI::togglejpegqualityBox(int state) { jpegQualityWidget->setVisible(state != Qt::Unchecked); }

void IKMGUI::togglechunkSizeCheckBox(int state) { chunkSizeWidget->setVisible(state != Qt::Unchecked); }

void IKMGUI::togglewebtoonBox(int state) {
    const DeviceEntry& device = currentDevice();
    if (state != Qt::Unchecked) {
        addMessage("You can choose a taller device profile to get taller cuts in webtoon mode.", "info",
                   false);
        addMessage("Try reading webtoon panels side by side in landscape!", "info", false);
        // The order matters because clearing a box runs its handler. Clearing qualityBox enables
        // upscaleBox again and gives it the device's default; upscaleBox comes later in the list
        // and so still ends up disabled and unchecked.
        for (QCheckBox* box : {qualityBox, mangaBox, rotateBox, upscaleBox, croppingBox, interPanelCropBox,
                               autoLevelBox, autocontrastBox}) {
            box->setEnabled(false);
            box->setCheckState(Qt::Unchecked);
        }
        borderBox->setEnabled(false);
        // The middle state of this box means white borders in optionsSnapshot.
        borderBox->setCheckState(Qt::PartiallyChecked);
    } else {
        // Leaving webtoon mode enables the boxes again within the limits of the device. Their
        // earlier states were not remembered, so they stay unchecked, except for autocontrast,
        // which is set to its full state.
        if (device.PVOptions) {
            qualityBox->setEnabled(true);
        }
        mangaBox->setEnabled(true);
        rotateBox->setEnabled(true);
        borderBox->setEnabled(true);
        if (!isScribeClass(device)) {
            upscaleBox->setEnabled(true);
        }
        croppingBox->setEnabled(true);
        interPanelCropBox->setEnabled(true);
        autoLevelBox->setEnabled(true);
        autocontrastBox->setEnabled(true);
        autocontrastBox->setCheckState(Qt::Checked);
    }
}

void IKMGUI::togglequalityBox(int state) {
    const DeviceEntry& device = currentDevice();
    // The full state stands for hq and locks upscaling to on. The partial state, which stands for
    // autoscale, takes the other branch together with unchecked and gets the device's default.
    if (state == Qt::Checked) {
        if (device.Label != "K57" && device.Label != "KPW" && device.Label != "K810") {
            addMessage("This option is intended for older Kindle models.", "warning", false);
            addMessage("On this device, there will be conversion speed and quality issues.", "warning",
                       false);
            addMessage("Use the Kindle Scribe profile if you want higher resolution when zooming.", "warning",
                       false);
        }
        upscaleBox->setEnabled(false);
        upscaleBox->setCheckState(Qt::Checked);
    } else {
        upscaleBox->setEnabled(true);
        upscaleBox->setCheckState(device.DefaultUpscale ? Qt::Checked : Qt::Unchecked);
    }
}

void IKMGUI::toggleImageFormatBox(int state) {
    // The middle state of this box asks for PNG output, and the warning concerns that choice on
    // Scribe-class devices alone.
    if (state != Qt::PartiallyChecked || !isScribeClass(currentDevice())) {
        return;
    }
    const std::string& converter = currentFormatEntry().converter;
    if (converter.find("MOBI") != std::string::npos || converter.find("EPUB") != std::string::npos) {
        addMessage("Scribe PNG MOBI/EPUB has a lot of problems like blank pages/sections. Use JPG instead.",
                   "warning", false);
    }
}

// A typed title and the title from metadata exclude each other, so each handler resets the other's
// widget. The exchange ends by itself: clearing the field reports an empty text, which is ignored
// here, and unchecking the box leaves the field alone.
void IKMGUI::toggletitleEdit(const QString& text) {
    if (!text.isEmpty()) {
        metadataTitleBox->setCheckState(Qt::Unchecked);
    }
}

// Fusing files rules out titles from metadata, so that box is cleared and locked. Ending fusion
// unlocks it but does not bring back its old state.
void IKMGUI::togglefileFusionBox(int state) {
    if (state != Qt::Unchecked) {
        metadataTitleBox->setCheckState(Qt::Unchecked);
        metadataTitleBox->setEnabled(false);
    } else {
        metadataTitleBox->setEnabled(true);
    }
}

void IKMGUI::togglemetadataTitleBox(int state) {
    if (state != Qt::Unchecked) {
        titleEdit->clear();
    }
}

// ---------------------------------------------------------------------------------------------
// Job list and messages

QString IKMGUI::stripTags(const QString& html) const {
    HTMLStripper stripper;
    stripper.feed(html.toStdString());
    return QString::fromStdString(stripper.get_data());
}

// Adds a row that shows the message as rich text in a label laid over the item. The message is
// interpreted as HTML, so text from outside, such as an exception's message, has to be escaped by
// the caller, as handleFault does.
void IKMGUI::addMessage(const QString& message, const QString& icon, bool replace) {
    auto* item = icon.isEmpty() ? new QListWidgetItem() : new QListWidgetItem(icons->byName(icon), QString());
    item->setText(QStringLiteral("   ") + stripTags(message));
    item->setData(ROW_KIND_ROLE, QStringLiteral("message"));
    if (replace && jobList->count() > 0) {
        // takeItem hands the item back to the caller, so it has to be deleted here.
        delete jobList->takeItem(jobList->count() - 1);
    }
    // The item's own text lies beneath the label; making it transparent keeps the two from being
    // drawn over each other.
    item->setForeground(QBrush(Qt::transparent));
    jobList->addItem(item);
    auto* label = new QLabel(breakablePaths(message));
    label->setTextFormat(Qt::RichText);
    label->setOpenExternalLinks(true);
    label->setWordWrap(true);
    // Comes after addItem, since the list can attach a widget only to an item it already holds.
    // The list then owns the label.
    jobList->setItemWidget(item, label);
    jobList->scrollToBottom();
}

// The row's text is the path itself, which jobs reads back as the source. The row carries neither
// an icon nor a row kind, and that marks it as a job.
void IKMGUI::addJob(const QString& path) {
    qInfo().noquote() << "Job added:" << path;
    jobList->addItem(new QListWidgetItem(path));
    jobList->scrollToBottom();
}

std::vector<QString> IKMGUI::jobs() const {
    std::vector<QString> out;
    for (int i = 0; i < jobList->count(); ++i) {
        const QListWidgetItem* item = jobList->item(i);
        // Both tests are needed: a message whose icon name is unknown has a null icon and is
        // recognised by its role alone.
        if (item->icon().isNull() && item->data(ROW_KIND_ROLE).toString() != QLatin1String("message")) {
            out.push_back(item->text());
        }
    }
    return out;
}

void IKMGUI::clearIfNeeded() {
    // The flag is shared with the worker, so it is read and cleared in one atomic step; a request
    // set in between cannot be lost.
    if (needClean.exchange(false)) {
        jobList->clear();
    }
}

void IKMGUI::clearJobs() { jobList->clear(); }

// Takes one source, either from another instance or from a drop. The window comes to the front in
// each case, but a source is ignored during a run. A path that does not exist adds neither a job
// nor a message.
void IKMGUI::handleMessage(const QString& text) {
    window.raise();
    window.activateWindow();
    if (conversionAlive || text == QLatin1String("ARISE")) {
        return;
    }
    // A source already listed under exactly the same text is not added twice. Two spellings of one
    // path count as different.
    for (int i = 0; i < jobList->count(); ++i) {
        if (jobList->item(i)->text() == text) {
            return;
        }
    }
    clearIfNeeded();
    const fs::path path = toPath(text);
    std::error_code ec;
    // The error_code forms return false for a path that cannot be examined, where the others would
    // throw.
    if (fs::is_directory(path, ec)) {
        addJob(text);
    } else if (fs::exists(path, ec)) {
        if (fs::is_regular_file(path, ec) && hasAcceptedExtension(path, archiveToolAvailable())) {
            addJob(text);
        } else {
            addMessage("Unsupported file type for " + text, "error", false);
        }
    }
}

bool IKMGUI::eventFilter(QObject* watched, QEvent* event) {
    if (watched == centralWidget) {
        if (event->type() == QEvent::DragEnter) {
            // A drop event follows only if the drag was accepted on entry. Returning true keeps
            // the widget from handling the event as well.
            static_cast<QDragEnterEvent*>(event)->accept();
            return true;
        }
        if (event->type() == QEvent::Drop) {
            dragAndDropAccepted(static_cast<QDropEvent*>(event));
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void IKMGUI::dragAndDropAccepted(QDropEvent* event) {
    const QMimeData* data = event->mimeData();
    if (data != nullptr) {
        for (const QUrl& url : data->urls()) {
            // The URL is passed in encoded form, with dropUrlToPath doing the conversion to a
            // path. This keeps characters such as "#" or "%" in file names unambiguous.
            const std::string path =
                dropUrlToPath(url.toString(QUrl::FullyEncoded).toStdString(), isWindows());
            handleMessage(QString::fromUtf8(path));
        }
    }
    // Files arrive in whatever order the source lists them, so the rows are sorted. The order is
    // that of plain text: "page10" comes before "page2".
    jobList->sortItems(Qt::AscendingOrder);
    event->acceptProposedAction();
}

void IKMGUI::selectFile() {
    // Runs before the dialog opens, so leftover rows go even if the user then cancels.
    clearIfNeeded();
    const QStringList files = QFileDialog::getOpenFileNames(
        &window, "Select file", lastPath, QString::fromStdString(sourceFileFilter(archiveToolAvailable())));
    for (const QString& file : files) {
        addJob(file);
        lastPath = QFileInfo(file).absolutePath();
    }
}

void IKMGUI::selectDir() {
    clearIfNeeded();
    QFileDialog dialog(&window, "Select input folder(s)", lastPath);
    // The views looked up below are children of Qt's own dialog; the platform's dialog would have
    // none to adjust.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    // Qt's own dialog takes several folders once its views allow an extended selection.
    for (auto* view : dialog.findChildren<QListView*>("listView")) {
        view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    }
    for (auto* view : dialog.findChildren<QTreeView*>()) {
        view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    }
    if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    for (const QString& folder : dialog.selectedFiles()) {
        addJob(QDir::toNativeSeparators(folder));
        // For a folder this is its parent: choosing "/comics/a" makes the next dialog open in
        // "/comics".
        lastPath = QFileInfo(folder).absolutePath();
    }
}

// Reacts to job rows only. For a folder the metadata is taken from the ComicInfo.xml inside it,
// for a file from the file itself.
void IKMGUI::editSourceMetadata(QListWidgetItem* item) {
    if (item == nullptr || !item->icon().isNull() ||
        item->data(ROW_KIND_ROLE).toString() == QLatin1String("message")) {
        return;
    }
    QString path = item->text();
    if (QFileInfo(path).isDir()) {
        path = QDir(path).filePath("ComicInfo.xml");
    }
    selectFileMetaEditor(path);
}

void IKMGUI::selectFileMetaEditor(const QString& path) {
    QString target = path;
    if (target.isEmpty()) {
        // The comparison is exact, so Shift together with another modifier does not choose the
        // folder branch. Editing a folder's ComicInfo.xml needs no 7z, which is why this branch
        // comes before the tool check.
        if (QGuiApplication::keyboardModifiers() == Qt::ShiftModifier) {
            const QString folder = QFileDialog::getExistingDirectory(&window, "Select directory", lastPath);
            if (folder.isEmpty()) {
                return;
            }
            target = QDir(folder).filePath("ComicInfo.xml");
            lastPath = folder;
        } else if (sevenzip) {
            target =
                QFileDialog::getOpenFileName(&window, "Select file", lastPath, "Comic (*.cbz *.cbr *.cb7)");
            if (target.isEmpty()) {
                return;
            }
            lastPath = QFileInfo(target).absolutePath();
        } else {
            showDialog("Editor is disabled due to a lack of 7z.", "error");
            addMessage(link(links::SEVENZIP_SECTION, "Install 7z (link)") + " to enable metadata editing.",
                       "warning", false);
            return;
        }
    }
    openMetadataEditor(target);
}

void IKMGUI::openMetadataEditor(const QString& path) {
    // Created on first use and then kept, so later calls reuse the same dialog.
    if (!editor) {
        editor = std::make_unique<IKMGUI_MetaEditor>(&window,
                                                     [this](const std::exception& e, const QString& text) {
                                                         crashReporter->report(e);
                                                         showDialog(text, "error");
                                                     });
    }
    // Read off the GUI thread: 7-Zip over an untrusted archive may take its time. The button
    // waits meanwhile; the dialog comes when the fields are filled.
    if (editor->busy()) {
        return;
    }
    editorButton->setEnabled(false);
    // The callback touches widgets and therefore has to run on the GUI thread. A null exception
    // pointer means that the fields were loaded.
    editor->loadDataInBackground(toPath(path), [this](std::exception_ptr error) {
        // A conversion may have started while the data was loading. In that case modeConvert has
        // disabled the button, and it must stay so until the run is over; the text "Abort" tells
        // the two cases apart.
        editorButton->setEnabled(convertButton->text() != QLatin1String("Abort"));
        if (error) {
            try {
                // Rethrowing gives access to the message and the concrete type, which an
                // exception_ptr does not offer directly.
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                crashReporter->report(e);
                showDialog(
                    QStringLiteral("Failed to parse metadata!\n\n%1\n\nTraceback:\n%2")
                        .arg(QString::fromStdString(e.what()), QString::fromStdString(sanitizeTrace(e))),
                    "error");
            } catch (...) {
                showDialog(QStringLiteral("Failed to parse metadata!\n\nunknown error"), "error");
            }
            return;
        }
        editor->ui->setModal(true);
        editor->ui->show();
    });
}

// Returns true after telling the user why the folder is refused, so callers just have to stop.
bool IKMGUI::is_directory_on_kindle(const QString& path) {
    if (isOnKindle(toPath(path))) {
        addMessage("Cannot select Kindle as output directory", "error", false);
        return true;
    }
    return false;
}

void IKMGUI::selectDefaultOutputFolder() {
    const QString folder =
        QFileDialog::getExistingDirectory(&window, "Select default output folder", defaultOutputFolder);
    // Cancelling or choosing a folder on a Kindle keeps the previous default.
    if (folder.isEmpty() || is_directory_on_kindle(folder)) {
        return;
    }
    defaultOutputFolder = QDir::toNativeSeparators(folder);
}

// Returns an empty text both on cancel and for a refused folder, and convertStart gives up in
// either case. On cancel targetDirectory is emptied; for a refused folder it keeps its value.
QString IKMGUI::selectOutputFolder() {
    const QString folder = QFileDialog::getExistingDirectory(&window, "Select output directory", lastPath);
    if (!folder.isEmpty() && is_directory_on_kindle(folder)) {
        return {};
    }
    targetDirectory = folder.isEmpty() ? QString() : QDir::toNativeSeparators(folder);
    return targetDirectory;
}

void IKMGUI::openWiki() { QDesktopServices::openUrl(QUrl(QString::fromLatin1(links::WIKI))); }

void IKMGUI::openKofi() { QDesktopServices::openUrl(QUrl(QString::fromLatin1(links::KOFI))); }

void IKMGUI::showDialog(const QString& message, const QString& kind) {
    if (kind != QLatin1String("error")) {
        return;
    }
    // Modal to the main window without a nested event loop, so that signals queued by other
    // threads keep arriving while it is open.
    auto* box = new QMessageBox(QMessageBox::Critical, "IKM - Error", message, QMessageBox::Ok, &window);
    // open returns at once, so nothing here could delete the box later; it deletes itself when
    // closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->open();
}

void IKMGUI::handleFault(const std::exception& e) {
    // A UserWarning is an expected condition: it becomes a row in the list, without a dialog or a
    // crash report.
    if (dynamic_cast<const UserWarning*>(&e) != nullptr) {
        addMessage(QString::fromStdString(e.what()).toHtmlEscaped(), "warning", false);
        return;
    }
    const std::string what = e.what();
    QString text =
        QString::fromStdString(what) + "\n\nTraceback:\n" + QString::fromStdString(sanitizeTrace(e));
    // A message containing this phrase is about a damaged source and not about the program, so the
    // user sees it but no crash report is made.
    if (what.find(" is corrupted.") == std::string::npos) {
        crashReporter->report(e);
        text += "\n\nA crash report without file names or contents was added to " +
                QString::fromStdString(crashReporter->destination()) + ".";
    }
    showDialog(text, "error");
}

// ---------------------------------------------------------------------------------------------
// Tools, converting state, closing

void IKMGUI::detectKindleGen(bool startup) {
    if (!isWindows()) {
        std::error_code ec;
        // Tries to give the usual install location mode 755. The result is ignored, because the
        // file may be absent or belong to another user; the probe below decides whether the tool
        // works.
        fs::permissions("/usr/local/bin/kindlegen",
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec,
                        ec);
    }
    const std::optional<std::string> output = probeKindleGen();
    const bool found = output.has_value();
    kindleGen = found;
    if (found) {
        const std::optional<std::string> version = kindleGenVersion(*output);
        // Version 2.8 would bring the warning, 2.9 would not. An output without a recognisable
        // version still counts as found.
        if (version && compareReleases(*version, "2.9") < 0) {
            addMessage("Your " + link(links::KINDLEGEN_AMAZON, "KindleGen") +
                           " is outdated! MOBI conversion might fail.",
                       "warning", false);
        }
    } else if (startup) {
        // Outside startup the caller reports the problem, because convertStart has to empty the
        // list before the message is added.
        display_kindlegen_missing();
    }
}

void IKMGUI::display_kindlegen_missing() {
    // The way on without KindleGen, as the list names it: the Kindle format that needs no tool.
    const auto& formats = formatTable();
    const auto azw3 = std::find_if(formats.begin(), formats.end(),
                                   [](const FormatEntry& f) { return f.converter == "AZW3"; });
    QString message = link(links::KINDLEGEN_SECTION, "<b>Install KindleGen (link)</b>") +
                      " to enable MOBI conversion for Kindles!";
    if (azw3 != formats.end()) {
        message += "<br>Choose the format \"" + QString::fromStdString(azw3->text) +
                   "\" to make a Kindle book without KindleGen.";
    }
    addMessage(message, "error", false);
}

// Accepts three kinds of command: "tick" advances the bar by one, digits alone start a new bar
// with that many steps, and other text becomes the bar's caption.
void IKMGUI::updateProgressbar(const QString& command) {
    if (command == QLatin1String("tick")) {
        progressBar->setValue(progressBar->value() + 1);
        return;
    }
    bool number = !command.isEmpty();
    for (const QChar c : command) {
        number = number && c.isDigit();
    }
    if (number) {
        // With "120" the maximum is 119. reset puts the value one below the minimum, so with a
        // minimum of 0 the first tick reaches 0 and the 120th reaches 119, a full bar.
        progressBar->setMaximum(command.toInt() - 1);
        toolWidget->hide();
        progressBar->reset();
        progressBar->show();
    } else {
        progressBar->setFormat(command);
    }
}

void IKMGUI::hideProgressBar() {
    // The bar and toolWidget take turns: a number command shows the bar, and this call brings the
    // tools back.
    progressBar->hide();
    toolWidget->show();
}

// State 1 means idle and other values mean converting. The convert button is left out of the list
// because it has to stay usable as the abort button during a run.
void IKMGUI::modeConvert(int state) {
    const bool idle = state == 1;
    for (QWidget* w : std::initializer_list<QWidget*>{editorButton, wikiButton, deviceBox,
                                                      defaultOutputFolderButton, clearButton, fileButton,
                                                      formatBox, optionWidget, gammaWidget, customWidget}) {
        w->setEnabled(idle);
    }
    if (idle) {
        conversionAlive = false;
        convertButton->setIcon(QIcon(QStringLiteral(":/Other/icons/convert.png")));
        convertButton->setText("Convert");
        // An abort disabled it; the run is over now.
        convertButton->setEnabled(true);
        centralWidget->setAcceptDrops(true);
    } else {
        conversionAlive = true;
        convertButton->setIcon(QIcon(QStringLiteral(":/Other/icons/clear.png")));
        convertButton->setText("Abort");
        centralWidget->setAcceptDrops(false);
    }
    // Passes the changed flag on to the worker, in both directions.
    worker->sync();
}

void IKMGUI::convertStart() {
    // The same button starts and aborts, so a click during a run is a request to stop.
    if (conversionAlive) {
        requestAbort();
        return;
    }
    if (QGuiApplication::keyboardModifiers() == Qt::ShiftModifier) {
        // Shift asks for a folder for this run alone; without a folder no run starts.
        if (selectOutputFolder().isEmpty()) {
            return;
        }
    } else if (isSet(defaultOutputFolderBox)) {
        targetDirectory = defaultOutputFolder;
    } else {
        targetDirectory.clear();
    }
    progress->startPulse();
    clearIfNeeded();
    const std::vector<QString> sources = jobs();
    if (sources.empty()) {
        addMessage("No files selected! Please choose files to convert.", "error", false);
        // Lets the error row disappear as soon as the user adds a source or starts again.
        needClean = true;
        return;
    }
    if (defaultOutputFolderBox->checkState() == Qt::PartiallyChecked) {
        // The partial state puts the output into a subfolder named after the first source's
        // folder. "/comics/Series/v1.cbz" gives "/comics/Series/Series". The result of mkdir is
        // not checked, since the folder may exist from an earlier run.
        const QFileInfo first(sources.front());
        const QDir parent = first.absoluteDir();
        const QString inside = parent.filePath(parent.dirName());
        QDir().mkdir(inside);
        targetDirectory = inside;
    }
    // Mode 3 sends the custom size to the converter, so both sides must be given.
    if (currentMode == 3 && (widthBox->value() == 0 || heightBox->value() == 0)) {
        jobList->clear();
        addMessage("Target resolution is not set!", "error", false);
        needClean = true;
        return;
    }
    if (currentFormatEntry().converter.find("MOBI") != std::string::npos && !kindleGen) {
        // Looks again before refusing, as the user may have installed KindleGen since the last
        // probe. The test above also covers combined formats whose value contains "MOBI".
        detectKindleGen();
        if (!kindleGen) {
            jobList->clear();
            display_kindlegen_missing();
            needClean = true;
            return;
        }
    }
    // The options are copied from the widgets at this point, so later changes to the form do not
    // affect the run.
    startWorker(ConversionRequest{sources, optionsSnapshot(), targetDirectory});
}

// Hands a run to the worker thread. The wait comes first because QThread::start does nothing while
// the thread still runs, and because setRun must not replace data that a returning run may still
// use.
void IKMGUI::startWorker(const ConversionRequest& request) {
    // The last run's thread may still be returning after its final signal.
    worker->wait();
    std::vector<std::string> jobs;
    for (const QString& job : request.jobs) {
        jobs.push_back(job.toStdString());
    }
    // The sources have been copied, so the rows can go and leave the list to the messages of the
    // run.
    jobList->clear();
    worker->setRun(std::move(jobs), request.options);
    // Converting from here on (the worker says so again first thing), so that the worker's
    // own flag is set before it looks at it.
    modeConvert(0);
    worker->start();
}

// Asks the run to stop without waiting for it. The button stays disabled until modeConvert reports
// idle; saveSettings uses that to recognise a run that is still winding down after conversionAlive
// has been cleared.
void IKMGUI::requestAbort() {
    convertButton->setEnabled(false);
    addMessage("The process will be interrupted. Please wait.", "warning", false);
    conversionAlive = false;
    worker->sync();
}

// Builds the converter's options from the parser's defaults for an empty command line, then
// applies the form. Where a line ends in an "or" with the old value, an unchecked box keeps the
// default and does not force false. targetDirectory must already be set by convertStart.
Options IKMGUI::optionsSnapshot() const {
    Options o = makeParser().parse({}).options;
    const auto state = [](const QCheckBox* box) { return box->checkState(); };
    o.profile = currentDevice().Label;
    o.format = currentFormatEntry().converter;
    o.righttoleft = state(mangaBox) == Qt::Checked;
    // The partial state gives 2 and the full state 1; unchecked leaves the parser's default.
    if (state(rotateBox) == Qt::PartiallyChecked) {
        o.splitter = 2;
    } else if (state(rotateBox) == Qt::Checked) {
        o.splitter = 1;
    }
    // One box feeds two options: the partial state selects autoscale and the full state hq. The
    // upscale, autocontrast, border and mozJpeg boxes are split in the same way.
    o.autoscale = state(qualityBox) == Qt::PartiallyChecked || o.autoscale;
    o.hq = state(qualityBox) == Qt::Checked || o.hq;
    o.webtoon = state(webtoonBox) == Qt::Checked || o.webtoon;
    o.stretch = state(upscaleBox) == Qt::PartiallyChecked || o.stretch;
    o.upscale = state(upscaleBox) == Qt::Checked || o.upscale;
    // Matches the label, which reads "Auto" up to 0.09. In steps of 5, slider values 0 and 5 leave
    // gamma at its default, and 10 is the first to be passed on as 0.10.
    if (state(gammaBox) == Qt::Checked && gammaValue > 0.09) {
        o.gamma = gammaValue;
    }
    o.autolevel = state(autoLevelBox) == Qt::Checked || o.autolevel;
    o.noautocontrast = state(autocontrastBox) == Qt::PartiallyChecked || o.noautocontrast;
    o.colorautocontrast = state(autocontrastBox) == Qt::Checked || o.colorautocontrast;
    // The check state's number is the option's value: 0, 1 for partly checked, 2 for checked.
    // interpanelcrop and metadatatitle use the same numbers.
    o.cropping = static_cast<int>(state(croppingBox));
    if (isSet(croppingBox)) {
        o.croppingp = croppingPowerValue;
        o.preservemargin = preserveMarginBox->value();
    }
    o.interpanelcrop = static_cast<int>(state(interPanelCropBox));
    o.white_borders = state(borderBox) == Qt::PartiallyChecked || o.white_borders;
    o.black_borders = state(borderBox) == Qt::Checked || o.black_borders;
    if (state(outputSplit) == Qt::Checked) {
        o.batchsplit = 2;
    }
    o.forcecolor = state(colorBox) == Qt::Checked || o.forcecolor;
    o.eraserainbow = state(eraseRainbowBox) == Qt::Checked || o.eraserainbow;
    o.maximizestrips = state(maximizeStrips) == Qt::Checked || o.maximizestrips;
    o.noprocessing = state(disableProcessingBox) == Qt::Checked || o.noprocessing;
    o.pdfextract = state(pdfExtractBox) == Qt::Checked || o.pdfextract;
    if (isSet(metadataTitleBox)) {
        o.metadatatitle = static_cast<int>(state(metadataTitleBox));
    }
    o.delete_ = state(deleteBox) == Qt::Checked || o.delete_;
    o.spreadshift = state(spreadShiftBox) == Qt::Checked || o.spreadshift;
    o.filefusion = state(fileFusionBox) == Qt::Checked;
    o.norotate = state(noRotateBox) == Qt::Checked || o.norotate;
    o.rotatefirst = state(rotateFirstBox) == Qt::Checked || o.rotatefirst;
    o.forcepng = state(mozJpegBox) == Qt::PartiallyChecked || o.forcepng;
    o.mozjpeg = state(mozJpegBox) == Qt::Checked || o.mozjpeg;
    if (state(jpegQualityBox) == Qt::Checked) {
        o.jpegquality = jpegQualitySpinBox->value();
    }
    if (currentMode == 3) {
        o.customwidth = widthBox->value();
        o.customheight = heightBox->value();
    }
    if (!targetDirectory.isEmpty()) {
        o.output = targetDirectory.toStdString();
    }
    if (!titleEdit->text().isEmpty()) {
        o.title = titleEdit->text().toStdString();
    }
    if (!authorEdit->text().isEmpty()) {
        o.author = authorEdit->text().toStdString();
    }
    if (state(chunkSizeCheckBox) == Qt::Checked) {
        o.targetsize = chunkSizeBox->value();
    }
    return o;
}

// Runs when the window is asked to close. During a run the close is refused and turned into an
// abort, so the user has to close again once the run has ended. The settings are written in either
// case.
void IKMGUI::saveSettings(QCloseEvent* event) {
    bool refuse = false;
    if (conversionAlive) {
        requestAbort();
        refuse = true;
    } else if (!convertButton->isEnabled()) {
        // An abort is under way: conversionAlive is already false, but the disabled button shows
        // that the run has not reported back yet.
        refuse = true;
    }
    StoredSettings values;
    values.settingsVersion = QStringLiteral(IKM_VERSION);
    values.lastPath = lastPath;
    values.defaultOutputFolder = defaultOutputFolder;
    // The index counts separators too, as lastDevice expects on the next start.
    values.lastDevice = deviceBox->currentIndex();
    values.currentFormat = formatBox->currentIndex();
    // startNumber itself stays unchanged, so a refused close followed by a second one still counts
    // as one session.
    values.startNumber = startNumber + 1;
    // A window of 900 by 700 is stored as "900x700", the form that showWindow parses.
    values.windowSize = QStringLiteral("%1x%2").arg(window.width()).arg(window.height());
    values.options = currentOptionsMap();
    writeSettings(*settings, values);
    tray->hide();
    if (refuse) {
        event->ignore();
    } else {
        event->accept();
    }
}

}  // namespace ikm
