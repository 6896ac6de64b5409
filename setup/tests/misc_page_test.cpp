// The Misc page: BIN_MP loaded into the controls, edited through them, saved and reloaded;
// the MP option the slot threads read.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QRadioButton>

#include <atomic>
#include <thread>

#include "base/run_settings.h"
#include "setup/dialog_setting_bin_u3.h"
#include "setup_fixture.h"

namespace {

using namespace setuptest;
using Page = TDialogSettingBinU3;

class MiscPageTest : public SetupTest {};

TEST_F(MiscPageTest, LoadShowsTheStoredOption) {
    struct Case {
        const char* binMp;       // BIN_MP lines
        int option;              // list index shown and published
        const char* storedAfter; // MP_OPTION after the load
        bool modified;           // whether the load changed the section
    } cases[] = {
        {"", 4, "Erase + MP", false},
        {"MP_OPTION=Erase Good\n", 1, "Erase Good", false},
        {"MP_OPTION=Erase All\n", 2, "Erase All", false},
        {"MP_OPTION=Erase Good + MP\n", 0, "Erase Good + MP", false},
        {"MP_OPTION=erase all + mp\n", 3, "Erase All + MP", true},
        {"MP_OPTION=Sorting\n", 5, "Sorting", false},
        // No entry: the list shows none, the stored text stays and no run may take -1.
        {"MP_OPTION=Format only\n", kNoMpOption, "Format only", false},
        {"MP_OPTION= \n", kNoMpOption, "", false},
    };
    // "Erase Good" must give 1 although entry 0, "Erase Good + MP", starts with the same words.
    // The lower-case row still finds entry 3, and the load rewrites it in the list's spelling,
    // which is the one case that marks the section as changed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.binMp);
        writeConfig(std::string("[BIN_MP]\n") + c.binMp);
        TConfigManager::deleteInstance();
        // Clearing the flag after the file is loaded and before the page is built makes
        // isModified() report only what building the page changed.
        manager().getMpBin()->clearModified();
        Page page;
        auto* list = control<QComboBox>(&page, Page::kMpOptionList);
        EXPECT_EQ(list->currentIndex(), c.option);
        // The index published for the slot threads must match what the list shows.
        EXPECT_EQ(Page::getMpOption(), c.option);
        EXPECT_EQ(manager().getMpBin()->getMpOption(), c.storedAfter);
        EXPECT_EQ(manager().getMpBin()->isModified(), c.modified);
        if (c.option == kNoMpOption) {
            EXPECT_EQ(list->placeholderText().toStdString(), c.storedAfter);
        }
        // The Sorting Option group belongs to the "Sorting" option alone.
        EXPECT_EQ(control<QGroupBox>(&page, Page::kSortingGroup)->isVisibleTo(&page), c.option == 5);
    }
}

TEST_F(MiscPageTest, LoadShowsEveryKeyAsStored) {
    writeConfig(
        "[BIN_MP]\nMP_TYPE=Bin\nSORTING_PATTERN=4\nENABLE_QC_U3=0\nEN_CAP=1\nCAP_CRT=37\nENABLE_PRE_SORT=1\n"
        "PRE_SORT_BLOCKS=120\nSORTING_ECC=12\nU2POWER=500\nU3POWER=900\nDDR_CHECK=0\nCLUSTER_32K=1\n");
    Page page;
    // A type the operator cannot choose is still shown checked.
    EXPECT_FALSE(control<QRadioButton>(&page, Page::kMpTypeNormal)->isChecked());
    EXPECT_TRUE(control<QRadioButton>(&page, Page::kMpTypeBin)->isChecked());
    EXPECT_FALSE(control<QRadioButton>(&page, Page::kMpTypeBin)->isEnabled());
    // Pattern 4 has no entry in the list, so no entry is selected rather than a wrong one.
    EXPECT_EQ(control<QComboBox>(&page, Page::kPatternList)->currentIndex(), -1);
    EXPECT_FALSE(control<QCheckBox>(&page, Page::kCheckU3Speed)->isChecked());
    EXPECT_FALSE(control<QCheckBox>(&page, Page::kDdrCheck)->isChecked());
    EXPECT_TRUE(control<QCheckBox>(&page, Page::kCluster32K)->isChecked());
    EXPECT_TRUE(control<QLineEdit>(&page, Page::kCapacityPercent)->isEnabled());
    EXPECT_EQ(control<QLineEdit>(&page, Page::kCapacityPercent)->text(), "37");
    EXPECT_EQ(control<QLineEdit>(&page, Page::kPreSortBlocks)->text(), "120");
    EXPECT_EQ(control<QLineEdit>(&page, Page::kEccCriteria)->text(), "12");
    EXPECT_EQ(control<QLineEdit>(&page, Page::kU2Power)->text(), "500");
    EXPECT_EQ(control<QLineEdit>(&page, Page::kU3Power)->text(), "900");
    EXPECT_FALSE(manager().getMpBin()->isModified());

    // Defaults: both checks on, no type checked.
    writeConfig("");
    TConfigManager::deleteInstance();
    page.refresh();
    EXPECT_TRUE(control<QCheckBox>(&page, Page::kCheckU3Speed)->isChecked());
    EXPECT_TRUE(control<QCheckBox>(&page, Page::kDdrCheck)->isChecked());
    // The first file had Bin checked, so the reload must clear it; Qt keeps the checked button of
    // an exclusive group checked when only setChecked(false) is called on it.
    for (int id : {Page::kMpTypeNormal, Page::kMpTypeBin, Page::kMpTypeRomPatch}) {
        EXPECT_FALSE(control<QRadioButton>(&page, id)->isChecked()) << id;
    }
    EXPECT_FALSE(control<QLineEdit>(&page, Page::kCapacityPercent)->isEnabled());
}

TEST_F(MiscPageTest, EditsSurviveSaveAndReload) {
    // THRESHOLD and VMP_ODBT_CHECK have no control on the page; they are here to show that saving
    // the section does not lose them.
    writeConfig("[BIN_MP]\nMP_OPTION=Erase + MP\nTHRESHOLD=7\nVMP_ODBT_CHECK=1\n");
    Page page;
    click(control<QCheckBox>(&page, Page::kPwdSilo));
    click(control<QCheckBox>(&page, Page::kCheckU3Speed));  // on by default: now off
    // The box comes before the percentage, because the edit is enabled only with the box on.
    click(control<QCheckBox>(&page, Page::kEnableCapacity));
    typeAndLeave(control<QLineEdit>(&page, Page::kCapacityPercent), "42");
    typeAndLeave(control<QLineEdit>(&page, Page::kU2Power), "500");
    click(control<QRadioButton>(&page, Page::kMpTypeNormal));
    pick(control<QComboBox>(&page, Page::kMpOptionList), 5);
    EXPECT_EQ(Page::getMpOption(), 5);
    EXPECT_TRUE(control<QGroupBox>(&page, Page::kSortingGroup)->isVisibleTo(&page));
    pick(control<QComboBox>(&page, Page::kPatternList), 2);
    click(control<QCheckBox>(&page, Page::kEnablePreSort));
    // The click itself must switch both edits, block count on and ECC criteria off, with no
    // refresh in between.
    EXPECT_TRUE(control<QLineEdit>(&page, Page::kPreSortBlocks)->isEnabled());
    EXPECT_FALSE(control<QLineEdit>(&page, Page::kEccCriteria)->isEnabled());
    typeAndLeave(control<QLineEdit>(&page, Page::kPreSortBlocks), "250");

    saveAndReload();
    EXPECT_EQ(stored("BIN_MP", "MP_OPTION"), "Sorting");
    EXPECT_EQ(stored("BIN_MP", "MP_TYPE"), "Normal");
    EXPECT_EQ(stored("BIN_MP", "PWD_SILO"), "1");
    EXPECT_EQ(stored("BIN_MP", "ENABLE_QC_U3"), "0");
    EXPECT_EQ(stored("BIN_MP", "EN_CAP"), "1");
    EXPECT_EQ(stored("BIN_MP", "CAP_CRT"), "42");
    EXPECT_EQ(stored("BIN_MP", "U2POWER"), "500");
    EXPECT_EQ(stored("BIN_MP", "SORTING_PATTERN"), "2");
    EXPECT_EQ(stored("BIN_MP", "ENABLE_PRE_SORT"), "1");
    EXPECT_EQ(stored("BIN_MP", "PRE_SORT_BLOCKS"), "250");
    // Keys without a control keep what the file held.
    EXPECT_EQ(manager().getMpBin()->getThreshold(), 7);
    EXPECT_EQ(manager().getMpBin()->getVmpOdbtCheck(), 1);

    // Loads the controls from the saved values; the last check of the test shows that this marks
    // nothing as changed.
    page.refresh();
    EXPECT_EQ(control<QComboBox>(&page, Page::kMpOptionList)->currentIndex(), 5);
    EXPECT_TRUE(control<QRadioButton>(&page, Page::kMpTypeNormal)->isChecked());
    EXPECT_FALSE(control<QCheckBox>(&page, Page::kCheckU3Speed)->isChecked());
    EXPECT_EQ(control<QLineEdit>(&page, Page::kCapacityPercent)->text(), "42");
    EXPECT_EQ(control<QComboBox>(&page, Page::kPatternList)->currentIndex(), 2);
    EXPECT_FALSE(manager().getMpBin()->isModified());
}

TEST_F(MiscPageTest, NumbersAreTakenOnLeavingAndOnlyInRange) {
    writeConfig("[BIN_MP]\nU3POWER=900\nEN_CAP=1\nCAP_CRT=5\n");
    Page page;
    auto* power = control<QLineEdit>(&page, Page::kU3Power);
    // Types without leaving the field, so the value must stay 900 until leave() takes the focus
    // away.
    typeInto(power, "1200");
    EXPECT_EQ(manager().getMpBin()->getU3Power(), 900);  // typing alone stores nothing
    leave(power);
    EXPECT_EQ(manager().getMpBin()->getU3Power(), 1200);

    struct Case {
        int id;
        const char* typed;
        int expected;  // what the section holds and the edit shows afterwards
    } cases[] = {
        {Page::kU3Power, "", 0},
        {Page::kU3Power, "4294967297", 0},  // would wrap to 1
        {Page::kU3Power, "-5", 0},
        {Page::kU3Power, " 640 ", 640},
        {Page::kU3Power, "6a0", 640},
        {Page::kCapacityPercent, "99", 99},
        {Page::kCapacityPercent, "1x", 99},
    };
    // The rows build on each other, since a refused text keeps the value before it: the too large
    // number and -5 keep the 0 of the empty text, 6a0 keeps 640 and 1x keeps 99. 4294967297 is
    // 2^32 + 1, hence the 1 a 32-bit wrap would give.
    for (const Case& c : cases) {
        auto* edit = control<QLineEdit>(&page, c.id);
        typeAndLeave(edit, c.typed);
        // The edit and the section are checked apart, because a refused text must both stay out of
        // the section and be replaced in the edit.
        EXPECT_EQ(edit->text().toInt(), c.expected) << c.id << " '" << c.typed << "'";
        const int held = c.id == Page::kU3Power ? manager().getMpBin()->getU3Power() : manager().getMpBin()->getCapCrt();
        EXPECT_EQ(held, c.expected) << c.id << " '" << c.typed << "'";
    }
}

TEST_F(MiscPageTest, QcWithinProductionGreysTheOptionButKeepsTheStoredCheck) {
    writeConfig("[BIN_MP]\nENABLE_QC_U3=0\n");
    Page page;
    // Turning the option off must only grey the controls. The box is unchecked because of the
    // stored 0, and a check mark set by either call would be seen here or after switching back on.
    page.enableMpOption(false);
    EXPECT_FALSE(control<QComboBox>(&page, Page::kMpOptionList)->isEnabled());
    auto* speed = control<QCheckBox>(&page, Page::kCheckU3Speed);
    EXPECT_FALSE(speed->isEnabled());
    EXPECT_FALSE(speed->isChecked());
    page.enableMpOption(true);
    EXPECT_TRUE(control<QComboBox>(&page, Page::kMpOptionList)->isEnabled());
    EXPECT_TRUE(speed->isEnabled());
    EXPECT_FALSE(speed->isChecked());  // still what the section holds
    EXPECT_EQ(manager().getMpBin()->getEnableQcU3(), 0);
    EXPECT_FALSE(manager().getMpBin()->isModified());
}

TEST_F(MiscPageTest, SlotThreadsReadTheOptionWhileTheOperatorPicks) {
    writeConfig("");
    Page page;
    // Both variables are shared by the two threads, so they are atomic; the reader holds them by
    // reference and must be joined before they go out of scope.
    std::atomic<bool> stop{false};
    std::atomic<int> invalid{0};
    std::thread reader([&] {
        while (!stop.load()) {
            const int option = Page::getMpOption();
            // kNoMpOption counts as valid, the number of options itself does not. Bad values are
            // only counted here and judged after the join.
            if (option < kNoMpOption || option >= Page::kMpOptionCount) invalid.fetch_add(1);
        }
    });
    auto* list = control<QComboBox>(&page, Page::kMpOptionList);
    // The picks stay on the test's own thread while the reader polls; the remainder walks through
    // the whole list again and again.
    for (int round = 0; round < 200; ++round) pick(list, round % Page::kMpOptionCount);
    // Set before join(), or the reader would loop for ever.
    stop.store(true);
    reader.join();
    EXPECT_EQ(invalid.load(), 0);
    // The last round is 199, so with six options the final pick is entry 1; the published index
    // and the stored text must name the same entry.
    EXPECT_EQ(Page::getMpOption(), 199 % Page::kMpOptionCount);
    EXPECT_EQ(manager().getMpBin()->getMpOption(), Page::kMpOptions[199 % Page::kMpOptionCount]);
}

}  // namespace
