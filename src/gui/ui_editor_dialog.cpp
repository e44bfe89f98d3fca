/*
 * Builds the metadata editor's form in one pass and fills in its texts. setupUi stacks two
 * containers in the dialog: a grid of eight label and line-edit pairs, driven by a table, and
 * below it a row with the status label and two buttons. It then chains the tab order and calls
 * retranslateUi, which touches the labels and buttons and so must come after their creation. The
 * dialog owns the widgets through their parents; the members are plain pointers to them.
 */
#include "gui/ui_editor_dialog.h"

#include <QtCore/QCoreApplication>
#include <QtGui/QIcon>
#include <QtWidgets/QSizePolicy>
#include <QtWidgets/QStyle>

namespace ikm {

namespace {

// An empty QSize sets no size, so the picture's own one counts.
QIcon resourceIcon(const char* path) {
    QIcon icon;
    icon.addFile(QString::fromLatin1(path), QSize(), QIcon::Normal, QIcon::Off);
    return icon;
}

// W needs a constructor taking a parent widget. The parent deletes the result; the object name
// lets findChild and style sheets reach it.
template <typename W>
W* named(QWidget* parent, const char* name) {
    auto* widget = new W(parent);
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

}  // namespace

void Ui_editorDialog::setupUi(QDialog* editorDialog) {
    // A name the caller gave the dialog beforehand stays.
    if (editorDialog->objectName().isEmpty()) {
        editorDialog->setObjectName(QString::fromUtf8("editorDialog"));
    }
    editorDialog->resize(400, 260);
    editorDialog->setMinimumSize(QSize(400, 260));
    editorDialog->setWindowIcon(resourceIcon(":/Icon/icons/zovir2avira.png"));

    verticalLayout = new QVBoxLayout(editorDialog);
    verticalLayout->setObjectName(QString::fromUtf8("verticalLayout"));
    // Style margins, but a narrow bottom edge under the buttons.
    const QStyle* style = editorDialog->style();
    verticalLayout->setContentsMargins(style->pixelMetric(QStyle::PM_LayoutLeftMargin),
                                       style->pixelMetric(QStyle::PM_LayoutTopMargin),
                                       style->pixelMetric(QStyle::PM_LayoutRightMargin), 5);

    editorWidget = named<QWidget>(editorDialog, "editorWidget");
    gridLayout = new QGridLayout(editorWidget);
    gridLayout->setObjectName(QString::fromUtf8("gridLayout"));
    gridLayout->setContentsMargins(0, 0, 0, 0);
    // Holds references to the member pointers, so that assigning r.label in the loop sets the
    // member itself, even through a const Row.
    struct Row {
        QLabel*& label;
        const char* labelName;
        QLineEdit*& line;
        const char* lineName;
    };
    // Table order is screen order: label_8 with titleLine comes third, in grid row 2.
    const Row rows[] = {
        {label_1, "label_1", seriesLine, "seriesLine"}, {label_2, "label_2", volumeLine, "volumeLine"},
        {label_8, "label_8", titleLine, "titleLine"},   {label_3, "label_3", numberLine, "numberLine"},
        {label_4, "label_4", writerLine, "writerLine"}, {label_5, "label_5", pencillerLine, "pencillerLine"},
        {label_6, "label_6", inkerLine, "inkerLine"},   {label_7, "label_7", coloristLine, "coloristLine"},
    };
    int row = 0;
    for (const Row& r : rows) {
        r.label = named<QLabel>(editorWidget, r.labelName);
        gridLayout->addWidget(r.label, row, 0, 1, 1);
        r.line = named<QLineEdit>(editorWidget, r.lineName);
        gridLayout->addWidget(r.line, row, 1, 1, 1);
        ++row;
    }
    verticalLayout->addWidget(editorWidget);

    optionWidget = named<QWidget>(editorDialog, "optionWidget");
    horizontalLayout = new QHBoxLayout(optionWidget);
    horizontalLayout->setObjectName(QString::fromUtf8("horizontalLayout"));
    horizontalLayout->setContentsMargins(0, 0, 0, 0);
    statusLabel = named<QLabel>(optionWidget, "statusLabel");
    // Expanding takes the spare width and pushes both buttons to the right edge.
    statusLabel->setSizePolicy(QSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred));
    horizontalLayout->addWidget(statusLabel);
    okButton = named<QPushButton>(optionWidget, "okButton");
    okButton->setMinimumSize(QSize(0, 30));
    okButton->setIcon(resourceIcon(":/Other/icons/convert.png"));
    horizontalLayout->addWidget(okButton);
    cancelButton = named<QPushButton>(optionWidget, "cancelButton");
    cancelButton->setMinimumSize(QSize(0, 30));
    cancelButton->setIcon(resourceIcon(":/Other/icons/clear.png"));
    horizontalLayout->addWidget(cancelButton);
    verticalLayout->addWidget(optionWidget);

    // Each call places its second widget right after its first, so the chain has to run from front
    // to back.
    QWidget::setTabOrder(seriesLine, volumeLine);
    QWidget::setTabOrder(volumeLine, titleLine);
    QWidget::setTabOrder(titleLine, numberLine);
    QWidget::setTabOrder(numberLine, writerLine);
    QWidget::setTabOrder(writerLine, pencillerLine);
    QWidget::setTabOrder(pencillerLine, inkerLine);
    QWidget::setTabOrder(inkerLine, coloristLine);
    QWidget::setTabOrder(coloristLine, okButton);
    QWidget::setTabOrder(okButton, cancelButton);

    retranslateUi(editorDialog);
}

void Ui_editorDialog::retranslateUi(QDialog* editorDialog) {
    const auto tr = [](const char* text) {
        return QCoreApplication::translate("editorDialog", text, nullptr);
    };
    editorDialog->setWindowTitle(tr("Metadata editor"));
    label_1->setText(tr("Series:"));
    label_2->setText(tr("Volume:"));
    label_8->setText(tr("Title:"));
    label_3->setText(tr("Number:"));
    label_4->setText(tr("Writer:"));
    label_5->setText(tr("Penciller:"));
    label_6->setText(tr("Inker:"));
    label_7->setText(tr("Colorist:"));
    // Empties the status as well, so a later call wipes a message shown there.
    statusLabel->setText(QString());
    okButton->setText(tr("Save"));
    cancelButton->setText(tr("Cancel"));
}

}  // namespace ikm
