#pragma once
// The read-retry parameter block (2048 bytes) placed at the start of the map block: the retry
// method, the flash's retry registers and the register values of each retry level, chosen by
// the part number of the flash in use.
#include <array>
#include <cstdint>
#include <string_view>

namespace usb3 {

using ReadRetryBlock = std::array<std::uint8_t, 2048>;

// Fills `block` for the part (a prefix match over each key in table order); an unknown part
// gives the all-zero block (kind 0).
void buildFlashPartParameters(std::string_view partName, ReadRetryBlock& block);

// The retry levels of the twelve-register parts: 40 rows of 16 bytes (twelve values, four
// zeros), level 1 first. The ECC sorting loads the same levels.
using TwelveRegisterLevels = std::array<std::uint8_t, 640>;
TwelveRegisterLevels twelveRegisterRetryLevels();

// The retry kind a part gets (0 unknown, 1 feature address, 8 or 16 register list).
std::uint32_t readRetryKind(std::string_view partName);

}  // namespace usb3
