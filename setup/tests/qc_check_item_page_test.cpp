// The QC Check Item page: QC_Check_Item loaded, edited, saved and reloaded; "Enable QC" greying
// the Production, Vendor and Misc pages by one rule, whatever order the pages refresh in.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTabWidget>

#include "setup/dialog_setting.h"
#include "setup/dialog_setting_bin_u3.h"
#include "setup/dialog_setting_production.h"
#include "setup/dialog_setting_qc_check_item.h"
#include "setup/dialog_setting_vendor.h"
#include "setup_fixture.h"

namespace {

using namespace setuptest;
using Page = TDialogSettingQcCheckItem;

class QcCheckItemPageTest : public SetupTest {};

// The hidden items have no reachable control, yet their keys must come through a save unchanged.
// The file gives them both 1 and 0, so a save that wrote one fixed value for all of them would be
// noticed.
TEST_F(QcCheckItemPageTest, EditsSurviveSaveAndReloadAndHiddenItemsKeepTheFile) {
    writeConfig("[QC_Check_Item]\nCheck_PID=1\nIsOpenCard=1\nSystemBlock=1\nCheck_S_Block=1\nCheck_P_Block=0\n");
    Page page;
    EXPECT_TRUE(control<QCheckBox>(&page, Page::kPid)->isChecked());
    // Hidden items show their keys and cannot be reached.
    for (int id : {Page::kIsOpenCard, Page::kSystemBlock, Page::kCdromIso, Page::kSBlock, Page::kPBlock}) {
        // Visibility is asked relative to the page, because the page itself is not shown here.
        EXPECT_FALSE(page.item(id)->isVisibleTo(&page)) << id;
    }
    EXPECT_TRUE(control<QCheckBox>(&page, Page::kSBlock)->isChecked());
    // Items are greyed while QC is off.
    EXPECT_FALSE(page.item(Page::kVid)->isEnabled());
    click(control<QCheckBox>(&page, Page::kEnableQc));
    EXPECT_TRUE(page.item(Page::kVid)->isEnabled());
    EXPECT_FALSE(page.item(Page::kIsOpenCard)->isEnabled());  // IsOpenCard set: stays greyed
    // A click toggles, so the result depends on the stored start: Check_PID goes from 1 to 0,
    // while the other four have no key in the file and go to 1.
    for (int id : {Page::kPid, Page::kVid, Page::kFlashId, Page::kFatInfo, Page::kUsb3Speed}) {
        click(control<QCheckBox>(&page, id));
    }
    saveAndReload();
    const std::pair<const char*, const char*> expected[] = {
        {"Enable_QC", "1"}, {"Check_PID", "0"}, {"Check_VID", "1"}, {"Check_Flash_ID", "1"},
        {"Check_FAT_Info", "1"}, {"Check_USB3Speed", "1"}, {"IsOpenCard", "1"}, {"SystemBlock", "1"},
        {"Check_S_Block", "1"}, {"Check_P_Block", "0"},
    };
    // The last four pairs are the hidden keys, expected just as they were written at the start.
    for (const auto& [key, value] : expected) EXPECT_EQ(stored("QC_Check_Item", key), value) << key;
    page.refresh();
    EXPECT_TRUE(control<QCheckBox>(&page, Page::kEnableQc)->isChecked());
    EXPECT_FALSE(control<QCheckBox>(&page, Page::kPid)->isChecked());
}

// Switches QC on and off through the box and looks at one dialog holding all the pages. Refreshing
// a page reloads its controls, so the greying must be applied again then and not only at the
// click.
TEST_F(QcCheckItemPageTest, EnableQcGreysTheOtherPagesByOneRule) {
    writeConfig("[PRODUCTION]\nENABLE_ReadWriteTest=1\n[BIN_MP]\nENABLE_QC_U3=1\n", true);
    TDialogSetting setup;
    // Has to come before initDialog(), which builds the tabs once. With the QC tab there are
    // seven, without it six.
    setup.setQcCheckItemVisible(true);
    setup.initDialog();
    ASSERT_EQ(setup.tabs()->count(), 7);
    TDialogSettingProduction* production = setup.production();
    // True only if every sampled control of the three pages is grey and the QC flash id edit is
    // shown. It is not the negation of open: a half-greyed dialog makes both false, so either
    // check would fail on it.
    auto greyed = [&] {
        return !setup.misc()->item(TDialogSettingBinU3::kMpOptionList)->isEnabled() &&
               !setup.misc()->item(TDialogSettingBinU3::kCheckU3Speed)->isEnabled() &&
               !production->item(TDialogSettingProduction::kReadWriteTest)->isEnabled() &&
               !production->item(TDialogSettingProduction::kAutoDetect)->isEnabled() &&
               production->item(TDialogSettingProduction::kQcFlashIdEdit)->isVisibleTo(production) &&
               !setup.vendor()->item(TDialogSettingVendor::kSnMode)->isEnabled() &&
               !setup.vendor()->item(TDialogSettingVendor::kLedIdle)->isEnabled();
    };
    auto open = [&] {
        return setup.misc()->item(TDialogSettingBinU3::kMpOptionList)->isEnabled() &&
               setup.misc()->item(TDialogSettingBinU3::kCheckU3Speed)->isEnabled() &&
               production->item(TDialogSettingProduction::kReadWriteTest)->isEnabled() &&
               production->item(TDialogSettingProduction::kSegments)->isEnabled() &&
               !production->item(TDialogSettingProduction::kQcFlashIdEdit)->isVisibleTo(production) &&
               setup.vendor()->item(TDialogSettingVendor::kSnMode)->isEnabled();
    };
    EXPECT_TRUE(open());
    click(control<QCheckBox>(setup.qcCheckItem(), Page::kEnableQc));
    EXPECT_TRUE(greyed());
    // The settings behind the greyed boxes are untouched.
    EXPECT_EQ(manager().getMpBin()->getEnableQcU3(), 1);
    // Greying must not alter the check mark or the stored ENABLE_QC_U3, or switching QC off again
    // would bring back a different setting.
    EXPECT_TRUE(control<QCheckBox>(setup.misc(), TDialogSettingBinU3::kCheckU3Speed)->isChecked());
    // Refreshing the other pages after the QC page changes nothing.
    setup.production()->refresh();
    setup.vendor()->refresh();
    setup.misc()->refresh();
    EXPECT_TRUE(greyed());
    click(control<QCheckBox>(setup.qcCheckItem(), Page::kEnableQc));
    EXPECT_TRUE(open());
    // The second click also puts the stored switch back to 0, in step with the opened pages.
    EXPECT_EQ(manager().getQcCheckItem()->getEnableQc(), 0);
}

// The stored Enable_QC applies even when the operator has no tab to change it. Here the false
// passed to writeConfig leaves the dialog with six tabs, yet the Misc and Vendor pages are grey.
TEST_F(QcCheckItemPageTest, StoredSwitchGreysThePagesWithoutItsTab) {
    writeConfig("[QC_Check_Item]\nEnable_QC=1\n", false);
    TDialogSetting setup;
    setup.setQcCheckItemVisible(manager().getEnableQcInMp() != 0);
    setup.initDialog();
    // Refreshing straight after the set-up must neither lift the greying nor mark the section as
    // modified.
    setup.refresh();
    EXPECT_EQ(setup.tabs()->count(), 6);
    EXPECT_FALSE(setup.misc()->item(TDialogSettingBinU3::kMpOptionList)->isEnabled());
    EXPECT_FALSE(setup.vendor()->item(TDialogSettingVendor::kSnMode)->isEnabled());
    EXPECT_FALSE(manager().getQcCheckItem()->isModified());
}

}  // namespace
