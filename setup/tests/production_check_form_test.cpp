// Checkline's Setup data: its tabs and the Checkline form of the Production page.
#include <gtest/gtest.h>

#include <map>

#include "checkline/checkline_settings.h"
#include "config/corvane_config_production.h"

using namespace checkline;

namespace {

TEST(CheckSetupTabs, SixTabsWithoutQcCheckItemAndVendorFirst) {
    EXPECT_EQ(kSetupTabs.size(), 6u);
    EXPECT_EQ(kSetupTabs[0], TSetupTab::Production);
    EXPECT_EQ(kSetupTabs[kFirstSetupTab], TSetupTab::Vendor);
    EXPECT_EQ(kSetupTabs[5], TSetupTab::AutoHandler);
}

TEST(CheckProductionForm, ReadWriteTestFollowsTheFile) {
    struct Case {
        int enable;
        int segments;
        double size;
        bool on;
        const char* sizeText;
    } cases[] = {{1, 4, 128.9, true, "128"}, {0, 2, 64.0, false, "64"}, {1, 0, 0.4, true, "0"}};
    for (const Case& c : cases) {
        TCorvaneConfigProduction production;
        production.setEnableReadWriteTest(c.enable);
        production.setReadWriteTestPartition(c.segments);
        production.setReadWriteTestTestSize(c.size);
        const TReadWriteTestForm form = readWriteTestForm(production);
        EXPECT_EQ(form.checked, c.on);
        EXPECT_EQ(form.fieldsEnabled, c.on);
        EXPECT_EQ(form.segments, std::to_string(c.segments));
        EXPECT_EQ(form.testSize, c.sizeText);
    }
}

TEST(CheckProductionForm, EnablingKeepsTheQcFlashIdAndTheTestBoxDisabled) {
    for (bool on : {true, false}) {
        SCOPED_TRACE(on);
        std::map<int, bool> enabled;
        for (auto [id, state] : productionEnabling(on)) enabled[id] = state;
        EXPECT_EQ(enabled.at(production_form::kFlashIdRadio), on);
        EXPECT_EQ(enabled.at(production_form::kFlashIdEdit), on);
        EXPECT_EQ(enabled.at(production_form::kBrowse), on);
        EXPECT_FALSE(enabled.at(production_form::kQcFlashIdEdit));
        EXPECT_FALSE(enabled.at(production_form::kQcFlashIdLabel));
        EXPECT_EQ(enabled.count(production_form::kReadWriteTest), 0u);
        // The test's edits are only ever disabled here; the file's setting enables them.
        EXPECT_EQ(enabled.count(production_form::kTestSize), on ? 0u : 1u);
    }
}

TEST(CheckProductionForm, TestSizeIsStoredAsWholeMegabytes) {
    struct Case {
        const char* text;
        bool stored;
        double value;
    } cases[] = {{"256", true, 256}, {" 12 ", true, 12}, {"", true, 0},     {"12.5", false, 7},
                 {"1e3", false, 7},  {"-4", false, 7},   {"abc", false, 7}, {"99999999999999999999", false, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TCorvaneConfigProduction production;
        production.setReadWriteTestTestSize(7);
        EXPECT_EQ(storeTestSize(production, c.text), c.stored);
        EXPECT_EQ(production.getReadWriteTestTestSize(), c.value);
    }
}

}  // namespace
