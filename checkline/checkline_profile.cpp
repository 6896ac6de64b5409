/*
 * Builds the one TProgramProfile of this program in code and hands the same constant object to
 * each caller. Fields that are not assigned here keep the defaults TProgramProfile gives them, so
 * a new field in the shared profile takes effect here without an edit.
 */
#include "checkline/checkline_profile.h"

#include "checkline/qc_flow.h"
#include "frame/run_counters.h"

namespace checkline {

namespace {

// Event codes that Windows sends with WM_DEVICECHANGE. An event that is not in the deviceEvents
// list, such as 0x8001, is not handled.
constexpr std::uint32_t kDevNodesChanged = 0x0007;
constexpr std::uint32_t kDeviceArrival = 0x8000;
constexpr std::uint32_t kDeviceRemoveComplete = 0x8004;

TProgramProfile makeProfile() {
    TProgramProfile p;
    p.name = "Checkline";
    // Has to stay equal to the lock name in the Pressline profile: with a different name the two
    // programs would no longer exclude each other.
    p.lockName = "CorvanePressline";
    p.lockHeldText = "the line is held by another program (Pressline or Checkline)";
    p.captionText = 1008;
    p.captionFallback = "Corvane Checkline";
    p.tabs = {{1101, "Production", false}, {1660, "Setup", true}};
    p.qcCheckItemPage = false;
    // An arrival scans at once, and the device-nodes change that follows it scans again.
    p.deviceEvents = {kDevNodesChanged, kDeviceArrival, kDeviceRemoveComplete};
    p.startUpSteps = {TStartUpStep::SetLogFolder,   TStartUpStep::LoadLanguage,   TStartUpStep::CreateSetupPages,
                      TStartUpStep::SwitchHubSpeed, TStartUpStep::StartHelper,    TStartUpStep::LoadHubPortMap,
                      TStartUpStep::StartBridge,    TStartUpStep::StartHandlerPlugins};
    p.shutDownSteps = {TShutDownStep::CloseBridge, TShutDownStep::StopHelper};
    p.startUpLine = "Checkline startup";
    p.lineRunVerb = "checking";
    p.page.tickTimer = 61133;
    p.page.hotKeys = {{"Space", kNoOverride}};
    p.page.autoProduction = false;
    p.page.elapsedForm = TElapsedForm::AtEndMinutesOnly;
    p.page.qcMarkAlways = true;
    // A check only reads the drive: the image of the last production batch stays as it is.
    p.page.clearsImageFolder = false;
    p.page.slotGroupFirstId = 1340;
    p.page.bridgeReportsEveryPosition = true;
    p.page.preTestCountsEveryPosition = true;
    p.page.readsOdbtCounters = false;
    p.page.namesCv4421 = false;
    p.driveUse = TDriveUse::of("Checkline");
    p.flowChooser = chooseQualityCheckFlow;
    return p;
}

}  // namespace

const TProgramProfile& programProfile() {
    // Built on the first call and kept until the program ends, so callers may hold a pointer or
    // reference to it.
    static const TProgramProfile profile = makeProfile();
    return profile;
}

}  // namespace checkline
