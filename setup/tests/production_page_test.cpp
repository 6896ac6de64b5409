// The Production page: PRODUCTION and two OTHERS keys loaded into the controls, edited through
// them, saved and reloaded; the flash types of the configured controller; the read/write-test
// choice the slot threads read.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <atomic>
#include <thread>

#include "base/run_settings.h"
#include "setup/dialog_setting_production.h"
#include "setup/setup_links.h"
#include "setup_fixture.h"
#include "ui/dialog_password.h"
#include "ui/user_prompts.h"

namespace {

using namespace setuptest;
using Page = TDialogSettingProduction;

// Three flash lists of controller 2311 in the folder CODE_BASE entry 1 names.
class ProductionPageTest : public SetupTest {
protected:
    // Writes one list file per part, in the order b, a, c, so the A, B, C order the tests expect
    // cannot come from the order of writing. The ids, PCE and CHANNEL values differ enough to tell
    // which part filled the controls: PN-A gives ADDE14, 4 and 2.
    void SetUp() override {
        SetupTest::SetUp();
        const fs::path lists = programDir() / "lists" / "2311" / "FlashList" / "2311";
        writeText(lists / "b.txt", "[FLASH_LIST]\nFLASH_ID=98DE94\nPART_NUM=PN-B\nPCE=2\nCHANNEL=1\n");
        writeText(lists / "a.txt", "[FLASH_LIST]\nFLASH_ID=ADDE14\nPART_NUM=PN-A\nPCE=4\nCHANNEL=2\n");
        writeText(lists / "c.txt", "[FLASH_LIST]\nFLASH_ID=2C8400\nPART_NUM=PN-C\nPCE=8\nCHANNEL=1\n");
        // Stands in for the application's slot rescan and only counts the calls. The lambda holds
        // this fixture's address, so TearDown has to drop it.
        setupLinks().rescanSlots = [this] { ++rescans; };
    }
    // The links are reached through a global accessor and outlast the test, while the fixture does
    // not. Clearing them keeps a later call from running a lambda whose captured object is gone.
    void TearDown() override {
        setupLinks() = {};
        SetupTest::TearDown();
    }
    // Puts the given lines directly after the open [PRODUCTION] section, so bare keys land there
    // until the text opens a section of its own, as "[OTHERS]\n..." does in some tests. The
    // version 23110901 begins with 2311, the name of the folder holding the lists. The text only
    // reaches the file: once a configuration is loaded, TConfigManager::deleteInstance() has to
    // follow before a page shows it.
    void writeProduction(const std::string& lines) {
        writeConfig("[CODE_BASE]\nFLASH_LIST_01=lists\nCODE_BANK_01=banks\n[PRODUCTION]\n"
                    "DEFAULT_FIRMWARE_VERSION=23110901\n" + lines);
    }
    // Starts at 0 for each test because GoogleTest builds a new fixture object every time.
    int rescans = 0;
};

// Runs one page through three configurations: a part that is in the lists, a part that is not, and
// no usable controller. In all three, loading must leave the stored DEFAULT_FLASH as it was and
// the section unmodified.
TEST_F(ProductionPageTest, FlashTypesOfTheConfiguredController) {
    writeProduction("FLASH_DETECT=1\nDEFAULT_FLASH=PN-A\n");
    Page page;
    EXPECT_EQ(page.flashTypes(), (QStringList{"PN-A", "PN-B", "PN-C"}));
    EXPECT_EQ(control<QComboBox>(&page, Page::kFlashTypeList)->currentText(), "PN-A");
    EXPECT_EQ(control<QLineEdit>(&page, Page::kFlashIdEdit)->text(), "ADDE14");
    EXPECT_EQ(control<QComboBox>(&page, Page::kQuantityList)->currentText(), "4");
    // The channel list is checked by index, which is one less than the file's number: CHANNEL=2 of
    // PN-A gives index 1.
    EXPECT_EQ(control<QComboBox>(&page, Page::kChannelList)->currentIndex(), 1);
    EXPECT_FALSE(manager().getProduction()->isModified());

    // A part the lists do not hold: no entry, the stored value shown and kept.
    writeProduction("FLASH_DETECT=1\nDEFAULT_FLASH=PN-GONE\n");
    // Drops the loaded configuration so that refresh() works from the file just written. The order
    // is write, delete, refresh; the page object itself stays the same.
    TConfigManager::deleteInstance();
    page.refresh();
    auto* list = control<QComboBox>(&page, Page::kFlashTypeList);
    // Index -1 means no selection. The unknown part appears as placeholder text instead, so it
    // stays readable without becoming a choosable entry.
    EXPECT_EQ(list->currentIndex(), -1);
    EXPECT_EQ(list->placeholderText(), "PN-GONE");
    EXPECT_EQ(control<QLineEdit>(&page, Page::kFlashIdEdit)->text(), "");
    EXPECT_EQ(control<QComboBox>(&page, Page::kQuantityList)->currentIndex(), -1);
    EXPECT_EQ(manager().getProduction()->getDefaultFlash(), "PN-GONE");
    EXPECT_FALSE(manager().getProduction()->isModified());

    // No controller (an unknown chip id) and no lists: an empty list, nothing stored.
    writeConfig("[PRODUCTION]\nFLASH_DETECT=1\nDEFAULT_FLASH=PN-A\nDEFAULT_FIRMWARE_VERSION=12345678\n");
    TConfigManager::deleteInstance();
    page.refresh();
    EXPECT_TRUE(page.flashTypes().isEmpty());
    EXPECT_EQ(control<QComboBox>(&page, Page::kFlashTypeList)->placeholderText(), "PN-A");
    EXPECT_EQ(manager().getProduction()->getDefaultFlash(), "PN-A");
    EXPECT_FALSE(manager().getProduction()->isModified());
    // Three loads filled the controls without one rescan: setting controls from the file must not
    // count as an operator's edit.
    EXPECT_EQ(rescans, 0);
}

// Each row gives a stored FLASH_DETECT and the state the page must show for it. Mode 7 matches no
// radio button, so none is checked and both the list and the edit stay disabled.
TEST_F(ProductionPageTest, FlashDetectModeChoosesWhatIsEditable) {
    struct Case {
        int mode;
        bool checked[3];
        bool listEnabled;
        bool idEditEnabled;
        const char* idEdit;
    } cases[] = {
        {0, {true, false, false}, false, false, "98DE94"},
        {1, {false, true, false}, true, false, "98DE94"},
        // Flash-id mode is chosen in the file only; the edit then holds DEFAULT_FLASH.
        {2, {false, false, true}, false, true, "PN-B"},
        {7, {false, false, false}, false, false, "98DE94"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        writeProduction("DEFAULT_FLASH=PN-B\nFLASH_DETECT=" + std::to_string(c.mode) + "\n");
        TConfigManager::deleteInstance();
        Page page;
        // The order must match the checked[] columns of the table, since both are indexed by i.
        const int radios[3] = {Page::kAutoDetect, Page::kFlashType, Page::kFlashIdRadio};
        for (int i = 0; i < 3; ++i) EXPECT_EQ(control<QRadioButton>(&page, radios[i])->isChecked(), c.checked[i]) << i;
        // Holds for every row, including mode 2 where this button is the checked one: the page
        // shows the mode but does not let the operator pick it.
        EXPECT_FALSE(control<QRadioButton>(&page, Page::kFlashIdRadio)->isEnabled());
        EXPECT_EQ(control<QComboBox>(&page, Page::kFlashTypeList)->isEnabled(), c.listEnabled);
        EXPECT_EQ(control<QLineEdit>(&page, Page::kFlashIdEdit)->isEnabled(), c.idEditEnabled);
        // In modes 0, 1 and 7 the edit shows the id looked up for PN-B, 98DE94. In mode 2 it shows
        // the stored text itself, "PN-B", without a lookup.
        EXPECT_EQ(control<QLineEdit>(&page, Page::kFlashIdEdit)->text(), c.idEdit);
    }
    // Leaving the flash-id edit stores its text as DEFAULT_FLASH and rescans.
    Page page;
    writeProduction("DEFAULT_FLASH=98DE94\nFLASH_DETECT=2\n");
    TConfigManager::deleteInstance();
    page.refresh();
    // The total of one rescan also covers the page loads in the loop above, which must have added
    // none.
    typeAndLeave(control<QLineEdit>(&page, Page::kFlashIdEdit), "ADDE14");
    EXPECT_EQ(manager().getProduction()->getDefaultFlash(), "ADDE14");
    EXPECT_EQ(rescans, 1);
}

// Follows edits from the controls to the file and back into the same page. The rescan counter is
// checked between steps, because choosing the detect mode or a different flash type must reach the
// slots at once, before anything is saved.
TEST_F(ProductionPageTest, EditsSurviveSaveAndReload) {
    writeProduction("FLASH_DETECT=0\nDEFAULT_FLASH=PN-A\nAUTO_PRODUCTION=1\nDELAY=3\nReadWriteTest_Partition=4\n"
                    "ReadWriteTest_TestSize=64.0\nBURN_IN=1\n[OTHERS]\nLOG_PATH=log\n");
    Page page;
    EXPECT_EQ(control<QComboBox>(&page, Page::kDelayList)->currentText(), "3");
    EXPECT_TRUE(control<QComboBox>(&page, Page::kDelayList)->isEnabled());
    EXPECT_FALSE(control<QLineEdit>(&page, Page::kSegments)->isEnabled());

    click(control<QRadioButton>(&page, Page::kFlashType));
    EXPECT_EQ(rescans, 1);
    // Index 2 is PN-C in the sorted list. The pick also fills the id, quantity and channel from
    // that part's file: 2C8400, 8, and CHANNEL=1 as index 0.
    pick(control<QComboBox>(&page, Page::kFlashTypeList), 2);  // PN-C
    EXPECT_EQ(rescans, 2);
    EXPECT_EQ(control<QLineEdit>(&page, Page::kFlashIdEdit)->text(), "2C8400");
    EXPECT_EQ(control<QComboBox>(&page, Page::kQuantityList)->currentText(), "8");
    EXPECT_EQ(control<QComboBox>(&page, Page::kChannelList)->currentIndex(), 0);
    pick(control<QComboBox>(&page, Page::kFlashTypeList), 2);  // the same type again: no rescan
    EXPECT_EQ(rescans, 2);

    // The box takes effect before any save: the static state read by the slot threads turns on,
    // and the segment edit becomes usable.
    click(control<QCheckBox>(&page, Page::kReadWriteTest));
    EXPECT_TRUE(Page::isReadWriteTestChecked());
    EXPECT_TRUE(control<QLineEdit>(&page, Page::kSegments)->isEnabled());
    typeAndLeave(control<QLineEdit>(&page, Page::kSegments), "8");
    typeAndLeave(control<QLineEdit>(&page, Page::kTestSize), "12.34");
    EXPECT_EQ(control<QLineEdit>(&page, Page::kTestSize)->text(), "12.3");  // as the file keeps it
    // The delay entries start at 1, so index 4 is a delay of 5, the value expected in the file
    // below.
    pick(control<QComboBox>(&page, Page::kDelayList), 4);
    // Switching auto production off greys the delay list but does not discard its value: DELAY is
    // still saved as 5.
    click(control<QRadioButton>(&page, Page::kAutoDisabled));
    EXPECT_FALSE(control<QComboBox>(&page, Page::kDelayList)->isEnabled());
    EXPECT_FALSE(control<QRadioButton>(&page, Page::kAutoEnabled)->isEnabled());

    saveAndReload();
    EXPECT_EQ(stored("PRODUCTION", "FLASH_DETECT"), "1");
    EXPECT_EQ(stored("PRODUCTION", "DEFAULT_FLASH"), "PN-C");
    EXPECT_EQ(stored("PRODUCTION", "ENABLE_ReadWriteTest"), "1");
    EXPECT_EQ(stored("PRODUCTION", "ReadWriteTest_Partition"), "8");
    EXPECT_EQ(stored("PRODUCTION", "ReadWriteTest_TestSize"), "12.3");
    EXPECT_EQ(stored("PRODUCTION", "DELAY"), "5");
    EXPECT_EQ(stored("PRODUCTION", "AUTO_PRODUCTION"), "0");
    // No control was touched for this key, so its 1 shows that saving keeps settings the operator
    // left alone.
    EXPECT_EQ(stored("PRODUCTION", "BURN_IN"), "1");

    // The page has to be refreshed after the reload to show what the file now holds; the checks
    // that follow would otherwise see the state left by the clicks.
    page.refresh();
    EXPECT_TRUE(control<QRadioButton>(&page, Page::kFlashType)->isChecked());
    EXPECT_EQ(control<QComboBox>(&page, Page::kFlashTypeList)->currentText(), "PN-C");
    EXPECT_TRUE(control<QCheckBox>(&page, Page::kReadWriteTest)->isChecked());
    EXPECT_EQ(control<QLineEdit>(&page, Page::kSegments)->text(), "8");
    EXPECT_TRUE(control<QRadioButton>(&page, Page::kAutoDisabled)->isChecked());
    EXPECT_FALSE(manager().getProduction()->isModified());
}

// The rows share one page and run in order, so each starts from the value the previous one left. A
// refused entry puts the stored value back into the edit, while an accepted one is shown as
// stored.
TEST_F(ProductionPageTest, TypedNumbersOutOfRangeKeepTheStoredValue) {
    writeProduction("ENABLE_ReadWriteTest=1\nReadWriteTest_Partition=4\nReadWriteTest_TestSize=64.0\n");
    Page page;
    struct Case {
        int id;
        const char* typed;
        const char* shown;
    } cases[] = {
        {Page::kSegments, "4294967300", "4"},
        {Page::kSegments, "-2", "4"},
        {Page::kSegments, "", "0"},
        {Page::kSegments, "16", "16"},
        {Page::kTestSize, "1e400", "64.0"},
        {Page::kTestSize, "1.2.3", "64.0"},
        {Page::kTestSize, "-1", "64.0"},
        {Page::kTestSize, "0.26", "0.3"},
    };
    // For the segments, 4294967300 (2^32 + 4) and -2 leave 4 in place, the empty text counts as 0,
    // and 16 is taken. For the size, 1e400 exceeds the range of a double, 1.2.3 is no number and
    // -1 is negative, so 64.0 stays until 0.26 is rounded to one decimal, 0.3.
    for (const Case& c : cases) {
        auto* edit = control<QLineEdit>(&page, c.id);
        typeAndLeave(edit, c.typed);
        EXPECT_EQ(edit->text().toStdString(), c.shown) << c.id << " '" << c.typed << "'";
    }
    // These are the last accepted entries, so the final values depend on the order of the rows.
    EXPECT_EQ(manager().getProduction()->getReadWriteTestPartition(), 16);
    EXPECT_DOUBLE_EQ(manager().getProduction()->getReadWriteTestTestSize(), 0.3);
}

TEST_F(ProductionPageTest, PasswordIsStoredAsAHashAndShownMasked) {
    writeProduction("[OTHERS]\nPASSWORD= \n");
    Page page;
    auto* field = control<QLineEdit>(&page, Page::kPassword);
    EXPECT_EQ(field->text(), "");
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);

    // The operator types the new password once and confirms. It holds letters no hex digit
    // matches, so finding it in the file means the clear text, never a chance hit in the hash.
    QTimer::singleShot(0, [] {
        // Runs inside the modal dialog's own event loop. The timer must be queued before the
        // click, because the click does not return until the dialog closes.
        auto* dialog = qobject_cast<TDialogPassword*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->mode(), TDialogPassword::kModeChange);
        // Controls are found by object name, which is the control id written as a decimal number.
        dialog->findChild<QLineEdit*>(QString::number(TDialogPassword::kEditId))->setText("Line7391");
        dialog->OnBnClickedOk();
    });
    click(control<QPushButton>(&page, Page::kChangePassword));
    // The field shows a fixed mask instead of the typed text, so neither the password nor its
    // length can be read from it.
    EXPECT_EQ(field->text(), Page::kPasswordMask);
    EXPECT_TRUE(manager().getOthers()->checkPassword("Line7391"));

    saveAndReload();
    EXPECT_EQ(readText(programDir() / "test.cfg").find("Line7391"), std::string::npos);
    EXPECT_TRUE(TCorvaneConfigOthers::isPasswordHash(stored("OTHERS", "PASSWORD")));
    EXPECT_TRUE(manager().getOthers()->checkPassword("Line7391"));

    // Cancel changes nothing; an empty password clears it.
    QTimer::singleShot(0, [] { QApplication::activeModalWidget()->close(); });
    // Closing the dialog without OK counts as cancel, and the earlier password must still be
    // accepted.
    click(control<QPushButton>(&page, Page::kChangePassword));
    EXPECT_TRUE(manager().getOthers()->checkPassword("Line7391"));
    // Here OK is pressed with nothing typed, which stores an empty password. This differs from the
    // cancel above, which keeps the old one.
    QTimer::singleShot(0, [] { qobject_cast<TDialogPassword*>(QApplication::activeModalWidget())->OnBnClickedOk(); });
    click(control<QPushButton>(&page, Page::kChangePassword));
    EXPECT_EQ(manager().getOthers()->getPassword(), "");
    EXPECT_EQ(field->text(), "");
}

// The scripted prompts answer the folder picker, so no real dialog opens. Each answer is queued
// before the click that uses it.
TEST_F(ProductionPageTest, LogFolderFromThePicker) {
    writeProduction("[OTHERS]\nLOG_PATH=log\n");
    Page page;
    ui::TScriptedPrompts prompts;
    prompts.answerPicker({ui::kIdCancel, {}});
    click(control<QPushButton>(&page, Page::kBrowse));
    EXPECT_EQ(manager().getOthers()->getLogPath(), "log");
    prompts.answerPicker({ui::kIdOk, "/srv/line1/logs"});
    click(control<QPushButton>(&page, Page::kBrowse));
    EXPECT_EQ(manager().getOthers()->getLogPath(), "/srv/line1/logs");
    EXPECT_EQ(control<QLineEdit>(&page, Page::kLogPath)->text(), "/srv/line1/logs");
    // The size is asserted so that the indexing below is valid. The first question carries "log",
    // the path stored at that moment, so the picker is given the current folder.
    ASSERT_EQ(prompts.questions().size(), 2u);
    EXPECT_EQ(prompts.questions()[0].caption, "Select Log file path");
    EXPECT_EQ(prompts.questions()[0].text, "log");
}

TEST_F(ProductionPageTest, QcWithinProductionGreysThePage) {
    writeProduction("FLASH_ID=98DE94A1\nENABLE_ReadWriteTest=1\n");
    Page page;
    auto* qcEdit = control<QLineEdit>(&page, Page::kQcFlashIdEdit);
    // The page is not shown in this test, so isVisible() would be false for any child.
    // isVisibleTo() tells whether the edit would appear if the page did.
    EXPECT_FALSE(qcEdit->isVisibleTo(&page));
    page.enableControls(false);
    EXPECT_TRUE(qcEdit->isVisibleTo(&page));
    EXPECT_TRUE(qcEdit->isEnabled());
    EXPECT_EQ(qcEdit->text(), "98DE94A1");
    for (int id : {Page::kReadWriteTest, Page::kSegments, Page::kTestSize, Page::kAutoDetect, Page::kFlashType,
                   Page::kAutoDisabled, Page::kBrowse, Page::kChangePassword}) {
        EXPECT_FALSE(page.item(id)->isEnabled()) << id;
    }
    // This edit belongs to FLASH_ID, read back through getFlashId(), and not to DEFAULT_FLASH,
    // which the other id edit stores.
    typeAndLeave(qcEdit, "ADDE14");
    EXPECT_EQ(manager().getProduction()->getFlashId(), "ADDE14");

    // One rule both ways: back on, the read/write edits follow their box again.
    page.enableControls(true);
    EXPECT_FALSE(qcEdit->isVisibleTo(&page));
    // The segment and size edits come back enabled because the file has ENABLE_ReadWriteTest=1;
    // with the box off they would stay grey.
    for (int id : {Page::kReadWriteTest, Page::kSegments, Page::kTestSize, Page::kAutoDetect, Page::kFlashType}) {
        EXPECT_TRUE(page.item(id)->isEnabled()) << id;
    }
}

// One thread polls the static choice while the GUI thread toggles it. The reader touches no
// widget, since Qt allows widgets to be used from the GUI thread only.
TEST_F(ProductionPageTest, SlotThreadsReadTheReadWriteTestChoice) {
    writeProduction("ENABLE_ReadWriteTest=0\n");
    Page page;
    EXPECT_FALSE(Page::isReadWriteTestChecked());
    std::atomic<bool> stop{false};
    std::atomic<int> seenOn{0};
    std::thread reader([&] {
        while (!stop.load()) {
            if (Page::isReadWriteTestChecked()) seenOn.fetch_add(1);
        }
    });
    auto* box = control<QCheckBox>(&page, Page::kReadWriteTest);
    // The box starts off, so an odd number of clicks leaves it on. How many hits the reader counts
    // depends on scheduling, so only the end state is checked.
    for (int round = 0; round < 201; ++round) click(box);
    stop.store(true);
    // The thread must be joined before it goes out of scope, since destroying a joinable
    // std::thread ends the program.
    reader.join();
    EXPECT_TRUE(Page::isReadWriteTestChecked());
    EXPECT_EQ(manager().getProduction()->getEnableReadWriteTest(), 1);

    // A load publishes the stored choice.
    writeProduction("ENABLE_ReadWriteTest=0\n");
    TConfigManager::deleteInstance();
    page.refresh();
    EXPECT_FALSE(Page::isReadWriteTestChecked());
}

}  // namespace
