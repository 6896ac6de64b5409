// The setup dialog: its tabs, the page shown first, the language of the tab texts, and the
// hidden PreTest page that holds the pre-test counters.
#include <QLineEdit>
#include <QTabWidget>

#include <thread>

#include "setup/dialog_setting.h"
#include "setup/dialog_setting_bin_u3.h"
#include "setup/dialog_setting_pre_test.h"
#include "setup/dialog_setting_production.h"
#include "setup/dialog_setting_qc_check_item.h"
#include "setup_fixture.h"
#include "ui/tests/ui_test_util.h"

namespace {

using namespace setuptest;

class SetupDialogTest : public SetupTest {};

QStringList tabTexts(const TDialogSetting& setup) {
    QStringList texts;
    for (int i = 0; i < setup.tabs()->count(); ++i) texts << setup.tabs()->tabText(i);
    return texts;
}

TEST_F(SetupDialogTest, TabsFollowTheQcSwitchAndStartOnVendor) {
    const QStringList six = {"Production", "Vendor", "Partition", "Port Mapping", "Misc", "Auto Handler"};
    for (bool qc : {false, true}) {
        SCOPED_TRACE(qc);
        writeConfig("", qc);
        TConfigManager::deleteInstance();
        TDialogSetting setup;
        setup.setQcCheckItemVisible(manager().getEnableQcInMp() != 0);
        setup.initDialog();
        EXPECT_EQ(tabTexts(setup), qc ? QStringList(six) << "QC Check Item" : six);
        EXPECT_EQ(setup.tabs()->currentIndex(), TDialogSetting::kVendorTab);
        EXPECT_EQ(TDialogSetting::instance(), &setup);
        // The PreTest page is never reachable from a tab, and the QC page not without its tab.
        EXPECT_EQ(setup.tabs()->indexOf(setup.preTest()), -1);
        EXPECT_FALSE(setup.preTest()->isVisibleTo(&setup));
        EXPECT_EQ(setup.tabs()->indexOf(setup.qcCheckItem()) >= 0, qc);
        setup.initDialog();  // once only
        EXPECT_EQ(setup.tabs()->count(), qc ? 7 : 6);
    }
}

TEST_F(SetupDialogTest, RefreshShowsTheCurrentLanguageAndFile) {
    const fs::path texts = root() / "texts";
    writeText(texts / "en.txt", "1101\tProduce\n");
    writeText(texts / "cn.txt", "1101\tShengchan\n1983\tQita\n");
    writeConfig("[BIN_MP]\nMP_OPTION=Erase Good\n");
    TDialogSetting setup;
    setup.initDialog();
    EXPECT_EQ(setup.misc()->getMpOption(), 1);

    TLanguageResource::instance().setLanguage("cn");
    writeConfig("[BIN_MP]\nMP_OPTION=Sorting\n");
    TConfigManager::deleteInstance();
    setup.refresh();
    EXPECT_EQ(setup.tabs()->tabText(0), "Shengchan");
    EXPECT_EQ(setup.tabs()->tabText(4), "Qita");
    EXPECT_EQ(setup.tabs()->tabText(1), "Vendor");  // no text in the table: the built-in one
    EXPECT_EQ(TDialogSettingBinU3::getMpOption(), 5);
    TLanguageResource::instance().setLanguage("en");
}

TEST_F(SetupDialogTest, PreTestCountersCountFromAnyThread) {
    writeConfig("");
    TDialogSetting setup;
    setup.initDialog();
    TDialogSettingPreTest* preTest = setup.preTest();
    EXPECT_EQ(preTest->itemText(TDialogSettingPreTest::kTestNumber), "1000");
    std::thread progress([] {
        for (int i = 0; i < 3; ++i) TDialogSettingPreTest::postRound(true);
        TDialogSettingPreTest::postRound(false);
    });
    progress.join();
    ASSERT_TRUE(processEventsUntil([&] { return preTest->passCount() == 3 && preTest->failCount() == 1; }));
    // A count that is no number starts again.
    preTest->setItemText(TDialogSettingPreTest::kFailCount, "x");
    preTest->countRound(false);
    EXPECT_EQ(preTest->failCount(), 1);
    setup.refresh();
    EXPECT_EQ(preTest->passCount(), 0);
}

}  // namespace
