#pragma once
// The flash parameter block (2048 bytes) that the low-level format writes into the table
// blocks: the flash's read-retry table, chosen by part number, and the seed table of the
// controller's data randomizer.
#include <array>
#include <cstdint>
#include <string_view>

namespace cv2321 {

constexpr std::size_t kParameterBlockSize = 2048;
constexpr std::size_t kSeedTableOffset = 1024;
constexpr std::size_t kSeedEntries = 512;
using TParameterBlock = std::array<std::uint8_t, kParameterBlockSize>;

// Entry i of the randomizer's seed table.
std::uint16_t seedEntry(std::size_t i);

// The block for the part number; each table applies to every part number that begins with one
// of its keys. Any other part gets the seed table alone.
TParameterBlock buildFlashParameterBlock(std::string_view partNumber);

}  // namespace cv2321
