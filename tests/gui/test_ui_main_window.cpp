/*
 * Builds the main window's form in a bare QMainWindow and checks it against tables: place, name
 * and class of the widgets, ranges and start values, visibility, tab order, texts and tooltips.
 * The fixture makes a new window for each test, and no handlers of the application are connected
 * here, so the tests see the state that setupUi leaves. Most tests walk a table of expected values
 * and name the widget in a trace, so a failure points at its row. A widget added to the form
 * usually needs an entry in several of these tables as well as new totals.
 */
#include "gui/ui_main_window.h"

#include <gtest/gtest.h>

#include <QtGui/QTextBlock>
#include <QtGui/QTextDocument>
#include <QtWidgets/QLayout>
#include <memory>
#include <string>
#include <vector>

#include "gui/gui_app.h"
#include "gui/job_list.h"

namespace ikm {
namespace {

// Gives each test its own window with the form set up in it, so a test that shows the window or
// reads focus cannot influence the next one.
class MainWindowForm : public ::testing::Test {
protected:
    void SetUp() override {
        // Creating a widget without an application object aborts in Qt, so this has to come before
        // the window is made.
        test::guiApp();
        window = std::make_unique<QMainWindow>();
        // From here on the members of ui point at widgets inside the window; before this call they
        // must not be used.
        ui.setupUi(window.get());
    }

    // Owns the widgets through Qt's parent and child tree. The members of ui are plain pointers
    // into that tree and are valid only as long as this window lives.
    std::unique_ptr<QMainWindow> window;
    // The braces clear the pointers, so a member that setupUi leaves unset is null and is caught
    // by the null check in the widget table.
    Ui_mainWindow ui{};
};

std::string str(const QString& s) { return s.toStdString(); }

// The layout that holds `widget`, and its place there.
struct Place {
    std::string layout;
    // The -1 values mean "not placed". No expected row uses them, so a widget outside a layout
    // fails on its place instead of passing by accident.
    int row = -1, column = -1, rowSpan = -1, columnSpan = -1;
};

Place placeOf(QWidget* widget) {
    Place place;
    QWidget* parent = widget->parentWidget();
    // A widget without a parent, or whose parent has no layout, keeps the default place with an
    // empty layout name.
    if (parent == nullptr || parent->layout() == nullptr) {
        return place;
    }
    QLayout* layout = parent->layout();
    place.layout = str(layout->objectName());
    // Only the parent's own top layout is asked. A widget that sits in a layout nested inside it
    // is not found and gets index -1.
    const int index = layout->indexOf(widget);
    // A grid knows row, column and spans, and fills them in through the pointers. When the index
    // is -1 it leaves them alone, so the place keeps its -1 values.
    if (auto* grid = qobject_cast<QGridLayout*>(layout)) {
        grid->getItemPosition(index, &place.row, &place.column, &place.rowSpan, &place.columnSpan);
    } else {
        // Other layouts are treated as one row, with the index as the column and spans of one. The
        // Ko-fi button, second in its tool row, is therefore expected at 0, 1, 1, 1.
        place.row = 0;
        place.column = index;
        place.rowSpan = place.columnSpan = 1;
    }
    return place;
}

TEST_F(MainWindowForm, EveryWidgetHasItsNameKindAndPlace) {
    // One expected widget: the member that points at it, its object name, its exact class, and the
    // name of its layout with the place that placeOf reports.
    struct Row {
        QWidget* member;
        const char* name;
        const char* kind;
        const char* layout;
        int row, column, rowSpan, columnSpan;
    };
    // Grid positions are written as row, column, row span, column span. In the window's grid most
    // entries span both columns; the chunk size and JPEG quality rows take only the first.
    const std::vector<Row> rows = {
        {ui.toolWidget, "toolWidget", "QWidget", "gridLayout", 0, 0, 1, 2},
        {ui.progressBar, "progressBar", "QProgressBar", "gridLayout", 1, 0, 1, 2},
        {ui.jobList, "jobList", "QListWidget", "gridLayout", 2, 0, 1, 2},
        {ui.buttonWidget, "buttonWidget", "QWidget", "gridLayout", 3, 0, 1, 2},
        {ui.optionWidget, "optionWidget", "QWidget", "gridLayout", 5, 0, 1, 2},
        {ui.chunkSizeWidget, "chunkSizeWidget", "QWidget", "gridLayout", 6, 0, 1, 1},
        {ui.gammaWidget, "gammaWidget", "QWidget", "gridLayout", 7, 0, 1, 2},
        {ui.customWidget, "customWidget", "QWidget", "gridLayout", 8, 0, 1, 2},
        {ui.croppingWidget, "croppingWidget", "QWidget", "gridLayout", 9, 0, 1, 2},
        {ui.jpegQualityWidget, "jpegQualityWidget", "QWidget", "gridLayout", 10, 0, 1, 1},
        // Tool row, left to right.
        {ui.editorButton, "editorButton", "QPushButton", "horizontalLayout", 0, 0, 1, 1},
        {ui.kofiButton, "kofiButton", "QPushButton", "horizontalLayout", 0, 1, 1, 1},
        {ui.wikiButton, "wikiButton", "QPushButton", "horizontalLayout", 0, 2, 1, 1},
        // Button grid.
        {ui.fileButton, "fileButton", "QPushButton", "gridLayout_4", 0, 1, 1, 1},
        {ui.clearButton, "clearButton", "QPushButton", "gridLayout_4", 0, 3, 1, 1},
        {ui.directoryButton, "directoryButton", "QPushButton", "gridLayout_4", 0, 4, 1, 1},
        {ui.deviceBox, "deviceBox", "QComboBox", "gridLayout_4", 1, 1, 1, 1},
        {ui.convertButton, "convertButton", "QPushButton", "gridLayout_4", 1, 3, 1, 1},
        {ui.formatBox, "formatBox", "QComboBox", "gridLayout_4", 1, 4, 1, 1},
        // Option grid.
        {ui.titleEdit, "titleEdit", "QLineEdit", "gridLayout_2", 0, 0, 1, 1},
        {ui.authorEdit, "authorEdit", "QLineEdit", "gridLayout_2", 0, 1, 1, 1},
        {ui.outputFolderWidget, "outputFolderWidget", "QWidget", "gridLayout_2", 0, 2, 1, 1},
        {ui.defaultOutputFolderBox, "defaultOutputFolderBox", "QCheckBox", "horizontalLayout_3", 0, 0, 1, 1},
        {ui.defaultOutputFolderButton, "defaultOutputFolderButton", "QPushButton", "horizontalLayout_3", 0, 1,
         1, 1},
        {ui.mangaBox, "mangaBox", "QCheckBox", "gridLayout_2", 1, 0, 1, 1},
        {ui.rotateBox, "rotateBox", "QCheckBox", "gridLayout_2", 1, 1, 1, 1},
        {ui.qualityBox, "qualityBox", "QCheckBox", "gridLayout_2", 1, 2, 1, 1},
        {ui.webtoonBox, "webtoonBox", "QCheckBox", "gridLayout_2", 2, 0, 1, 1},
        {ui.upscaleBox, "upscaleBox", "QCheckBox", "gridLayout_2", 2, 1, 1, 1},
        {ui.gammaBox, "gammaBox", "QCheckBox", "gridLayout_2", 2, 2, 1, 1},
        {ui.borderBox, "borderBox", "QCheckBox", "gridLayout_2", 3, 0, 1, 1},
        {ui.outputSplit, "outputSplit", "QCheckBox", "gridLayout_2", 3, 1, 1, 1},
        {ui.colorBox, "colorBox", "QCheckBox", "gridLayout_2", 3, 2, 1, 1},
        {ui.mozJpegBox, "mozJpegBox", "QCheckBox", "gridLayout_2", 4, 0, 1, 1},
        {ui.maximizeStrips, "maximizeStrips", "QCheckBox", "gridLayout_2", 4, 1, 1, 1},
        {ui.croppingBox, "croppingBox", "QCheckBox", "gridLayout_2", 4, 2, 1, 1},
        {ui.spreadShiftBox, "spreadShiftBox", "QCheckBox", "gridLayout_2", 5, 0, 1, 1},
        {ui.deleteBox, "deleteBox", "QCheckBox", "gridLayout_2", 5, 1, 1, 1},
        {ui.disableProcessingBox, "disableProcessingBox", "QCheckBox", "gridLayout_2", 5, 2, 1, 1},
        {ui.fileFusionBox, "fileFusionBox", "QCheckBox", "gridLayout_2", 6, 0, 1, 1},
        {ui.noRotateBox, "noRotateBox", "QCheckBox", "gridLayout_2", 6, 1, 1, 1},
        {ui.interPanelCropBox, "interPanelCropBox", "QCheckBox", "gridLayout_2", 6, 2, 1, 1},
        {ui.metadataTitleBox, "metadataTitleBox", "QCheckBox", "gridLayout_2", 7, 0, 1, 1},
        {ui.chunkSizeCheckBox, "chunkSizeCheckBox", "QCheckBox", "gridLayout_2", 7, 1, 1, 1},
        {ui.eraseRainbowBox, "eraseRainbowBox", "QCheckBox", "gridLayout_2", 7, 2, 1, 1},
        {ui.jpegQualityBox, "jpegQualityBox", "QCheckBox", "gridLayout_2", 8, 0, 1, 1},
        {ui.rotateFirstBox, "rotateFirstBox", "QCheckBox", "gridLayout_2", 8, 1, 1, 1},
        {ui.autoLevelBox, "autoLevelBox", "QCheckBox", "gridLayout_2", 8, 2, 1, 1},
        {ui.pdfExtractBox, "pdfExtractBox", "QCheckBox", "gridLayout_2", 9, 0, 1, 1},
        {ui.autocontrastBox, "autocontrastBox", "QCheckBox", "gridLayout_2", 9, 2, 1, 1},
        // Value rows.
        {ui.chunkSizeLabel, "chunkSizeLabel", "QLabel", "horizontalLayout_4", 0, 0, 1, 1},
        {ui.chunkSizeBox, "chunkSizeBox", "QSpinBox", "horizontalLayout_4", 0, 1, 1, 1},
        {ui.chunkSizeWarnLabel, "chunkSizeWarnLabel", "QLabel", "horizontalLayout_4", 0, 2, 1, 1},
        {ui.gammaLabel, "gammaLabel", "QLabel", "horizontalLayout_2", 0, 0, 1, 1},
        {ui.gammaSlider, "gammaSlider", "QSlider", "horizontalLayout_2", 0, 1, 1, 1},
        {ui.wLabel, "wLabel", "QLabel", "gridLayout_3", 0, 0, 1, 1},
        {ui.widthBox, "widthBox", "QSpinBox", "gridLayout_3", 0, 1, 1, 1},
        {ui.hLabel, "hLabel", "QLabel", "gridLayout_3", 0, 2, 1, 1},
        {ui.heightBox, "heightBox", "QSpinBox", "gridLayout_3", 0, 3, 1, 1},
        {ui.croppingPowerLabel, "croppingPowerLabel", "QLabel", "gridLayout_5", 0, 0, 1, 1},
        {ui.croppingPowerSlider, "croppingPowerSlider", "QSlider", "gridLayout_5", 0, 1, 1, 1},
        {ui.preserveMarginLabel, "preserveMarginLabel", "QLabel", "gridLayout_5", 1, 0, 1, 1},
        {ui.preserveMarginBox, "preserveMarginBox", "QSpinBox", "gridLayout_5", 1, 1, 1, 1},
        {ui.jpegQualityLabel, "jpegQualityLabel", "QLabel", "horizontalLayout_12", 0, 0, 1, 1},
        {ui.jpegQualitySpinBox, "jpegQualitySpinBox", "QSpinBox", "horizontalLayout_12", 0, 1, 1, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Fatal, because the next lines dereference the pointer. It ends the whole test, so the
        // rows after a null member are not checked.
        ASSERT_NE(r.member, nullptr);
        EXPECT_EQ(str(r.member->objectName()), r.name);
        // The search by name goes through the whole window and returns a single match, so a second
        // widget under the same name can show up here as a different pointer.
        EXPECT_EQ(window->findChild<QWidget*>(r.name), r.member) << "one widget per name";
        // The class name must match exactly. A subclass that declares Q_OBJECT reports its own
        // name and would fail, even though a cast to the listed class would succeed.
        EXPECT_STREQ(r.member->metaObject()->className(), r.kind);
        const Place place = placeOf(r.member);
        EXPECT_EQ(place.layout, r.layout);
        EXPECT_EQ(place.row, r.row);
        EXPECT_EQ(place.column, r.column);
        EXPECT_EQ(place.rowSpan, r.rowSpan);
        EXPECT_EQ(place.columnSpan, r.columnSpan);
    }

    // Row 4 of the window's grid stays empty, and nothing else sits in its grids.
    EXPECT_EQ(ui.gridLayout->count(), 10);
    EXPECT_EQ(ui.gridLayout_4->count(), 6);
    // The total catches an item that was added without a row in the table: the two edits and the
    // output folder widget make 3, and 26 check boxes bring it to 29. The 27th check box sits
    // inside the output folder widget and is not counted here.
    EXPECT_EQ(ui.gridLayout_2->count(), 29);
    EXPECT_EQ(str(window->objectName()), "mainWindow");
    EXPECT_EQ(window->centralWidget(), ui.centralWidget);
    EXPECT_EQ(window->statusBar(), ui.statusBar);
    EXPECT_FALSE(ui.statusBar->isSizeGripEnabled());
}

TEST_F(MainWindowForm, WindowStartsAtItsSizeWithIconAndTitle) {
    // This is the size set by the form itself, since the window has not been shown and no window
    // manager has had a chance to change it.
    EXPECT_EQ(window->size(), QSize(566, 658));
    EXPECT_FALSE(window->windowIcon().isNull());
    EXPECT_EQ(str(window->windowTitle()), "Inkmason");
    EXPECT_EQ(ui.gridLayout->contentsMargins().bottom(), 5);
    // These layouts sit inside container widgets of the form. Margins of their own would indent
    // their contents against the other rows, so all four sides must be zero.
    for (QLayout* layout :
         {static_cast<QLayout*>(ui.horizontalLayout), static_cast<QLayout*>(ui.gridLayout_4),
          static_cast<QLayout*>(ui.gridLayout_2), static_cast<QLayout*>(ui.horizontalLayout_3),
          static_cast<QLayout*>(ui.horizontalLayout_4), static_cast<QLayout*>(ui.horizontalLayout_2),
          static_cast<QLayout*>(ui.gridLayout_3), static_cast<QLayout*>(ui.gridLayout_5),
          static_cast<QLayout*>(ui.horizontalLayout_12)}) {
        EXPECT_EQ(layout->contentsMargins(), QMargins(0, 0, 0, 0)) << str(layout->objectName());
    }
    EXPECT_EQ(ui.horizontalLayout_4->spacing(), 0);
}

TEST_F(MainWindowForm, RangesAndStartValues) {
    // Holds either a spin box or a slider, with the other pointer null. The two share no base
    // class that offers minimum, maximum and step, hence the two pointers.
    struct Range {
        QAbstractSpinBox* box;
        QAbstractSlider* slider;
        int minimum, maximum, step, value;
    };
    // The numbers are minimum, maximum, step and start value. For example, JPEG quality runs from
    // 0 to 95 in steps of 5 and starts at 85, which is also the default that its check box's
    // tooltip names.
    const std::vector<Range> ranges = {
        {ui.chunkSizeBox, nullptr, 100, 600, 1, 400},    {ui.widthBox, nullptr, 0, 6000, 1, 0},
        {ui.heightBox, nullptr, 0, 8000, 1, 0},          {ui.preserveMarginBox, nullptr, 0, 99, 5, 0},
        {ui.jpegQualitySpinBox, nullptr, 0, 95, 5, 85},  {nullptr, ui.gammaSlider, 0, 250, 5, 0},
        {nullptr, ui.croppingPowerSlider, 0, 300, 1, 0},
    };
    for (const Range& r : ranges) {
        // The cast of a null pointer gives null, so slider rows go to the other branch without a
        // separate test.
        if (auto* spin = qobject_cast<QSpinBox*>(r.box)) {
            SCOPED_TRACE(str(spin->objectName()));
            EXPECT_EQ(spin->minimum(), r.minimum);
            EXPECT_EQ(spin->maximum(), r.maximum);
            EXPECT_EQ(spin->singleStep(), r.step);
            EXPECT_EQ(spin->value(), r.value);
        } else {
            // A row with neither pointer, or with a box that is not a QSpinBox, stops here before
            // the slider is used.
            ASSERT_NE(r.slider, nullptr);
            SCOPED_TRACE(str(r.slider->objectName()));
            EXPECT_EQ(r.slider->minimum(), r.minimum);
            EXPECT_EQ(r.slider->maximum(), r.maximum);
            EXPECT_EQ(r.slider->singleStep(), r.step);
            EXPECT_EQ(r.slider->value(), r.value);
            EXPECT_EQ(r.slider->orientation(), Qt::Horizontal);
        }
    }

    // These boxes can also be half checked. They are the same ten whose tooltips, checked further
    // down, have a heading that starts with "Indeterminate", so a change to one list belongs in
    // the other too.
    const std::vector<QCheckBox*> tristate = {
        ui.defaultOutputFolderBox,
        ui.rotateBox,
        ui.qualityBox,
        ui.upscaleBox,
        ui.borderBox,
        ui.mozJpegBox,
        ui.croppingBox,
        ui.interPanelCropBox,
        ui.metadataTitleBox,
        ui.autocontrastBox,
    };
    // Collected from the window and not from a list, so a new check box is tested without being
    // named here. One that is tristate but missing from the list above fails, and so does a listed
    // one that is not.
    const auto boxes = window->findChildren<QCheckBox*>();
    // The total is 26 boxes in the option grid plus the output folder box. Update it together with
    // the grid's count when a box is added.
    EXPECT_EQ(boxes.size(), 27);
    for (QCheckBox* box : boxes) {
        SCOPED_TRACE(str(box->objectName()));
        // The form itself starts with everything off; this says nothing about settings that are
        // applied to it later.
        EXPECT_EQ(box->checkState(), Qt::Unchecked);
        EXPECT_EQ(box->isTristate(), std::find(tristate.begin(), tristate.end(), box) != tristate.end());
    }
}

TEST_F(MainWindowForm, StartStatesOfTheRows) {
    // isVisible() is true only when the widget and all its ancestors are shown, so without this
    // call the first loop would fail for every widget.
    window->show();
    // Shown at start: the tools, the list, the buttons and the option grid; hidden: progress and
    // the value rows, which the couplings show.
    for (QWidget* shown : std::initializer_list<QWidget*>{ui.toolWidget, ui.jobList, ui.buttonWidget,
                                                          ui.optionWidget, ui.statusBar}) {
        EXPECT_TRUE(shown->isVisible()) << str(shown->objectName());
    }
    for (QWidget* hidden :
         std::initializer_list<QWidget*>{ui.progressBar, ui.chunkSizeWidget, ui.gammaWidget, ui.customWidget,
                                         ui.croppingWidget, ui.jpegQualityWidget}) {
        // isHidden() asks whether the widget itself was hidden, whatever its parents do. With the
        // window shown, this proves that the form hides these rows and that they are not just
        // waiting for a parent.
        EXPECT_TRUE(hidden->isHidden()) << str(hidden->objectName());
    }

    // Rows cannot be selected, so code that acts on a row cannot rely on the list's selection to
    // find it.
    EXPECT_EQ(ui.jobList->selectionMode(), QAbstractItemView::NoSelection);
    EXPECT_EQ(ui.jobList->verticalScrollMode(), QAbstractItemView::ScrollPerPixel);
    EXPECT_EQ(ui.jobList->horizontalScrollMode(), QAbstractItemView::ScrollPerPixel);
    // A lower bound and not an exact value: the list may ask for more height, but not for less.
    EXPECT_GE(ui.jobList->minimumHeight(), 150);
    // Long rows wrap at the list's width instead of scrolling it sideways.
    EXPECT_TRUE(ui.jobList->wordWrap());
    EXPECT_EQ(ui.jobList->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(ui.jobList->resizeMode(), QListView::Adjust);
    // The cast gives null for any other delegate, so this checks the type of the one installed.
    // Replacing it with a plain item delegate would fail here.
    EXPECT_NE(qobject_cast<JobRowDelegate*>(ui.jobList->itemDelegate()), nullptr);
    EXPECT_EQ(ui.progressBar->minimumHeight(), 30);
    EXPECT_TRUE(ui.progressBar->font().bold());
    EXPECT_EQ(ui.progressBar->alignment(), Qt::AlignJustify | Qt::AlignVCenter);
    EXPECT_TRUE(ui.convertButton->font().bold());
    EXPECT_EQ(ui.kofiButton->iconSize(), QSize(19, 16));
    for (QWidget* high30 :
         std::initializer_list<QWidget*>{ui.editorButton, ui.kofiButton, ui.wikiButton, ui.fileButton,
                                         ui.clearButton, ui.convertButton, ui.defaultOutputFolderButton}) {
        EXPECT_EQ(high30->minimumHeight(), 30) << str(high30->objectName());
    }
    EXPECT_EQ(ui.deviceBox->minimumHeight(), 28);
    EXPECT_EQ(ui.formatBox->minimumHeight(), 28);
    // A fixed policy keeps a row at its size hint in that direction, so spare height in the window
    // goes to other rows instead of stretching this one.
    EXPECT_EQ(ui.buttonWidget->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    EXPECT_EQ(ui.chunkSizeWidget->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    // Here the width is what is fixed, unlike the two rows above, whose height is.
    EXPECT_EQ(ui.jpegQualityWidget->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    for (QWidget* fixed : std::initializer_list<QWidget*>{ui.defaultOutputFolderBox, ui.preserveMarginBox}) {
        EXPECT_EQ(fixed->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
        EXPECT_EQ(fixed->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    }
    EXPECT_EQ(ui.wLabel->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    EXPECT_EQ(ui.hLabel->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    for (QLineEdit* edit : {ui.titleEdit, ui.authorEdit}) {
        // Click focus leaves out the Tab bit, so the keyboard passes these two edits by. That is
        // why neither appears in the tab order of the next test.
        EXPECT_EQ(edit->focusPolicy(), Qt::ClickFocus);
        EXPECT_FALSE(edit->isClearButtonEnabled());
    }
    // Every button shows its picture; the output-folder button shows nothing else.
    for (QPushButton* button : window->findChildren<QPushButton*>()) {
        EXPECT_FALSE(button->icon().isNull()) << str(button->objectName());
    }
    // With no text, the icon is the only label this button has. For the same reason it has no
    // entry in the table of texts below.
    EXPECT_TRUE(ui.defaultOutputFolderButton->text().isEmpty());
}

TEST_F(MainWindowForm, TabReachesEveryControlInWindowOrder) {
    // Every control the keyboard can reach, in the order Tab visits them from the job list.
    const std::vector<std::string> expected = {
        "jobList",
        "fileButton",
        "clearButton",
        "directoryButton",
        "deviceBox",
        "widthBox",
        "heightBox",
        "convertButton",
        "formatBox",
        "defaultOutputFolderBox",
        "defaultOutputFolderButton",
        "mangaBox",
        "rotateBox",
        "qualityBox",
        "webtoonBox",
        "upscaleBox",
        "gammaBox",
        "gammaSlider",
        "borderBox",
        "outputSplit",
        "colorBox",
        "mozJpegBox",
        "maximizeStrips",
        "croppingBox",
        "croppingPowerSlider",
        "preserveMarginBox",
        "spreadShiftBox",
        "deleteBox",
        "disableProcessingBox",
        "fileFusionBox",
        "noRotateBox",
        "interPanelCropBox",
        "metadataTitleBox",
        "chunkSizeCheckBox",
        "chunkSizeBox",
        "eraseRainbowBox",
        "jpegQualityBox",
        "jpegQualitySpinBox",
        "rotateFirstBox",
        "autoLevelBox",
        "pdfExtractBox",
        "autocontrastBox",
        "editorButton",
        "kofiButton",
        "wikiButton",
    };
    // Names are collected instead of pointers so that a mismatch prints as a readable list.
    std::vector<std::string> chain;
    QWidget* w = ui.jobList;
    // The focus chain is a ring. The end test has to come after the first step, because the walk
    // starts on the very widget it ends on; tested first, the loop would collect nothing.
    do {
        // Three kinds of widget are left out: those Tab does not stop at, those without a name,
        // and those with a focus proxy, which pass focus on to another widget and would add a stop
        // that the user does not see. Visibility is not tested, so the sliders and spin boxes of
        // rows that start hidden are part of the order.
        if ((w->focusPolicy() & Qt::TabFocus) && !w->objectName().isEmpty() && w->focusProxy() == nullptr) {
            chain.push_back(str(w->objectName()));
        }
        w = w->nextInFocusChain();
    } while (w != ui.jobList);
    // Comparing whole lists catches a missing or extra stop as well as a swapped pair.
    EXPECT_EQ(chain, expected);
}

TEST_F(MainWindowForm, ButtonAndLabelTexts) {
    // The widget is kept as its base class, since the table mixes buttons, check boxes, labels and
    // line edits; the loop finds the right kind again.
    struct Text {
        QWidget* widget;
        const char* text;
    };
    // For the two line edits the text listed is the placeholder. For the others it is the text
    // property, in which a mnemonic would still show its ampersand, so these entries also say that
    // there is none.
    const std::vector<Text> texts = {
        {ui.editorButton, "Metadata Editor"},
        {ui.kofiButton, "Support me on Ko-fi"},
        {ui.wikiButton, "Wiki"},
        {ui.fileButton, "Add input file(s)"},
        {ui.directoryButton, "Add input folder(s)"},
        {ui.clearButton, "Clear list"},
        {ui.convertButton, "Convert"},
        {ui.titleEdit, "Default Title"},
        {ui.authorEdit, "Default Author"},
        {ui.defaultOutputFolderBox, "Output Folder"},
        {ui.mangaBox, "Right-to-left (manga)"},
        {ui.rotateBox, "Spread splitter"},
        {ui.qualityBox, "Panel View 4/2/HQ"},
        {ui.webtoonBox, "Webtoon mode"},
        {ui.upscaleBox, "Stretch/Upscale"},
        {ui.gammaBox, "Custom gamma"},
        {ui.borderBox, "W/B margins"},
        {ui.outputSplit, "Output split"},
        {ui.colorBox, "Color mode"},
        {ui.mozJpegBox, "JPEG/PNG/mozJpeg"},
        {ui.maximizeStrips, "1x4 to 2x2 strips"},
        {ui.croppingBox, "Cropping mode"},
        {ui.spreadShiftBox, "Spread shift"},
        {ui.deleteBox, "Delete input"},
        {ui.disableProcessingBox, "Disable processing"},
        {ui.fileFusionBox, "File Fusion"},
        {ui.noRotateBox, "No rotate"},
        {ui.interPanelCropBox, "Inter-panel crop"},
        {ui.metadataTitleBox, "Metadata Title"},
        {ui.chunkSizeCheckBox, "Chunk size"},
        {ui.eraseRainbowBox, "Rainbow eraser"},
        {ui.jpegQualityBox, "Custom JPEG Quality"},
        {ui.rotateFirstBox, "Rotate First"},
        {ui.autoLevelBox, "Extreme Black Point"},
        {ui.pdfExtractBox, "PDF Legacy Extract"},
        {ui.autocontrastBox, "Autocontrast"},
        {ui.chunkSizeLabel, "Chunk size MB:"},
        {ui.chunkSizeWarnLabel, "Greater than default may cause performance issues on older ereaders."},
        {ui.gammaLabel, "Gamma: Auto"},
        {ui.wLabel, "Custom width:"},
        {ui.hLabel, "Custom height:"},
        {ui.croppingPowerLabel, "Cropping power:"},
        {ui.preserveMarginLabel, "Preserve Margin %"},
        {ui.jpegQualityLabel, "JPEG Quality:"},
    };
    for (const Text& t : texts) {
        SCOPED_TRACE(str(t.widget->objectName()));
        QString shown;
        // QAbstractButton covers push buttons and check boxes alike, so one branch serves both.
        if (auto* button = qobject_cast<QAbstractButton*>(t.widget)) {
            shown = button->text();
        } else if (auto* l = qobject_cast<QLabel*>(t.widget)) {
            shown = l->text();
        } else if (auto* edit = qobject_cast<QLineEdit*>(t.widget)) {
            // The edit has to start empty: Qt shows the placeholder only while there is no text.
            EXPECT_TRUE(edit->text().isEmpty());
            shown = edit->placeholderText();
        }
        // A widget of a kind that no branch handles leaves the string empty and fails here, so a
        // new kind needs a branch of its own.
        EXPECT_EQ(str(shown), t.text);
    }
}

TEST_F(MainWindowForm, TooltipsReadAsWritten) {
    // A rich tooltip is checked as a reader sees it: its plain text (paragraphs and line breaks
    // as new lines, entities resolved), which of its paragraphs keep to one line, and that each
    // state heading is bold and underlined.
    enum Kind { Plain, Rich };
    // Outside the range of real paragraph counts, so it cannot be mistaken for one; 0 means that
    // every paragraph may wrap.
    constexpr int all = -1;
    // One expected tooltip. For a plain one the text is the raw string, and the paragraph count
    // and the headings are not looked at. For a rich one the text is what remains once the markup
    // has been rendered.
    struct Tip {
        QWidget* widget;
        Kind kind;
        int noWrapParagraphs;  // leading paragraphs kept on one line; `all` for every one
        std::string text;
        std::vector<std::string> headings;
    };
    // The text has a new line for a paragraph end and for a line break alike, so the number of
    // lines in it is not the number of paragraphs. Headings are repeated in the last field, in the
    // order they appear, with exactly the words that are bold and underlined.
    const std::vector<Tip> tips = {
        {ui.editorButton, Rich, all, "Shift+Click to edit directory.", {}},
        {ui.convertButton, Rich, all, "Shift+Click to select the output directory for this list.", {}},
        {ui.deviceBox, Rich, all, "Target device.", {}},
        {ui.formatBox, Rich, all, "Output format.", {}},
        {ui.fileButton, Rich, all, "Add CBR, CBZ, CB7 or PDF file to queue.", {}},
        {ui.directoryButton,
         Rich,
         all,
         "Add directory containing JPG, PNG or GIF files to queue.\nCBR, CBZ and CB7 files inside will not "
         "be "
         "processed!",
         {}},
        {ui.jobList, Rich, 0, "Double click on source to open it in metadata editor.", {}},
        {ui.titleEdit, Rich, 0, "Default Title", {}},
        {ui.authorEdit, Plain, 0, "Default Author is IKM", {}},
        {ui.wLabel, Rich, all, "Resolution of the target device.", {}},
        {ui.widthBox, Rich, all, "Resolution of the target device.", {}},
        {ui.hLabel, Rich, all, "Resolution of the target device.", {}},
        {ui.heightBox, Rich, all, "Resolution of the target device.", {}},
        {ui.mangaBox, Rich, all, "Enable right-to-left reading.", {}},
        {ui.webtoonBox, Rich, all, "Enable special parsing mode for Korean Webtoons.", {}},
        {ui.colorBox, Rich, all, "Disable conversion to grayscale.", {}},
        {ui.disableProcessingBox,
         Rich,
         all,
         "Do not process any image, ignore profile and processing options.",
         {}},
        {ui.deleteBox, Plain, 0, "Delete input file(s) or directory. It's not recoverable!", {}},
        {ui.spreadShiftBox,
         Plain,
         0,
         "Shift first page to opposite side in landscape for two page spread alignment",
         {}},
        {ui.eraseRainbowBox,
         Plain,
         0,
         "Erase rainbow effect on color eink screen by attenuating interfering frequencies",
         {}},
        {ui.noRotateBox, Plain, 0, "Do not rotate double page spreads in spread splitter option.", {}},
        {ui.fileFusionBox,
         Rich,
         0,
         "Combines all selected files into a single file. (Helpful for combining chapters into volumes.)",
         {}},
        {ui.defaultOutputFolderButton, Rich, 0, "Use this to select the default output directory.", {}},
        {ui.preserveMarginLabel,
         Rich,
         0,
         "After calculating the cropping boundaries, \"back up\" a specified percentage amount.",
         {}},
        {ui.chunkSizeWidget,
         Rich,
         0,
         "Warning: chunk size greater than default may cause\nperformance/battery issues, especially on "
         "older "
         "devices.",
         {}},
        {ui.jpegQualityBox,
         Plain,
         0,
         "The JPEG quality, on a scale from 0 (worst) to 95 (best). \n\nDefault is 85 for most devices "
         "besides "
         "Kindle Scribe and Colorsoft, which are 90.\n\nHigher values are larger and higher quality, and may "
         "resolve blank page issues.",
         {}},
        {ui.pdfExtractBox,
         Plain,
         0,
         "Use the PDF image extraction method from IKM 8 and earlier.\n\nUseful for really weird PDFs.",
         {}},
        {ui.croppingBox,
         Rich,
         0,
         "Unchecked - Disabled\nDisabled\nIndeterminate - Margins\nMargins\nChecked - Margins + page "
         "numbers\n"
         "Margins +page numbers",
         {"Unchecked - Disabled", "Indeterminate - Margins", "Checked - Margins + page numbers"}},
        {ui.maximizeStrips,
         Rich,
         0,
         "Unchecked - 1x4\nKeep format 1x4 panels strips.\nChecked - 2x2\nTurn 1x4 strips to 2x2 to maximize "
         "screen usage.",
         {"Unchecked - 1x4", "Checked - 2x2"}},
        {ui.rotateFirstBox,
         Rich,
         0,
         "When the spread splitter option is partially checked,\nUnchecked - Rotate Last\nPut the rotated 2 "
         "page "
         "spread after the split spreads.\nChecked - Rotate First\nPut the rotated 2 page spread before the "
         "split spreads.",
         {"Unchecked - Rotate Last", "Checked - Rotate First"}},
        {ui.outputSplit,
         Rich,
         all,
         "Unchecked - Automatic mode\nThe output will be split automatically.\nChecked - Volume mode\nEvery "
         "subdirectory will be considered as a separate volume.",
         {"Unchecked - Automatic mode", "Checked - Volume mode"}},
        {ui.borderBox,
         Rich,
         0,
         "Unchecked - Autodetection\nThe color of margins fill will be detected "
         "automatically.\nIndeterminate - "
         "White\nMargins will be untouched.\nChecked - Black\nMargins will be filled with black color.",
         {"Unchecked - Autodetection", "Indeterminate - White", "Checked - Black"}},
        {ui.upscaleBox,
         Rich,
         0,
         "Unchecked - Nothing\nImages smaller than device resolution will not be resized.\nIndeterminate - "
         "Stretching\nImages smaller than device resolution will be resized. Aspect ratio will be not "
         "preserved.\nChecked - Upscaling\nImages smaller than device resolution will be resized. Aspect "
         "ratio "
         "will be preserved.",
         {"Unchecked - Nothing", "Indeterminate - Stretching", "Checked - Upscaling"}},
        {ui.chunkSizeCheckBox,
         Rich,
         0,
         "Unchecked\nMaximal output file size is 100 MB for Webtoon, 400 MB for others before split occurs.\n"
         "Checked\nOutput file size specified in \"Chunk size MB\" before split occurs.",
         {"Unchecked", "Checked"}},
        {ui.rotateBox,
         Rich,
         0,
         "Unchecked - Split\nDouble page spreads will be cut into two separate pages.\nIndeterminate - Split "
         "and "
         "rotate\nDouble page spreads will be displayed twice. First split and then rotated. \nChecked - "
         "Rotate\nDouble page spreads will be rotated.",
         {"Unchecked - Split", "Indeterminate - Split and rotate", "Checked - Rotate"}},
        {ui.qualityBox,
         Rich,
         2,
         "Unchecked - 4 panels\nZoom each corner separately.\nIndeterminate - 2 panels\nZoom only the top "
         "and "
         "bottom of the page.\nChecked - 4 high-quality panels\nZoom each corner separately. Try to increase "
         "the quality of magnification. Check wiki for more details.",
         {"Unchecked - 4 panels", "Indeterminate - 2 panels", "Checked - 4 high-quality panels"}},
        {ui.interPanelCropBox,
         Rich,
         0,
         "Unchecked - Disabled\nDisabled\nIndeterminate - Horizontal\nCrop empty horizontal lines.\nChecked "
         "- "
         "Both\nCrop empty horizontal and vertical lines.",
         {"Unchecked - Disabled", "Indeterminate - Horizontal", "Checked - Both"}},
        {ui.metadataTitleBox,
         Rich,
         0,
         "Unchecked - Don't use metadata Title\nWrite default title.\nIndeterminate - Add metadata Title to "
         "the "
         "default schema\nWrite default title with Title from ComicInfo.xml or other embedded metadata.\n"
         "Checked - Use metadata Title only\nWrite Title from ComicInfo.xml or other embedded metadata.",
         {"Unchecked - Don't use metadata Title", "Indeterminate - Add metadata Title to the default schema",
          "Checked - Use metadata Title only"}},
        {ui.mozJpegBox,
         Rich,
         0,
         "Unchecked - JPEG\nUse JPEG files\nIndeterminate - force PNG\nCreate PNG files instead "
         "JPEG\nChecked - "
         "mozJpeg\n10-20% smaller JPEG file, with the same image quality, but processing time multiplied by "
         "2",
         {"Unchecked - JPEG", "Indeterminate - force PNG", "Checked - mozJpeg"}},
        {ui.autocontrastBox,
         Rich,
         0,
         "Unchecked - BW only\nOnly autocontrast bw pages. Ignored for pages where near blacks or whites "
         "don't "
         "exist.\nIndeterminate - Disabled\nDisable autocontrast\nChecked - BW and Color\nBW and color "
         "images "
         "will be autocontrasted. Ignored for pages where near blacks or whites don't exist.",
         {"Unchecked - BW only", "Indeterminate - Disabled", "Checked - BW and Color"}},
        {ui.defaultOutputFolderBox,
         Rich,
         0,
         "Unchecked - next to source\nPlace output files next to source files\nIndeterminate - folder next "
         "to "
         "source\nPlace output files in a folder next to source files\nChecked - Custom\nPlace output files "
         "in "
         "custom directory specified by right button",
         {"Unchecked - next to source", "Indeterminate - folder next to source", "Checked - Custom"}},
        {ui.gammaBox,
         Rich,
         0,
         "Set a custom gamma correction.\n1.0 is default (disabled).\n< 1.0 makes the image brighter.\n> 1.0 "
         "makes the image darker. \n1.8 was the default in IKM 9.1.0 and earlier.\nUse if you want to make "
         "midtones darker.",
         {}},
        {ui.autoLevelBox,
         Rich,
         0,
         "By default, IKM maps the darkest pixel value to pure black (the black point.)\nExtreme black point "
         "sets the black point to be the most common dark pixel value.\nUseful when text is black but "
         "artwork "
         "is gray.",
         {}},
    };
    for (const Tip& tip : tips) {
        SCOPED_TRACE(str(tip.widget->objectName()));
        const QString raw = tip.widget->toolTip();
        // Qt shows a tooltip as rich text when the string looks like markup, so a plain one must
        // not look like it. It is then compared as it stands, blank lines included.
        if (tip.kind == Plain) {
            EXPECT_FALSE(Qt::mightBeRichText(raw));
            EXPECT_EQ(str(raw), tip.text);
            continue;
        }
        // Fatal, so a rich tooltip that has lost its markup ends the test, and the tips after it
        // are not checked in that run.
        ASSERT_TRUE(Qt::mightBeRichText(raw));
        QTextDocument document;
        // Parsing the markup keeps the check independent of how the HTML is written: other tags or
        // spacing pass as long as the reader sees the same text and format.
        document.setHtml(raw);
        EXPECT_EQ(str(document.toPlainText()), tip.text);

        // Counts blocks of the document. A line break inside a paragraph does not start a new
        // block, so it does not raise the count.
        int paragraph = 0;
        std::vector<std::string> headings;
        for (QTextBlock block = document.begin(); block.isValid(); block = block.next(), ++paragraph) {
            // For the Panel View box the count is 2, so paragraphs 0 and 1 must stay on one line
            // and those from 2 on may wrap. With 0 the comparison is false from the first
            // paragraph.
            const bool noWrap = tip.noWrapParagraphs == all || paragraph < tip.noWrapParagraphs;
            EXPECT_EQ(block.blockFormat().nonBreakableLines(), noWrap) << "paragraph " << paragraph;
            // A fragment is a run of text in a single format. A heading whose format changes
            // halfway comes out as two entries and fails the comparison below.
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const QTextCharFormat format = it.fragment().charFormat();
                // Both marks are needed: text that is only bold is emphasis and not a state
                // heading. Weights above bold count as bold.
                if (format.fontWeight() >= QFont::Bold && format.fontUnderline()) {
                    headings.push_back(str(it.fragment().text()));
                }
            }
        }
        // An empty expected list is a check too: it says that the tooltip has no text that is both
        // bold and underlined.
        EXPECT_EQ(headings, tip.headings);
    }
    // The bold warning of the folder button is bold but not a heading.
    EXPECT_TRUE(ui.directoryButton->toolTip().contains(
        "<b>CBR, CBZ and CB7 files inside will not be processed!</b>"));
}

}  // namespace
}  // namespace ikm
