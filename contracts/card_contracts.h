#pragma once
// What the programs and the separately built card libraries share: the per-slot records, the
// progress callback, the objects the libraries hand out and the exported entry points. The
// handler plug-ins have their own contract (contracts/handler_plugin.h). Every deliverable
// builds against this one header, so the layouts and the order of the virtual operations
// cannot drift apart.
//
// Records that leave the process or reach a device or file keep an exact layout, pinned below.
// Records that hold pointers stay inside the process and get 8-byte pointer fields.
//
// Slot threads and the libraries' worker threads share the progress record and the values of
// the per-slot record that the other side polls; those fields are atomics of the same size.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/message_target.h"
#include "platform/window_messages.h"

class TDeviceSession;
class TConfigManager;

// Entry points of card libraries: C linkage, visible although the library is built
// with hidden visibility. No exception may leave them.
#ifndef CORVANE_EXPORT
#define CORVANE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// ---- Progress -----------------------------------------------------------------------------

// Three values a card library passes with every progress call.
struct _WrapperProgressInfo {
    std::int32_t ceCount;   // detected CE count
    std::int32_t capacity;  // capacity in 512-byte sectors
    std::int32_t other;     // not read by the slot
};
static_assert(sizeof(_WrapperProgressInfo) == 12);
static_assert(offsetof(_WrapperProgressInfo, capacity) == 4);

// The progress record of a slot: written by the library (through the callback and directly),
// polled by the slot's progress thread.
struct TProgressWrapper {
    static constexpr std::size_t kStageTextSize = 260;

    std::atomic<std::int32_t> value{0};      // position; -5 = failed
    std::atomic<std::int32_t> stepTotal{0};  // steps of a counted stage; 100 while sorting
    std::atomic<std::int32_t> stepsDone{0};
    std::atomic<std::int32_t> rangeHigh{0};  // top of the slot's range (200)
    std::atomic<char> stageText[kStageTextSize] = {};
    std::atomic<std::int32_t> ceCount{0};
    std::atomic<std::int32_t> capacity{0};  // 512-byte sectors
    std::atomic<std::int32_t> reserved{0};

    // Value, step total, stage text, CE count, capacity and reserved to 0; steps done and range
    // high stay.
    void reset() {
        value = 0;
        stepTotal = 0;
        setStageText("");
        ceCount = 0;
        capacity = 0;
        reserved = 0;
    }
    // Cut to 259 characters; always terminated.
    void setStageText(const char* text) {
        std::size_t n = text ? std::strlen(text) : 0;
        if (n > kStageTextSize - 1) n = kStageTextSize - 1;
        for (std::size_t i = 0; i < n; ++i) stageText[i].store(text[i], std::memory_order_relaxed);
        stageText[n].store('\0', std::memory_order_release);
    }
    std::string getStageText() const {
        std::string out;
        for (std::size_t i = 0; i < kStageTextSize; ++i) {
            char c = stageText[i].load(std::memory_order_acquire);
            if (c == '\0') break;
            out += c;
        }
        return out;
    }
};
static_assert(std::atomic<std::int32_t>::is_always_lock_free && sizeof(std::atomic<std::int32_t>) == 4);
static_assert(sizeof(std::atomic<char>) == 1);

// The progress callback the slot gives the libraries; they always pass back the wrapper they
// were given.
using WrapperProgressCallback = void (*)(TProgressWrapper* wrapper, int value, _WrapperProgressInfo* info);

// The slot's callback: stores the value; unless the info is null or a counted stage runs, copies
// the detected CE count and capacity (each only when it differs).
inline void wrapperProgressCallback(TProgressWrapper* wrapper, int value, _WrapperProgressInfo* info) {
    if (wrapper == nullptr) return;
    wrapper->value = value;
    if (info == nullptr || wrapper->stepTotal != 0) return;
    if (wrapper->ceCount != info->ceCount) wrapper->ceCount = info->ceCount;
    if (wrapper->capacity != info->capacity) wrapper->capacity = info->capacity;
}

// ---- Per-slot record of the card exports ----------------------------------------------------

// The code of a run whose card library reported a failure without naming one: shown, logged and
// answered to a handler as this, never as 0, which a handler reads as a pass.
constexpr std::uint32_t kRunFailedWithoutCode = 0x7180;

// One per slot, filled by the slot's worker before each call. Field order as the libraries
// expect it; pointer fields are 8 bytes.
struct mpInfoStruct {
    static constexpr std::size_t kPartNameSize = 64;
    static constexpr std::size_t kControllerNameSize = 68;
    static constexpr std::size_t kVersionTextSize = 260;

    std::int32_t slotIndex = 0;  // 0..15, "usb:%02X" in the libraries' logs
    std::uint8_t reserved0[4] = {};
    char* serialNumber = nullptr;  // the slot's 64-character serial-number text
    char partName[kPartNameSize] = {};
    char controllerName[kControllerNameSize] = {};  // written by GetControllerId
    TConfigManager* config = nullptr;
    std::atomic<std::int32_t> stopRequest{0};   // 1 = stop; the library clears it
    std::atomic<std::uint32_t> errorCode{0};    // first error stays
    std::uint8_t reserved1[8] = {};
    std::int32_t usbVendorId = 0;
    std::int32_t expectedCeCount = 0;
    char versionText[kVersionTextSize] = {};
    std::atomic<std::uint32_t> capacity{0};  // 512-byte sectors
    std::atomic<std::int32_t> sortingClass{0};
    std::atomic<std::int32_t> sortingValue{0};
    std::int32_t dateCode = 0;
    std::uint8_t clearChipTable = 0;
    std::uint8_t reserved2[4] = {};

    // Writes `code` unless an error is already there; answers whether it was written.
    bool setFirstError(std::uint32_t code) {
        std::uint32_t none = 0;
        return errorCode.compare_exchange_strong(none, code);
    }
};

// ---- File Production: open-card objects -------------------------------------------------------

struct TSortingResult;     // result record of the sorting phase
struct TFileSystemResult;  // result record of the file-system phase

// The open-card object of file Production. The order of the operations is the order of the
// library's table of virtual functions. Objects are destroyed only by the library's close
// functions, never through this interface.
class TOpenCard {
public:
    virtual void stop() = 0;
    virtual bool runSorting() = 0;
    virtual bool runProduction() = 0;
    virtual void setFlashListIndex(std::int32_t index) = 0;
    virtual void setDeviceContext(TDeviceSession* session) = 0;
    virtual void setPortIndex(std::int32_t index) = 0;
    virtual void setWindow(const MessageTarget* window) = 0;
    virtual void setFdmPath(const char* path) = 0;
    virtual void setFdmPath2(std::string path) = 0;
    virtual void setCodeBaseIndex(std::int32_t index) = 0;
    virtual void setSkipFdm(std::int32_t value) = 0;
    virtual void setDensity(std::int32_t value) = 0;
    virtual void setDensityOption(std::int32_t value) = 0;
    virtual void setSortParameter1(std::int32_t value) = 0;
    virtual void setSortParameter2(std::int32_t value) = 0;
    virtual void setSortParameter3(std::int32_t value) = 0;
    virtual void setSortParameter4(std::int32_t value) = 0;
    virtual void setUseSortResult(std::int32_t value) = 0;
    virtual void setSortResultRecord(TSortingResult* record) = 0;
    virtual void setConfig(TConfigManager* config) = 0;
    virtual TSortingResult* getSortingResult() = 0;
    virtual TFileSystemResult* getFileSystemResult() = 0;
    virtual std::uint32_t getSortingElapsed() = 0;
    virtual std::uint32_t getProductionElapsed() = 0;

protected:
    TOpenCard() = default;
    ~TOpenCard() = default;
    TOpenCard(const TOpenCard&) = delete;
    TOpenCard& operator=(const TOpenCard&) = delete;
};

// Phase ids of the phase messages (WM_PHASE_START, WM_PHASE_PROGRESS, WM_PHASE_DONE).
enum TPhaseId : std::uint32_t {
    kPhaseSorting = 10,
    kPhaseErasing = 20,
    kPhaseLowLevelFormat = 30,
    kPhaseFdm = 40,
    kPhaseFileSystem = 50,
    kPhaseVerifying = 60,
};
constexpr std::uint32_t kPhaseStoppedStatus = 900;

// ---- File Tessal: system-block search ------------------------------------------------------

// The slot's record filled by ITessal::getResult; only these positions are written.
struct TTessalResult {
    std::uint8_t reserved0[16] = {};
    std::uint32_t total = 0;       // 16
    std::uint32_t blockCount = 0;  // 20
    std::uint8_t reserved1[16] = {};
    std::uint8_t parameter1 = 0;  // 40
    std::uint8_t parameter2 = 0;  // 41
    std::uint8_t reserved2[18] = {};
    std::uint8_t kind = 0;  // 60: 1 = a block was found
    std::uint8_t reserved3[3] = {};
};
static_assert(offsetof(TTessalResult, total) == 16 && offsetof(TTessalResult, blockCount) == 20);
static_assert(offsetof(TTessalResult, parameter1) == 40 && offsetof(TTessalResult, kind) == 60);

class ITessal {
public:
    virtual void setSlotContext(TDeviceSession* session) = 0;
    virtual void setConfig(TConfigManager* config) = 0;
    virtual bool hasInfoBlock() = 0;
    virtual bool search() = 0;
    virtual bool searchAndCheck() = 0;
    virtual bool getInfoBlock(void* destination, std::uint32_t length) = 0;
    virtual bool getFoundPage(void* destination, std::uint32_t length) = 0;
    virtual bool getResult(TTessalResult* result) = 0;
    // Sectors of 512 bytes (low word first, high word 0).
    virtual bool getCapacity(std::uint64_t* sectors) = 0;

protected:
    // Destroyed by the library's close function only.
    virtual ~ITessal() = default;
};

// ---- Bridge record ---------------------------------------------------------------------------

// The record the main window and the bridge program exchange (it leaves the process). The body
// at offset 3 is read by command: slot bytes, file name, address fields or four texts.
struct TBridgeRecord {
    static constexpr std::size_t kSize = 516;
    static constexpr std::size_t kBodySize = 512;
    static constexpr std::size_t kSlotCount = 16;
    static constexpr std::size_t kTextSize = 32;
    // Positions inside the body (the record offset minus 3).
    static constexpr std::size_t kAddressFlagAt = 0;  // record offset 3
    static constexpr std::size_t kIpv4At = 16;        // record offset 19
    static constexpr std::size_t kPortAt = 80;        // record offset 83, big-endian

    std::uint8_t commandBytes[2];  // little-endian
    std::uint8_t echoRequest;
    std::uint8_t body[kBodySize];
    std::uint8_t acknowledge;

    std::uint16_t command() const { return std::uint16_t(commandBytes[0] | (commandBytes[1] << 8)); }
    void setCommand(std::uint16_t code) {
        commandBytes[0] = std::uint8_t(code);
        commandBytes[1] = std::uint8_t(code >> 8);
    }
    std::uint8_t* slotBytes() { return body; }
    const std::uint8_t* slotBytes() const { return body; }
    // The configuration file name of command 16, zero-terminated within the body.
    std::string fileName() const {
        std::size_t n = 0;
        while (n < kBodySize && body[n] != 0) ++n;
        return std::string(reinterpret_cast<const char*>(body), n);
    }
    std::uint8_t* ipv4() { return body + kIpv4At; }
    const std::uint8_t* ipv4() const { return body + kIpv4At; }
    std::uint16_t port() const { return std::uint16_t((body[kPortAt] << 8) | body[kPortAt + 1]); }
    void setPort(std::uint16_t value) {
        body[kPortAt] = std::uint8_t(value >> 8);
        body[kPortAt + 1] = std::uint8_t(value);
    }
    // Text n (0 to 3) of command 80, 32 bytes at record offsets 3, 35, 67 and 99.
    std::uint8_t* text(std::size_t n) { return body + n * kTextSize; }
};
static_assert(sizeof(TBridgeRecord) == TBridgeRecord::kSize);
static_assert(offsetof(TBridgeRecord, echoRequest) == 2);
static_assert(offsetof(TBridgeRecord, body) == 3);
static_assert(offsetof(TBridgeRecord, body) + TBridgeRecord::kIpv4At == 19);
static_assert(offsetof(TBridgeRecord, body) + TBridgeRecord::kPortAt == 83);
static_assert(offsetof(TBridgeRecord, acknowledge) == 515);

// Bridge commands.
enum TBridgeCommand : std::uint16_t {
    kBridgeAcknowledge = 0,
    kBridgeLoadConfig = 16,
    kBridgeNoOperation = 17,
    kBridgeStop = 32,
    kBridgeStartByMask = 48,
    kBridgeSlotStatus = 64,
    kBridgeSetTexts = 80,
    kBridgeExit = 96,
    kBridgeAnnounceAddress = 112,
};

// ---- Exported entry points, as the callers bind them ------------------------------------------

// File Arvolt (USB 3.0 card engine). `drive` is used only when `byPath` is 0; the programs
// always pass 1 and the device path.
using SetMpPgsInfoFn = void (*)(std::int32_t planType, std::int32_t low, std::int32_t high);
using OpenCardForUsb3Fn = int (*)(int byPath, char drive, char* devicePath, TProgressWrapper* wrapper,
                                  WrapperProgressCallback callback, mpInfoStruct* info,
                                  const MessageTarget* window);
using QcCardForUsb3QcInMpFn = int (*)(int byPath, char drive, char* devicePath, TProgressWrapper* wrapper,
                                      WrapperProgressCallback callback, mpInfoStruct* info);
using QcCardForUsb3Fn = QcCardForUsb3QcInMpFn;
using RecoveryCardForUsb3Fn = QcCardForUsb3QcInMpFn;
using UpdateSn2UblkFn = int (*)(int byPath, char drive, char* devicePath, mpInfoStruct* info);
using GetControllerIdFn = int (*)(int byPath, char drive, char* devicePath, mpInfoStruct* info);
using GetCountOfOdbtFn = int (*)(int byPath, char drive, char* devicePath, mpInfoStruct* info,
                                 std::uint8_t* firstCounters /*8 bytes*/, std::uint8_t* secondCounters /*8 bytes*/);

// File Brisel (CV2321 open-card engine): true when the device was produced.
using OpenCardForCv2321Fn = bool (*)(char* devicePath, TProgressWrapper* wrapper,
                                     WrapperProgressCallback callback, mpInfoStruct* info);

// File Production.
using OpenCardCreateFn = TOpenCard* (*)();
using OpenCardReleaseFn = void (*)(TOpenCard* card);

// File Tessal.
using TessalCreateFn = ITessal* (*)();
using TessalReleaseFn = void (*)(ITessal* search);

// Library file names (looked up in the program folder) and the names of their entry points.
namespace card_library {
constexpr const char* kArvolt = "libArvolt.so";
constexpr const char* kBrisel = "libBrisel.so";
constexpr const char* kProduction = "libProduction.so";
constexpr const char* kTessal = "libTessal.so";

constexpr const char* kSetMpPgsInfo = "SetMpPgsInfo";
constexpr const char* kOpenCardForUsb3 = "OpenCardForUsb3";
constexpr const char* kQcCardForUsb3QcInMp = "QcCardForUsb3_QcInMp";
constexpr const char* kQcCardForUsb3 = "QcCardForUsb3";
constexpr const char* kRecoveryCardForUsb3 = "RecoveryCardForUsb3";
constexpr const char* kUpdateSn2Ublk = "UpdateSn2Ublk";
constexpr const char* kGetControllerId = "GetControllerId";
constexpr const char* kGetCountOfOdbt = "getCountOfODBT";
constexpr const char* kOpenCardForCv2321 = "OpenCardForCV2321";

constexpr const char* kOpenCardCv2311 = "openCardCv2311";
constexpr const char* kCloseCardCv2311 = "closeCardCv2311";
constexpr const char* kOpenCardCv4416A = "openCardCv4416A";
constexpr const char* kCloseCardCv4416A = "closeCardCv4416A";
constexpr const char* kOpenCardCv4426A = "openCardCv4426A";
constexpr const char* kCloseCardCv4426A = "closeCardCv4426A";
constexpr const char* kTessalCv4416 = "tessalCv4416";
constexpr const char* kCloseSearchCv4416 = "closeSearchCv4416";
}  // namespace card_library
