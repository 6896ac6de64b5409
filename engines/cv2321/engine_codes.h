#pragma once
// Error codes the CV2321 engine writes into the slot's record when a run fails, and the fixed
// controller addresses it works with. Every failure of a run carries one of these codes, so the
// slot never shows a failed run as "0000".
#include <cstdint>

namespace cv2321 {

enum EngineCode : std::uint32_t {
    kErrIdCommand = 0x4401,      // the device did not answer the identification command
    kErrNoLlfRecord = 0x4402,    // no usable LLF configuration record for the flash
    kErrGeometry = 0x4403,       // the record's geometry or the chip enables cannot be served
    kErrMissingFile = 0x4404,    // a code, sentry or configuration file of the run is missing
    kErrErase = 0x4405,          // a command of the erase stage failed
    kErrBadColumns = 0x4406,     // a command of the bad-column scan failed
    kErrBadBlockLists = 0x4407,  // the bad-block lists could not be collected
    kErrNoConfigBlock = 0x4408,  // no block can hold the configuration area
    kErrNoSystemBlock = 0x4409,  // a chip enable has no good block in its first group
    kErrFormatParams = 0x440A,   // the format parameters of the flash are out of range
    kErrFormatWrite = 0x440B,    // a command of the low-level format failed
    kErrVerify = 0x440C,         // a page read back differs from what was written
    kErrSafePages = 0x440D,      // the safe pages ran out before a structure was written
    kErrCodeDownload = 0x440E,   // the code download was not carried
    kErrRunAborted = 0x440F,     // the run stopped on an unexpected error of the engine itself
};

// Controller registers and memory windows the engine uses.
namespace reg {
constexpr std::uint32_t kStrobe = 0xFC3030;
constexpr std::uint32_t kCeEnable = 0xFC4018;
constexpr std::uint32_t kConfigMatch = 0xFC4020;
constexpr std::uint32_t kSubPlaneA = 0xFC4044;
constexpr std::uint32_t kSubPlaneB = 0xFC405C;
constexpr std::uint32_t kSubPlaneC = 0xFC4060;
constexpr std::uint32_t kInterface = 0xFC407C;
constexpr std::uint32_t kInterfaceTiming = 0xFC4088;
constexpr std::uint32_t kInterfaceWidth = 0xFC408C;
constexpr std::uint32_t kResetControl = 0xFC4090;
constexpr std::uint32_t kRegisterPairA = 0xFC4098;
constexpr std::uint32_t kSeed = 0xFC4108;  // six words up to 0xFC411C
constexpr std::uint32_t kPageTag = 0xFC4160;
constexpr std::uint32_t kCeSelect = 0xFC435C;
constexpr std::uint32_t kSlcWrite = 0xFC43F4;
constexpr std::uint32_t kFlashControl = 0xFCB000;
constexpr std::uint32_t kRegisterPairB = 0xFCB004;
constexpr std::uint32_t kFlashStatus = 0xFCB010;
constexpr std::uint32_t kMailbox = 0xF60000;
constexpr std::uint32_t kRunReport = 0xF63000;
}  // namespace reg

}  // namespace cv2321
