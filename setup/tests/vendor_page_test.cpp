// The Vendor page: VENDOR and LED loaded into the controls, edited through them, saved and
// reloaded; the production page's panel following the USB ids; the counter shown from slot
// threads; the format dialog's result written with the counter rules.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <thread>

#include "setup/dialog_setting_vendor.h"
#include "setup/dialog_usb_serial_no.h"
#include "setup/setup_links.h"
#include "setup_fixture.h"
#include "ui/tests/ui_test_util.h"

namespace {

using namespace setuptest;
using Page = TDialogSettingVendor;

// Fixture that stands in for the production page: three of the shared links are replaced by
// recorders that append to one string, so a test can check which texts were sent, how often and in
// which order.
class VendorPageTest : public SetupTest {
protected:
    void SetUp() override {
        // The base set-up comes first because it prepares the folders and language texts that the
        // page and manager work with; the links must be in place before a test builds its page.
        SetupTest::SetUp();
        setupLinks().setVidText = [this](const std::string& t) { panel += "VID=" + t + ";"; };
        setupLinks().setPidText = [this](const std::string& t) { panel += "PID=" + t + ";"; };
        setupLinks().setSerialNoText = [this](const std::string& t) { panel += "SN=" + t + ";"; };
    }
    void TearDown() override {
        // The link table outlives the test while its lambdas hold this fixture's pointer, so it is
        // emptied before the fixture goes; otherwise a page in a later test could call into a
        // destroyed object.
        setupLinks() = {};
        SetupTest::TearDown();
    }
    // Entries are appended and not cleared between steps, so a comparison covers everything sent
    // since the test began.
    std::string panel;  // what the production page's panel was told
};

TEST_F(VendorPageTest, EditsSurviveSaveAndReload) {
    // The files have to exist before the page is built, since the checks right after construction
    // expect their values in the controls.
    writeConfig("[VENDOR]\nUSB_VID=1A2B\nUSB_PID=5566\nUSB_SN_MODE=0\nUSB_SN_FORMAT=L1$6nd\nUSB_SN_CURRENT=100\n"
                "[LED]\nIDLE=1\nSTRENGTH=3\n");
    Page page;
    EXPECT_EQ(control<QLineEdit>(&page, Page::kVid)->text(), "1A2B");
    EXPECT_EQ(control<QLineEdit>(&page, Page::kFormat)->text(), "L1$6nd");
    // The format is shown but cannot be typed here; it changes through the dialog behind
    // kFormatButton.
    EXPECT_FALSE(control<QLineEdit>(&page, Page::kFormat)->isEnabled());
    EXPECT_EQ(control<QLineEdit>(&page, Page::kCurrent)->text(), "100");
    // STRENGTH holds the list index itself: 3 in the file selects entry 3, and picking entry 1
    // below stores "1".
    EXPECT_EQ(control<QComboBox>(&page, Page::kLedFrequency)->currentIndex(), 3);

    typeAndLeave(control<QLineEdit>(&page, Page::kVid), "C0FE");
    typeAndLeave(control<QLineEdit>(&page, Page::kPid), "44A1");
    pick(control<QComboBox>(&page, Page::kSnMode), 2);
    click(control<QCheckBox>(&page, Page::kDailyReset));
    typeAndLeave(control<QLineEdit>(&page, Page::kManufacture), "Line One Labs");
    typeAndLeave(control<QLineEdit>(&page, Page::kProduct), "Stick");
    typeAndLeave(control<QLineEdit>(&page, Page::kInquiryVendor), "CORVANE");
    typeAndLeave(control<QLineEdit>(&page, Page::kInquiryProduct), "USB DISK");
    typeAndLeave(control<QLineEdit>(&page, Page::kInquiryRevision), "1.02");
    pick(control<QComboBox>(&page, Page::kLedIdle), 0);
    pick(control<QComboBox>(&page, Page::kLedFrequency), 1);
    // An exact match: loading the page sent nothing, the two ids and the mode were sent once each
    // in the order of editing, and the later edits added nothing.
    EXPECT_EQ(panel, "VID=C0FE;PID=44A1;SN=Fixed;");

    saveAndReload();
    // The last two keys were not edited; they are listed to show that saving a modified section
    // keeps its other values.
    const std::pair<const char*, const char*> vendorKeys[] = {
        {"USB_VID", "C0FE"},          {"USB_PID", "44A1"},    {"USB_SN_MODE", "2"},
        {"USB_SN_DAILY_RESET", "1"},  {"USB_MANUFACTURE", "Line One Labs"}, {"USB_PRODUCT", "Stick"},
        {"INQUIRY_VENDOR", "CORVANE"}, {"INQUIRY_PRODUCT", "USB DISK"}, {"INQUIRY_REVISION", "1.02"},
        {"USB_SN_CURRENT", "100"},    {"USB_SN_FORMAT", "L1$6nd"},
    };
    for (const auto& [key, value] : vendorKeys) EXPECT_EQ(stored("VENDOR", key), value) << key;
    EXPECT_EQ(stored("LED", "IDLE"), "0");
    EXPECT_EQ(stored("LED", "STRENGTH"), "1");

    // The page was built against the manager that saveAndReload deleted, so refresh has to fetch
    // the sections from the new one.
    page.refresh();
    EXPECT_EQ(control<QComboBox>(&page, Page::kSnMode)->currentIndex(), 2);
    EXPECT_TRUE(control<QCheckBox>(&page, Page::kDailyReset)->isChecked());
    EXPECT_EQ(control<QLineEdit>(&page, Page::kInquiryRevision)->text(), "1.02");
    // Filling the controls must not count as an edit, or merely showing the page would mark the
    // section for saving.
    EXPECT_FALSE(manager().getVendor()->isModified());
}

TEST_F(VendorPageTest, LimitsAndValuesNoEntryStandsFor) {
    writeConfig("[VENDOR]\nUSB_SN_MODE=7\n[LED]\nSTRENGTH=9\n");
    Page page;
    // A stored number without a list entry leaves the list unselected and appears as its
    // placeholder, so the operator sees the 7 and it is not silently replaced by a valid mode.
    EXPECT_EQ(control<QComboBox>(&page, Page::kSnMode)->currentIndex(), -1);
    EXPECT_EQ(control<QComboBox>(&page, Page::kSnMode)->placeholderText(), "7");
    EXPECT_EQ(control<QComboBox>(&page, Page::kLedFrequency)->placeholderText(), "9");
    EXPECT_FALSE(manager().getVendor()->isModified());
    const std::pair<int, int> limits[] = {{Page::kVid, 4},           {Page::kPid, 4},
                                          {Page::kManufacture, 30},   {Page::kProduct, 30},
                                          {Page::kInquiryVendor, 8},  {Page::kInquiryProduct, 16},
                                          {Page::kInquiryRevision, 4}};
    for (const auto& [id, length] : limits) EXPECT_EQ(control<QLineEdit>(&page, id)->maxLength(), length) << id;
}

TEST_F(VendorPageTest, CurrentCounterFollowsTheSlotsFromTheirThreads) {
    writeConfig("[VENDOR]\nUSB_SN_CURRENT=41\n");
    Page page;
    auto* current = control<QLineEdit>(&page, Page::kCurrent);
    EXPECT_EQ(current->text(), "41");
    // The counter is drawn on a second thread, as a production slot does, while the edit belongs
    // to the GUI thread. The new text therefore arrives only once this thread processes events,
    // hence the wait after the join.
    std::thread slot([this] {
        manager().getVendor()->drawSerialNo(1);
        EXPECT_EQ(Page::showCurrentSn(), 1);
    });
    slot.join();
    EXPECT_TRUE(processEventsUntil([&] { return current->text() == "42"; }));
    // Drawing took the counter from 41 to 42 and wrote it to the file by itself; no save was
    // called.
    EXPECT_EQ(stored("VENDOR", "USB_SN_CURRENT"), "42");
}

TEST_F(VendorPageTest, QcWithinProductionGreysTheNumberingAndLed) {
    writeConfig("");
    Page page;
    page.enableControls(false);
    for (int id : {Page::kSnMode, Page::kFormatButton, Page::kLedIdle, Page::kLedFrequency, Page::kDailyReset}) {
        EXPECT_FALSE(page.item(id)->isEnabled()) << id;
    }
    // The USB ids stay editable; the switch covers only the numbering and LED controls looped over
    // above.
    EXPECT_TRUE(page.item(Page::kVid)->isEnabled());
    page.refresh();  // a refresh keeps the switch's greying
    EXPECT_FALSE(page.item(Page::kSnMode)->isEnabled());
    page.enableControls(true);
    for (int id : {Page::kSnMode, Page::kFormatButton, Page::kLedIdle, Page::kLedFrequency, Page::kDailyReset}) {
        EXPECT_TRUE(page.item(id)->isEnabled()) << id;
    }
}

// The operator's work in the format dialog, run from the page's button.
void inFormatDialog(std::function<void(TDialogUsbSerialNo&)> work) {
    // The click on the format button returns only when the modal dialog has closed, so the work
    // must be queued before the click. The timer then fires inside the dialog's own event loop,
    // where it is the active modal widget. The work is captured by value because this function has
    // returned by then, and it must close the dialog or the click would never return.
    QTimer::singleShot(0, [work] {
        auto* dialog = qobject_cast<TDialogUsbSerialNo*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        work(*dialog);
    });
}

TEST_F(VendorPageTest, FormatDialogResultIsStoredWithTheCounterRules) {
    writeConfig("[VENDOR]\nUSB_SN_FORMAT=L1-$4nd\nUSB_SN_CURRENT=100\nUSB_SN_PRODUCTION_LINE=2\n");
    Page page;
    auto* button = control<QPushButton>(&page, Page::kFormatButton);

    // Cancel: nothing changes.
    inFormatDialog([](TDialogUsbSerialNo& dialog) { dialog.reject(); });
    click(button);
    EXPECT_EQ(manager().getVendor()->getUsbSnFormat(), "L1-$4nd");
    EXPECT_FALSE(manager().getVendor()->isModified());

    // Another program moves the counter on while the dialog is open; OK with the counter as
    // the dialog showed it must not put the older value back.
    inFormatDialog([this](TDialogUsbSerialNo& dialog) {
        // "L1-$4nd" splits into two rows, the fixed text "L1-" and the four-digit counter; the row
        // added below is appended as "-A".
        EXPECT_EQ(dialog.rows().size(), 2u);
        // Written straight to the file, so the dialog still shows 100 while the file holds 180.
        writeText(programDir() / "test.cfg",
                  "[VENDOR]\nUSB_SN_FORMAT=L1-$4nd\nUSB_SN_CURRENT=180\nUSB_SN_PRODUCTION_LINE=2\n");
        pick(control<QComboBox>(&dialog, TDialogUsbSerialNo::kFieldList), TDialogUsbSerialNo::kCustomize);
        control<QLineEdit>(&dialog, TDialogUsbSerialNo::kValue)->setText("-A");
        click(control<QPushButton>(&dialog, TDialogUsbSerialNo::kAdd));
        dialog.OnOk();
    });
    click(button);
    EXPECT_EQ(manager().getVendor()->getUsbSnFormat(), "L1-$4nd-A");
    EXPECT_EQ(control<QLineEdit>(&page, Page::kFormat)->text(), "L1-$4nd-A");
    // The dialog's counter was left at 100, so OK stores the new format but leaves the 180 on
    // disk.
    EXPECT_EQ(stored("VENDOR", "USB_SN_CURRENT"), "180");

    // A counter the operator typed is written at once; the production line goes with the format.
    inFormatDialog([](TDialogUsbSerialNo& dialog) {
        auto* rows = control<QTreeWidget>(&dialog, TDialogUsbSerialNo::kRowList);
        // Each delete takes away the current row, so the first row is selected anew every time
        // until the list is empty.
        while (rows->topLevelItemCount() > 0) {
            rows->setCurrentItem(rows->topLevelItem(0));
            click(control<QPushButton>(&dialog, TDialogUsbSerialNo::kDelete));
        }
        pick(control<QComboBox>(&dialog, TDialogUsbSerialNo::kFieldList), TDialogUsbSerialNo::kProductLine);
        control<QLineEdit>(&dialog, TDialogUsbSerialNo::kValue)->setText("9");
        click(control<QPushButton>(&dialog, TDialogUsbSerialNo::kAdd));
        pick(control<QComboBox>(&dialog, TDialogUsbSerialNo::kFieldList), TDialogUsbSerialNo::kSerialNo);
        // Entry 5 of the width list gives six digits, the "$6nd" checked below.
        control<QComboBox>(&dialog, TDialogUsbSerialNo::kWidthList)->setCurrentIndex(5);
        control<QLineEdit>(&dialog, TDialogUsbSerialNo::kValue)->setText("500");
        click(control<QPushButton>(&dialog, TDialogUsbSerialNo::kAdd));
        dialog.OnOk();
    });
    click(button);
    // Checked before any save, which proves that OK itself wrote the typed counter.
    EXPECT_EQ(stored("VENDOR", "USB_SN_CURRENT"), "500");
    EXPECT_EQ(control<QLineEdit>(&page, Page::kCurrent)->text(), "500");
    // Format and production line reach the file with the ordinary save of the section.
    saveAndReload();
    EXPECT_EQ(stored("VENDOR", "USB_SN_FORMAT"), "$1pd$6nd");
    EXPECT_EQ(stored("VENDOR", "USB_SN_PRODUCTION_LINE"), "9");
    EXPECT_EQ(manager().getVendor()->getSerialNoGenerator().getSerialNo(), "9000500");
}

}  // namespace
