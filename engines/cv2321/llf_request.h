#pragma once
// The LLF request: the 64-byte block the engine writes to the controller's mailbox to start one
// of the controller's own flash operations. The fields are kept between requests; each stage
// clears them and sets what it needs.
#include <array>
#include <cstdint>

namespace cv2321 {

// Operations and the steps of operation 0.
enum LlfOperation : std::uint8_t { kOpFlashStep = 0, kOpInterfaceSetup = 1, kOpStartCode = 0xFF };
enum LlfStep : std::uint8_t {
    kStepErase = 0,
    kStepBadBlocks = 2,
    kStepPageProgram = 3,
    kStepConfigLoad = 4,
    kStepBadColumnScan = 5,
    kStepBadColumnLoad = 6,
};
constexpr std::uint8_t kLlfMarker = 0x5A;
constexpr std::uint8_t kInterfaceSetupValue = 13;
constexpr std::uint8_t kFormatPhase = 3;
constexpr std::uint8_t kSlcPrefix = 0xA2;
constexpr std::uint8_t kSlcEnter = 0xDA;
constexpr std::uint8_t kSlcLeave = 0xDF;

struct TLlfRequest {
    static constexpr std::size_t kSize = 64;
    using Block = std::array<std::uint8_t, kSize>;

    std::uint8_t operation = 0;
    std::uint8_t step = 0;
    std::uint16_t block = 0;
    std::uint16_t page = 0;
    std::uint8_t runLength = 0;
    std::uint8_t sectorCount = 0;
    std::uint8_t sectorOffset = 0;
    std::uint8_t plane = 0;
    std::uint8_t subPlaneShift = 0;
    std::uint8_t phase = 0;
    std::uint8_t layoutKind = 0;
    std::uint8_t slc1 = 0;
    std::uint8_t slc2 = 0;
    std::uint8_t interfaceValue = 0;
    std::uint16_t pageDataLength = 0;

    void clear() { *this = TLlfRequest{}; }
    // The block as the controller reads it: 16-bit fields little-endian, with the first 12
    // bytes of the flash-ID table.
    Block encode(const std::uint8_t* flashId12) const;
};

}  // namespace cv2321
