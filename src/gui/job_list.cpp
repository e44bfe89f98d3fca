/*
 * Fits job rows to the list's visible width: wrapJobRows installs the delegate that measures each
 * row, and breakablePaths gives rich text the break points its long paths lack.
 */
#include "gui/job_list.h"

#include <QtWidgets/QStyle>
#include <algorithm>

namespace ikm {

JobRowDelegate::JobRowDelegate(QListWidget* list) : QStyledItemDelegate(list), list_(list) {}

QSize JobRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // At least 1, because a rectangle of zero width is not valid and the style would then measure
    // the text unwrapped.
    const int width = std::max(1, list_->viewport()->width());
    QStyleOptionViewItem opt = option;
    // A valid rectangle makes the style wrap the text at its width.
    opt.rect = QRect(0, 0, width, std::max(1, opt.fontMetrics.height()));
    opt.features |= QStyleOptionViewItem::WrapText;
    const QSize text = QStyledItemDelegate::sizeHint(opt, index);
    QWidget* widget = list_->indexWidget(index);
    if (widget == nullptr || !widget->hasHeightForWidth()) {
        return {width, text.height()};
    }
    // The widget is placed over the text area of the row (beside the icon).
    initStyleOption(&opt, index);
    opt.rect.setHeight(text.height());
    QStyle* style = list_->style();
    const QRect area = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, list_);
    // The row's height beyond the text area is kept as margin: with a text height of 20, an area
    // of 16 and a widget needing 48, the row needs 52.
    const int needed = widget->heightForWidth(area.width()) + (text.height() - area.height());
    return {width, std::max(text.height(), needed)};
}

void wrapJobRows(QListWidget* list) {
    // The view does not own its delegate; the list passed as parent deletes it.
    list->setItemDelegate(new JobRowDelegate(list));
    list->setWordWrap(true);
    list->setResizeMode(QListView::Adjust);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

QString breakablePaths(const QString& html) {
    static const QChar zeroWidthSpace(0x200B);
    QString out;
    out.reserve(html.size() + html.size() / 8);
    bool inTag = false;
    for (const QChar c : html) {
        out += c;
        if (c == QLatin1Char('<')) {
            inTag = true;
        } else if (c == QLatin1Char('>')) {
            inTag = false;
        } else if (!inTag && (c == QLatin1Char('/') || c == QLatin1Char('\\'))) {
            // "a/b" gains a break after its slash, while the slash of a closing tag stays
            // untouched.
            out += zeroWidthSpace;
        }
    }
    return out;
}

}  // namespace ikm
