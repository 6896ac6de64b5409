// The recovery flow: U-block page 1 saved first, then erase, the recovery low-level format that
// writes the saved settings back as one public partition, and the FAT32 volume. The device
// keeps its USB identity and serial number.
#include "config/config_manager.h"
#include "engines/usb3/card_flow.h"
#include "engines/usb3/fat32_step.h"

namespace usb3 {

namespace {

class Recovery {
public:
    Recovery(CardRun& run, FlowProgress& flow, const ProgressPlan& plan)
        : run_(run), e_(run.engine()), f_(flow), plan_(plan) {}

    void run() {
        if (identification() && erases() && lowLevel() && fat32()) run_.log("FAT32 OK -- " + run_.port());
        if (!f_.ok()) f_.report(-5);
    }

private:
    const char* partName() { return run_.info()->partName; }

    bool identification() {
        if (!e_.IdentifyFlash(partName())) {
            f_.markFailed(kErrFlashUnknown);
            return false;
        }
        if (run_.info()->expectedCeCount != e_.progressInfo()->ceCount) {
            f_.markFailed(kErrCeCount);
            run_.info()->errorCode = kErrCeCount;
            return false;
        }
        run_.log("Read ID OK -- " + run_.port());
        f_.report(3);
        if (const std::uint32_t code = prepareProducedDevice(e_, plan_)) {
            f_.markFailed(code);
            return false;
        }
        run_.log("Disable disk -- " + run_.port());
        return true;
    }

    bool erase(int width, int start, int mode) {
        if (width == 0) return true;
        if (!e_.IdentifyFlash(partName()) || !e_.EraseFlash(f_.wrapper(), f_.callback(), start, width, mode)) {
            // The erase's own code stands when it wrote one; a failed run always carries a code.
            f_.markFailed(kErrErase);
            return false;
        }
        f_.report(start + width);
        return true;
    }

    // False when the flow ends here (a failure, or a plan without a low-level format).
    bool erases() {
        const bool erased = erase(plan_.erase1Width, plan_.erase1Start, plan_.erase1Mode) &&
                            erase(plan_.erase2Width, plan_.erase2Start, plan_.erase2Mode);
        run_.log("Erase finishes -- " + run_.port());
        return erased && plan_.llfWidth != 0;
    }

    bool lowLevel() {
        if (!e_.IdentifyFlash(partName())) {
            f_.markFailed(kErrFlashCheck);
            return false;
        }
        if (!e_.recoveryLowLevelFormat()) {
            f_.markFailed(kErrLowLevelFormat);
            return false;
        }
        run_.log("LLF finishes -- " + run_.port());
        const bool restarted = restartAfterFormat(run_);
        run_.log("LLF reloaded-1 -- " + run_.port());
        if (!restarted) {
            f_.markFailed(kErrRestart);
            return false;
        }
        f_.report(plan_.llfStart + plan_.llfWidth);
        return true;
    }

    bool fat32() {
        if (!WriteCdromIfPresent(e_)) {
            f_.markFailed(kErrCdromImage);
            return false;
        }
        if (!FormatFat32_WithPreCopy(e_, run_.device())) {
            f_.markFailed(kErrFat32);
            return false;
        }
        f_.report(plan_.fatStart + plan_.fatWidth);
        return true;
    }

    CardRun& run_;
    CBadBlockSorting& e_;
    FlowProgress& f_;
    const ProgressPlan& plan_;
};

}  // namespace

int runRecoveryCard(int byPath, char drive, const char* devicePath, TProgressWrapper* wrapper,
                    WrapperProgressCallback callback, mpInfoStruct* info) {
    if (!info) return -1;
    CardRun run(byPath, drive, devicePath, info, "Open card stars!", true);
    run.log(std::string("D path: ") + (devicePath ? devicePath : "") + " -- " + run.port());
    // The device's own settings and serial number, before anything is erased.
    if (!run.engine().readSavedPage()) return -1;
    if (!run.identify()) return -1;
    FlowProgress flow(run, wrapper, callback);
    if (const std::optional<ProgressPlan> plan = beginWritingFlow(run, flow, wrapper)) Recovery(run, flow, *plan).run();
    return 0;
}

}  // namespace usb3

CORVANE_EXPORT int RecoveryCardForUsb3(int byPath, char drive, char* devicePath, TProgressWrapper* wrapper,
                                       WrapperProgressCallback callback, mpInfoStruct* info) {
    try {
        return usb3::runRecoveryCard(byPath, drive, devicePath, wrapper, callback, info);
    } catch (...) {
        if (info) info->setFirstError(usb3::kErrLowLevelFormat);
        if (callback) callback(wrapper, -5, nullptr);
        return 0;
    }
}
