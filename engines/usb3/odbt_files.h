#pragma once
// ODBT files: the bad blocks the ECC-count sorting found on one CE and plane of one device,
// kept in the controller's Odbt folder until the low-level format loads them. One name builder
// serves the writer and the reader.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace usb3 {

constexpr std::size_t kOdbtFileSize = 21856;
constexpr std::size_t kOdbtMaxEntries = 10927;
constexpr int kOdbtPorts = 17;  // production ports 0 to 16

// "<part>_CE<ce>_L_<port + 1, two digits>.ODBT" (H for plane 1).
std::string odbtFileName(const std::string& partNumber, int ce, int plane, int port);

enum class OdbtRead { Ok, Missing, TooShort, CountTooLarge, BlockOutOfRange };

// Reads a file's entries (ascending, each kept once). Refuses a file shorter than its count
// needs and an entry at or beyond `blocksPerCe`.
OdbtRead readOdbtFile(const std::filesystem::path& path, std::uint32_t blocksPerCe, std::vector<std::uint16_t>& entries);
// Writes the entries (sorted, each once) as a file of the fixed size, through a temporary
// file renamed into place.
bool writeOdbtFile(const std::filesystem::path& path, std::vector<std::uint16_t> entries);

}  // namespace usb3
