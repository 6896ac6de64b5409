// The production program's profile as the frame reads it: which device changes it scans on, the
// steps it takes, and its caption.
#include <gtest/gtest.h>

#include "frame/program_profile.h"
#include "frame/slot_run.h"

namespace {

TEST(ProgramProfile, PresslineScansOnNodeChangesAndRemovalsOnly) {
    const TProgramProfile& p = TProgramProfile::pressline();
    const struct {
        std::uint32_t event;
        bool handled;
    } cases[] = {{0x0007, true}, {0x8004, true}, {0x8000, false}, {0x8001, false}, {0, false}};
    for (const auto& c : cases) EXPECT_EQ(p.handlesDeviceEvent(c.event), c.handled) << std::hex << c.event;
}

TEST(ProgramProfile, CaptionNamesTheConfigurationFileUnlessTheProgramShowsNone) {
    TProgramProfile p = TProgramProfile::pressline();
    EXPECT_EQ(p.caption("Corvane Pressline", "/opt/line/a b.cfg"), "Corvane Pressline: a b.cfg");
    EXPECT_EQ(p.caption("Corvane Pressline", "test.cfg"), "Corvane Pressline: test.cfg");
    p.captionShowsConfigFile = false;
    EXPECT_EQ(p.caption("Corvane Mendline", "/opt/line/a.cfg"), "Corvane Mendline");
}

TEST(ProgramProfile, PresslineTakesEveryStepAndRunsItsProductionFlows) {
    const TProgramProfile& p = TProgramProfile::pressline();
    for (TStartUpStep step : {TStartUpStep::SetLogFolder, TStartUpStep::LoadLanguage, TStartUpStep::CreateSetupPages,
                              TStartUpStep::StartBridge, TStartUpStep::StartHandlerPlugins})
        EXPECT_TRUE(p.takesStep(step));
    EXPECT_TRUE(p.takesStep(TShutDownStep::CloseBridge));
    TProgramProfile other;
    EXPECT_FALSE(other.takesStep(TStartUpStep::LoadLanguage));
    EXPECT_FALSE(other.takesStep(TShutDownStep::StopHelper));
    // A device the production flows know gets one; any other gets none.
    ASSERT_TRUE(p.flowChooser);
    TSlotRun run;
    run.controllerId = 0x6000;
    EXPECT_NE(p.flowChooser(run), nullptr);
    run.controllerId = 0x1234;
    EXPECT_EQ(p.flowChooser(run), nullptr);
}

}  // namespace
