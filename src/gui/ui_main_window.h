// The main window's widget tree, written in the shape Qt's user-interface compiler gives a form:
// setupUi builds every widget as a member and calls retranslateUi, which sets every text and
// tooltip under the translation context "mainWindow". The form holds no behaviour.
#pragma once

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSlider>
#include <QtWidgets/QSpinBox>
#include <QtWidgets/QStatusBar>
#include <QtWidgets/QWidget>

namespace ikm {

// Owns nothing: every widget is parented to the main window given to setupUi.
class Ui_mainWindow {
public:
    QWidget* centralWidget;
    QGridLayout* gridLayout;

    // Row 0: tool buttons.
    QWidget* toolWidget;
    QHBoxLayout* horizontalLayout;
    QPushButton* editorButton;
    QPushButton* kofiButton;
    QPushButton* wikiButton;

    // Rows 1 and 2: progress and jobs.
    QProgressBar* progressBar;
    QListWidget* jobList;

    // Row 3: list buttons, device and format.
    QWidget* buttonWidget;
    QGridLayout* gridLayout_4;
    QPushButton* fileButton;
    QPushButton* clearButton;
    QPushButton* directoryButton;
    QComboBox* deviceBox;
    QPushButton* convertButton;
    QComboBox* formatBox;

    // Row 5: the option grid.
    QWidget* optionWidget;
    QGridLayout* gridLayout_2;
    QLineEdit* titleEdit;
    QLineEdit* authorEdit;
    QWidget* outputFolderWidget;
    QHBoxLayout* horizontalLayout_3;
    QCheckBox* defaultOutputFolderBox;
    QPushButton* defaultOutputFolderButton;
    QCheckBox* mangaBox;
    QCheckBox* rotateBox;
    QCheckBox* qualityBox;
    QCheckBox* webtoonBox;
    QCheckBox* upscaleBox;
    QCheckBox* gammaBox;
    QCheckBox* borderBox;
    QCheckBox* outputSplit;
    QCheckBox* colorBox;
    QCheckBox* mozJpegBox;
    QCheckBox* maximizeStrips;
    QCheckBox* croppingBox;
    QCheckBox* spreadShiftBox;
    QCheckBox* deleteBox;
    QCheckBox* disableProcessingBox;
    QCheckBox* fileFusionBox;
    QCheckBox* noRotateBox;
    QCheckBox* interPanelCropBox;
    QCheckBox* metadataTitleBox;
    QCheckBox* chunkSizeCheckBox;
    QCheckBox* eraseRainbowBox;
    QCheckBox* jpegQualityBox;
    QCheckBox* rotateFirstBox;
    QCheckBox* autoLevelBox;
    QCheckBox* pdfExtractBox;
    QCheckBox* autocontrastBox;

    // Rows 6 to 10: value rows shown by the option couplings.
    QWidget* chunkSizeWidget;
    QHBoxLayout* horizontalLayout_4;
    QLabel* chunkSizeLabel;
    QSpinBox* chunkSizeBox;
    QLabel* chunkSizeWarnLabel;

    QWidget* gammaWidget;
    QHBoxLayout* horizontalLayout_2;
    QLabel* gammaLabel;
    QSlider* gammaSlider;

    QWidget* customWidget;
    QGridLayout* gridLayout_3;
    QLabel* wLabel;
    QSpinBox* widthBox;
    QLabel* hLabel;
    QSpinBox* heightBox;

    QWidget* croppingWidget;
    QGridLayout* gridLayout_5;
    QLabel* croppingPowerLabel;
    QSlider* croppingPowerSlider;
    QLabel* preserveMarginLabel;
    QSpinBox* preserveMarginBox;

    QWidget* jpegQualityWidget;
    QHBoxLayout* horizontalLayout_12;
    QLabel* jpegQualityLabel;
    QSpinBox* jpegQualitySpinBox;

    QStatusBar* statusBar;

    // Builds the widget tree on mainWindow (which becomes its owner) and sets the texts.
    void setupUi(QMainWindow* mainWindow);
    // Sets every visible text and tooltip; called by setupUi.
    void retranslateUi(QMainWindow* mainWindow);
};

namespace Ui {
class mainWindow : public Ui_mainWindow {};
}  // namespace Ui

}  // namespace ikm
