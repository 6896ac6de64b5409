#pragma once
// Bad-block lists (ODBT) of a CV2321 format: the dense block numbers of one chip enable's bad
// blocks, collected from the controller's run reports, and their file form (16384 bytes: the
// count and the numbers, big-endian).
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace cv2321 {

constexpr std::size_t kMaxListEntries = 8191;
constexpr std::size_t kListFileSize = 16384;
constexpr std::size_t kRunReportSize = 512;

struct TRunReport {
    std::uint32_t group = 0;         // block group k
    std::uint32_t firstOfGroup = 0;  // raw number of the group's first block
    std::uint32_t runStart = 0;      // raw number of the run's first block
    std::uint32_t runLength = 0;
    std::uint32_t denseGroupSize = 0;  // blocks-per-group << plane shift
};

// Appends the bad blocks of one run report (16-bit LE raw numbers, up to the first 0xFFFF, at
// most one per block of the run) as dense numbers. False, with the reason, when the report names
// a block outside its run or the list would pass its 8191 entries.
bool appendRunReport(const std::uint8_t* report, const TRunReport& run, std::vector<std::uint16_t>& list,
                     std::string* why);

std::array<std::uint8_t, kListFileSize> encodeListFile(const std::vector<std::uint16_t>& list);
// False when the bytes are not a list file: another size, or a count beyond 8191.
bool decodeListFile(const std::vector<std::uint8_t>& bytes, std::vector<std::uint16_t>& list, std::string* why);

}  // namespace cv2321
