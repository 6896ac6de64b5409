#pragma once
// A FAT volume's serial number, read and written in its boot sector (and, on FAT32, in the
// boot sector's copy) of an image file or a partition's device node that is not mounted.
#include <cstdint>
#include <optional>
#include <string>

namespace mendline {

// The serial number of the volume that starts `offset` bytes into `target`; none with *error
// when it holds no FAT boot sector or one without a serial number.
std::optional<std::uint32_t> readFatSerial(const std::string& target, std::uint64_t offset, std::string* error);

// Gives that volume the serial number `serial` in both places; nothing else changes.
bool writeFatSerial(const std::string& target, std::uint64_t offset, std::uint32_t serial, std::string* error);

}  // namespace mendline
