/*
 * Runs one quality check for a slot and turns its end into a pass or a failure. prepare() fills
 * the record and wrapper that call() then hands to the card library, so it has to come first.
 * While the check runs, the library reports positions through TUsbSlot::progressCallback;
 * endsRun() tells which value is the last, showProgress() draws a position and finish() draws the
 * verdict. The flow has no fields of its own: what passes between the steps is kept in TSlotRun.
 */
#include "checkline/qc_flow.h"

#include <cstdio>
#include <optional>

#include "base/run_settings.h"
#include "controller/controller_identity.h"
#include "controller/device_session.h"
#include "frame/text_format.h"
#include "frame/usb_slot.h"
#include "platform/library_loader.h"

namespace checkline {

namespace {

// Colours hold red in the lowest byte, then green, then blue: 0x0080FF is red FF, green 80, blue
// 00.
constexpr std::uint32_t kOrange = 0x0080FF;
constexpr std::uint32_t kGreen = 0x008000;
constexpr std::uint32_t kRed = 0x0000FF;
constexpr int kAlignCentre = 1;
constexpr const char* kInfoLine = "%s\n%s, CE: %d \n";

class TQualityCheckFlow : public IRunFlow {
public:
    void prepare(TSlotRun& run, TUsbSlot&) override {
        mpInfoStruct& r = run.record;
        r.slotIndex = run.slotIndex;
        r.serialNumber = run.serialNumber;
        // snprintf cuts a name that is longer than the field and still terminates it.
        std::snprintf(r.partName, sizeof r.partName, "%s", ::enginePartName(run.partNumber).c_str());
        // With flash detection the count comes from the entry, otherwise from the open session;
        // without a session it is 0.
        r.expectedCeCount = run.flashDetect ? run.entryCeCount : (run.session ? run.session->getCeCount() : 0);
        // No CE-map preset: the check must find the chips the drive really has, or a drive with
        // another chip count would be taken for the expected one.
        r.clearChipTable = 0;
        r.usbVendorId = run.usbVendorId;
        r.config = run.config;
        // The engine compares what it detects against this first reported value.
        run.wrapper.ceCount = r.expectedCeCount;
        // Called by hand at position 0, before the library runs, so the wrapper must already hold
        // the expected count.
        TUsbSlot::progressCallback(&run.wrapper, 0, nullptr);
    }

    // Each reason for not checking has its own outcome, and the slot is marked as started only
    // once all of them are ruled out. Called means just that the library function was entered and
    // came back: its verdict arrives through the progress values and the record, not through this
    // return value.
    TCallOutcome call(TSlotRun& run, TUsbSlot& slot) override {
        const std::optional<int> plan = planTypeFor(run.mpOption, run.readWriteTest);
        if (!plan) return TCallOutcome::NoPlanType;
        auto library = platform::DynamicLibrary::open(card_library::kArvolt);
        if (!library) return TCallOutcome::LibraryMissing;
        // This export is optional: without it the check still runs, only no plan is set.
        if (auto setPlan = library->function<SetMpPgsInfoFn>(card_library::kSetMpPgsInfo))
            setPlan(*plan, run.rangeLow, run.rangeHigh);
        auto check = library->function<QcCardForUsb3Fn>(card_library::kQcCardForUsb3);
        if (!check) return TCallOutcome::ExportMissing;
        // Tested after the library is loaded and given its plan, so a device of another controller
        // still goes through both steps.
        if (run.controllerId != kControllerIdCv4411) return TCallOutcome::NotRunnable;
        slot.markRunStarted();
        auto path = writableText(run.devicePath);
        check(1, 0, path.data(), &run.wrapper, &TUsbSlot::progressCallback, &run.record);
        return TCallOutcome::Called;
    }

    // With a range of 0 to 200, the values 10, 100 and 140 go on, while 200 and -5 end the run.
    bool endsRun(const TSlotRun& run, int value) const override { return value == -5 || value == run.rangeHigh; }

    void showProgress(TSlotRun& run, TUsbSlot& slot, int value) override {
        slot.drawForRun(run, [&] {
            const std::string info = slot.getInfoText();
            slot.panel().update([&](TSlotPanelState& s) {
                s.pos = value;
                s.barColor = kOrange;
                if (s.text != info) s.text = info;
            });
            slot.refreshCeAndCapacity(run, true, kInfoLine);
        });
    }

    void finish(TSlotRun& run, TUsbSlot& slot) override {
        // A pass that left an error code is no pass; the engine's code is what is shown.
        if (run.ended.load() == -5 || run.record.errorCode.load() != 0) {
            // Fills in a code only where the library left none: a run of 10, -5 shows 7180, while
            // one that left 6001 keeps 6001.
            run.record.setFirstError(slot_error::kFailedWithoutCode);
            failed(run, slot);
            return;
        }
        // Comes before anything is drawn as passed: a run that was stopped but still reached the
        // top of its range shows the stop.
        if (slot.endIfStopped(run)) return;
        slot.drawForRun(run, [&] {
            slot.refreshCeAndCapacity(run, true, kInfoLine);
            const std::string text = formatText("%s\nOperation is OK", slot.getInfoText().c_str());
            slot.panel().update([&](TSlotPanelState& s) {
                s.pos = run.rangeHigh;
                s.barColor = kGreen;
                s.text = text;
                s.textAlign = kAlignCentre;
            });
            run.passed = true;
            slot.setErrorCode(0);
            slot.setStateQuietly(TUsbSlot::kFinished);
        });
    }

    bool isProductionRun() const override { return false; }

private:
    // Reads the error code from the record for both text and slot, so the code must be in place
    // before this is called.
    static void failed(TSlotRun& run, TUsbSlot& slot) {
        slot.clearRunStarted();
        run.record.stopRequest = 0;
        slot.drawForRun(run, [&] {
            slot.refreshCeAndCapacity(run, false, kInfoLine);
            const std::string text =
                formatText("%s\nError Code: %04X", slot.getInfoText().c_str(), run.record.errorCode.load());
            slot.panel().update([&](TSlotPanelState& s) {
                s.barColor = kRed;
                s.pos = s.rangeHigh;
                s.text = text;
                s.textAlign = kAlignCentre;
            });
            slot.setErrorCode(run.record.errorCode.load());
            slot.setStateQuietly(TUsbSlot::kFailed);
        });
    }
};

}  // namespace

// Gives each run a new flow and looks at nothing in the run; call() is what turns other
// controllers away.
std::unique_ptr<IRunFlow> chooseQualityCheckFlow(const TSlotRun&) { return std::make_unique<TQualityCheckFlow>(); }

}  // namespace checkline
