/*
 * Builds the production program's profile and answers questions about it. The profile is filled
 * once, on the first request, and each later caller reads the same constant object. Fields that
 * are not set here keep the defaults of the header. Events and steps are switched on by standing
 * in their lists, which the queries search from front to back.
 */
#include "frame/program_profile.h"

#include <algorithm>
#include <filesystem>

#include "frame/run_counters.h"
#include "frame/usb_slot.h"

namespace {

constexpr std::uint32_t kDevNodesChanged = 0x0007;
constexpr std::uint32_t kDeviceRemoveComplete = 0x8004;

TProgramProfile makePressline() {
    TProgramProfile p;
    p.name = "Pressline";
    p.lockName = "CorvanePressline";
    p.lockHeldText = "the line is held by another program (Pressline or Checkline)";
    p.captionText = 1000;
    p.captionFallback = "Corvane Pressline";
    p.qcCaptionText = 1008;
    p.qcCaptionFallback = "Corvane Checkline";
    p.tabs = {{1101, "Production", false}, {1660, "Setup", true}};
    // A device arrival is followed by a device-nodes change; the scan waits for that one.
    p.deviceEvents = {kDevNodesChanged, kDeviceRemoveComplete};
    // The order of this list is the order in which runStartUp takes the steps.
    p.startUpSteps = {TStartUpStep::SetLogFolder,   TStartUpStep::LoadLanguage,   TStartUpStep::CreateSetupPages,
                      TStartUpStep::SwitchHubSpeed, TStartUpStep::StartHelper,    TStartUpStep::LoadHubPortMap,
                      TStartUpStep::StartBridge,    TStartUpStep::StartHandlerPlugins};
    p.shutDownSteps = {TShutDownStep::CloseBridge, TShutDownStep::StopHelper};
    p.startUpLine = "Pressline startup";
    p.shutDownLine = "Pressline close";
    p.page.tickTimer = 61132;
    // Space keeps the override in force, while the other two keys set an erase override, under
    // which a run writes no serial number.
    p.page.hotKeys = {{"Space", kNoOverride}, {"Ctrl+F4", kOverrideEraseGood}, {"Ctrl+F6", kOverrideEraseAll}};
    p.page.autoProduction = true;
    p.page.elapsedForm = TElapsedForm::CountingWithHours;
    p.page.qcMarkAlways = false;
    p.flowChooser = chooseProductionFlow;
    p.needsSerialCounter = true;
    return p;
}

}  // namespace

bool TProgramProfile::handlesDeviceEvent(std::uint32_t event) const {
    return std::find(deviceEvents.begin(), deviceEvents.end(), event) != deviceEvents.end();
}

bool TProgramProfile::takesStep(TStartUpStep step) const {
    return std::find(startUpSteps.begin(), startUpSteps.end(), step) != startUpSteps.end();
}

bool TProgramProfile::takesStep(TShutDownStep step) const {
    return std::find(shutDownSteps.begin(), shutDownSteps.end(), step) != shutDownSteps.end();
}

// Only the last part of the path is shown: "Corvane Pressline" with "cfg/line1.ini" gives "Corvane
// Pressline: line1.ini".
std::string TProgramProfile::caption(const std::string& text, const std::string& configFile) const {
    if (!captionShowsConfigFile) return text;
    return text + ": " + std::filesystem::path(configFile).filename().string();
}

const TProgramProfile& TProgramProfile::pressline() {
    // Initialised once even when threads call together, and the reference stays valid until the
    // program ends.
    static const TProgramProfile profile = makePressline();
    return profile;
}
