// The serial-number format dialog: stored formats turned into rows and back, rows added and
// deleted, the preview, and OK refused for a format the generator cannot expand.
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include "setup/dialog_usb_serial_no.h"
#include "setup_fixture.h"
#include "ui/user_prompts.h"

namespace {

using namespace setuptest;
using Dialog = TDialogUsbSerialNo;

class SerialNoDialogTest : public SetupTest {
protected:
    // A generator at 2024-07-05 09:08:07 with the given format, counter and line.
    static TSerialNoGenerator generator(const std::string& format, int counter = 255, int line = 3) {
        TSerialNoGenerator g([] { return mgrtest::clockAt(2024, 7, 5); });
        g.setFormat(format);
        g.setCounter(counter);
        g.setProductionLine(line);
        return g;
    }
    static QStringList rowTexts(const Dialog& dialog) {
        QStringList texts;
        auto* list = dialog.findChild<QTreeWidget*>(QString::number(Dialog::kRowList));
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            QStringList columns;
            for (int c = 0; c < 4; ++c) columns << list->topLevelItem(i)->text(c);
            texts << columns.join('|');
        }
        return texts;
    }
    // The kind, width and base as the operator picks them, and the value typed.
    static void choose(Dialog& dialog, int kind, int width = 1, int base = 0, const QString& value = {}) {
        pick(control<QComboBox>(&dialog, Dialog::kFieldList), kind);
        if (control<QComboBox>(&dialog, Dialog::kWidthList)->isEnabled()) {
            control<QComboBox>(&dialog, Dialog::kWidthList)->setCurrentIndex(width - 1);
        }
        if (control<QComboBox>(&dialog, Dialog::kBaseList)->isEnabled()) {
            control<QComboBox>(&dialog, Dialog::kBaseList)->setCurrentIndex(base);
        }
        control<QLineEdit>(&dialog, Dialog::kValue)->setText(value);
    }
};

TEST_F(SerialNoDialogTest, StoredFormatsOpenAsRowsAndComeBackWhole) {
    struct Case {
        const char* format;
        QStringList rows;
        const char* rebuilt;
        const char* serial;  // what the caption shows after "Serial will be: "
    } cases[] = {
        {"$2yd-$4nx", {"Year: 2|2|Decimal|", "Customize|||-", "Serial No|4|Hexadecimal|FF"}, "$2yd-$4nx", "24-00FF"},
        {"L$1pd$3nd", {"Customize|||L", "Product Line|1|Decimal|3", "Serial No|3|Decimal|255"}, "L$1pd$3nd", "L3255"},
        // A slot field stays a field: it is filled when a number is drawn.
        {"$2ud-$2md", {"USB Slot|2|Decimal|", "Customize|||-", "Month|2|Decimal|"}, "$2ud-$2md", "00-07"},
        // A "$" without a field letter is passed over; what follows is text.
        {"A$2zdB", {"Customize|||A", "Customize|||2ZDB"}, "A2zdB", "A2ZDB"},
        // Too short for a field at the end: never read past the format.
        {"SN$4", {"Customize|||SN", "Customize|||4"}, "SN4", "SN4"},
        // A conversion other than d and x is kept as it was.
        {"$8nX", {"Serial No|8|Hexadecimal|FF"}, "$8nX", "000000FF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        Dialog dialog;
        dialog.setGenerator(generator(c.format));
        dialog.show();
        EXPECT_EQ(rowTexts(dialog), c.rows);
        EXPECT_EQ(dialog.formatText(), c.rebuilt);
        EXPECT_EQ(dialog.getGenerator().getFormat(), c.rebuilt);
        EXPECT_EQ(dialog.windowTitle().toStdString(), std::string("Serial will be: ") + c.serial);
        // The selections are cleared after the rows are made.
        EXPECT_EQ(control<QComboBox>(&dialog, Dialog::kFieldList)->currentIndex(), -1);
    }
    Dialog empty;
    empty.setGenerator(generator(""));
    empty.show();
    EXPECT_TRUE(rowTexts(empty).isEmpty());
    EXPECT_EQ(empty.windowTitle(), "Dialog");
}

TEST_F(SerialNoDialogTest, RowsAreAddedAndDeleted) {
    ui::TScriptedPrompts prompts;
    Dialog dialog;
    dialog.setGenerator(generator("", 0, 0));
    dialog.show();
    choose(dialog, Dialog::kCustomize, 1, 0, "CV");
    click(control<QPushButton>(&dialog, Dialog::kAdd));
    choose(dialog, 2, 2);  // Year: 2, width 2, decimal
    click(control<QPushButton>(&dialog, Dialog::kAdd));
    choose(dialog, Dialog::kSerialNo, 5, 1, "1f");
    click(control<QPushButton>(&dialog, Dialog::kAdd));
    choose(dialog, Dialog::kProductLine, 1, 0, "7");
    click(control<QPushButton>(&dialog, Dialog::kAdd));
    EXPECT_EQ(dialog.formatText(), "CV$2yd$5nx$1pd");
    EXPECT_EQ(dialog.getGenerator().getCounter(), 31);
    EXPECT_EQ(dialog.getGenerator().getProductionLine(), 7);
    EXPECT_EQ(dialog.windowTitle(), "Serial will be: CV240001F7");
    EXPECT_TRUE(control<QLineEdit>(&dialog, Dialog::kValue)->text().isEmpty());

    // Values that cannot stand: an empty value, a "$" in text, a number beyond the counter.
    struct Refused {
        int kind;
        int base;
        const char* value;
        const char* caption;
    } refused[] = {
        {Dialog::kCustomize, 0, "", "Empty!"},
        {Dialog::kSerialNo, 0, "", "Empty!"},
        {Dialog::kCustomize, 0, "A$2nd", "Value!"},
        {Dialog::kSerialNo, 0, "99999999999", "Value!"},
        {Dialog::kSerialNo, 1, "1g", "Value!"},
    };
    for (const Refused& r : refused) {
        choose(dialog, r.kind, 1, r.base, r.value);
        click(control<QPushButton>(&dialog, Dialog::kAdd));
        ASSERT_FALSE(prompts.questions().empty());
        EXPECT_EQ(prompts.questions().back().caption, r.caption) << r.value;
    }
    EXPECT_EQ(dialog.formatText(), "CV$2yd$5nx$1pd");
    EXPECT_EQ(dialog.getGenerator().getCounter(), 31);

    // The format never grows past 259 characters.
    const std::string block(100, 'Z');
    for (int i = 0; i < 3; ++i) {
        choose(dialog, Dialog::kCustomize, 1, 0, QString::fromStdString(block));
        click(control<QPushButton>(&dialog, Dialog::kAdd));
    }
    EXPECT_EQ(dialog.formatText().size(), 14u + 200u);
    EXPECT_EQ(prompts.questions().back().caption, "Format");

    // Delete every row: an empty format and its (empty) expansion.
    auto* list = control<QTreeWidget>(&dialog, Dialog::kRowList);
    ASSERT_NE(list, nullptr);
    while (list->topLevelItemCount() > 0) {
        list->setCurrentItem(list->topLevelItem(0));
        click(control<QPushButton>(&dialog, Dialog::kDelete));
    }
    EXPECT_EQ(dialog.formatText(), "");
    EXPECT_EQ(dialog.windowTitle(), "Serial will be: ");
    EXPECT_FALSE(control<QPushButton>(&dialog, Dialog::kDelete)->isEnabled());
}

TEST_F(SerialNoDialogTest, OkOnlyForAFormatTheGeneratorExpands) {
    ui::TScriptedPrompts prompts;
    Dialog refused;
    refused.setGenerator(generator("SN$2nq"));
    refused.show();
    EXPECT_TRUE(refused.windowTitle().startsWith("Format refused: "));
    click(control<QPushButton>(&refused, Dialog::kOk));
    EXPECT_EQ(refused.result(), QDialog::Rejected);
    EXPECT_TRUE(refused.isVisible());
    ASSERT_EQ(prompts.questions().size(), 1u);
    EXPECT_EQ(prompts.questions()[0].caption, "Serial number format");

    Dialog accepted;
    accepted.setGenerator(generator("SN$6nd"));
    accepted.show();
    click(control<QPushButton>(&accepted, Dialog::kOk));
    EXPECT_EQ(accepted.result(), QDialog::Accepted);
    EXPECT_EQ(accepted.getGenerator().getFormat(), "SN$6nd");
}

}  // namespace
