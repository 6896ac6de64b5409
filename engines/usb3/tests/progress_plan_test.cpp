// The stage plan of SetMpPgsInfo.
#include "engines/usb3/progress_plan.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engines/usb3/card_exports.h"

namespace {

using usb3::ProgressPlan;

// The plan outlives a single call and is shared by whoever sets or reads it, so each test resets
// it on both sides and neither inherits a plan nor leaves one behind.
class ProgressPlanTest : public ::testing::Test {
protected:
    void SetUp() override { usb3::resetProgressPlan(); }
    void TearDown() override { usb3::resetProgressPlan(); }
};

TEST_F(ProgressPlanTest, PlanTableOverTheRangeOf200) {
    struct Row {
        std::uint32_t type;
        // Each pair is start then width, except modes, which holds erase1Mode then erase2Mode. In
        // the type 0 row the stages join up: erase2 runs 2 to 160, llf 160 to 180, fat 180 to 200.
        int sort[2], erase1[2], erase2[2], llf[2], fat[2], test[2], modes[2];
    };
    // Starts first set by type 5, then each type over it (w0 keeps the start).
    const Row rows[] = {
        {0, {2, 0}, {2, 0}, {2, 158}, {160, 20}, {180, 20}, {0, 0}, {0, 3}},
        {1, {0, 0}, {0, 0}, {2, 198}, {0, 0}, {0, 0}, {0, 0}, {0, 3}},
        {2, {0, 0}, {0, 0}, {2, 198}, {0, 0}, {0, 0}, {0, 0}, {0, 0}},
        {3, {2, 0}, {2, 0}, {2, 158}, {160, 20}, {180, 20}, {0, 0}, {0, 4}},
        {5, {2, 195}, {2, 195}, {2, 180}, {180, 20}, {0, 0}, {0, 0}, {0, 0}},
        {90, {2, 0}, {2, 0}, {2, 158}, {160, 43}, {5, 210}, {5, 205}, {0, 3}},
    };
    for (const Row& r : rows) {
        usb3::resetProgressPlan();
        // Seeding with type 5 puts llfStart at 180, so the type 1 and 2 rows, which expect 0
        // there, would catch a start left over from the earlier plan.
        ASSERT_TRUE(usb3::setProgressPlan(5, 0, 200));
        SetMpPgsInfo(r.type, 0, 200);
        auto p = usb3::currentProgressPlan();
        ASSERT_TRUE(p) << r.type;
        EXPECT_EQ(p->sortStart, r.sort[0]) << r.type;
        EXPECT_EQ(p->sortWidth, r.sort[1]) << r.type;
        EXPECT_EQ(p->erase1Start, r.erase1[0]) << r.type;
        EXPECT_EQ(p->erase1Width, r.erase1[1]) << r.type;
        EXPECT_EQ(p->erase2Start, r.erase2[0]) << r.type;
        EXPECT_EQ(p->erase2Width, r.erase2[1]) << r.type;
        EXPECT_EQ(p->llfStart, r.llf[0]) << r.type;
        EXPECT_EQ(p->llfWidth, r.llf[1]) << r.type;
        EXPECT_EQ(p->fatStart, r.fat[0]) << r.type;
        EXPECT_EQ(p->fatWidth, r.fat[1]) << r.type;
        EXPECT_EQ(p->testStart, r.test[0]) << r.type;
        EXPECT_EQ(p->testWidth, r.test[1]) << r.type;
        EXPECT_EQ(p->erase1Mode, r.modes[0]) << r.type;
        EXPECT_EQ(p->erase2Mode, r.modes[1]) << r.type;
    }
}

TEST_F(ProgressPlanTest, WiderRangesScaleByTheIntegerUnitWithoutOffset) {
    // A span of 399 still gives a unit of 399 / 200 = 1, so the width stays 158.
    SetMpPgsInfo(0, 0, 399);
    ASSERT_TRUE(usb3::currentProgressPlan());
    EXPECT_EQ(usb3::currentProgressPlan()->erase2Width, 158);
    // The span of 400 gives unit 2: start 2 becomes 4 and width 158 becomes 316. The low bound of
    // 100 is not added to the start.
    SetMpPgsInfo(0, 100, 500);
    auto p = usb3::currentProgressPlan();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->erase2Start, 4);
    EXPECT_EQ(p->erase2Width, 316);
}

TEST_F(ProgressPlanTest, UnknownTypesChangeNothingAndNarrowRangesLeaveNoPlanToRun) {
    for (std::uint32_t type : {4u, 6u, 89u, 91u, 0xFFFFFFFFu}) {
        SetMpPgsInfo(5, 0, 200);
        const auto before = usb3::currentProgressPlan();
        ASSERT_TRUE(before);
        SetMpPgsInfo(type, 0, 200);
        const auto after = usb3::currentProgressPlan();
        ASSERT_TRUE(after) << type;
        // Comparing the whole object also covers fields added later, but any padding bytes would
        // count too.
        EXPECT_EQ(std::memcmp(&*before, &*after, sizeof *after), 0) << type;
    }
    // Before any valid plan there is still none to run.
    usb3::resetProgressPlan();
    // The reset above matters because the loop leaves a type 5 plan in place, which an unknown
    // type would keep.
    SetMpPgsInfo(4, 0, 200);
    EXPECT_FALSE(usb3::currentProgressPlan());
    struct Range {
        // A span below 200 gives unit 0. The widest pair spans 4294967294, more than a 32-bit int
        // holds, and must be refused too, while -100 to 100 spans exactly 200 and passes.
        int low, high;
        bool usable;
    } ranges[] = {{0, 199, false}, {0, 0, false}, {200, 0, false}, {-2147483647, 2147483647, false},
                  {-100, 100, true}, {0, 2000000, true}};
    for (const Range& r : ranges) {
        // A valid plan is set first, so an unusable range has to withdraw it, unlike an unknown
        // type.
        SetMpPgsInfo(0, 0, 200);
        SetMpPgsInfo(0, r.low, r.high);
        EXPECT_EQ(bool(usb3::currentProgressPlan()), r.usable) << r.low << " " << r.high;
    }
}

}  // namespace
