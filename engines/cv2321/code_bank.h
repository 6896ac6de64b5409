#pragma once
// The code bank of a CV2321 flash: the subfolder of the code-bank folder that holds the code
// files of the flash part, and the reading of fixed-size chunks of those files.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace cv2321 {

constexpr std::uint32_t kDownloadSize = 0x7000;

// "Bin\<group>" for the part number: a part number matches an entry when it begins with the
// entry's text; any other part gives "Bin\Normal".
std::string codeBankSubfolder(std::string_view partNumber);

// `length` bytes of the file from `offset`, zero beyond its end. False when the file cannot be
// opened; `out` then holds `length` zeros.
bool readFileChunk(const std::filesystem::path& file, std::uint64_t offset, std::uint32_t length,
                   std::vector<std::uint8_t>& out);

// A whole file; false when it cannot be read.
bool readWholeFile(const std::filesystem::path& file, std::vector<std::uint8_t>& out);

// The file of a stored path below `folder`, found case-insensitively ("Bin\Normal\common.bin.exp").
std::filesystem::path dataFile(const std::filesystem::path& folder, std::string_view storedRelative);

}  // namespace cv2321
