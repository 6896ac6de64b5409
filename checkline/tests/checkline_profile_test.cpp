// The quality-check program's profile: the lock it shares with the production program, the
// device events it scans on, its page choices and its slots' flow.
#include <gtest/gtest.h>

#include "checkline/checkline_profile.h"
#include "frame/slot_run.h"

namespace {

TEST(CheckProfile, SharesTheProductionProgramsLockAndWindowClass) {
    const TProgramProfile& p = checkline::programProfile();
    EXPECT_EQ(p.lockName, TProgramProfile::pressline().lockName);
    EXPECT_EQ(p.windowClass, TProgramProfile::pressline().windowClass);
    EXPECT_EQ(p.caption("Corvane Checkline", "/line/qc.cfg"), "Corvane Checkline: qc.cfg");
    EXPECT_EQ(p.qcCaptionText, 0u);
    EXPECT_FALSE(p.qcCheckItemPage);
    EXPECT_EQ(p.shutDownLine, "");
    EXPECT_TRUE(p.takesStep(TShutDownStep::StopHelper));
}

TEST(CheckProfile, ScansOnArrivalsToo) {
    const TProgramProfile& p = checkline::programProfile();
    const struct {
        std::uint32_t event;
        bool handled;
    } cases[] = {{0x0007, true}, {0x8000, true}, {0x8004, true}, {0x8001, false}};
    for (const auto& c : cases) EXPECT_EQ(p.handlesDeviceEvent(c.event), c.handled) << std::hex << c.event;
}

TEST(CheckProfile, PageAndFlow) {
    const TProgramProfile& p = checkline::programProfile();
    EXPECT_EQ(p.page.tickTimer, 61133u);
    ASSERT_EQ(p.page.hotKeys.size(), 1u);
    EXPECT_STREQ(p.page.hotKeys[0].keys, "Space");
    EXPECT_FALSE(p.page.autoProduction);
    EXPECT_EQ(p.page.elapsedForm, TElapsedForm::AtEndMinutesOnly);
    EXPECT_TRUE(p.page.qcMarkAlways);
    // A check builds no image, so the last production batch's image stays.
    EXPECT_FALSE(p.page.clearsImageFolder);
    // Every controller identification accepts gets the quality-check worker.
    ASSERT_TRUE(p.flowChooser);
    for (std::int32_t id : {0x6000, 0x4421}) {
        TSlotRun run;
        run.controllerId = id;
        auto flow = p.flowChooser(run);
        ASSERT_NE(flow, nullptr) << std::hex << id;
        EXPECT_FALSE(flow->isProductionRun());
    }
}

}  // namespace
