#pragma once
// The records the CV4416A open-card object and its phases exchange: the parameter blocks of
// the later phases, built afresh for each run, and the result records the phases own and the object (and
// the slot window) read. Integers are 32-bit; texts are fixed 260-byte fields, NUL-terminated.
#include <cstddef>
#include <cstdint>

// Result of the sorting phase; the slot window reads its first six fields as int32.
struct TSortingResult {
    std::int32_t sectorsPerPage;
    std::int32_t pagesPerBlock;
    std::int32_t blocksPerChip;
    std::int32_t sectorSize;
    std::int32_t totalBlocks;
    std::int32_t badBlocks;
    std::int32_t badBlocks2;
    std::int32_t badBlocks3;
    std::int32_t badBlocks4;
    std::int32_t replyWord87;
    std::uint8_t sortedMode;
    std::uint8_t sortOption;
    float goodPercent;
    float goodPercent2;
    float goodPercent3;
    float goodPercent4;
    std::uint8_t valid;

    // What readers may take: a result read from this device with a page layout.
    bool usable() const { return valid && sectorsPerPage != 0 && pagesPerBlock != 0; }
};
static_assert(offsetof(TSortingResult, badBlocks) == 20 && offsetof(TSortingResult, sortedMode) == 40);
static_assert(offsetof(TSortingResult, goodPercent) == 44 && offsetof(TSortingResult, valid) == 60);

// One area of the file-system layout (the LUN entry the FAT layout builder takes).
struct TLunArea {
    std::uint32_t start;
    std::uint32_t size;
    std::uint32_t fatType;
};

// Result of the file-system phase; the slot window reads the total sectors as the first uint32.
struct TFileSystemResult {
    enum Area { kHidden = 0, kLun0Public, kLun0Private, kLun1Public, kLun1Private, kCdrom, kAreaCount };
    std::uint32_t totalSectors;
    std::uint32_t alignFactor;
    TLunArea areas[kAreaCount];
    std::uint32_t rootStart;
    std::uint32_t dataStart;
    std::uint16_t capacityFatType;
};
static_assert(offsetof(TFileSystemResult, areas) == 8 && offsetof(TFileSystemResult, rootStart) == 80);

namespace production {

inline constexpr std::size_t kPathField = 260;
inline constexpr std::size_t kFlashParameterSize = 512;

struct FdmParameterBlock {
    std::int32_t entryIndex;
    char fdmPath[kPathField];
    char fdmPath2[kPathField];
    std::uint8_t flashParameters[kFlashParameterSize];
};

class TVolume;

struct FileSystemParameterBlock {
    std::int32_t entryIndex;
    std::uint8_t flashParameters[kFlashParameterSize];
    const TVolume* volume;  // the erasing phase's, not owned; null when it holds none
};

}  // namespace production
