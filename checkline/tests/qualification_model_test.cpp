// The qualification page's decisions without widgets: layout, enabling, starts, the run clock
// and what the page does around a handler batch.
#include <gtest/gtest.h>

#include <vector>

#include "checkline/qualification_model.h"

using namespace checkline;

namespace {

// The five builders fill TSlotView by position. The first flag is false just for the empty slot,
// the second true just for the unknown device, the third true just for the busy one; the last two
// values are the slot's state and its error code.
TSlotView idle(int state = 1) { return {true, false, false, true, state, 0}; }
TSlotView busy() { return {true, false, true, true, 1, 0}; }
TSlotView empty() { return {false, false, false, true, -1, 0}; }
TSlotView unknown() { return {true, true, false, true, -4, 0}; }
TSlotView failed(std::uint32_t code) { return {true, false, false, true, -2, code}; }

// The eight-slot switch alone sets the count, while rotation changes just the template, so all
// four combinations need a row.
TEST(QualificationLayout, SlotCountAndTemplate) {
    struct Case {
        bool eight, rotated;
        int count, templateId;
    } cases[] = {{true, true, 8, 172}, {true, false, 8, 173}, {false, true, 16, 169}, {false, false, 16, 106}};
    for (const Case& c : cases) {
        const TSlotLayout l = slotLayoutFor(c.eight, c.rotated);
        EXPECT_EQ(l.slotCount, c.count);
        EXPECT_EQ(l.templateId, c.templateId);
    }
}

// Whole hours drop out: 3725 s is 1 h 2 min 5 s and shows as "02:05", and 3600 s shows as "00:00"
// again. A negative span, as after a clock set back, is shown as zero.
TEST(QualificationClock, ElapsedShowsMinutesWithinTheHourAndSeconds) {
    struct Case {
        std::int64_t seconds;
        const char* text;
    } cases[] = {{0, "00:00"}, {59, "00:59"}, {61, "01:01"}, {3600, "00:00"}, {3725, "02:05"}, {-3, "00:00"}};
    for (const Case& c : cases) EXPECT_EQ(elapsedText(c.seconds), c.text) << c.seconds;
}

// ---- The page timer -------------------------------------------------------------------------------

TEST(QualificationTimer, BusySlotsDisableControlsAndTheEndShowsTheElapsedTime) {
    TQualificationModel model(16);
    std::vector<TSlotView> slots(16, empty());
    slots[0] = idle();
    slots[1] = busy();
    slots[2] = unknown();
    // Slot 0 is the one slot that can start: slot 1 is already running, slot 2 holds an unknown
    // device and the others are empty. The time passed here, 1000, is the base for the elapsed
    // text below.
    const auto plan = model.startAll(slots, 1000);
    EXPECT_EQ(plan.start, std::vector<int>{0});
    EXPECT_EQ(plan.elapsed, "00:00");

    auto t = model.tick(slots, 1010);
    EXPECT_TRUE(t.busy);
    EXPECT_TRUE(model.busySummary());
    EXPECT_FALSE(t.controlsEnabled);
    EXPECT_FALSE(t.elapsed);  // no counting while slots run
    EXPECT_EQ(t.slotEnable[0], std::optional<bool>(true));
    EXPECT_EQ(t.slotEnable[1], std::optional<bool>(false));
    EXPECT_FALSE(t.slotEnable[2]);  // an unknown device's window is left alone
    EXPECT_FALSE(t.slotEnable[3]);

    // With the last busy slot done, the next tick ends the run: 4725 - 1000 = 3725 s, so "02:05".
    slots[1] = idle(100);
    t = model.tick(slots, 1000 + 3725);
    EXPECT_FALSE(t.busy);
    EXPECT_TRUE(t.controlsEnabled);
    EXPECT_EQ(t.elapsed, std::optional<std::string>("02:05"));
    // Shown once per run.
    EXPECT_FALSE(model.tick(slots, 9999).elapsed);
}

TEST(QualificationTimer, EightSlotModeLooksAtTheFirstEightOnly) {
    TQualificationModel model(8);
    std::vector<TSlotView> slots(16, idle());
    // Slot 12 lies beyond the model's eight, so its run must neither make the page busy nor add to
    // the starts.
    slots[12] = busy();
    EXPECT_FALSE(model.tick(slots, 0).busy);
    EXPECT_EQ(model.startAll(slots, 0).start.size(), 8u);
}

// ---- Around a handler batch ------------------------------------------------------------------------

TEST(QualificationBatch, PageTimerStopsForTheBatchAndRunsAgainAfterItsReport) {
    TQualificationModel model(16);
    std::vector<TSlotView> slots(16, idle());
    slots[2] = empty();
    slots[4] = unknown();
    EXPECT_EQ(model.batchStarted(100), "00:00");
    EXPECT_FALSE(model.pageTimerRunning());
    slots[0] = idle(100);
    slots[1] = failed(0x6001);
    // The batch began at 100 and is reported at 165, so 65 s give "01:05".
    const auto end = model.batchReported(slots, 165);
    EXPECT_EQ(end.elapsed, std::optional<std::string>("01:05"));
    // Slot windows with a usable device are enabled again, passed and failed ones too.
    EXPECT_EQ(end.enableSlots.size(), 14u);
    // The list holds slot numbers, not flags: slots 2 and 4 are left out of the sixteen, so the
    // third entry is slot 3.
    EXPECT_EQ(end.enableSlots[0], 0);
    EXPECT_EQ(end.enableSlots[1], 1);
    EXPECT_EQ(end.enableSlots[2], 3);
    EXPECT_TRUE(model.pageTimerRunning());
    // The clock was read once.
    EXPECT_FALSE(model.tick(slots, 500).elapsed);
}

// A pre-test batch counts each slot position, not one result per batch.
TEST(QualificationPretest, CountsEachPositionAndNumbersTheTests) {
    TQualificationModel model(8);
    EXPECT_FALSE(model.pretestRun());
    // Within the model's eight positions, each '4' is a failure and the rest pass, the '0'
    // included: two and six. The eight '3' characters after them are beyond the page and count as
    // nothing.
    auto count = model.countPretest("24222240" "33333333");
    EXPECT_EQ(count.failures, 2);
    EXPECT_EQ(count.passes, 6);
    ASSERT_EQ(count.logLines.size(), 2u);
    EXPECT_EQ(count.logLines[0], "[Pretest result]: FAIL at Test number=1");
    count = model.countPretest("42222222");
    EXPECT_EQ(count.logLines.at(0), "[Pretest result]: FAIL at Test number=2");
    // Each counted batch uses up one number, so after tests 1 and 2 the next is 3.
    EXPECT_EQ(model.testNumber(), 3);
}

}  // namespace
