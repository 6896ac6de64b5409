#pragma once
// A tree whose items can carry their own text colour and font. Selected items keep the
// selection colours.
#include <QTreeWidget>

#include <cstdint>

class TColorTreeView : public QTreeWidget {
    Q_OBJECT
public:
    static constexpr std::uint32_t kDefaultColor = 0xFFFFFFFFu;  // the tree's own colour

    explicit TColorTreeView(QWidget* parent = nullptr);

    // Keeps the item's font.
    void setItemColor(QTreeWidgetItem* item, std::uint32_t color);
    // Keeps the item's colour.
    void setItemFont(QTreeWidgetItem* item, const QFont& font);
};
