#pragma once
// The LLF flash-configuration record (1024 bytes, little-endian) that the controller formats
// the flash from, and the reader of the text file "LLFFlashConfig.u3" that fills it.
//
// The file is blank-separated tokens. An entry is a key (the 12 flash-ID bytes as 24
// lower-case hexadecimal digits followed at once by the part name) and 147 label/value pairs.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace usb3 {

struct LlfRecord {
    static constexpr std::size_t kSize = 1024;
    static constexpr std::size_t kValueCount = 147;
    std::array<std::uint8_t, kSize> bytes{};

    std::uint32_t word(std::size_t offset) const;
    void setWord(std::size_t offset, std::uint32_t value);
    std::uint16_t half(std::size_t offset) const;
    void setHalf(std::size_t offset, std::uint16_t value);
};

// Configuration bits applied to the option words while an entry is read (BIN_MP PWD_SILO,
// ENABLE_SSC, DISABLE_U1U2: each sets its bit only when exactly 1).
struct LlfOptions {
    std::int32_t pwdSilo = 0;
    std::int32_t enableSsc = 0;
    std::int32_t disableU1U2 = 0;
};

enum class LlfFind { Found, NotFound, Malformed };

struct LlfEntry {
    LlfRecord record;
    std::string idDigits;  // the 24 key digits
    std::string partName;  // the characters after them
};

// Finds the entry for `idDigits` (24 lower-case digits) and `partName` (empty: the first entry
// whose key begins with the digits) in the file's text. A found entry whose values do not
// parse, whose text field is longer than 3 characters, that ends early or whose zone size is
// 0 is Malformed, with `why` naming the entry (its line) and the fault.
LlfFind parseLlfFlashConfig(std::string_view text, std::string_view idDigits, std::string_view partName,
                            const LlfOptions& options, LlfEntry& entry, std::string* why = nullptr);

// Record words the engine reads or completes.
namespace llf {
constexpr std::size_t kGeometry1 = 12;
constexpr std::size_t kGeometry2 = 16;
constexpr std::size_t kBlocksPerList = 20;
constexpr std::size_t kPlaneFlags = 44;
constexpr std::size_t kInterface = 72;
constexpr std::size_t kCeMask = 112;
constexpr std::size_t kFlashConfig = 136;
constexpr std::size_t kOption1 = 204;
constexpr std::size_t kOption2 = 212;
constexpr std::size_t kPagesPerBlock = 216;
constexpr std::size_t kZoneSize = 304;
constexpr std::size_t kCapacity = 320;
constexpr std::size_t kRamCodeVersion = 487;
constexpr std::size_t kDdrMarker = 496;
}  // namespace llf

}  // namespace usb3

namespace usb3 {

// What the completion of the record needs besides the record: the geometry as identification
// adjusted it, the usable block count found in the remap tables, the capacity criterion of
// BIN_MP and the system blocks the low-level format reserved.
struct LlfCompletion {
    std::uint32_t a = 0;  // CE-interleave shift
    std::uint32_t b = 0;  // plane-block shift
    std::uint32_t c = 0;  // die shift
    std::uint32_t d = 0;  // die-group shift
    std::uint32_t e = 0;  // page-address shift
    std::uint32_t f = 0;  // plane flag
    std::uint32_t ces = 0;  // CE count
    std::uint32_t usable = 0;  // U0: blocks below the first used remap entry (T when none)
    bool cmPart = false;
    std::int32_t enCap = 0;
    std::int32_t capCrt = 0;
    std::uint16_t mapBlocks[2] = {};
    std::uint16_t codeBlocks[2] = {};
    std::uint16_t infoBlocks[2] = {};
    std::uint16_t sblkBlock = 0;
    std::uint32_t sblkFirstPage = 0;
    std::uint8_t ramCodeVersion = 0;
};

enum class LlfCompletionResult { Done, CapacityCriterion, NoZone, TooLarge };

// Completes the record: geometry words, block accounting and the capacity in sectors (word
// 320, also returned in `capacity`). A zone size or usable count that leaves no zone, or a
// capacity beyond 32 bits, is refused rather than computed with a zero divisor or cut short.
LlfCompletionResult completeLlfRecord(LlfRecord& record, const LlfCompletion& in, std::uint32_t& capacity);

// Total blocks T of the record and geometry: (L << D) x (CEs >> A).
std::uint32_t llfTotalBlocks(const LlfRecord& record, const LlfCompletion& in);

}  // namespace usb3
