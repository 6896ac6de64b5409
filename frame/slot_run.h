#pragma once
// One run of a card flow on one slot: what the slot captured when the run was started, the two
// records the card library writes, and what it reported. The run owns its share of the device
// session, so the session lives as long as the run, whatever happens to the slot's device.
//
// A run flow is what differs between programs and controllers: which library and export a run
// calls, how the records are filled, how progress is shown and how the end is decided. The slot
// picks a flow per run through its flow chooser.
#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "contracts/card_contracts.h"
#include "frame/drive_claim.h"

class TDeviceSession;
class TConfigManager;
class TUsbSlot;
class IRunFlow;
struct TSlotRun;

// The progress record handed to the library, with the way back to its run: the callback gets
// the wrapper pointer it was given and finds the run through it.
struct TRunProgress : TProgressWrapper {
    TSlotRun* run = nullptr;
};

// How a card call went, before any progress is looked at.
enum class TCallOutcome {
    Called,          // the export ran and returned
    LibraryMissing,  // the library could not be loaded
    ExportMissing,   // the library lacks the export
    NotRunnable,     // the flow cannot run this device (controller id)
    NoPlanType,      // no MP option is chosen, so the engine would get no plan
    DeviceMoved,     // the slot's port holds another device (or none) now: nothing was touched
};

struct TSlotRun {
    static constexpr int kNoValue = INT32_MIN;
    static constexpr std::size_t kSerialNumberSize = 64;

    // Captured by TUsbSlot::start on the caller's thread.
    TUsbSlot* slot = nullptr;
    IRunFlow* flow = nullptr;  // set by the worker before the call
    int slotIndex = -1;
    std::string devicePath;
    std::shared_ptr<TDeviceSession> session;
    // The run's claim of its drive, from its start to its end: no other run works on the drive
    // meanwhile, of this program or another.
    std::unique_ptr<TDriveClaim> claim;
    std::uint64_t deviceGeneration = 0;  // the slot's device when the run started
    std::int32_t controllerId = 0;
    std::string controllerName;
    std::string partNumber;      // part number of the selected flash-list entry
    int entryCeCount = 0;        // CE count of the selected entry
    int ceCount = 0;             // the slot's CE count
    bool flashDetect = false;    // PRODUCTION FLASH_DETECT
    int mpOption = -1;           // Misc page MP option
    bool readWriteTest = false;  // Production page "Enable ReadWriteTest"
    int runTypeOverride = 0;
    bool handlerStarted = false;
    bool qualityCheck = false;   // QC_Check_Item Enable_QC
    int rangeLow = 0;
    int rangeHigh = 200;
    std::string versionText;
    std::int32_t usbVendorId = 0;
    TConfigManager* config = nullptr;

    // The window handed to the run's library, its own: what the library posts after the slot let
    // go of the run's device draws nothing (set by the worker around the call).
    const MessageTarget* window = nullptr;

    // Written by the library.
    TRunProgress wrapper;
    mpInfoStruct record;
    char serialNumber[kSerialNumberSize] = {};

    // What the library reported. `ended` latches the first value that ends the run, so a value
    // that lasts a moment is never missed.
    std::atomic<int> lastValue{kNoValue};
    std::atomic<int> ended{kNoValue};
    std::atomic<bool> readWriteTestSeen{false};

    // The outcome, written by the worker at the end.
    TCallOutcome outcome = TCallOutcome::Called;
    bool passed = false;
    std::string serialWritten;  // the number the device took in this run, or empty
    std::uint32_t count = 0;    // the run's number among all counted runs (0: not counted)

    TSlotRun() { wrapper.run = this; }
    TSlotRun(const TSlotRun&) = delete;
    TSlotRun& operator=(const TSlotRun&) = delete;
};

class IRunFlow {
public:
    virtual ~IRunFlow() = default;

    // Fills the records before the call (on the slot's worker thread).
    virtual void prepare(TSlotRun& run, TUsbSlot& slot) = 0;
    // Loads the library, calls its export and frees it again.
    virtual TCallOutcome call(TSlotRun& run, TUsbSlot& slot) = 0;
    // Whether a progress value ends the run.
    virtual bool endsRun(const TSlotRun& run, int value) const = 0;
    // Shows a new progress value (on the thread of the library's callback).
    virtual void showProgress(TSlotRun& run, TUsbSlot& slot, int value) = 0;
    // Decides and shows the end once the call returned with a value that ends the run.
    virtual void finish(TSlotRun& run, TUsbSlot& slot) = 0;
    // Open-card runs count, log a production line and clear the run-type override.
    virtual bool isProductionRun() const = 0;
};

// The part name the USB 3.0 engine checks: without its last two characters when it holds "x2"
// or "x4".
std::string enginePartName(const std::string& part);
// What every card flow puts into the record before its call: the slot, the serial-number
// buffer, `partName`, the expected CE count, the vendor id, the version text, the configuration.
void fillCardRecord(TSlotRun& run, const std::string& partName);

// The flow of a run for a controller id, or none when the program runs nothing on it.
using TRunFlowChooser = std::function<std::unique_ptr<IRunFlow>(const TSlotRun& run)>;
