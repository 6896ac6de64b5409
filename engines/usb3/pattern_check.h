#pragma once
// Whether sectors read back hold the read/write test's pattern: every 32-bit word of a sector
// equal to that sector's word (little-endian), the first sector's given, each next one `step`
// more. Every byte is looked at once, in the processor's widest registers, with no second
// buffer of expected bytes.
#include <cstdint>
#include <vector>

namespace usb3 {

using PatternCheck = bool (*)(const std::uint8_t* data, std::uint32_t sectors, std::uint32_t word, std::uint32_t step);

// The widest form this processor runs, chosen once.
bool sectorsHoldPattern(const std::uint8_t* data, std::uint32_t sectors, std::uint32_t word, std::uint32_t step);

// Every form this processor can run, widest first, each with its name: what the tests hold
// to the same cases.
struct NamedPatternCheck {
    const char* name;
    PatternCheck check;
};
std::vector<NamedPatternCheck> patternChecksHere();

}  // namespace usb3
