#pragma once
// The geometry of a CV2321 flash as the engine uses it, derived from the present chip enables
// and the matched configuration image: shifts of planes, sectors and block groups, the layout
// kind, the SLC-mode command kind, the safe-page list and the page sector map.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engines/cv2321/llf_config.h"

namespace cv2321 {

constexpr int kFlashIdEntries = 8;     // chip enables of the flash-ID table
constexpr int kFlashIdEntrySize = 12;  // bytes per chip enable
constexpr int kMaxChipEnables = 4;     // positions of the page sector map and the system blocks
constexpr int kSafePageSlots = 128;
constexpr std::size_t kPageSectorMapSize = 512;
constexpr std::uint16_t kUnusedPage = 0xFFFF;
constexpr std::uint8_t kUnusedSector = 0xFF;

// Image words and bytes the engine interprets.
namespace img {
constexpr std::size_t kG0 = 20, kG1 = 24, kBlocksPerGroup = 28, kUnitLayout = 60, kPageFlags = 68;
constexpr std::size_t kRegisterPairA = 76, kCeMask = 112, kSafeW0 = 116, kRegisterPairB = 156;
constexpr std::size_t kBadColumnUnits = 220, kBadColumnPage = 224, kFlags260 = 260, kPagesPerBlock = 400;
constexpr std::size_t kSlcBlockCount = 404;  // 8LC, 16-bit
constexpr std::size_t kPageDataLength = 419; // 8LC, 16-bit
constexpr std::size_t kSentrySpacing = 424;  // Normal, low 16 bits
constexpr std::size_t kNormalSlcEnter = 448, kNormalSlcPrefix = 449;
constexpr std::size_t kEightLcSlcEnter = 417, kEightLcSlcPrefix = 418;
}  // namespace img

// Chip enables whose entry of the 512-byte flash-ID table has a nonzero byte among its first six.
std::vector<int> presentChipEnables(const std::uint8_t* idTable);

// Up to 128 page numbers from the five safe-page words.
std::vector<std::uint16_t> buildSafePageList(std::uint32_t w0, std::uint32_t w1, std::uint32_t w2, std::uint32_t w3,
                                             std::uint32_t w4);

struct TFlashGeometry {
    static constexpr std::uint32_t kDataUnitCount = 6;

    std::vector<int> ces;  // present chip-enable numbers, rising; a position is an index here
    std::uint32_t ceShift = 0;
    std::uint32_t planeShift = 0;
    std::uint32_t subPlaneShift = 0;
    std::uint32_t groupShiftA = 0;
    std::uint32_t groupShiftB = 0;
    std::uint32_t sectorShift = 0;
    std::uint32_t groupSpanShift = 0;
    std::uint32_t pageMaskWidth = 0;
    std::uint32_t blocksPerGroup = 0;
    std::uint32_t unitShift = 0;
    std::uint32_t groupGap = 0;
    std::uint32_t pagesPerBlock = 0;
    std::uint8_t layoutKind = 0;  // 0 Normal image; 1, 2 the 8LC image
    std::uint8_t slcKind = 0;     // 0 none, 1 prefix 0xA2, 2 enter 0xDA and leave 0xDF
    bool fullPage = false;
    bool badColumnTable = false;
    bool slcWrite = false;
    std::uint16_t safePageCountLimit = 0;
    std::uint16_t pageCountLimit = 0;
    std::uint16_t sentrySpacing = 0;
    std::vector<std::uint16_t> safePages;
    std::array<std::uint8_t, kPageSectorMapSize> pageSectorMap{};

    int ceCount() const { return int(ces.size()); }
    // Planes a block number spans beyond the sub-plane: plane shift - sub-plane shift.
    std::uint32_t subPlaneDiff() const { return planeShift - subPlaneShift; }
    // Block numbers the stages address per block group: blocks per group << (P - sub-plane).
    std::uint32_t groupBlocks() const { return blocksPerGroup << subPlaneDiff(); }
    // The page-sector-map row of chip-enable position i and plane p (32 entries).
    const std::uint8_t* sectorRow(int position, int plane) const { return &pageSectorMap[128u * position + 32u * plane]; }
    std::uint8_t* sectorRow(int position, int plane) { return &pageSectorMap[128u * position + 32u * plane]; }
    // Sectors of a page per plane: 2^S, and 1 KB units 2^S / 2.
    std::uint32_t sectorsPerPage() const { return 1u << sectorShift; }
    std::uint32_t unitsPerPage() const { return sectorsPerPage() / 2; }
};

// Derives the geometry from the image of `kind` (which gets the chip-enable mask in word 112).
// An empty answer means success; otherwise the reason the flash cannot be served.
std::string deriveGeometry(ConfigKind kind, const std::vector<int>& ces, TConfigImage& image, TFlashGeometry& g);

}  // namespace cv2321
