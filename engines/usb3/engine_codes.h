#pragma once
// Error codes the USB 3.0 engine writes into the slot's record, and the fixed values of the
// controller it talks to.
#include <cstdint>

namespace usb3 {

// Codes of the flows and engine steps.
enum EngineCode : std::uint32_t {
    kErrFlashUnknown = 0x1F,
    kErrUserStop = 0x6000,
    kErrCeCount = 0x6001,
    kErrErase = 0x6002,  // an erase stage failed and the erase named no code
    kErrFlashCheck = 0x6003,
    kErrCapacity = 0x6004,
    kErrLowLevelFormat = 0x6005,
    kErrRestart = 0x6006,
    kErrDefectTables = 0x6007,
    kErrDdrCheck = 0x600D,
    kErrCdromImage = 0x600E,
    kErrFat32 = 0x6100,
    kErrSerialWrite = 0x6101,
    kErrSerialCheck = 0x6102,
    kErrQcDiskDisabled = 0x6200,
    kErrQcFirstRestart = 0x6201,
    kErrReadWriteTest = 0x6300,
    kErrEraseCmNoTables = 0x6500,
    kErrSortTooManyBad = 0x6501,
    kErrSortUnknownFlash = 0x6502,
    kErrSortProgram = 0x6504,
    kErrSortRead = 0x6505,
    kErrSortFile = 0x6506,
    // Failures the codes above do not name: a run that meets one stops with a code of its own
    // rather than going on or ending without one.
    kErrPlanRefused = 0x6010,       // no valid progress plan for the run
    kErrUnknownVariant = 0x6011,    // the controller variant is none of the known ones
    kErrNoChipEnable = 0x6012,      // no chip enable answered
    kErrIdCommand = 0x6013,         // the device did not answer the identification command
    kErrEraseListOverflow = 0x6014, // more erase failures than a bad-block list holds
    kErrDefectTable = 0x6015,       // a stored defect table with a count beyond its size
    kErrLlfEntry = 0x6016,          // the flash's entry in the LLF configuration is malformed
};

// Controller registers and memory windows.
namespace reg {
constexpr std::uint32_t kVariantA = 0x70200;
constexpr std::uint32_t kVariantB = 0x200;
constexpr std::uint32_t kControllerName = 0xFCB014;
constexpr std::uint32_t kFlashStatus = 0xFCB010;
constexpr std::uint32_t kFlashControl = 0xFCB000;
constexpr std::uint32_t kFlashConfig = 0xFCB004;
constexpr std::uint32_t kInterfaceMode = 0xFC4098;
constexpr std::uint32_t kCodePulse = 0xFC3030;
constexpr std::uint32_t kSelect = 0xFC435C;
constexpr std::uint32_t kPageTag = 0xFC4160;
constexpr std::uint32_t kLinkSpeed = 0xFC8008;
constexpr std::uint32_t kMailbox = 0xF60000;
constexpr std::uint32_t kFlashIdWindow = 0xF60004;
constexpr std::uint32_t kRestartTrigger = 0xF60003;
constexpr std::uint32_t kKeepPageValue = 0xF60010;
constexpr std::uint32_t kEraseFailures = 0xF63000;
constexpr std::uint32_t kTaskReply = 0xF80000;
constexpr std::uint32_t kRestartSource = 0xFCA030;
constexpr std::uint32_t kRestartTable = 0xFCA010;
}  // namespace reg

constexpr std::uint32_t kVariantV1Value = 0x9414;
constexpr std::uint32_t kVariantV2Value = 0x6417;

}  // namespace usb3
