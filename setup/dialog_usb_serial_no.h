#pragma once
// The serial-number format dialog: the operator composes the USB serial-number format from
// rows (date and time fields, MAC address, PC number, slot, production line, counter, literal
// text) instead of typing it; the caption shows the serial number the format gives now.
//
// It works on its own copy of a serial-number generator (setGenerator before, getGenerator
// after OK). OK is refused while the format is one the generator cannot expand. The format
// text never grows past 259 characters.
#include <QDialog>

#include <array>
#include <string>
#include <vector>

#include "config/serial_no_generator.h"

class QComboBox;
class QLineEdit;
class QPushButton;
class QTreeWidget;

// One row of the format: a field ("$", width, letter, conversion) or literal text.
struct TSerialNoFieldRow {
    char marker = 0;      // '$' for a field row, 0 for literal text
    char letter = 0;      // field letter, 0 for literal text
    char width = 0;       // width digit, 0 for literal text
    char conversion = 0;  // 'd', 'x' (or another conversion the format held), 0 for literal text
    std::string value;    // literal text; the number of a Product Line or Serial No row
};

class TDialogUsbSerialNo : public QDialog {
    Q_OBJECT
public:
    enum : int {
        kOk = 1,
        kCancel = 2,
        kFieldList = 1000,
        kRowList = 1001,
        kFieldLabel = 1002,
        kWidthLabel = 1003,
        kWidthList = 1005,
        kBaseLabel = 1006,
        kBaseList = 1007,
        kValueLabel = 1008,
        kValue = 1009,
        kAdd = 1010,
        kDelete = 1011,
        kExample = 1306,
    };
    // Field kinds: the index in the field list.
    enum Kind : int {
        kCustomize = 0,
        kUsbSlot = 11,
        kProductLine = 12,
        kSerialNo = 13,
    };
    static constexpr int kKindCount = 14;
    static constexpr std::array<const char*, kKindCount> kKindTexts = {
        "Customize", "Year: 4", "Year: 2", "Month", "Day",       "Hour: 24",     "Hour: 12",
        "Minute",    "Second",  "MAC Address", "PC Info(file)", "USB Slot", "Product Line", "Serial No"};
    static constexpr std::size_t kMaxFormatLength = 259;

    explicit TDialogUsbSerialNo(QWidget* parent = nullptr);
    ~TDialogUsbSerialNo() override;

    void setGenerator(const TSerialNoGenerator& generator) { generator_ = generator; }
    const TSerialNoGenerator& getGenerator() const { return generator_; }

    const std::vector<TSerialNoFieldRow>& rows() const { return rows_; }
    // The format the rows give.
    std::string formatText() const;

    void OnFieldChange();
    void OnAdd();
    void OnDelete();
    void OnValueKillFocus();
    // Turns the generator's format into rows (when the dialog is first shown).
    void OnShowWindow();
    // OK: accepted only for a format the generator can expand.
    void OnOk();

    // The rows of a format text; literal text never holds a "$".
    static std::vector<TSerialNoFieldRow> parseFormat(const std::string& format, const TSerialNoGenerator& generator);

protected:
    void showEvent(QShowEvent* event) override;

private:
    // The format into the generator, its expansion into the caption.
    void buildFormatText();
    void showRows();
    void appendRow(const TSerialNoFieldRow& row);
    QString baseText(char conversion) const;

    TSerialNoGenerator generator_;
    std::vector<TSerialNoFieldRow> rows_;
    bool shown_ = false;
    QComboBox* fieldList_ = nullptr;
    QComboBox* widthList_ = nullptr;
    QComboBox* baseList_ = nullptr;
    QLineEdit* value_ = nullptr;
    QTreeWidget* rowList_ = nullptr;
    QPushButton* delete_ = nullptr;
};
