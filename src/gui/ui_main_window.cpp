/*
 * Builds the main window's widgets and gives them their texts. setupUi creates the widgets from
 * top to bottom with the small helpers below, stores them in the class's members, places them in
 * one outer grid and links the tab order; it then calls retranslateUi for texts and tooltips and
 * finally lets Qt connect slots by object name. That order matters, because the later steps read
 * the members the earlier ones set. Several value rows start hidden, and nothing here shows them
 * or fills the device and format lists: that is left to the code that uses the window.
 */
#include "gui/ui_main_window.h"

#include <QtCore/QCoreApplication>
#include <QtGui/QFont>
#include <QtGui/QIcon>

#include "gui/job_list.h"

namespace ikm {

namespace {

// The paths begin with ":/", so the pictures come from the compiled-in Qt resources: the bundle
// (ResourceBundle) has to be registered before setupUi runs, or the icons stay blank. The empty
// QSize leaves the size to the picture itself. Only the Normal, Off picture is given; Qt derives
// the other looks from it, such as the greyed one of a disabled button.
QIcon resourceIcon(const char* path) {
    QIcon icon;
    icon.addFile(QString::fromLatin1(path), QSize(), QIcon::Normal, QIcon::Off);
    return icon;
}

// A tristate box steps through unchecked, indeterminate and checked on successive clicks, so code
// that reads it must use checkState(): isChecked() is true for the indeterminate state as well.
// The caption is left out here and set by retranslateUi.
QCheckBox* checkBox(QWidget* parent, const char* name, bool tristate) {
    auto* box = new QCheckBox(parent);
    box->setObjectName(QString::fromLatin1(name));
    box->setTristate(tristate);
    return box;
}

// Constructing the layout with a parent installs it as that widget's layout, so call this once per
// container. The margins are zero because the containers sit inside the outer grid, which has
// margins of its own; the style's default margins would indent each nested row once more.
QHBoxLayout* hLayout(QWidget* parent, const char* name) {
    auto* layout = new QHBoxLayout(parent);
    layout->setObjectName(QString::fromLatin1(name));
    layout->setContentsMargins(0, 0, 0, 0);
    return layout;
}

QGridLayout* gLayout(QWidget* parent, const char* name) {
    auto* layout = new QGridLayout(parent);
    layout->setObjectName(QString::fromLatin1(name));
    layout->setContentsMargins(0, 0, 0, 0);
    return layout;
}

// A bare widget that groups a row. Hiding or disabling it acts on everything inside at once, which
// is how the optional value rows below can be switched with a single call.
QWidget* container(QWidget* parent, const char* name) {
    auto* widget = new QWidget(parent);
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// The width is left free (minimum 0) and only the height gets a floor. A minimumHeight of 0 sets
// no floor at all, so the button then has the height its style asks for.
QPushButton* pushButton(QWidget* parent, const char* name, const char* icon, int minimumHeight) {
    auto* button = new QPushButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setMinimumSize(QSize(0, minimumHeight));
    button->setIcon(resourceIcon(icon));
    return button;
}

// The range is set before the value because setValue clamps to the range in force, and a new spin
// box allows only 0 to 99. For the chunk size, setMinimum(100) also pushes the maximum up to 100,
// setMaximum(600) opens the range and setValue(400) then holds; with the value set first, 400
// would have been cut to 99 and then raised to 100.
QSpinBox* spinBox(QWidget* parent, const char* name, int minimum, int maximum, int step, int value) {
    auto* box = new QSpinBox(parent);
    box->setObjectName(QString::fromLatin1(name));
    box->setMinimum(minimum);
    box->setMaximum(maximum);
    box->setSingleStep(step);
    box->setValue(value);
    return box;
}

// The minimum and the starting value stay at Qt's default of 0. The orientation must be given,
// since a QSlider made with only a parent is vertical. The step applies to the arrow keys;
// dragging the handle can stop at any whole number in the range.
QSlider* slider(QWidget* parent, const char* name, int maximum, int step) {
    auto* s = new QSlider(parent);
    s->setObjectName(QString::fromLatin1(name));
    s->setMaximum(maximum);
    s->setSingleStep(step);
    s->setOrientation(Qt::Horizontal);
    return s;
}

QLabel* label(QWidget* parent, const char* name) {
    auto* l = new QLabel(parent);
    l->setObjectName(QString::fromLatin1(name));
    return l;
}

// ClickFocus keeps the field out of the Tab chain and stops it from taking the keyboard focus when
// the window opens, which is why the line edits do not appear in the focus order built at the end
// of setupUi.
QLineEdit* lineEdit(QWidget* parent, const char* name) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setFocusPolicy(Qt::ClickFocus);
    edit->setClearButtonEnabled(false);
    return edit;
}

// Sets whichever two policies are passed, not necessarily Fixed ones. A freshly made QSizePolicy
// has lost the widget's height-for-width flag, so it is copied over from the old policy before
// that is replaced; without this a widget whose height depends on its width would be laid out
// wrongly.
void setFixedPolicy(QWidget* widget, QSizePolicy::Policy horizontal, QSizePolicy::Policy vertical) {
    QSizePolicy policy(horizontal, vertical);
    policy.setHorizontalStretch(0);
    policy.setVerticalStretch(0);
    policy.setHeightForWidth(widget->sizePolicy().hasHeightForWidth());
    widget->setSizePolicy(policy);
}

}  // namespace

// Call once per window: each call creates a full new set of widgets and overwrites the member
// pointers. The members are not initialised before this, so nothing may use them earlier. The
// widgets belong to the window through their parents and are deleted with it.
void Ui_mainWindow::setupUi(QMainWindow* mainWindow) {
    // A name the caller has already chosen is kept. The translation context is the literal
    // "mainWindow" in retranslateUi and does not depend on this name.
    if (mainWindow->objectName().isEmpty()) {
        mainWindow->setObjectName("mainWindow");
    }
    // Only the starting size; the user or later code can still change it.
    mainWindow->resize(566, 658);
    mainWindow->setWindowIcon(resourceIcon(":/Icon/icons/zovir2avira.png"));

    centralWidget = container(mainWindow, "centralWidget");
    gridLayout = new QGridLayout(centralWidget);
    gridLayout->setObjectName("gridLayout");
    // -1 leaves a margin at the style's default, so only the bottom one is fixed, at 5 pixels
    // above the status bar.
    gridLayout->setContentsMargins(-1, -1, -1, 5);

    // Row 0: tool buttons, hidden by the controller while the progress bar shows.
    toolWidget = container(centralWidget, "toolWidget");
    horizontalLayout = hLayout(toolWidget, "horizontalLayout");
    editorButton = pushButton(toolWidget, "editorButton", ":/Other/icons/editor.png", 30);
    horizontalLayout->addWidget(editorButton);
    kofiButton = pushButton(toolWidget, "kofiButton", ":/Brand/icons/kofi_symbol.png", 30);
    // This button alone gets its own icon size, slightly wider than high; the others use the
    // style's.
    kofiButton->setIconSize(QSize(19, 16));
    horizontalLayout->addWidget(kofiButton);
    wikiButton = pushButton(toolWidget, "wikiButton", ":/Other/icons/wiki.png", 30);
    horizontalLayout->addWidget(wikiButton);
    // The last four arguments are row, column, row span and column span: row 0, column 0, one row
    // high and both columns wide. Most rows of the outer grid span the two columns in the same
    // way.
    gridLayout->addWidget(toolWidget, 0, 0, 1, 2);

    // Row 1: progress.
    progressBar = new QProgressBar(centralWidget);
    progressBar->setObjectName("progressBar");
    // Hidden explicitly, so showing the window does not bring it up; it needs its own
    // setVisible(true). A hidden widget takes no room in a grid, so its row closes up. The same
    // holds for the value rows further down that start hidden.
    progressBar->setVisible(false);
    progressBar->setMinimumSize(QSize(0, 30));
    // Shared with convertButton below. Only the bold attribute is set, so family and size still
    // follow the application's font.
    QFont boldFont;
    boldFont.setBold(true);
    progressBar->setFont(boldFont);
    progressBar->setAlignment(Qt::AlignJustify | Qt::AlignVCenter);
    gridLayout->addWidget(progressBar, 1, 0, 1, 2);

    // Row 2: the job list.
    jobList = new QListWidget(centralWidget);
    jobList->setObjectName("jobList");
    jobList->setMinimumSize(QSize(0, 150));
    // Rows cannot be selected, so code must not look for a chosen source through the list's
    // selection. Clicks and double clicks on a row are still signalled, which the tooltip's
    // double-click hint relies on.
    jobList->setSelectionMode(QAbstractItemView::NoSelection);
    // Scrolling by pixel lets a row taller than the others pass smoothly; scrolling by item would
    // jump over it in one step.
    jobList->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    jobList->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    wrapJobRows(jobList);
    gridLayout->addWidget(jobList, 2, 0, 1, 2);

    // Row 3: list buttons, device and format.
    buttonWidget = container(centralWidget, "buttonWidget");
    // Fixed vertically, so that extra window height goes to the job list and not to the buttons.
    // Horizontally the row may still grow with the window.
    setFixedPolicy(buttonWidget, QSizePolicy::Preferred, QSizePolicy::Fixed);
    gridLayout_4 = gLayout(buttonWidget, "gridLayout_4");
    fileButton = pushButton(buttonWidget, "fileButton", ":/Other/icons/document_new.png", 30);
    // Columns 1, 3 and 4 are used in both rows, which puts deviceBox under fileButton,
    // convertButton under clearButton and formatBox under directoryButton. Columns 0 and 2 hold
    // nothing and take no width.
    gridLayout_4->addWidget(fileButton, 0, 1, 1, 1);
    clearButton = pushButton(buttonWidget, "clearButton", ":/Other/icons/clear.png", 30);
    gridLayout_4->addWidget(clearButton, 0, 3, 1, 1);
    directoryButton = pushButton(buttonWidget, "directoryButton", ":/Other/icons/folder_new.png", 0);
    gridLayout_4->addWidget(directoryButton, 0, 4, 1, 1);
    // Created empty, as is formatBox below. No entries are added in this class, so neither box has
    // a current item (index -1) until other code fills it.
    deviceBox = new QComboBox(buttonWidget);
    deviceBox->setObjectName("deviceBox");
    deviceBox->setMinimumSize(QSize(0, 28));
    gridLayout_4->addWidget(deviceBox, 1, 1, 1, 1);
    convertButton = pushButton(buttonWidget, "convertButton", ":/Other/icons/convert.png", 30);
    convertButton->setFont(boldFont);
    gridLayout_4->addWidget(convertButton, 1, 3, 1, 1);
    formatBox = new QComboBox(buttonWidget);
    formatBox->setObjectName("formatBox");
    formatBox->setMinimumSize(QSize(0, 28));
    gridLayout_4->addWidget(formatBox, 1, 4, 1, 1);
    gridLayout->addWidget(buttonWidget, 3, 0, 1, 2);

    // Row 5: the option grid.
    optionWidget = container(centralWidget, "optionWidget");
    gridLayout_2 = gLayout(optionWidget, "gridLayout_2");
    titleEdit = lineEdit(optionWidget, "titleEdit");
    gridLayout_2->addWidget(titleEdit, 0, 0, 1, 1);
    authorEdit = lineEdit(optionWidget, "authorEdit");
    gridLayout_2->addWidget(authorEdit, 0, 1, 1, 1);
    outputFolderWidget = container(optionWidget, "outputFolderWidget");
    horizontalLayout_3 = hLayout(outputFolderWidget, "horizontalLayout_3");
    // This box is built by hand and not from the table below because it shares one grid cell with
    // its folder button, inside a container of its own. The fixed policy keeps it at its natural
    // size, so the button takes the rest of the cell.
    defaultOutputFolderBox = checkBox(outputFolderWidget, "defaultOutputFolderBox", true);
    setFixedPolicy(defaultOutputFolderBox, QSizePolicy::Fixed, QSizePolicy::Fixed);
    horizontalLayout_3->addWidget(defaultOutputFolderBox);
    defaultOutputFolderButton =
        pushButton(outputFolderWidget, "defaultOutputFolderButton", ":/Other/icons/folder_new.png", 30);
    horizontalLayout_3->addWidget(defaultOutputFolderButton);
    gridLayout_2->addWidget(outputFolderWidget, 0, 2, 1, 1);

    // One option box of the grid: the class member that receives it, its object name, whether it
    // has a third state, and its cell. The pointer to member lets a constant table name a field of
    // an object that is known only at run time.
    struct Place {
        QCheckBox* Ui_mainWindow::*member;
        const char* name;
        bool tristate;
        int row;
        int column;
    };
    // Row 0 is taken by the two line edits and the output folder, so the table starts at row 1;
    // row 9 has no box in column 1. A new box needs a member in the class, an entry here, a
    // caption in retranslateUi and a place in the focus order. Keep the tristate flag in step with
    // the tooltip: the boxes marked true are the ones whose tooltip describes an "Indeterminate"
    // state.
    static constexpr Place boxes[] = {
        {&Ui_mainWindow::mangaBox, "mangaBox", false, 1, 0},
        {&Ui_mainWindow::rotateBox, "rotateBox", true, 1, 1},
        {&Ui_mainWindow::qualityBox, "qualityBox", true, 1, 2},
        {&Ui_mainWindow::webtoonBox, "webtoonBox", false, 2, 0},
        {&Ui_mainWindow::upscaleBox, "upscaleBox", true, 2, 1},
        {&Ui_mainWindow::gammaBox, "gammaBox", false, 2, 2},
        {&Ui_mainWindow::borderBox, "borderBox", true, 3, 0},
        {&Ui_mainWindow::outputSplit, "outputSplit", false, 3, 1},
        {&Ui_mainWindow::colorBox, "colorBox", false, 3, 2},
        {&Ui_mainWindow::mozJpegBox, "mozJpegBox", true, 4, 0},
        {&Ui_mainWindow::maximizeStrips, "maximizeStrips", false, 4, 1},
        {&Ui_mainWindow::croppingBox, "croppingBox", true, 4, 2},
        {&Ui_mainWindow::spreadShiftBox, "spreadShiftBox", false, 5, 0},
        {&Ui_mainWindow::deleteBox, "deleteBox", false, 5, 1},
        {&Ui_mainWindow::disableProcessingBox, "disableProcessingBox", false, 5, 2},
        {&Ui_mainWindow::fileFusionBox, "fileFusionBox", false, 6, 0},
        {&Ui_mainWindow::noRotateBox, "noRotateBox", false, 6, 1},
        {&Ui_mainWindow::interPanelCropBox, "interPanelCropBox", true, 6, 2},
        {&Ui_mainWindow::metadataTitleBox, "metadataTitleBox", true, 7, 0},
        {&Ui_mainWindow::chunkSizeCheckBox, "chunkSizeCheckBox", false, 7, 1},
        {&Ui_mainWindow::eraseRainbowBox, "eraseRainbowBox", false, 7, 2},
        {&Ui_mainWindow::jpegQualityBox, "jpegQualityBox", false, 8, 0},
        {&Ui_mainWindow::rotateFirstBox, "rotateFirstBox", false, 8, 1},
        {&Ui_mainWindow::autoLevelBox, "autoLevelBox", false, 8, 2},
        {&Ui_mainWindow::pdfExtractBox, "pdfExtractBox", false, 9, 0},
        {&Ui_mainWindow::autocontrastBox, "autocontrastBox", true, 9, 2},
    };
    for (const Place& place : boxes) {
        QCheckBox* box = checkBox(optionWidget, place.name, place.tristate);
        // Fills the member named by the entry. For {rotateBox, "rotateBox", true, 1, 1} this is
        // rotateBox = box, placed in row 1, column 1. The focus order and retranslateUi read these
        // members later, so the loop must have run before them.
        this->*place.member = box;
        gridLayout_2->addWidget(box, place.row, place.column, 1, 1);
    }
    // The outer grid has nothing in row 4, and an empty row takes no height, so the options follow
    // directly below the buttons.
    gridLayout->addWidget(optionWidget, 5, 0, 1, 2);

    // Row 6: chunk size.
    chunkSizeWidget = container(centralWidget, "chunkSizeWidget");
    chunkSizeWidget->setVisible(false);
    setFixedPolicy(chunkSizeWidget, QSizePolicy::Preferred, QSizePolicy::Fixed);
    horizontalLayout_4 = hLayout(chunkSizeWidget, "horizontalLayout_4");
    horizontalLayout_4->setSpacing(0);
    chunkSizeLabel = label(chunkSizeWidget, "chunkSizeLabel");
    horizontalLayout_4->addWidget(chunkSizeLabel);
    // Megabytes, as the label says. The starting value of 400 equals the limit that the tooltip of
    // chunkSizeCheckBox gives for sources other than Webtoon, and the minimum of 100 equals the
    // one for Webtoon; change the texts along with the numbers.
    chunkSizeBox = spinBox(chunkSizeWidget, "chunkSizeBox", 100, 600, 1, 400);
    horizontalLayout_4->addWidget(chunkSizeBox);
    chunkSizeWarnLabel = label(chunkSizeWidget, "chunkSizeWarnLabel");
    // The row has no spacing; keep the warning off the spin box's arrows.
    chunkSizeWarnLabel->setIndent(6);
    horizontalLayout_4->addWidget(chunkSizeWarnLabel);
    gridLayout->addWidget(chunkSizeWidget, 6, 0, 1, 1);

    // Row 7: gamma.
    gammaWidget = container(centralWidget, "gammaWidget");
    gammaWidget->setVisible(false);
    horizontalLayout_2 = hLayout(gammaWidget, "horizontalLayout_2");
    gammaLabel = label(gammaWidget, "gammaLabel");
    horizontalLayout_2->addWidget(gammaLabel);
    // Whole numbers from 0 to 250, starting at 0, where the label reads "Gamma: Auto". Arrow keys
    // move by 5, but a drag can also leave a value such as 123, so do not count on multiples of 5.
    // The label does not follow the slider by itself.
    gammaSlider = slider(gammaWidget, "gammaSlider", 250, 5);
    horizontalLayout_2->addWidget(gammaSlider);
    gridLayout->addWidget(gammaWidget, 7, 0, 1, 2);

    // Row 8: custom screen size.
    customWidget = container(centralWidget, "customWidget");
    customWidget->setVisible(false);
    gridLayout_3 = gLayout(customWidget, "gridLayout_3");
    wLabel = label(customWidget, "wLabel");
    // The two labels keep their natural width, so the spare width of the row goes to the two spin
    // boxes.
    setFixedPolicy(wLabel, QSizePolicy::Fixed, QSizePolicy::Preferred);
    gridLayout_3->addWidget(wLabel, 0, 0, 1, 1);
    // Both sizes start at 0, which is also the minimum, so a reader of these boxes has to expect 0
    // when nothing has been entered. The limits differ: 6000 for the width and 8000 for the
    // height.
    widthBox = spinBox(customWidget, "widthBox", 0, 6000, 1, 0);
    gridLayout_3->addWidget(widthBox, 0, 1, 1, 1);
    hLabel = label(customWidget, "hLabel");
    setFixedPolicy(hLabel, QSizePolicy::Fixed, QSizePolicy::Preferred);
    gridLayout_3->addWidget(hLabel, 0, 2, 1, 1);
    heightBox = spinBox(customWidget, "heightBox", 0, 8000, 1, 0);
    gridLayout_3->addWidget(heightBox, 0, 3, 1, 1);
    gridLayout->addWidget(customWidget, 8, 0, 1, 2);

    // Row 9: cropping power and margin.
    croppingWidget = container(centralWidget, "croppingWidget");
    croppingWidget->setVisible(false);
    gridLayout_5 = gLayout(croppingWidget, "gridLayout_5");
    croppingPowerLabel = label(croppingWidget, "croppingPowerLabel");
    gridLayout_5->addWidget(croppingPowerLabel, 0, 0, 1, 1);
    croppingPowerSlider = slider(croppingWidget, "croppingPowerSlider", 300, 1);
    gridLayout_5->addWidget(croppingPowerSlider, 0, 1, 1, 1);
    preserveMarginLabel = label(croppingWidget, "preserveMarginLabel");
    gridLayout_5->addWidget(preserveMarginLabel, 1, 0, 1, 1);
    // A percentage that stays below 100. The arrows move by 5 and stop at the limit: from 95 the
    // next step gives 99, not 100, and a step down from there gives 94. Values in between can be
    // typed.
    preserveMarginBox = spinBox(croppingWidget, "preserveMarginBox", 0, 99, 5, 0);
    setFixedPolicy(preserveMarginBox, QSizePolicy::Fixed, QSizePolicy::Fixed);
    gridLayout_5->addWidget(preserveMarginBox, 1, 1, 1, 1);
    gridLayout->addWidget(croppingWidget, 9, 0, 1, 2);

    // Row 10: JPEG quality.
    jpegQualityWidget = container(centralWidget, "jpegQualityWidget");
    jpegQualityWidget->setVisible(false);
    setFixedPolicy(jpegQualityWidget, QSizePolicy::Fixed, QSizePolicy::Preferred);
    horizontalLayout_12 = hLayout(jpegQualityWidget, "horizontalLayout_12");
    jpegQualityLabel = label(jpegQualityWidget, "jpegQualityLabel");
    horizontalLayout_12->addWidget(jpegQualityLabel);
    // The range of 0 to 95 and the start at 85 match the tooltip of jpegQualityBox, which quotes
    // the same figures; keep the two together. The value 90, which that text gives for some
    // devices, is not set here.
    jpegQualitySpinBox = spinBox(jpegQualityWidget, "jpegQualitySpinBox", 0, 95, 5, 85);
    horizontalLayout_12->addWidget(jpegQualitySpinBox);
    gridLayout->addWidget(jpegQualityWidget, 10, 0, 1, 1);

    // The window takes ownership of the central widget and, below, of the status bar. Setting
    // another one later would delete these and leave the members dangling.
    mainWindow->setCentralWidget(centralWidget);
    statusBar = new QStatusBar(mainWindow);
    statusBar->setObjectName("statusBar");
    statusBar->setSizeGripEnabled(false);
    mainWindow->setStatusBar(statusBar);

    // Row by row through the window; each value row follows the box that shows it. The line
    // edits take focus only by click.
    QWidget* const focusOrder[] = {
        jobList,
        fileButton,
        clearButton,
        directoryButton,
        deviceBox,
        widthBox,
        heightBox,
        convertButton,
        formatBox,
        defaultOutputFolderBox,
        defaultOutputFolderButton,
        mangaBox,
        rotateBox,
        qualityBox,
        webtoonBox,
        upscaleBox,
        gammaBox,
        gammaSlider,
        borderBox,
        outputSplit,
        colorBox,
        mozJpegBox,
        maximizeStrips,
        croppingBox,
        croppingPowerSlider,
        preserveMarginBox,
        spreadShiftBox,
        deleteBox,
        disableProcessingBox,
        fileFusionBox,
        noRotateBox,
        interPanelCropBox,
        metadataTitleBox,
        chunkSizeCheckBox,
        chunkSizeBox,
        eraseRainbowBox,
        jpegQualityBox,
        jpegQualitySpinBox,
        rotateFirstBox,
        autoLevelBox,
        pdfExtractBox,
        autocontrastBox,
        editorButton,
        kofiButton,
        wikiButton,
    };
    // Each call puts the second widget directly after the first, so the pairs must be linked from
    // the front: jobList to fileButton, then fileButton to clearButton, and so on. The array
    // copies the pointers, so it has to be built after all the widgets in it exist. Hidden or
    // disabled widgets may stay in the chain, because Tab passes over them until they can be used.
    for (std::size_t i = 1; i < std::size(focusOrder); ++i) {
        QWidget::setTabOrder(focusOrder[i - 1], focusOrder[i]);
    }

    // Has to come after the last widget is created, since it writes to the members without
    // checking them.
    retranslateUi(mainWindow);
    // Connects slots of the window named on_<object name>_<signal> to the children with those
    // names, so it must run once the children exist and are named. QMainWindowIKM declares no such
    // slots, and for that window the call connects nothing.
    QMetaObject::connectSlotsByName(mainWindow);
}

// Can be called again after the application's language changes: it replaces texts only and leaves
// values, check states and visibility alone. Texts are looked up by the context "mainWindow" and
// the English source, which is also what shows when there is no translation. Rewording an English
// text therefore detaches it from its existing translations.
void Ui_mainWindow::retranslateUi(QMainWindow* mainWindow) {
    mainWindow->setWindowTitle(QCoreApplication::translate("mainWindow", "Inkmason", nullptr));

    // Button and label texts.
    editorButton->setText(QCoreApplication::translate("mainWindow", "Metadata Editor", nullptr));
    kofiButton->setText(QCoreApplication::translate("mainWindow", "Support me on Ko-fi", nullptr));
    wikiButton->setText(QCoreApplication::translate("mainWindow", "Wiki", nullptr));
    fileButton->setText(QCoreApplication::translate("mainWindow", "Add input file(s)", nullptr));
    directoryButton->setText(QCoreApplication::translate("mainWindow", "Add input folder(s)", nullptr));
    clearButton->setText(QCoreApplication::translate("mainWindow", "Clear list", nullptr));
    convertButton->setText(QCoreApplication::translate("mainWindow", "Convert", nullptr));
    titleEdit->setPlaceholderText(QCoreApplication::translate("mainWindow", "Default Title", nullptr));
    authorEdit->setPlaceholderText(QCoreApplication::translate("mainWindow", "Default Author", nullptr));
    defaultOutputFolderBox->setText(QCoreApplication::translate("mainWindow", "Output Folder", nullptr));
    // The button shows only its folder icon; an empty text needs no translation.
    defaultOutputFolderButton->setText(QString());
    mangaBox->setText(QCoreApplication::translate("mainWindow", "Right-to-left (manga)", nullptr));
    rotateBox->setText(QCoreApplication::translate("mainWindow", "Spread splitter", nullptr));
    // The caption lists the three states in the order in which clicks reach them: unchecked is 4
    // panels, indeterminate 2 panels, checked high quality. The caption of mozJpegBox below
    // follows the same order.
    qualityBox->setText(QCoreApplication::translate("mainWindow", "Panel View 4/2/HQ", nullptr));
    webtoonBox->setText(QCoreApplication::translate("mainWindow", "Webtoon mode", nullptr));
    upscaleBox->setText(QCoreApplication::translate("mainWindow", "Stretch/Upscale", nullptr));
    gammaBox->setText(QCoreApplication::translate("mainWindow", "Custom gamma", nullptr));
    // The letters stand for the two upper states, white for indeterminate and black for checked;
    // the unchecked state, automatic detection, is described only in the tooltip.
    borderBox->setText(QCoreApplication::translate("mainWindow", "W/B margins", nullptr));
    outputSplit->setText(QCoreApplication::translate("mainWindow", "Output split", nullptr));
    colorBox->setText(QCoreApplication::translate("mainWindow", "Color mode", nullptr));
    mozJpegBox->setText(QCoreApplication::translate("mainWindow", "JPEG/PNG/mozJpeg", nullptr));
    maximizeStrips->setText(QCoreApplication::translate("mainWindow", "1x4 to 2x2 strips", nullptr));
    croppingBox->setText(QCoreApplication::translate("mainWindow", "Cropping mode", nullptr));
    spreadShiftBox->setText(QCoreApplication::translate("mainWindow", "Spread shift", nullptr));
    deleteBox->setText(QCoreApplication::translate("mainWindow", "Delete input", nullptr));
    disableProcessingBox->setText(QCoreApplication::translate("mainWindow", "Disable processing", nullptr));
    fileFusionBox->setText(QCoreApplication::translate("mainWindow", "File Fusion", nullptr));
    noRotateBox->setText(QCoreApplication::translate("mainWindow", "No rotate", nullptr));
    interPanelCropBox->setText(QCoreApplication::translate("mainWindow", "Inter-panel crop", nullptr));
    metadataTitleBox->setText(QCoreApplication::translate("mainWindow", "Metadata Title", nullptr));
    chunkSizeCheckBox->setText(QCoreApplication::translate("mainWindow", "Chunk size", nullptr));
    eraseRainbowBox->setText(QCoreApplication::translate("mainWindow", "Rainbow eraser", nullptr));
    jpegQualityBox->setText(QCoreApplication::translate("mainWindow", "Custom JPEG Quality", nullptr));
    rotateFirstBox->setText(QCoreApplication::translate("mainWindow", "Rotate First", nullptr));
    autoLevelBox->setText(QCoreApplication::translate("mainWindow", "Extreme Black Point", nullptr));
    pdfExtractBox->setText(QCoreApplication::translate("mainWindow", "PDF Legacy Extract", nullptr));
    autocontrastBox->setText(QCoreApplication::translate("mainWindow", "Autocontrast", nullptr));
    chunkSizeLabel->setText(QCoreApplication::translate("mainWindow", "Chunk size MB:", nullptr));
    chunkSizeWarnLabel->setText(QCoreApplication::translate(
        "mainWindow", "Greater than default may cause performance issues on older ereaders.", nullptr));
    // Fits the slider's starting value. A second call of retranslateUi puts this text back
    // whatever the slider shows, so whoever translates the window again has to refresh the label
    // afterwards.
    gammaLabel->setText(QCoreApplication::translate("mainWindow", "Gamma: Auto", nullptr));
    wLabel->setText(QCoreApplication::translate("mainWindow", "Custom width:", nullptr));
    hLabel->setText(QCoreApplication::translate("mainWindow", "Custom height:", nullptr));
    croppingPowerLabel->setText(QCoreApplication::translate("mainWindow", "Cropping power:", nullptr));
    preserveMarginLabel->setText(QCoreApplication::translate("mainWindow", "Preserve Margin %", nullptr));
    jpegQualityLabel->setText(QCoreApplication::translate("mainWindow", "JPEG Quality:", nullptr));

    // One-paragraph tooltips. A paragraph styled white-space:pre keeps its text on one line;
    // a plain-text tooltip is never wrapped either.
    editorButton->setToolTip(QCoreApplication::translate(
        "mainWindow",
        "<html><head/><body><p style=\"white-space:pre\">Shift+Click to edit directory.</p></body></html>",
        nullptr));
    convertButton->setToolTip(QCoreApplication::translate(
        "mainWindow",
        "<html><head/><body><p style=\"white-space:pre\">Shift+Click to select the output directory for "
        "this list.</p></body></html>",
        nullptr));
    deviceBox->setToolTip(QCoreApplication::translate(
        "mainWindow", "<html><head/><body><p style=\"white-space:pre\">Target device.</p></body></html>",
        nullptr));
    formatBox->setToolTip(QCoreApplication::translate(
        "mainWindow", "<html><head/><body><p style=\"white-space:pre\">Output format.</p></body></html>",
        nullptr));
    fileButton->setToolTip(QCoreApplication::translate(
        "mainWindow",
        "<html><head/><body><p style=\"white-space:pre\">Add CBR, CBZ, CB7 or PDF file to "
        "queue.</p></body></html>",
        nullptr));
    directoryButton->setToolTip(QCoreApplication::translate(
        "mainWindow",
        "<html><head/><body><p style=\"white-space:pre\">Add directory containing JPG, PNG or GIF files to "
        "queue.<br/><b>CBR, CBZ and CB7 files inside will not be processed!</b></p></body></html>",
        nullptr));
    // Without white-space:pre this paragraph may be wrapped by Qt. The html wrapper is what makes
    // Qt treat a tooltip as rich text.
    jobList->setToolTip(QCoreApplication::translate(
        "mainWindow",
        "<html><head/><body><p>Double click on source to open it in metadata editor.</p></body></html>",
        nullptr));
    titleEdit->setToolTip(QCoreApplication::translate(
        "mainWindow", "<html><head/><body><p>Default Title</p></body></html>", nullptr));
    authorEdit->setToolTip(QCoreApplication::translate("mainWindow", "Default Author is IKM", nullptr));
    // One text for four widgets: both labels and both boxes of the custom size show the same hint,
    // and the translation is looked up only once.
    const QString resolution = QCoreApplication::translate(
        "mainWindow",
        "<html><head/><body><p style=\"white-space:pre\">Resolution of the target device.</p></body></html>",
        nullptr);
    wLabel->setToolTip(resolution);
    widthBox->setToolTip(resolution);
    hLabel->setToolTip(resolution);
    heightBox->setToolTip(resolution);
    mangaBox->setToolTip(QCoreApplication::translate(
        "mainWindow",
        "<html><head/><body><p style=\"white-space:pre\">Enable right-to-left reading.</p></body></html>",
        nullptr));
    webtoonBox->setToolTip(QCoreApplication::translate(
        "mainWindow",
        "<html><head/><body><p style=\"white-space:pre\">Enable special parsing mode for Korean "
        "Webtoons.</p></body></html>",
        nullptr));
    colorBox->setToolTip(QCoreApplication::translate(
        "mainWindow",
        "<html><head/><body><p style=\"white-space:pre\">Disable conversion to grayscale.</p></body></html>",
        nullptr));
    disableProcessingBox->setToolTip(QCoreApplication::translate(
        "mainWindow",
        "<html><head/><body><p style=\"white-space:pre\">Do not process any image, ignore profile and "
        "processing options.</p></body></html>",
        nullptr));
    deleteBox->setToolTip(QCoreApplication::translate(
        "mainWindow", "Delete input file(s) or directory. It's not recoverable!", nullptr));
    spreadShiftBox->setToolTip(QCoreApplication::translate(
        "mainWindow", "Shift first page to opposite side in landscape for two page spread alignment",
        nullptr));
    eraseRainbowBox->setToolTip(QCoreApplication::translate(
        "mainWindow", "Erase rainbow effect on color eink screen by attenuating interfering frequencies",
        nullptr));
    noRotateBox->setToolTip(QCoreApplication::translate(
        "mainWindow", "Do not rotate double page spreads in spread splitter option.", nullptr));
    fileFusionBox->setToolTip(QCoreApplication::translate(
        "mainWindow",
        "<html><head/><body><p>Combines all selected files into a single file. (Helpful for combining "
        "chapters into volumes.)</p></body></html>",
        nullptr));
    defaultOutputFolderButton->setToolTip(QCoreApplication::translate(
        "mainWindow",
        "<html><head/><body><p>Use this to select the default output directory.</p></body></html>", nullptr));
    // In rich text the quotation marks are written as &quot;, which also avoids escaping them in
    // the C++ string.
    preserveMarginLabel->setToolTip(QCoreApplication::translate(
        "mainWindow",
        "<html><head/><body><p>After calculating the cropping boundaries, &quot;back up&quot; a specified "
        "percentage amount.</p></body></html>",
        nullptr));
    // Set on the container and not on its parts: a child without a tooltip of its own passes the
    // request to its parent, so the hint appears over the label, the spin box and the warning
    // alike.
    chunkSizeWidget->setToolTip(QCoreApplication::translate(
        "mainWindow",
        "<html><head/><body><p>Warning: chunk size greater than default may cause<br/>performance/battery "
        "issues, especially on older devices.</p></body></html>",
        nullptr));
    // Plain text, so the line breaks are "\n" and not <br/>; in rich text a newline would count as
    // a mere space. The figures repeat the range and the starting value of jpegQualitySpinBox.
    jpegQualityBox->setToolTip(QCoreApplication::translate(
        "mainWindow",
        "The JPEG quality, on a scale from 0 (worst) to 95 (best). \n\n"
        "Default is 85 for most devices besides Kindle Scribe and Colorsoft, which are 90.\n\n"
        "Higher values are larger and higher quality, and may resolve blank page issues.",
        nullptr));
    pdfExtractBox->setToolTip(QCoreApplication::translate(
        "mainWindow",
        "Use the PDF image extraction method from IKM 8 and earlier.\n\nUseful for really weird PDFs.",
        nullptr));

    // Tooltips with one paragraph per box state: an underlined bold heading, a line break, the
    // description.
    croppingBox->setToolTip(QCoreApplication::translate(
        "mainWindow",
        "<html><head/><body>"
        "<p><span style=\" font-weight:700; text-decoration: underline;\">Unchecked - Disabled</span></p>"
        "<p>Disabled</p>"
        "<p><span style=\" font-weight:700; text-decoration: underline;\">Indeterminate - Margins</span>"
        "<br/>Margins</p>"
        "<p><span style=\" font-weight:700; text-decoration: underline;\">Checked - Margins + page "
        "numbers</span><br/>Margins +page numbers</p>"
        "</body></html>",
        nullptr));
    // A box with two states has two paragraphs, and one with three states has three, in the order
    // unchecked, indeterminate, checked. Keep that order and number when a state changes its
    // meaning.
    maximizeStrips->setToolTip(QCoreApplication::translate(
        "mainWindow",
        "<html><head/><body>"
        "<p><span style=\" font-weight:700; text-decoration: underline;\">Unchecked - 1x4</span>"
        "<br/>Keep format 1x4 panels strips.</p>"
        "<p><span style=\" font-weight:700; text-decoration: underline;\">Checked - 2x2</span>"
        "<br/>Turn 1x4 strips to 2x2 to maximize screen usage.</p>"
        "</body></html>",
        nullptr));
    // Starts with a condition because this box concerns only the indeterminate state of rotateBox,
    // "Split and rotate", where a spread appears both split and rotated and the order of the two
    // is open.
    rotateFirstBox->setToolTip(QCoreApplication::translate(
        "mainWindow",
        "<html><head/><body>"
        "<p>When the spread splitter option is partially checked,</p>"
        "<p><span style=\" font-weight:700; text-decoration: underline;\">Unchecked - Rotate Last</span>"
        "<br/>Put the rotated 2 page spread after the split spreads.</p>"
        "<p><span style=\" font-weight:700; text-decoration: underline;\">Checked - Rotate First</span>"
        "<br/>Put the rotated 2 page spread before the split spreads.</p>"
        "</body></html>",
        nullptr));
    outputSplit->setToolTip(QCoreApplication::translate(
        "mainWindow",
        "<html><head/><body>"
        "<p style=\"white-space:pre\"><span style=\" font-weight:700; text-decoration: underline;\">"
        "Unchecked - Automatic mode</span><br/>The output will be split automatically.</p>"
        "<p style=\"white-space:pre\"><span style=\" font-weight:700; text-decoration: underline;\">"
        "Checked - Volume mode</span><br/>Every subdirectory will be considered as a separate volume.</p>"
        "</body></html>",
        nullptr));
    borderBox->setToolTip(QCoreApplication::translate(
        "mainWindow",
        "<html><head/><body>"
        "<p><span style=\" font-weight:700; text-decoration: underline;\">Unchecked - Autodetection</span>"
        "<br/>The color of margins fill will be detected automatically.</p>"
        "<p><span style=\" font-weight:700; text-decoration: underline;\">Indeterminate - White</span>"
        "<br/>Margins will be untouched.</p>"
        "<p><span style=\" font-weight:700; text-decoration: underline;\">Checked - Black</span>"
        "<br/>Margins will be filled with black color.</p>"
        "</body></html>",
        nullptr));
    upscaleBox->setToolTip(QCoreApplication::translate(
        "mainWindow",
        "<html><head/><body>"
        "<p><span style=\" font-weight:700; text-decoration: underline;\">Unchecked - Nothing</span>"
        "<br/>Images smaller than device resolution will not be resized.</p>"
        "<p><span style=\" font-weight:700; text-decoration: underline;\">Indeterminate - Stretching</span>"
        "<br/>Images smaller than device resolution will be resized. Aspect ratio will be not "
        "preserved.</p>"
        "<p><span style=\" font-weight:700; text-decoration: underline;\">Checked - Upscaling</span>"
        "<br/>Images smaller than device resolution will be resized. Aspect ratio will be preserved.</p>"
        "</body></html>",
        nullptr));
    // The figures are fixed text: 100 MB and 400 MB are not read from chunkSizeBox or from the
    // conversion, so a changed limit must be changed here too. The quoted "Chunk size MB" is the
    // caption of chunkSizeLabel and has to be translated in the same words.
    chunkSizeCheckBox->setToolTip(QCoreApplication::translate(
        "mainWindow",
        "<html><head/><body>"
        "<p><span style=\" font-weight:700; text-decoration: underline;\">Unchecked</span>"
        "<br/>Maximal output file size is 100 MB for Webtoon, 400 MB for others before split occurs.</p>"
        "<p><span style=\" font-weight:700; text-decoration: underline;\">Checked</span>"
        "<br/>Output file size specified in &quot;Chunk size MB&quot; before split occurs.</p>"
        "</body></html>",
        nullptr));
    rotateBox->setToolTip(QCoreApplication::translate(
        "mainWindow",
        "<html><head/><body>"
        "<p><span style=\" font-weight:700; text-decoration: underline;\">Unchecked - Split</span>"
        "<br/>Double page spreads will be cut into two separate pages.</p>"
        "<p><span style=\" font-weight:700; text-decoration: underline;\">Indeterminate - Split and "
        "rotate</span><br/>Double page spreads will be displayed twice. First split and then rotated. </p>"
        "<p><span style=\" font-weight:700; text-decoration: underline;\">Checked - Rotate</span>"
        "<br/>Double page spreads will be rotated.</p>"
        "</body></html>",
        nullptr));
    // The first two paragraphs are kept on one line each by white-space:pre. The third is much
    // longer and goes without it, so that Qt can wrap it.
    qualityBox->setToolTip(QCoreApplication::translate(
        "mainWindow",
        "<html><head/><body>"
        "<p style=\"white-space:pre\"><span style=\" font-weight:700; text-decoration: underline;\">"
        "Unchecked - 4 panels</span><br/>Zoom each corner separately.</p>"
        "<p style=\"white-space:pre\"><span style=\" font-weight:700; text-decoration: underline;\">"
        "Indeterminate - 2 panels</span><br/>Zoom only the top and bottom of the page.</p>"
        "<p><span style=\" font-weight:700; text-decoration: underline;\">Checked - 4 high-quality "
        "panels</span><br/>Zoom each corner separately. Try to increase the quality of magnification. "
        "Check wiki for more details.</p>"
        "</body></html>",
        nullptr));
    interPanelCropBox->setToolTip(QCoreApplication::translate(
        "mainWindow",
        "<html><head/><body>"
        "<p><span style=\" font-weight:700; text-decoration: underline;\">Unchecked - Disabled</span>"
        "<br/>Disabled</p>"
        "<p><span style=\" font-weight:700; text-decoration: underline;\">Indeterminate - Horizontal</span>"
        "<br/>Crop empty horizontal lines.</p>"
        "<p><span style=\" font-weight:700; text-decoration: underline;\">Checked - Both</span>"
        "<br/>Crop empty horizontal and vertical lines.</p>"
        "</body></html>",
        nullptr));
    metadataTitleBox->setToolTip(QCoreApplication::translate(
        "mainWindow",
        "<html><head/><body>"
        "<p><span style=\" font-weight:700; text-decoration: underline;\">Unchecked - Don't use metadata "
        "Title</span><br/>Write default title.</p>"
        "<p><span style=\" font-weight:700; text-decoration: underline;\">Indeterminate - Add metadata "
        "Title to the default schema</span><br/>Write default title with Title from ComicInfo.xml or other "
        "embedded metadata.</p>"
        "<p><span style=\" font-weight:700; text-decoration: underline;\">Checked - Use metadata Title "
        "only</span><br/>Write Title from ComicInfo.xml or other embedded metadata.</p>"
        "</body></html>",
        nullptr));
    mozJpegBox->setToolTip(QCoreApplication::translate(
        "mainWindow",
        "<html><head/><body>"
        "<p><span style=\" font-weight:700; text-decoration: underline;\">Unchecked - JPEG</span>"
        "<br/>Use JPEG files</p>"
        "<p><span style=\" font-weight:700; text-decoration: underline;\">Indeterminate - force PNG</span>"
        "<br/>Create PNG files instead JPEG</p>"
        "<p><span style=\" font-weight:700; text-decoration: underline;\">Checked - mozJpeg</span>"
        "<br/>10-20% smaller JPEG file, with the same image quality, but processing time multiplied by "
        "2</p>"
        "</body></html>",
        nullptr));
    // Here the unchecked state does not mean off: it is the "BW only" mode, and the indeterminate
    // state is the one that disables autocontrast. Code that tests this box for "on" or "off" has
    // to look at all three states.
    autocontrastBox->setToolTip(QCoreApplication::translate(
        "mainWindow",
        "<html><head/><body>"
        "<p><span style=\" font-weight:700; text-decoration: underline;\">Unchecked - BW only</span>"
        "<br/>Only autocontrast bw pages. Ignored for pages where near blacks or whites don't exist.</p>"
        "<p><span style=\" font-weight:700; text-decoration: underline;\">Indeterminate - Disabled</span>"
        "<br/>Disable autocontrast</p>"
        "<p><span style=\" font-weight:700; text-decoration: underline;\">Checked - BW and Color</span>"
        "<br/>BW and color images will be autocontrasted. Ignored for pages where near blacks or whites "
        "don't exist.</p>"
        "</body></html>",
        nullptr));
    // Only the checked state refers to a chosen directory. The "right button" in the text is
    // defaultOutputFolderButton, which stands to the right of this box in the same cell, not the
    // mouse button; the wording depends on that placement.
    defaultOutputFolderBox->setToolTip(QCoreApplication::translate(
        "mainWindow",
        "<html><head/><body>"
        "<p><span style=\" font-weight:700; text-decoration: underline;\">Unchecked - next to source</span>"
        "<br/>Place output files next to source files</p>"
        "<p><span style=\" font-weight:700; text-decoration: underline;\">Indeterminate - folder next to "
        "source</span><br/>Place output files in a folder next to source files</p>"
        "<p><span style=\" font-weight:700; text-decoration: underline;\">Checked - Custom</span>"
        "<br/>Place output files in custom directory specified by right button</p>"
        "</body></html>",
        nullptr));

    // Tooltips made of plain paragraphs.
    gammaBox->setToolTip(QCoreApplication::translate(
        "mainWindow",
        "<html><head/><body>"
        "<p>Set a custom gamma correction.</p>"
        "<p>1.0 is default (disabled).<br/>&lt; 1.0 makes the image brighter.<br/>&gt; 1.0 makes the image "
        "darker. </p>"
        "<p>1.8 was the default in IKM 9.1.0 and earlier.</p>"
        "<p>Use if you want to make midtones darker.</p>"
        "</body></html>",
        nullptr));
    autoLevelBox->setToolTip(QCoreApplication::translate(
        "mainWindow",
        "<html><head/><body>"
        "<p>By default, IKM maps the darkest pixel value to pure black (the black point.)</p>"
        "<p>Extreme black point sets the black point to be the most common dark pixel value.</p>"
        "<p>Useful when text is black but artwork is gray.</p>"
        "</body></html>",
        nullptr));
}

}  // namespace ikm
