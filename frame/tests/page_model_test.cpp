// The page's decisions without its widgets: which controls are on, what the Config list and a
// bar code choose, what a tick makes of the slots, and the elapsed-time text of each form.
#include <gtest/gtest.h>

#include "frame/page_model.h"
#include "frame/usb_slot.h"

namespace {

using Action = TPageModel::BarCodeAction;

// Every control needs the first flag. Beyond that, the part list also needs noFlashSelect off, the
// Config list needs barCode off and the bar code field needs it on, so the last two are never on
// together. The fourth row shows that barCode alone turns nothing on.
TEST(PageModelControls, FlagsKeepOneOfListAndBarCode) {
    const struct {
        bool on, noFlashSelect, barCode;
        bool buttons, partNo, configList, barCodeField;
    } cases[] = {
        {true, false, false, true, true, true, false},
        {true, true, false, true, false, true, false},
        {true, false, true, true, true, false, true},
        {false, false, true, false, false, false, false},
        {false, false, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        const auto got = TPageModel::controls(c.on, c.noFlashSelect, c.barCode);
        EXPECT_EQ(got.buttons, c.buttons);
        EXPECT_EQ(got.partNoList, c.partNo) << c.on << c.noFlashSelect << c.barCode;
        EXPECT_EQ(got.configList, c.configList) << c.on << c.noFlashSelect << c.barCode;
        EXPECT_EQ(got.barCode, c.barCodeField) << c.on << c.noFlashSelect << c.barCode;
    }
}

TEST(PageModelConfig, TheFileInUseIsFoundByItsName) {
    const std::vector<std::string> files = {"a.cfg", "Line2.cfg", "line2.cfg.bak"};
    EXPECT_EQ(TPageModel::configIndex(files, "/opt/corvane/line2.cfg"), 1);
    EXPECT_EQ(TPageModel::configIndex(files, "a.cfg"), 0);
    EXPECT_EQ(TPageModel::configIndex(files, "other.cfg"), -1);
    EXPECT_EQ(TPageModel::configIndex(files, ""), -1);
    EXPECT_EQ(TPageModel::configIndex({}, "a.cfg"), -1);
}

// One code given to the model and what must hold after it. The index is a place in the file list
// for Load and -1 for the other actions.
struct BarCodeStep {
    const char* code;
    bool busy;
    Action action;
    int index;
    const char* last;  // the last code afterwards
};

// The code abc occurs in both ABC1.cfg and abc2.cfg, and the earlier entry wins, giving index 0.
TEST(PageModelBarCode, SequencesOfCodes) {
    const std::vector<std::string> files = {"ABC1.cfg", "abc2.cfg", "x.cfg"};
    const struct {
        const char* name;
        std::vector<BarCodeStep> steps;
    } cases[] = {
        {"FirstMatchIgnoringCase", {{"abc", false, Action::Load, 0, "abc"}}},
        {"SameCodeAgainIsIgnored", {{"ABC2", false, Action::Load, 1, "ABC2"}, {"ABC2", false, Action::Ignored, -1, "ABC2"}}},
        {"EmptyLoadsNothing", {{"", false, Action::Ignored, -1, ""}}},
        {"NoMatchIsTakenAsTheLastCode", {{"zz", false, Action::NoMatch, -1, "zz"}, {"zz", false, Action::Ignored, -1, "zz"}}},
        {"RefusedWhileBusyKeepsTheLastCode",
         {{"x", false, Action::Load, 2, "x"}, {"abc2", true, Action::Refused, -1, "x"}, {"abc2", false, Action::Load, 1, "abc2"}}},
    };
    for (const auto& c : cases) {
        // One model serves all steps of a case, because each step's outcome depends on the last
        // code kept from the steps before; a new case starts with a fresh one.
        TPageModel model(TProgramProfile::pressline().page);
        int n = 0;
        for (const BarCodeStep& s : c.steps) {
            // In the last case abc2 comes while the page is busy and x stays the last code. That
            // is why the same abc2 loads index 1 once the page is idle: had the refused code been
            // kept, the third step would be Ignored.
            const auto choice = model.chooseBarCode(s.code, files, s.busy);
            EXPECT_EQ(choice.action, s.action) << c.name << " step " << n;
            EXPECT_EQ(choice.index, s.index) << c.name << " step " << n;
            EXPECT_EQ(model.lastBarCode(), s.last) << c.name << " step " << n;
            ++n;
        }
    }
}

// A window entry has three meanings: true enables the slot's window, false disables it, and no
// value leaves it as it is. Entries stand in the order of the slots.
TEST(PageModelTick, OnlyRecognisedDevicesCountAndGetTheirWindowsSet) {
    using S = TPageModel::SlotView;
    const std::vector<S> slots = {
        {false, TUsbSlot::kNoDevice, false},      // empty: left alone
        {true, TUsbSlot::kIdentified, false},     // idle: enabled
        {true, 20, true},                         // running: disabled, page busy
        {true, TUsbSlot::kUnknownFlash, true},    // unknown: left alone, not counted
        {true, TUsbSlot::kUnknownDevice, false},  // unknown: left alone
    };
    const auto t = TPageModel::tick(slots);
    EXPECT_TRUE(t.busy);
    // Stops the test on a wrong size, since the lines below index up to 4.
    ASSERT_EQ(t.windows.size(), slots.size());
    EXPECT_FALSE(t.windows[0].has_value());
    EXPECT_EQ(t.windows[1], std::optional<bool>(true));
    // Compared with a full optional, so that a missing value cannot pass for false.
    EXPECT_EQ(t.windows[2], std::optional<bool>(false));
    EXPECT_FALSE(t.windows[3].has_value());
    EXPECT_FALSE(t.windows[4].has_value());

    // A busy slot whose device is not recognised does not hold the page.
    EXPECT_FALSE(TPageModel::tick({{true, TUsbSlot::kUnknownFlash, true}}).busy);
    // With no slots there is nothing to hold the page.
    EXPECT_FALSE(TPageModel::tick({}).busy);
}

// 3725 seconds are 1 hour, 2 minutes and 5 seconds. The counting form shows 01:02:05 and the end
// form drops the hour, leaving 02:05. The counting form adds the hours only from 3600 seconds on,
// and they may grow past two digits, as 100:00:00 shows. A negative time counts as zero.
TEST(PageModelElapsed, EachForm) {
    using std::chrono::seconds;
    const struct {
        long long seconds;
        TElapsedForm form;
        const char* text;
    } cases[] = {
        {0, TElapsedForm::CountingWithHours, "00:00"},
        {59 * 60 + 59, TElapsedForm::CountingWithHours, "59:59"},
        {3600 + 2 * 60 + 5, TElapsedForm::CountingWithHours, "01:02:05"},
        {100 * 3600, TElapsedForm::CountingWithHours, "100:00:00"},
        {3600 + 2 * 60 + 5, TElapsedForm::AtEndMinutesOnly, "02:05"},
        {61, TElapsedForm::AtEndMinutesOnly, "01:01"},
        {-5, TElapsedForm::CountingWithHours, "00:00"},  // a clock that went back
    };
    for (const auto& c : cases) EXPECT_EQ(TPageModel::elapsedText(seconds(c.seconds), c.form), c.text) << c.seconds;
}

// Each check builds a new model from the profile as it stands at that point, so the last one sees
// qcMarkAlways set and shows the mark though the setting is off.
TEST(PageModelQcMark, FollowsTheSettingUnlessAlwaysShown) {
    TPageProfile page;
    EXPECT_FALSE(TPageModel(page).qcMarkShown(false));
    EXPECT_TRUE(TPageModel(page).qcMarkShown(true));
    page.qcMarkAlways = true;
    EXPECT_TRUE(TPageModel(page).qcMarkShown(false));
}

}  // namespace
