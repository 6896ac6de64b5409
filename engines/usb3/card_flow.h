#pragma once
// What the flow exports (open card, quality check, recovery) share once the prologue has run:
// the run's result flag with the first-error rule, the progress reports, and the two stages the
// open-card flow takes from other parts of the engine (the ECC-count sorting and the read/write
// test), passed in so that a test can put its own in their place.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "contracts/card_contracts.h"
#include "engines/usb3/card_exports.h"
#include "engines/usb3/progress_plan.h"

namespace usb3 {

// Codes of the flows besides those of the engine's steps.
enum FlowCode : std::uint32_t {
    kErrInfoPage16 = 0x6202,
    kErrQcSystemBlocks = 0x6203,
    kErrQcCdrom = 0x620C,
    kErrUsbSpeed = 0x620D,
    kErrQcPage1 = 0x6307,
    kErrQcVid = 0x6308,
    kErrQcPid = 0x6309,
    kErrQcVendorName = 0x630A,
    kErrQcProductName = 0x630B,
    kErrQcRevision = 0x630C,
    kErrQcManufacturer = 0x630D,
    kErrQcUsbProduct = 0x630E,
    kErrQcMpVersion = 0x630F,
    kErrQcFlashId = 0x6400,
    kErrSortingFailed = 0x6503,
    // A register the flow reads or writes did not answer (the device went away mid-run).
    kErrDeviceAccess = 0x6017,
    // The slot gave no configuration to run the flow with.
    kErrNoConfiguration = 0x6018,
};

// One flow's result flag and progress. Values go to the slot's callback with the engine's
// progress info unless another is given; a missing callback is skipped.
class FlowProgress {
public:
    FlowProgress(CardRun& run, TProgressWrapper* wrapper, WrapperProgressCallback callback)
        : run_(run), wrapper_(wrapper), callback_(callback) {}

    bool ok() const { return ok_; }
    void report(int value, _WrapperProgressInfo* info = nullptr);
    // ok := false; `code` into the record unless one is there; -5.
    void fail(std::uint32_t code, _WrapperProgressInfo* info = nullptr);
    // ok := false; `code` replaces any code there; -5.
    void failOverwriting(std::uint32_t code);
    // ok := false with no report (the flow reports -5 at its end); `code` unless one is there.
    void markFailed(std::uint32_t code);
    // The stage text the slot shows, and the engine mode (0: the callback copies the info).
    void stage(const char* text);
    TProgressWrapper* wrapper() const { return wrapper_; }
    WrapperProgressCallback callback() const { return callback_; }

private:
    CardRun& run_;
    TProgressWrapper* wrapper_;
    WrapperProgressCallback callback_;
    bool ok_ = true;
};

// The checks before a flow that writes: a usable progress plan, a configuration, a known
// controller variant; then the slot bound. Nothing (the failure reported) when one is missing.
std::optional<ProgressPlan> beginWritingFlow(CardRun& run, FlowProgress& flow, const TProgressWrapper* wrapper);

// After the identification: the code bank chosen, and a produced device (disk enabled) restarted
// with its info page kept when the plan formats. 0, or the code the flow fails with.
std::uint32_t prepareProducedDevice(CBadBlockSorting& engine, const ProgressPlan& plan);

// The restart after a low-level format. True only when the controller came back with its disk
// enabled, that is when its firmware found sound system blocks in what the format wrote.
bool restartAfterFormat(CardRun& run);

// What the open-card flow hands the ECC-count sorting.
struct SortingStageCall {
    CBadBlockSorting& engine;
    mpInfoStruct* info;
    TProgressWrapper* wrapper;
    WrapperProgressCallback callback;
    std::string odbtPrefix;           // Odbt folder and the part number
    std::filesystem::path binConfig;  // FlashBinConfig.cfg of the controller
    int start = 0, width = 0;
    bool preSort = false;
};
// True when the sorting passed; `reportInfo` receives the progress info its failure is
// reported with.
using SortingStageFn = std::function<bool(const SortingStageCall& call, _WrapperProgressInfo& reportInfo)>;
// The read/write test after a successful format: false on a failed test (its code written).
using ReadWriteStageFn = std::function<bool(CBadBlockSorting& engine, TProgressWrapper* wrapper,
                                            WrapperProgressCallback callback, mpInfoStruct* info,
                                            const MessageTarget* window)>;

struct OpenCardStages {
    SortingStageFn sorting;
    ReadWriteStageFn readWriteTest;
};
// The library's own stages.
OpenCardStages defaultOpenCardStages();

// The flows behind the exports (the exports pass the library's own stages).
int runOpenCard(int byPath, char drive, const char* devicePath, TProgressWrapper* wrapper,
                WrapperProgressCallback callback, mpInfoStruct* info, const MessageTarget* window,
                const OpenCardStages& stages);
int runQcCard(int byPath, char drive, const char* devicePath, TProgressWrapper* wrapper,
              WrapperProgressCallback callback, mpInfoStruct* info, bool inProduction);
int runRecoveryCard(int byPath, char drive, const char* devicePath, TProgressWrapper* wrapper,
                    WrapperProgressCallback callback, mpInfoStruct* info);

// The item checks of the quality check in production: the comparisons of U-block page 1.
namespace qc {
// The device's text: the field up to its first zero byte.
std::string fieldText(const std::uint8_t* page, std::size_t offset, std::size_t length);
// Both texts cut at their first blank.
bool sameFirstWord(const std::string& device, const std::string& configured);
// The 16-bit id at `offset` (low byte first) against a configured hexadecimal text of one to
// four digits, compared as numbers; a text that is no such number never matches.
bool sameUsbId(const std::uint8_t* page, std::size_t offset, const std::string& configured);
}  // namespace qc

}  // namespace usb3
