// The rows of the job list: each as high as its text at the list's width, so that long rows
// wrap instead of widening the list, and a message's label is shown whole.
#pragma once

#include <QtCore/QString>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QStyledItemDelegate>

namespace ikm {

// Sizes every row to the width of the list's viewport: a row with a widget (a message's label)
// takes the height the widget needs at its width, any other row the height of its wrapped text.
class JobRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit JobRowDelegate(QListWidget* list);
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    QListWidget* list_;
};

// Sets the list up for wrapped rows: the delegate above, word wrap, a new layout whenever the
// width changes, and no horizontal scroll bar.
void wrapJobRows(QListWidget* list);

// The rich text with a zero-width break after every "/" and "\" of its text (not inside tags),
// so that a label can wrap a long path that has no blanks.
QString breakablePaths(const QString& html);

}  // namespace ikm
