/*
 * Builds a serial-number format from rows and previews the number it gives. The rows in rows_ are
 * the source of the format text; the tree widget mirrors them in the same order, and the generator
 * receives the text, production line and counter. Adding or deleting a row updates rows_ and the
 * tree, then buildFormatText() passes the result on and refreshes the caption and example. The
 * caller must set the generator before the dialog is first shown, because that is when its format
 * is split into rows. After OK the caller reads the generator back.
 */
#include "setup/dialog_usb_serial_no.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <limits>

#include "base/utilities.h"
#include "setup/setting_page.h"
#include "ui/corvane_dialog.h"
#include "ui/user_prompts.h"

namespace {

// Positions in the base list, which must match the order in which the constructor adds its
// entries.
constexpr int kDecimal = 0;
constexpr int kHexadecimal = 1;

bool isHexConversion(char conversion) { return conversion == 'x' || conversion == 'X'; }

// A number typed in the given base: digits of the base only, 0 to the largest counter.
std::optional<std::int32_t> parseValue(const std::string& text, bool hex) {
    // An empty text is refused rather than read as 0. A sign or a space is refused too, as it is
    // no digit.
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) return std::nullopt;
        value = value * (hex ? 16 : 10) + digit;
        // Checked after each digit, so the 64-bit value cannot overflow however long the text is.
        // In hex, 7FFFFFFF gives 2147483647 and passes, while 80000000 is one more and is refused.
        if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

std::string numberText(std::int32_t value, bool hex) {
    char out[kTextBufferSize] = {};
    // The second argument is a code for the base, 3 for hexadecimal and 2 for decimal, not the
    // base itself.
    formatNumberInBase(value, hex ? 3 : 2, out);
    return out;
}

int valueError(const char* caption) {
    return ui::userPrompts().messageBox(caption, "Value field must input correct value", ui::kMbOk | ui::kMbIconError);
}

}  // namespace

TDialogUsbSerialNo::TDialogUsbSerialNo(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Dialog"));
    // Gives a widget its control id and hands it back, so creating and numbering fit in one
    // expression.
    auto make = [this](auto* widget, int id) {
        TCorvaneDialog::setControlId(widget, id);
        return widget;
    };
    fieldList_ = make(new QComboBox(this), kFieldList);
    // The list index is used as the Kind value, so the entries must keep the order of kKindTexts.
    for (const char* kind : kKindTexts) fieldList_->addItem(QString::fromLatin1(kind));
    widthList_ = make(new QComboBox(this), kWidthList);
    // Entry 0 is width 1; OnAdd() turns the index back into a digit by adding it to '1'.
    for (char digit = '1'; digit <= '9'; ++digit) widthList_->addItem(QString(QLatin1Char(digit)));
    baseList_ = make(new QComboBox(this), kBaseList);
    baseList_->addItem(QStringLiteral("Decimal"));
    baseList_->addItem(QStringLiteral("Hexadecimal"));
    value_ = make(new QLineEdit(this), kValue);
    value_->setMaxLength(static_cast<int>(kMaxFormatLength));
    setup::onFocusLost(value_, [this] { OnValueKillFocus(); });
    auto* add = make(new QPushButton(this), kAdd);
    add->setIcon(style()->standardIcon(QStyle::SP_ArrowDown));
    add->setToolTip(QStringLiteral("Add"));
    delete_ = make(new QPushButton(this), kDelete);
    delete_->setIcon(style()->standardIcon(QStyle::SP_TrashIcon));
    delete_->setToolTip(QStringLiteral("Delete"));
    delete_->setEnabled(false);
    rowList_ = make(new QTreeWidget(this), kRowList);
    rowList_->setRootIsDecorated(false);
    rowList_->setColumnCount(4);
    rowList_->setHeaderLabels({QStringLiteral("Varaiable"), QStringLiteral("Width"), QStringLiteral("Base"),
                               QStringLiteral("Value")});
    const int widths[4] = {120, 60, 100, 80};
    for (int c = 0; c < 4; ++c) rowList_->setColumnWidth(c, widths[c]);
    for (int c = 1; c < 4; ++c) rowList_->headerItem()->setTextAlignment(c, Qt::AlignRight);
    auto* ok = make(new QPushButton(QStringLiteral("OK"), this), kOk);
    ok->setDefault(true);
    auto* cancel = make(new QPushButton(QStringLiteral("Cancel"), this), kCancel);

    connect(fieldList_, &QComboBox::activated, this, [this] { OnFieldChange(); });
    connect(add, &QPushButton::clicked, this, [this] { OnAdd(); });
    connect(delete_, &QPushButton::clicked, this, [this] { OnDelete(); });
    // Delete follows the current row, so it is greyed while there is no row to remove.
    connect(rowList_, &QTreeWidget::currentItemChanged, this,
            [this] { delete_->setEnabled(rowList_->currentItem() != nullptr); });
    connect(ok, &QPushButton::clicked, this, [this] { OnOk(); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    auto* entry = new QGridLayout;
    auto label = [this](int id, const char* text) {
        auto* l = new QLabel(QString::fromLatin1(text), this);
        // Plain captions pass 0 and get no control id.
        if (id > 0) TCorvaneDialog::setControlId(l, id);
        return l;
    };
    entry->addWidget(label(kFieldLabel, "Field"), 0, 0);
    entry->addWidget(label(kWidthLabel, "Width"), 0, 1);
    entry->addWidget(label(kBaseLabel, "Base"), 0, 2);
    entry->addWidget(label(kValueLabel, "Value"), 0, 3);
    entry->addWidget(fieldList_, 1, 0);
    entry->addWidget(widthList_, 1, 1);
    entry->addWidget(baseList_, 1, 2);
    entry->addWidget(value_, 1, 3);
    entry->addWidget(add, 1, 4);
    entry->addWidget(delete_, 1, 5);
    entry->setColumnStretch(3, 1);
    auto* notes = new QHBoxLayout;
    notes->addWidget(label(0, "Example:"));
    // No member holds this label; buildFormatText() looks it up by its id.
    notes->addWidget(label(kExample, "SN"));
    notes->addStretch();
    notes->addWidget(label(0, "Note: Max combined length is 25 bytes"));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(entry);
    layout->addWidget(rowList_);
    layout->addLayout(notes);
    layout->addLayout(buttons);
    resize(640, 300);

    // Setting an index from code does not emit activated, so OnFieldChange() does not run here.
    // With no base selected, OnValueKillFocus() leaves literal text alone.
    fieldList_->setCurrentIndex(kCustomize);
    widthList_->setCurrentIndex(-1);
    baseList_->setCurrentIndex(-1);
}

TDialogUsbSerialNo::~TDialogUsbSerialNo() = default;

// Resets width, base and value for the chosen kind, so nothing typed for the previous kind is
// carried over.
void TDialogUsbSerialNo::OnFieldChange() {
    const int kind = fieldList_->currentIndex();
    if (kind < 0) return;
    widthList_->setEnabled(true);
    widthList_->setCurrentIndex(0);
    value_->clear();
    if (kind == kCustomize) {
        baseList_->setEnabled(false);
        // Literal text has no base. Hexadecimal is selected because OnValueKillFocus() would clear
        // text with letters if the base were decimal.
        baseList_->setCurrentIndex(kHexadecimal);
        value_->setEnabled(true);
    } else {
        baseList_->setEnabled(true);
        baseList_->setCurrentIndex(kDecimal);
        // The slot's number is filled in when a serial number is drawn: no value to type.
        value_->setEnabled(kind == kProductLine || kind == kSerialNo);
    }
}

// With a decimal base, a character from 'A' upward after upper-casing empties the box: "12a" is
// cleared. Lower characters such as "-" stay and are refused by parseValue() in OnAdd().
void TDialogUsbSerialNo::OnValueKillFocus() {
    if (baseList_->currentIndex() != kDecimal) return;
    const QString upper = value_->text().toUpper();
    for (QChar c : upper) {
        if (c.unicode() >= 'A') {
            value_->clear();
            return;
        }
    }
    value_->setText(upper);
}

// Checks the input, builds a row, tests the length of the format with that row in place, and only
// then shows it. With no field selected it does nothing.
void TDialogUsbSerialNo::OnAdd() {
    const int kind = fieldList_->currentIndex();
    if (kind < 0 || kind >= kKindCount) return;
    const bool hex = baseList_->currentIndex() == kHexadecimal;
    // Index 3 gives '1' + 3, which is '4'. With no width selected the width is 1.
    const char width = widthList_->currentIndex() >= 0 ? static_cast<char>('1' + widthList_->currentIndex()) : '1';
    const std::string value = ui::boundedText(value_->text());
    TSerialNoFieldRow row;
    if (kind == kCustomize) {
        if (value.empty()) {
            ui::userPrompts().messageBox("Empty!", "Value field must input correct value", ui::kMbOk | ui::kMbIconError);
            return;
        }
        if (value.find('$') != std::string::npos) {
            // A "$" in literal text would start a field of its own.
            valueError("Value!");
            return;
        }
        row.value = value;
        // A literal row has neither width nor base, so both lists go back to no selection.
        widthList_->setCurrentIndex(-1);
        baseList_->setCurrentIndex(-1);
    } else {
        // A field row holds the four characters of its format text; the marker is also what tells
        // it from literal text in the other methods.
        row.marker = '$';
        row.letter = TSerialNoGenerator::letterOf(kind);
        row.width = width;
        row.conversion = hex ? 'x' : 'd';
        if (kind == kProductLine || kind == kSerialNo) {
            if (value.empty()) {
                ui::userPrompts().messageBox("Empty!", "Value field must input correct value",
                                             ui::kMbOk | ui::kMbIconError);
                return;
            }
            // Read in the selected base: "10" is 10 in decimal and 16 in hexadecimal.
            const auto number = parseValue(value, hex);
            if (!number) {
                valueError("Value!");
                return;
            }
            if (kind == kSerialNo) generator_.setCounter(*number);
            else generator_.setProductionLine(*number);
            // Written again from the parsed number in the row's own base, so buildFormatText() can
            // parse it back to the same number.
            row.value = numberText(*number, hex);
        }
    }
    // formatText() reads rows_, so the longer list is swapped in to be measured and swapped out
    // again if it is too long. A field adds 4 characters: 255 becomes 259 and is accepted, 256
    // becomes 260 and is refused.
    std::vector<TSerialNoFieldRow> next = rows_;
    next.push_back(row);
    std::swap(next, rows_);
    if (formatText().size() > kMaxFormatLength) {
        std::swap(next, rows_);
        ui::userPrompts().messageBox("Format", "The serial-number format would be longer than 259 characters",
                                     ui::kMbOk | ui::kMbIconError);
        return;
    }
    // Appended to the tree as well, so that a row has the same index there as in rows_, which
    // OnDelete() relies on.
    appendRow(row);
    value_->clear();
    buildFormatText();
}

void TDialogUsbSerialNo::OnDelete() {
    // Without a current row the index is -1, and the range check below skips the removal.
    const int index = rowList_->indexOfTopLevelItem(rowList_->currentItem());
    if (index >= 0 && index < static_cast<int>(rows_.size())) {
        rows_.erase(rows_.begin() + index);
        // takeTopLevelItem() hands the item over to the caller, so it must be deleted here.
        delete rowList_->takeTopLevelItem(index);
    }
    // Taking a row out can make a neighbour current, in which case Delete stays enabled.
    delete_->setEnabled(rowList_->currentItem() != nullptr);
    buildFormatText();
}

// Joins the rows in order. The number of a production line or counter row is left out, as it is
// kept in the generator and not in the format.
std::string TDialogUsbSerialNo::formatText() const {
    std::string format;
    for (const TSerialNoFieldRow& row : rows_) {
        for (char c : {row.marker, row.width, row.letter, row.conversion}) {
            // The four characters are 0 in a literal row, so such a row adds just its value.
            if (c != 0) format += c;
        }
        if (row.marker == 0) format += row.value;
    }
    return format;
}

// Brings the generator in line with the rows, then previews it. If several rows show the counter,
// the last one decides its value; the same holds for the production line.
void TDialogUsbSerialNo::buildFormatText() {
    for (const TSerialNoFieldRow& row : rows_) {
        // Literal rows and fields without a number, such as the date ones, have nothing to set.
        if (row.marker == 0 || row.value.empty()) continue;
        const auto number = parseValue(row.value, isHexConversion(row.conversion));
        if (!number) continue;
        if (row.letter == TSerialNoGenerator::letterOf(kProductLine)) generator_.setProductionLine(*number);
        if (row.letter == TSerialNoGenerator::letterOf(kSerialNo)) generator_.setCounter(*number);
    }
    generator_.setFormat(formatText());
    QString caption = QStringLiteral("Serial will be: ");
    QString example;
    try {
        // Draws from a copy, so whatever drawing a number changes in a generator does not touch
        // the one the caller gets back.
        TSerialNoGenerator preview = generator_;
        example = QString::fromStdString(preview.getSerialNo());
        caption += example;
    } catch (const TSerialNoFormatError& e) {
        // The example stays empty here, so the label below is blanked while the caption gives the
        // reason.
        caption = QStringLiteral("Format refused: ") + QString::fromStdString(e.what());
    }
    setWindowTitle(caption);
    // The example line shows the same serial number.
    if (auto* label = findChild<QLabel*>(QString::number(kExample))) label->setText(example);
}

QString TDialogUsbSerialNo::baseText(char conversion) const {
    switch (conversion) {
    case 0: return {};
    case 'x':
    case 'X': return QStringLiteral("Hexadecimal");
    case 'o': return QStringLiteral("Octal");
    // A conversion other than the hexadecimal and octal ones is shown as decimal.
    default: return QStringLiteral("Decimal");
    }
}

void TDialogUsbSerialNo::appendRow(const TSerialNoFieldRow& row) {
    // Created with the tree as parent, the item goes to the end of the tree, which then owns it.
    auto* item = new QTreeWidgetItem(rowList_);
    const int kind = row.marker == 0 ? kCustomize : TSerialNoGenerator::fieldOf(row.letter);
    item->setText(0, QString::fromLatin1(kKindTexts[kind]));
    item->setText(1, row.width != 0 ? QString(QLatin1Char(row.width)) : QString());
    item->setText(2, baseText(row.conversion));
    // Upper-cased for display only: literal "ab" is listed as "AB" but enters the format as "ab".
    item->setText(3, QString::fromStdString(row.value).toUpper());
    for (int c = 1; c < 4; ++c) item->setTextAlignment(c, Qt::AlignRight | Qt::AlignVCenter);
}

// Rebuilds the tree from rows_, which restores the matching order of the two.
void TDialogUsbSerialNo::showRows() {
    rowList_->clear();
    for (const TSerialNoFieldRow& row : rows_) appendRow(row);
    delete_->setEnabled(false);
}

// Splits a format from left to right. "AB", a four-character field and "C" give three rows:
// literal at 0, field at 2, literal at 6.
std::vector<TSerialNoFieldRow> TDialogUsbSerialNo::parseFormat(const std::string& format,
                                                               const TSerialNoGenerator& generator) {
    std::vector<TSerialNoFieldRow> rows;
    // Characters past the limit are dropped, so the rows cannot start out longer than OnAdd()
    // permits.
    const std::size_t end = std::min(format.size(), kMaxFormatLength);
    std::size_t pos = 0;
    while (pos < end) {
        if (format[pos] == '$') {
            // A field takes four characters; a "$" without them, or with no field letter, is
            // passed over and what follows is literal text.
            const int kind = pos + 3 < end ? TSerialNoGenerator::fieldOf(format[pos + 2]) : 0;
            // 0 is also the index of Customize, which has no field letter, so it can stand for "no
            // field" here.
            if (kind != 0) {
                TSerialNoFieldRow row;
                row.marker = '$';
                row.width = format[pos + 1];
                row.letter = format[pos + 2];
                row.conversion = format[pos + 3];
                // The format names the field but not its number, so the number comes from the
                // generator. An octal field is shown in decimal digits, and buildFormatText()
                // reads it back the same way.
                if (kind == kProductLine) row.value = numberText(generator.getProductionLine(), isHexConversion(row.conversion));
                if (kind == kSerialNo) row.value = numberText(generator.getCounter(), isHexConversion(row.conversion));
                rows.push_back(row);
                pos += 4;
            } else {
                ++pos;
            }
            continue;
        }
        // The character at pos is not "$", so next lies beyond pos: a literal row is not empty and
        // the loop moves on. With no further "$" the search result is cut back to end.
        const std::size_t next = std::min(format.find('$', pos), end);
        TSerialNoFieldRow row;
        row.value = format.substr(pos, next - pos);
        rows.push_back(row);
        pos = next;
    }
    return rows;
}

void TDialogUsbSerialNo::OnShowWindow() {
    const std::string format = generator_.getFormat();
    // With no format yet, the constructor's state stays, with Customize ready for the first row.
    if (format.empty()) return;
    rows_ = parseFormat(format, generator_);
    showRows();
    // No kind is selected next to existing rows, so Add does nothing until the user picks one.
    fieldList_->setCurrentIndex(-1);
    widthList_->setCurrentIndex(-1);
    baseList_->setCurrentIndex(-1);
    buildFormatText();
}

void TDialogUsbSerialNo::OnOk() {
    // Holds the reason when the format is refused; the dialog then stays open with its rows
    // unchanged.
    if (const auto why = TSerialNoGenerator::checkFormat(formatText())) {
        ui::userPrompts().messageBox("Serial number format", "This format cannot be used:\n" + *why,
                                     ui::kMbOk | ui::kMbIconError);
        return;
    }
    // The production line and counter are already in the generator, set when rows were added or
    // the format was rebuilt.
    generator_.setFormat(formatText());
    accept();
}

void TDialogUsbSerialNo::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A dialog can get more than one show event, for example when it is hidden and shown again.
    // Splitting the format once keeps the rows from being rebuilt each time. The constructor would
    // be too early, as the caller sets the generator after it.
    if (!shown_) {
        shown_ = true;
        OnShowWindow();
    }
}
