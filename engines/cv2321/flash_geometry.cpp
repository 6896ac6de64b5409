/*
 * Decodes the flash-ID table and the words of a configuration image into the shifts, limits and
 * maps a run works with. The chip-enable list is made first and feeds deriveGeometry, which
 * refuses ranges that later shifts and 16-bit fields could not hold before it fills the derived
 * values. It also writes the chip-enable mask back into the image. After a refusal the geometry is
 * partly filled, so it counts only when the returned text is empty.
 */
#include "engines/cv2321/flash_geometry.h"

#include <algorithm>
#include <bit>

namespace cv2321 {

// Gaps in the numbering are kept: entries 0 and 2 give {0, 2}, so position 1 then stands for chip
// enable 2.
std::vector<int> presentChipEnables(const std::uint8_t* idTable) {
    std::vector<int> ces;
    for (int c = 0; c < kFlashIdEntries; ++c) {
        const std::uint8_t* e = idTable + kFlashIdEntrySize * c;
        if (std::any_of(e, e + 6, [](std::uint8_t b) { return b != 0; })) ces.push_back(c);
    }
    return ces;
}

std::vector<std::uint16_t> buildSafePageList(std::uint32_t w0, std::uint32_t w1, std::uint32_t w2, std::uint32_t,
                                             std::uint32_t w4) {
    std::vector<std::uint16_t> list;
    std::uint32_t p = 0;
    // Pages below the tested count whose two bits are 00.
    for (; p < (w4 & 0x1F) && list.size() < kSafePageSlots; ++p) {
        // Two bits per page, sixteen pages to a word: page 17 reads bits 2 and 3 of w2. The tested
        // count is at most 31, so the shift stays inside the word.
        std::uint32_t bits = p < 16 ? (w1 >> (2 * p)) & 3 : (w2 >> (2 * (p - 16))) & 3;
        if (bits == 0) list.push_back(std::uint16_t(p));
    }
    p = std::max<std::uint32_t>(p, w4 & 0x1F);
    // Then runs: s short steps of growing length, one long step.
    const std::uint32_t end = (w4 >> 8) & 0x1FF;
    const std::uint32_t s = (w0 >> 8) & 7;
    std::uint32_t t = 0;
    // With s = 1 and a long step of 3, a start at page 4 gives 4, 5, 8, 9, 12. Every step is at
    // least 1, so the loop ends.
    while (p < end && list.size() < kSafePageSlots) {
        list.push_back(std::uint16_t(p));
        std::uint32_t step;
        if (t < s) {
            step = t + 1;
            ++t;
        } else {
            step = (((w0 >> 3) & 3) << s) + 1;
            t = 0;
        }
        p += step;
    }
    return list;
}

std::string deriveGeometry(ConfigKind kind, const std::vector<int>& ces, TConfigImage& image, TFlashGeometry& g) {
    g = TFlashGeometry{};
    if (ces.empty()) return "no chip enable answered";
    if (ces.size() > std::size_t(kMaxChipEnables))
        return std::to_string(ces.size()) + " chip enables; at most " + std::to_string(kMaxChipEnables) + " are served";
    g.ces = ces;
    // Rounds down to a power of two: three chip enables give 1, four give 2. An empty list would
    // wrap here, hence the check above.
    g.ceShift = std::uint32_t(std::bit_width(unsigned(ces.size()))) - 1;

    const std::uint32_t g0 = image.u32(img::kG0), g1 = image.u32(img::kG1);
    if (std::uint32_t k = (g0 >> 16) & 3) g.ceShift = k;
    g.planeShift = g0 & 3;
    g.subPlaneShift = (g0 >> 4) & 0xF;
    g.groupShiftA = (g0 >> 8) & 3;
    g.groupShiftB = (g0 >> 10) & 7;
    g.sectorShift = (g0 >> 24) & 7;
    g.groupSpanShift = g1 & 0x1F;
    g.pageMaskWidth = (g1 >> 16) & 0xF;
    g.blocksPerGroup = image.u32(img::kBlocksPerGroup) & 0x1FFFFF;
    g.pagesPerBlock = image.u32(img::kPagesPerBlock);

    if (g.planeShift > 2) return "more than four planes";
    // subPlaneDiff() subtracts these unsigned shifts and would wrap if the sub-plane shift were
    // larger.
    if (g.subPlaneShift > g.planeShift) return "sub-plane shift above the plane shift";
    // A row of the page sector map holds 32 units, which shift 6 fills exactly.
    if (g.sectorShift < 3 || g.sectorShift > 6) return "sector shift " + std::to_string(g.sectorShift) + " outside 3..6";
    if (g.sectorShift + g.planeShift + g.groupShiftA > 8 || g.sectorShift + g.planeShift > 7)
        return "pages of more sectors than a command can carry";
    if (g.blocksPerGroup == 0) return "no blocks per group";
    if (g.pagesPerBlock < 4 || g.pagesPerBlock > 0xFFFF) return "pages per block " + std::to_string(g.pagesPerBlock);
    // The group gap is the span less the blocks, an unsigned difference that must not wrap.
    if ((g.groupShiftA | g.groupShiftB) && g.blocksPerGroup > (1u << g.groupSpanShift))
        return "blocks per group beyond the group span";
    // Every block number of the stages must fit the 16-bit request field.
    const std::uint64_t dense = std::uint64_t(g.blocksPerGroup) << (g.groupShiftA + g.groupShiftB + g.subPlaneDiff());
    // The highest group starts at its span, not right behind the previous group. With two groups,
    // span shift 10, 1000 blocks, plane shift 1 and sub-plane shift 0, dense is 4000 but raw is
    // 2048 + 2000 = 4048.
    const std::uint64_t raw = (std::uint64_t((1u << (g.groupShiftA + g.groupShiftB)) - 1) << (g.groupSpanShift + g.planeShift)) +
                              g.groupBlocks();
    if (std::max(dense, raw) > 0x10000) return "block numbers beyond 16 bits";

    std::uint32_t mask = 0xFFFFFFFF;
    // Clears bit 2c for each present chip enable: 0 and 1 give 0xFFFFFFFA.
    for (int c : ces) mask &= ~(1u << (2 * c));
    image.set32(img::kCeMask, mask);

    const std::uint32_t flags = image.u32(img::kPageFlags);
    g.fullPage = (flags & 0xF) == 6;
    g.badColumnTable = (flags & 0x80) != 0;

    g.safePages = buildSafePageList(image.u32(img::kSafeW0), image.u32(img::kSafeW0 + 4), image.u32(img::kSafeW0 + 8),
                                    image.u32(img::kSafeW0 + 12), image.u32(img::kSafeW0 + 16));

    const std::uint32_t ppb = g.pagesPerBlock;
    g.slcWrite = (image.u32(img::kFlags260) & 0x8000) != 0;
    if (kind == ConfigKind::Normal) {
        const std::uint32_t w0 = image.u32(img::kSafeW0);
        switch ((w0 >> 3) & 3) {
        case 1: g.safePageCountLimit = std::uint16_t(ppb / 2 - 1); break;
        case 2: g.safePageCountLimit = std::uint16_t(ppb / 3 - 1); break;
        default: g.safePageCountLimit = std::uint16_t(ppb - 1); break;
        }
        g.pageCountLimit = std::uint16_t(ppb - 1);
        g.layoutKind = 0;
        if (image.u8(img::kNormalSlcPrefix)) g.slcKind = image.u8(img::kNormalSlcEnter) ? 2 : 1;
        g.sentrySpacing = image.u16(img::kSentrySpacing);
    } else {
        g.safePageCountLimit = std::uint16_t(ppb / 3 - 1);
        // Without the prefix byte the layout kind stays 0, which means the Normal image elsewhere,
        // so the record is refused below.
        if (image.u8(img::kEightLcSlcPrefix)) {
            g.slcKind = 1;
            g.pageCountLimit = std::uint16_t(ppb / 3 - 1);
            g.layoutKind = 2;
            if (image.u8(img::kEightLcSlcEnter)) {
                g.slcKind = 2;
                g.pageCountLimit = std::uint16_t(ppb - 1);
                g.layoutKind = 1;
            }
        }
        if (g.layoutKind == 0) return "8LC record without SLC mode";
    }

    // The unit shift: chip-enable shift plus group shift A, at most 3.
    while (g.ceShift + g.groupShiftA >= 4) {
        // The chip-enable shift gives way first: 3 with a group shift of 2 becomes 1, for a unit
        // shift of 3.
        if (g.ceShift > 0)
            --g.ceShift;
        else
            --g.groupShiftA;
    }
    g.unitShift = g.ceShift + g.groupShiftA;
    g.groupGap = (g.groupShiftA || g.groupShiftB) ? ((1u << g.groupSpanShift) - g.blocksPerGroup) << g.planeShift : 0;

    g.pageSectorMap.fill(kUnusedSector);
    const std::uint32_t units = g.unitsPerPage();
    for (int i = 0; i < g.ceCount(); ++i)
        for (std::uint32_t p = 0; p < (1u << g.planeShift); ++p) {
            std::uint8_t* row = g.sectorRow(i, int(p));
            // Each unit is named by its first sector: sector shift 4 gives 0, 2, up to 14. Unless
            // the full page is used, the last of these is then marked unused.
            for (std::uint32_t k = 0; k < units; ++k) row[k] = std::uint8_t(2 * k);
            if (!g.fullPage) row[units - 1] = kUnusedSector;
        }
    return {};
}

}  // namespace cv2321
