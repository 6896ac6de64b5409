/*
 * Stores colour and font per item in column 0 and ignores a null item.
 */
#include "ui/color_tree_view.h"

#include "ui/colorref.h"
#include "ui/gui_thread.h"

TColorTreeView::TColorTreeView(QWidget* parent) : QTreeWidget(parent) {
    CORVANE_CHECK_GUI_THREAD();
    setHeaderHidden(true);
}

void TColorTreeView::setItemColor(QTreeWidgetItem* item, std::uint32_t color) {
    CORVANE_CHECK_GUI_THREAD();
    if (item == nullptr) {
        return;
    }
    if (color == kDefaultColor) {
        // An empty variant removes the item's own colour; colorFromRef would drop the top byte and
        // turn kDefaultColor into white.
        item->setData(0, Qt::ForegroundRole, QVariant());
    } else {
        item->setForeground(0, ui::colorFromRef(color));
    }
}

void TColorTreeView::setItemFont(QTreeWidgetItem* item, const QFont& itemFont) {
    CORVANE_CHECK_GUI_THREAD();
    if (item != nullptr) {
        item->setFont(0, itemFont);
    }
}
