/*
 * Shows flash and controller details in a fixed-size window that is laid out once and filled anew
 * on each show. The constructor creates widgets without data and gives them numeric control ids;
 * the setters store text in members and touch no widget. showEvent then finds the widgets by those
 * ids, written in decimal as object names, and copies captions and members into them. A value set
 * while the dialog is visible therefore appears at the next show.
 */
#include "ui/dialog_pcb_info.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QScreen>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cstdio>

#include "base/utilities.h"
#include "ui/corvane_dialog.h"
#include "ui/gui_thread.h"
#include "ui/ui_text.h"

namespace {

QLabel* addLabel(QWidget* parent, int id) {
    auto* label = new QLabel(parent);
    TCorvaneDialog::setControlId(label, id);
    return label;
}

QLineEdit* addReadOnlyEdit(QWidget* parent, int id) {
    auto* edit = new QLineEdit(parent);
    edit->setReadOnly(true);
    TCorvaneDialog::setControlId(edit, id);
    return edit;
}

}  // namespace

// The ids given here must stay the same as those in showEvent, which has no other link to these
// widgets. The Qt parents own the widgets, so no pointers are kept.
TDialogPcbInfo::TDialogPcbInfo(QWidget* parent) : QDialog(parent) {
    CORVANE_CHECK_GUI_THREAD();
    setWindowTitle(QStringLiteral("Detail Info"));

    auto* flashGroup = new QGroupBox(this);
    TCorvaneDialog::setControlId(flashGroup, 1172);
    auto* flashGrid = new QGridLayout(flashGroup);
    flashGrid->addWidget(addLabel(flashGroup, 1176), 0, 0);
    flashGrid->addWidget(addReadOnlyEdit(flashGroup, 1089), 0, 1);
    flashGrid->addWidget(addLabel(flashGroup, 1003), 1, 0);
    flashGrid->addWidget(addReadOnlyEdit(flashGroup, 1175), 1, 1);
    auto* idList = new QListWidget(flashGroup);
    TCorvaneDialog::setControlId(idList, 1182);
    flashGrid->addWidget(idList, 2, 0, 1, 2);

    auto* controllerGroup = new QGroupBox(this);
    TCorvaneDialog::setControlId(controllerGroup, 1173);
    auto* controllerGrid = new QGridLayout(controllerGroup);
    // Each pair is a label id followed by the id of its edit, in row order from the top.
    const int controllerRows[][2] = {{1177, 1092}, {1013, 1178}, {1179, 1096}, {1018, 1180}};
    int row = 0;
    for (const auto& pair : controllerRows) {
        controllerGrid->addWidget(addLabel(controllerGroup, pair[0]), row, 0);
        controllerGrid->addWidget(addReadOnlyEdit(controllerGroup, pair[1]), row, 1);
        ++row;
    }
    // After the loop row is 4, an empty row. Giving it the stretch takes up the spare height and
    // keeps the four filled rows together at the top.
    controllerGrid->setRowStretch(row, 1);

    auto* groups = new QHBoxLayout;
    groups->addWidget(flashGroup, 1);
    groups->addWidget(controllerGroup, 1);

    auto* pathRow = new QHBoxLayout;
    pathRow->addWidget(addLabel(this, 1020));
    pathRow->addWidget(addReadOnlyEdit(this, 1181), 1);

    auto* table = new QTreeWidget(this);
    TCorvaneDialog::setControlId(table, 1335);
    table->setRootIsDecorated(false);
    table->setColumnCount(2);
    table->setHeaderLabels({QStringLiteral("Item"), QStringLiteral("Value")});
    table->setColumnWidth(0, 120);
    table->setColumnWidth(1, 300);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(groups, 1);
    layout->addLayout(pathRow);
    layout->addWidget(table, 1);
}

// Formats without leading zeros, so 0x2321 becomes "2321" and 0x21 becomes "21". A 32-bit value
// needs at most 8 digits and the terminator, which fits the 16 bytes.
void TDialogPcbInfo::setControllerId(std::uint32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", id);
    controllerId_ = text;
}

// The text is looked up when the mode is set, not when the dialog is shown, so the stored string
// keeps the language of that moment.
void TDialogPcbInfo::setAccessMode(int mode) {
    if (mode == 0) {
        accessMode_ = ui::languageText(1720, "Byte Mode").toStdString();
    } else if (mode == 1) {
        accessMode_ = ui::languageText(1721, "Word Mode").toStdString();
    }
}

void TDialogPcbInfo::setCeCount(int count) { ceCount_ = std::to_string(count); }

void TDialogPcbInfo::setFlashIdList(std::span<const std::uint8_t> bytes, int idLength) {
    flashIdLines_.clear();
    // A zero or negative length becomes 0, which leaves each of the eight chips an empty byte
    // range.
    const std::size_t length = idLength > 0 ? static_cast<std::size_t>(idLength) : 0;
    for (int chip = 0; chip < 8; ++chip) {
        // Limiting the start to the size keeps the subtraction on the next line from wrapping
        // below zero. With 15 bytes and an id length of 6, chip 2 starts at 12 and gets 3 bytes;
        // chip 3 starts at 15 and gets none.
        const std::size_t start = std::min(bytes.size(), chip * length);
        const std::size_t count = std::min(length, bytes.size() - start);
        char hex[kTextBufferSize] = {};
        bytesToHexText(bytes.data() + start, static_cast<int>(count), hex);
        char grouped[kTextBufferSize] = {};
        groupText(hex, 2, '-', grouped);
        // The extra 16 bytes cover the 6 characters of "ID00: ", the line break and the
        // terminator, so a full text buffer still fits.
        char line[kTextBufferSize + 16];
        std::snprintf(line, sizeof line, "ID%02d: %s\n", chip, grouped);
        flashIdLines_.emplace_back(line);
    }
}

void TDialogPcbInfo::showEvent(QShowEvent* event) {
    auto text = [](unsigned id, const char* fallback) { return ui::languageText(id, fallback); };
    auto setText = [this](int id, const QString& value) {
        TCorvaneDialog::setWindowText(findChild<QWidget*>(QString::number(id)), value);
    };
    setText(1172, text(1103, "Flash"));
    setText(1176, text(1103, "Flash"));
    setText(1003, text(1002, "Part No"));
    setText(1013, text(1002, "Part No"));
    setText(1173, text(1007, "Controller"));
    setText(1177, text(1007, "Controller"));
    setText(1179, text(1304, "Channel Mode"));
    setText(1018, text(1303, "Amount"));
    setText(1020, text(1781, "Path"));

    // Pairs each edit id with the address of its member, so the loop below reads the current
    // strings without copying them.
    const std::pair<int, const std::string*> values[] = {
        {1089, &flashId_}, {1175, &partNo_}, {1092, &controllerId_}, {1178, &controllerPartNo_},
        {1096, &accessMode_}, {1180, &ceCount_}, {1181, &path_}};
    for (const auto& [id, value] : values) {
        setText(id, ui::fromUtf8(*value));
    }

    auto* idList = findChild<QListWidget*>(QStringLiteral("1182"));
    // Without clearing, a second show would append the ids again.
    idList->clear();
    for (const std::string& line : flashIdLines_) {
        // The stored line ends with a line break; the list shows one line per entry.
        QString shown = ui::fromUtf8(line);
        while (shown.endsWith(QLatin1Char('\n'))) {
            shown.chop(1);
        }
        idList->addItem(shown);
    }

    auto* table = findChild<QTreeWidget*>(QStringLiteral("1335"));
    int height = kHeightWithoutTable;
    // The table appears only when there are items, and the window height follows that choice: 506
    // with the table, 350 without it.
    if (!infoItems_.empty()) {
        table->clear();
        for (const TPcbInfoItem& pair : infoItems_) {
            table->addTopLevelItem(
                new QTreeWidgetItem({ui::fromUtf8(pair.item), ui::fromUtf8(pair.value)}));
        }
        table->show();
        height = kHeightWithTable;
    } else {
        table->hide();
    }
    setFixedSize(kWidth, height);
    // Centres on the top-level window of the parent, else on the free area of the screen. The last
    // fallback is a rectangle of the dialog's own size.
    const QWidget* anchor = parentWidget() != nullptr ? parentWidget()->window() : nullptr;
    const QRect area = anchor != nullptr ? anchor->geometry()
                       : screen() != nullptr ? screen()->availableGeometry()
                                             : QRect(0, 0, kWidth, height);
    // Uses the height chosen above: without the table the top left corner lies 334 pixels left of
    // and 175 above the centre.
    move(area.center() - QPoint(kWidth / 2, height / 2));
    QDialog::showEvent(event);
}
