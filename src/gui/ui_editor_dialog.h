// The metadata editor's widget tree, in the shape Qt's user-interface compiler gives a form:
// setupUi builds every widget as a member and calls retranslateUi, which sets every text under
// the translation context "editorDialog". The form holds no behaviour.
#pragma once

#include <QtWidgets/QDialog>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>

namespace ikm {

// Owns nothing: every widget is parented to the dialog given to setupUi.
class Ui_editorDialog {
public:
    QVBoxLayout* verticalLayout;

    // Label and line-edit pairs, top to bottom.
    QWidget* editorWidget;
    QGridLayout* gridLayout;
    QLabel* label_1;
    QLineEdit* seriesLine;
    QLabel* label_2;
    QLineEdit* volumeLine;
    QLabel* label_8;
    QLineEdit* titleLine;
    QLabel* label_3;
    QLineEdit* numberLine;
    QLabel* label_4;
    QLineEdit* writerLine;
    QLabel* label_5;
    QLineEdit* pencillerLine;
    QLabel* label_6;
    QLineEdit* inkerLine;
    QLabel* label_7;
    QLineEdit* coloristLine;

    // Status text and the two buttons.
    QWidget* optionWidget;
    QHBoxLayout* horizontalLayout;
    QLabel* statusLabel;
    QPushButton* okButton;
    QPushButton* cancelButton;

    void setupUi(QDialog* editorDialog);
    void retranslateUi(QDialog* editorDialog);
};

}  // namespace ikm
