// The quality-check form of the Production page: what it shows, enables and stores.
#include <gtest/gtest.h>

#include "setup/production_check_form.h"
#include "config/corvane_config_production.h"

using namespace setup::check_form;

namespace {

TEST(CheckProductionForm, ReadWriteTestFollowsTheFile) {
    // The enable flag alone decides both the tick and whether the fields can be used; the numbers
    // are shown either way, as the second case has 2 and 64 while off. The size is cut to whole
    // megabytes, not rounded: 128.9 gives 128 and 0.4 gives 0.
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

TEST(CheckProductionForm, TestSizeIsStoredAsWholeMegabytes) {
    // Digits with blanks around them are accepted, and an empty text means 0. A decimal point, an
    // exponent, a minus sign, letters or a number too long for 64 bits are refused, and the value
    // is then the 7 set beforehand.
    struct Case {
        const char* text;
        bool stored;
        double value;
    } cases[] = {{"256", true, 256}, {" 12 ", true, 12}, {"", true, 0},     {"12.5", false, 7},
                 {"1e3", false, 7},  {"-4", false, 7},   {"abc", false, 7}, {"99999999999999999999", false, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TCorvaneConfigProduction production;
        // 7 is the result of no accepted text, so finding it afterwards proves that a refused one
        // left the setting alone.
        production.setReadWriteTestTestSize(7);
        EXPECT_EQ(storeTestSize(production, c.text), c.stored);
        EXPECT_EQ(production.getReadWriteTestTestSize(), c.value);
    }
}

}  // namespace

// ---- The page in the quality-check form --------------------------------------------------------

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>

#include "setup/dialog_setting.h"
#include "setup/dialog_setting_production.h"
#include "setup/dialog_setting_qc_check_item.h"
#include "setup_fixture.h"

namespace {

using namespace setuptest;
using Page = TDialogSettingProduction;

class CheckFormTest : public SetupTest {
protected:
    // The lines follow the keys of [PRODUCTION], so plain keys land in that section until the
    // lines open another one, as the Enable_QC test does. The flash id 98DE94 is there in every
    // test, to show that it stays out of the QC field.
    void writeProduction(const std::string& lines, bool qcTab = false) {
        writeConfig("[PRODUCTION]\nDEFAULT_FIRMWARE_VERSION=23110901\nFLASH_DETECT=0\nFLASH_ID=98DE94\n" + lines, qcTab);
    }
    // isEnabled() is also false when a parent widget is disabled, so this tells whether the user
    // can reach the control, not just how its own flag is set.
    static bool enabled(const Page& page, int id) { return control<QWidget>(&page, id)->isEnabled(); }
};

TEST_F(CheckFormTest, ReadWriteTestOnlyFromTheFile) {
    for (bool on : {true, false}) {
        SCOPED_TRACE(on);
        writeProduction(std::string("ENABLE_ReadWriteTest=") + (on ? "1" : "0") +
                        "\nReadWriteTest_Partition=4\nReadWriteTest_TestSize=64.5\n");
        // Each pass writes a new file; without dropping the instance, the second pass would still
        // see the settings of the first. It has to happen before the page is built, which reads
        // them.
        TConfigManager::deleteInstance();
        Page page(nullptr, Page::Form::QualityCheck);
        auto* box = control<QCheckBox>(&page, Page::kReadWriteTest);
        EXPECT_EQ(box->isChecked(), on);
        // The box cannot be clicked even when the test is on: it reports what the file says, while
        // the fields beside it follow its state.
        EXPECT_FALSE(box->isEnabled());
        EXPECT_EQ(Page::isReadWriteTestChecked(), on);
        EXPECT_EQ(enabled(page, Page::kSegments), on);
        EXPECT_EQ(enabled(page, Page::kTestSize), on);
        EXPECT_EQ(control<QLineEdit>(&page, Page::kTestSize)->text(), "64");
        // The labels keep their own ids and texts, disabled.
        EXPECT_EQ(control<QLabel>(&page, setup::check_form::kSegmentsLabel)->text(), "Segments:");
        EXPECT_FALSE(enabled(page, setup::check_form::kMbLabel));
        // Page and check_form each have a segments label id. Widgets are found by the id as their
        // object name, and in this form none may carry the one from Page.
        EXPECT_EQ(page.findChild<QLabel*>(QString::number(Page::kSegmentsLabel)), nullptr);
        // The QC flash id is never shown from the file nor editable.
        EXPECT_EQ(control<QLineEdit>(&page, Page::kQcFlashIdEdit)->text(), "");
        EXPECT_FALSE(enabled(page, Page::kQcFlashIdEdit));
    }
}

TEST_F(CheckFormTest, TestSizeTypedIsStoredAsWholeMegabytes) {
    writeProduction("ENABLE_ReadWriteTest=1\nReadWriteTest_TestSize=64\n");
    Page page(nullptr, Page::Form::QualityCheck);
    auto* edit = control<QLineEdit>(&page, Page::kTestSize);
    // A refused text does not stay in the box: on leaving, it goes back to the stored 64, so the
    // screen and the setting agree.
    typeAndLeave(edit, "12.5");
    EXPECT_EQ(edit->text(), "64");
    typeAndLeave(edit, "256");
    EXPECT_EQ(edit->text(), "256");
    EXPECT_DOUBLE_EQ(manager().getProduction()->getReadWriteTestTestSize(), 256.0);
    // Text put into the QC field must not reach FLASH_ID, which belongs to the other flash id box.
    typeAndLeave(control<QLineEdit>(&page, Page::kQcFlashIdEdit), "ABCDEF");
    EXPECT_EQ(manager().getProduction()->getFlashId(), "98DE94");
}

// Enable_QC from the file greys the flash, auto-production and log controls; the test's box
// and the QC flash id stay disabled either way.
TEST_F(CheckFormTest, EnableQcGreysTheFlashAndLogControls) {
    for (bool qc : {false, true}) {
        SCOPED_TRACE(qc);
        // The new section header ends [PRODUCTION], so Enable_QC is read from its own section. The
        // read/write test is on in both passes, which leaves Enable_QC as the one difference
        // between them.
        writeProduction(std::string("ENABLE_ReadWriteTest=1\n[QC_Check_Item]\nEnable_QC=") + (qc ? "1" : "0") + "\n",
                        true);
        TConfigManager::deleteInstance();
        TDialogSetting setup;
        // The form and the hidden QC tab are chosen before initDialog(), so that the dialog is set
        // up with both.
        setup.setProductionForm(Page::Form::QualityCheck);
        setup.setQcCheckItemVisible(false);
        setup.initDialog();
        // Six tabs whatever default.ini's EnableQcInMp says.
        EXPECT_EQ(setup.tabs()->count(), 6);
        // The page belongs to the dialog, so this reference is good until setup goes at the end of
        // the pass.
        const Page& page = *setup.production();
        // kSegments and kTestSize are in this list although the test is on: Enable_QC=1 greys them
        // as well, overriding what the test's own switch would allow.
        for (int id : {Page::kAutoDetect, Page::kFlashType, Page::kFlashIdRadio, Page::kFlashIdEdit,
                       Page::kAutoDisabled, Page::kBrowse, Page::kChangePassword, Page::kSegments, Page::kTestSize})
            EXPECT_EQ(enabled(page, id), !qc) << id;
        for (int id : {Page::kReadWriteTest, Page::kQcFlashIdEdit, Page::kQcFlashIdLabel})
            EXPECT_FALSE(enabled(page, id)) << id;
    }
}

}  // namespace
