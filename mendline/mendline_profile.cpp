#include "mendline/mendline_profile.h"

#include "frame/run_counters.h"

namespace mendline {

namespace {

constexpr std::uint32_t kDeviceArrival = 0x8000;
constexpr std::uint32_t kDeviceRemoveComplete = 0x8004;

TProgramProfile makeProfile() {
    TProgramProfile p;
    p.name = "Mendline";
    p.lockName = "CorvaneMendline";
    p.lockHeldText = "another Mendline runs";
    p.captionText = 0;  // no language text: the caption is fixed
    p.captionFallback = "Corvane Mendline";
    p.captionShowsConfigFile = false;
    p.tabs = {{1101, "Production", false}};
    p.qcCheckItemPage = false;
    p.deviceEvents = {kDeviceArrival, kDeviceRemoveComplete};
    p.deviceSettling = false;
    p.closeAsksToSave = false;
    p.closeWhileBusy = false;
    p.startUpLine = "Mendline startup";
    p.page.tickTimer = 61132;
    p.page.hotKeys = {};
    // A recovery erases the drive: it starts only on the operator's word, never unattended.
    p.page.autoProduction = false;
    p.unattendedProduction = false;
    p.page.clearsImageFolder = false;
    return p;
}

}  // namespace

const TProgramProfile& programProfile() {
    static const TProgramProfile profile = makeProfile();
    return profile;
}

}  // namespace mendline
