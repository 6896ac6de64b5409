// The open-card flow: identification, first erase, ECC-count sorting, second erase, the
// low-level format (or "Write DBLK" after a sorting run), the read/write test and the FAT32
// volumes with the pre-copy. The progress plan decides which stages run.
#include <cstdio>
#include <random>

#include "base/system_logger.h"
#include "config/config_manager.h"
#include "config/corvane_config_mp_bin.h"
#include "config/corvane_config_production.h"
#include "engines/usb3/card_flow.h"
#include "engines/usb3/fat32_step.h"
#include "engines/usb3/rw_test.h"
#include "engines/usb3/sorting.h"

namespace usb3 {

// ---- Progress and codes shared by the flows ---------------------------------------------------

void FlowProgress::report(int value, _WrapperProgressInfo* info) {
    if (callback_) callback_(wrapper_, value, info ? info : run_.engine().progressInfo());
}

void FlowProgress::fail(std::uint32_t code, _WrapperProgressInfo* info) {
    markFailed(code);
    report(-5, info);
}

void FlowProgress::failOverwriting(std::uint32_t code) {
    ok_ = false;
    if (run_.info()) run_.info()->errorCode = code;
    report(-5);
}

void FlowProgress::markFailed(std::uint32_t code) {
    ok_ = false;
    run_.setError(code);
}

void FlowProgress::stage(const char* text) {
    if (!wrapper_) return;
    wrapper_->stepTotal = 0;
    wrapper_->setStageText(text);
}

std::uint32_t prepareProducedDevice(CBadBlockSorting& engine, const ProgressPlan& plan) {
    engine.SelectCodeBank(engine.variant().codeVersion, true);
    std::uint32_t control = 0;
    if (!engine.readReg32(engine.variant().diskControl, control)) return kErrDeviceAccess;
    if ((control & 0x200) && plan.llfWidth != 0) {
        // A produced device: restart it first, keeping the info page it shows.
        engine.setKeepInfoPage(true);
        if (!engine.restartController()) return kErrRestart;
        engine.readInfoPage16();
    }
    return 0;
}

bool restartAfterFormat(CardRun& run) {
    CBadBlockSorting& engine = run.engine();
    if (!engine.restartController()) return false;
    // The restart's own answer says only that the controller is back; a drive whose firmware
    // finds no sound system blocks comes back with its disk off and holds no volume.
    std::uint32_t control = 0;
    if (engine.readReg32(engine.variant().diskControl, control) && (control & 0x200)) return true;
    run.log("Disk not enabled after the restart -- " + run.port());
    return false;
}

std::optional<ProgressPlan> beginWritingFlow(CardRun& run, FlowProgress& flow, const TProgressWrapper* wrapper) {
    const std::optional<ProgressPlan> plan = currentProgressPlan();
    // No usable plan, or a controller whose registers are unknown: nothing is written.
    if (!plan) {
        flow.fail(kErrPlanRefused);
        return std::nullopt;
    }
    if (!run.info()->config) {
        flow.fail(kErrNoConfiguration);
        return std::nullopt;
    }
    if (!run.bindVariant()) {
        flow.fail(kErrUnknownVariant);
        return std::nullopt;
    }
    run.bindSlot(wrapper);
    return plan;
}

OpenCardStages defaultOpenCardStages() {
    OpenCardStages stages;
    stages.sorting = runSortingStage;
    stages.readWriteTest = runReadWriteTestStage;
    return stages;
}

namespace {

class OpenCard {
public:
    OpenCard(CardRun& run, FlowProgress& flow, const ProgressPlan& plan, const OpenCardStages& stages,
             const MessageTarget* window)
        : run_(run), e_(run.engine()), f_(flow), plan_(plan), stages_(stages), window_(window) {}

    void run() {
        if (identification()) {
            firstErase();
            sorting();
            secondErase();
            if (lowLevel() && readWriteTest()) fat32();
        }
        f_.report(f_.ok() ? 200 : -5);
    }

private:
    mpInfoStruct* info() { return run_.info(); }
    TConfigManager* config() { return info()->config; }

    bool identification() {
        if (!e_.IdentifyFlash(info()->partName)) {
            f_.fail(kErrFlashUnknown);
            return false;
        }
        if (info()->expectedCeCount != e_.progressInfo()->ceCount) {
            f_.failOverwriting(kErrCeCount);
            return false;
        }
        run_.log("Read ID OK -- " + run_.port());
        odbtPrefix_ = (e_.odbtFolder() / e_.llfEntry().partName).string();
        f_.report(2);
        if (const std::uint32_t code = prepareProducedDevice(e_, plan_)) {
            f_.fail(code);
            return false;
        }
        if (!SetDiskRegisters(true, true, e_)) {
            f_.fail(kErrDeviceAccess);
            return false;
        }
        run_.log("Disable disk -- " + run_.port());
        return true;
    }

    bool erase(int start, int width, int mode) {
        if (!e_.IdentifyFlash(info()->partName)) return false;
        f_.stage("Erasing");
        return e_.EraseFlash(f_.wrapper(), f_.callback(), start, width, mode);
    }

    void firstErase() {
        if (!f_.ok() || plan_.erase1Width == 0) return;
        if (erase(plan_.erase1Start, plan_.erase1Width, plan_.erase1Mode)) {
            f_.report(plan_.erase1Start + plan_.erase1Width);
            return;
        }
        // The erase's own code stands when it wrote one; a failed command leaves none, and a
        // failed run always carries a code.
        f_.fail(kErrErase);
    }

    void sorting() {
        if (!f_.ok() || plan_.sortWidth == 0) return;
        e_.setLoadOdbt(true);
        const bool preSort = config()->getMpBin()->getEnablePreSort() != 0;
        f_.stage(preSort ? "Pre-Sorting" : "Sorting");
        SortingStageCall call{e_,          info(), f_.wrapper(), f_.callback(), odbtPrefix_, e_.binConfigPath(),
                              plan_.sortStart, plan_.sortWidth, preSort};
        _WrapperProgressInfo reportInfo = *e_.progressInfo();
        if (stages_.sorting && stages_.sorting(call, reportInfo)) return;
        f_.fail(preSort ? std::uint32_t(kErrRestart) : std::uint32_t(kErrSortingFailed), &reportInfo);
    }

    void secondErase() {
        if (!f_.ok() || plan_.erase2Width == 0) return;
        if (erase(plan_.erase2Start, plan_.erase2Width, plan_.erase2Mode)) f_.report(plan_.erase2Start + plan_.erase2Width);
        else f_.fail(kErrErase);
        run_.log("Erase finishes -- " + run_.port());
    }

    // False when the flow ends here (a failure, or a plan that stops after this stage).
    bool lowLevel() {
        if (!f_.ok() || plan_.llfWidth == 0) return false;
        const bool identified = e_.IdentifyFlash(info()->partName);
        // The stage runs whatever the identification gave; a failed one names the run (the
        // format of an unknown flash fails with its own code).
        if (!identified) f_.markFailed(kErrFlashCheck);
        f_.stage(plan_.sortWidth != 0 && plan_.fatWidth == 0 ? "Write DBLK" : "Low Level Format");
        if (plan_.sortWidth != 0 && plan_.fatWidth == 0) {
            e_.setLoadOdbt(true);
            if (!e_.RunWriteDBLK()) f_.fail(kErrLowLevelFormat);
            else if (!identified) f_.report(-5);
            else f_.report(plan_.llfStart + plan_.llfWidth);
            return false;
        }
        if (!e_.RunLowLevelFormat()) {
            f_.fail(kErrLowLevelFormat);
            return false;
        }
        run_.log("LLF finishes -- " + run_.port());
        // A format after a failed identification is no format to test or give volumes.
        if (!identified) {
            f_.report(-5);
            return false;
        }
        const bool restarted = restartAfterFormat(run_);
        run_.log("LLF reloaded-1 -- " + run_.port());
        if (!restarted) {
            f_.fail(kErrRestart);
            return false;
        }
        f_.report(plan_.llfStart + plan_.llfWidth);
        return true;
    }

    bool readWriteTest() {
        testEnabled_ = readWriteTestEnabled(info());
        if (!testEnabled_) return true;
        const bool passed = stages_.readWriteTest &&
                            stages_.readWriteTest(e_, f_.wrapper(), f_.callback(), info(), window_);
        if (!passed) {
            f_.fail(kErrReadWriteTest);
            return false;
        }
        f_.report(plan_.testStart + plan_.testWidth);
        return true;
    }

    void fat32() {
        if (!SetDiskRegisters(true, false, e_)) {
            f_.fail(kErrDeviceAccess);
            return;
        }
        if (!WriteCdromIfPresent(e_)) {
            f_.fail(kErrCdromImage);
            return;
        }
        if (!FormatFat32_WithPreCopy(e_, run_.device())) {
            f_.fail(kErrFat32);
            return;
        }
        run_.log("FAT32 OK -- " + run_.port());
        if (!testEnabled_) {
            f_.report(plan_.fatStart + plan_.fatWidth);
            return;
        }
        // With the read/write test the slot shows the FAT32 stage counting up.
        std::minstd_rand random(std::random_device{}());
        for (int k = plan_.fatStart; k <= plan_.fatStart + plan_.fatWidth; ++k) {
            f_.report(k);
            e_.pause(std::chrono::milliseconds(1 + int(random() % 10)));
        }
    }

    CardRun& run_;
    CBadBlockSorting& e_;
    FlowProgress& f_;
    const ProgressPlan& plan_;
    const OpenCardStages& stages_;
    const MessageTarget* window_;
    std::string odbtPrefix_;
    bool testEnabled_ = false;
};

}  // namespace

int runOpenCard(int byPath, char drive, const char* devicePath, TProgressWrapper* wrapper,
                WrapperProgressCallback callback, mpInfoStruct* info, const MessageTarget* window,
                const OpenCardStages& stages) {
    if (!info) return -1;
    CardRun run(byPath, drive, devicePath, info, "Open card stars!", true);
    run.log(std::string("D path: ") + (devicePath ? devicePath : "") + " -- " + run.port());
    if (!run.identify()) return -1;
    FlowProgress flow(run, wrapper, callback);
    flow.stage("");
    if (const std::optional<ProgressPlan> plan = beginWritingFlow(run, flow, wrapper))
        OpenCard(run, flow, *plan, stages, window).run();
    return 0;
}

}  // namespace usb3

CORVANE_EXPORT int OpenCardForUsb3(int byPath, char drive, char* devicePath, TProgressWrapper* wrapper,
                                   WrapperProgressCallback callback, mpInfoStruct* info, const MessageTarget* window) {
    try {
        return usb3::runOpenCard(byPath, drive, devicePath, wrapper, callback, info, window,
                                 usb3::defaultOpenCardStages());
    } catch (...) {
        // No exception leaves the library: the run ends failed.
        if (info) info->setFirstError(usb3::kErrLowLevelFormat);
        if (callback) callback(wrapper, -5, nullptr);
        return 0;
    }
}
