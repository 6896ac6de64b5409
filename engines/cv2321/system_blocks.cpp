/*
 * Picks the blocks that hold a format's system data and turns the bad-block lists into tables that
 * steer around them. The configuration block and the system blocks are chosen first, because
 * buildBlockTables takes them as input and reserves their entries. All sub-planes share a DBT
 * entry while a remap table serves just one, so a bad block reserves the shared DBT entry but
 * clears a single remap entry. The usable count of the finished tables then feeds
 * computeSentryBlocks or computeSlcUnits.
 */
#include "engines/cv2321/system_blocks.h"

#include <algorithm>

#include "platform/byte_order.h"

namespace cv2321 {
namespace {

bool contains(const std::vector<std::uint16_t>& list, std::uint32_t block) {
    return std::find(list.begin(), list.end(), block) != list.end();
}

std::uint8_t markerOf(const TFlashGeometry& g) { return g.layoutKind == 0 ? 0xF7 : 0xEF; }

void setHigh(std::uint16_t& entry, std::uint8_t high) { entry = std::uint16_t((entry & 0xFF) | high << 8); }

}  // namespace

std::uint32_t slcBlockCount(const TFlashGeometry& g, const TConfigImage& eightLc) {
    return g.layoutKind == 0 ? 0 : eightLc.u16(img::kSlcBlockCount);
}

// With kind 0 and a 7-bit mask, b = 5 gives 405 | 32768 = 33173, so block 259 and page 21. The
// other kinds give 257 * 3 = 771 for b = 3, so block 6 and page 3.
TBlockPage configCandidate(std::uint8_t layoutKind, std::uint32_t b, std::uint32_t pageMask) {
    const std::uint32_t v = layoutKind == 0 ? (81 * b) | ((b >> 2) << 15) : 257 * b;
    return {v >> 7, v & pageMask};
}

std::uint32_t configSearchLimit(const TFlashGeometry& g, std::uint32_t slcBlocks) {
    if (g.layoutKind == 0) return g.blocksPerGroup << (g.subPlaneDiff() + g.groupShiftA + g.groupShiftB);
    return slcBlocks << g.subPlaneDiff();
}

TConfigBlock findConfigBlock(const TFlashGeometry& g, std::uint32_t limit, const std::vector<std::uint16_t>& bad) {
    const std::uint32_t mask = (1u << g.pageMaskWidth) - 1;
    const std::size_t usable = std::min<std::size_t>(g.safePages.size(), g.safePageCountLimit);
    for (std::uint32_t b = 0;; ++b) {
        const TBlockPage c = configCandidate(g.layoutKind, b, mask);
        // The first candidate at or past the limit ends the search, whatever later candidates
        // would give.
        if (c.block >= limit) return {};
        if (contains(bad, c.block) || c.page >= g.safePageCountLimit) continue;
        // The start page must be followed by another safe page, which the configuration page
        // names as the next one.
        for (std::size_t i = 0; i + 1 < usable; ++i)
            if (g.safePages[i] == c.page) return {std::int32_t(c.block), std::uint16_t(c.page), g.safePages[i + 1], i + 2};
    }
}

std::int32_t findSystemBlock(std::uint32_t groupBlocks, const std::vector<std::uint16_t>& bad) {
    for (std::uint32_t b = groupBlocks; b-- > 0;)
        if (!contains(bad, b)) return std::int32_t(b);
    return -1;
}

// The order matters: the DBT gets its reserved marks first, the table blocks come out of what is
// left, and only then are the remap tables filled and repaired. On failure `out` keeps what was
// built up to that point.
std::string buildBlockTables(const TFlashGeometry& g, const TBlockTableInput& in, TBlockTables& out) {
    out = TBlockTables{};
    const std::uint32_t N = g.blocksPerGroup, K = g.ceShift, A = g.groupShiftA, B = g.groupShiftB, d = g.subPlaneDiff();
    const std::uint32_t E = std::uint32_t(g.ceCount()), R = std::max<std::uint32_t>(E >> K, 1);
    const std::uint64_t top = std::uint64_t(N << B) * R;
    const std::uint64_t fileEntries = std::uint64_t(N) << (A + B);
    // Both counts bound loops over tables of 8192 entries below, so this check keeps those loops
    // inside them.
    if (top > kTableEntries || fileEntries > kTableEntries) return "block tables beyond 8192 entries";
    if (g.layoutKind != 0 && (in.slcBlocks == 0 || in.slcBlocks > top)) return "SLC block count outside the table";
    if (in.badBlocks.size() != std::size_t(g.ceCount()) || in.systemBlocks.size() != std::size_t(g.ceCount()))
        return "a list or system block per chip enable is missing";
    const std::uint8_t marker = markerOf(g);
    auto offset = [&](std::uint32_t i) -> std::uint32_t { return (R > 1 && (i >> K) != 0) ? (i >> K) * N : 0; };
    // Drops the sub-plane bits and wraps into one group: with N = 1024 and d = 1, block 2051 gives
    // 1025 % 1024 = 1.
    auto q = [&](std::uint32_t x) { return (x >> d) % N; };

    out.dbt.assign(kTableEntries, 0xFFFF);
    auto mark = [&](std::uint64_t j) {
        if (j < kTableEntries) setHigh(out.dbt[std::size_t(j)], kReservedMark);
    };
    for (std::uint32_t i = 0; i < E; ++i) {
        for (std::uint16_t e : in.badBlocks[i]) mark(q(e) + offset(i));
        mark(q(std::uint32_t(in.configBlock)));
        mark(q(std::uint32_t(in.systemBlocks[i])));
    }

    const std::uint32_t searchTop = g.layoutKind == 0 ? std::uint32_t(top) : in.slcBlocks;
    // Each pass changes the entry it takes, so the next pass settles on a lower one. With 1024
    // entries of kind 0, all free, the six blocks are 1023 down to 1018.
    for (std::int32_t& t : out.tableBlocks) {
        for (std::uint32_t j = searchTop; j-- > 0;)
            if (out.dbt[j] == 0xFFFF) {
                setHigh(out.dbt[j], marker);
                t = std::int32_t(j);
                break;
            }
        if (t < 0) return "no free block left for the table blocks";
    }

    const std::size_t tables = std::size_t(1) << (K + A + d);
    out.remap.assign(tables, std::vector<std::uint16_t>(kTableEntries, 0xFFFF));
    // Only table blocks carry `marker` at this point. Entries marked 0x7F still start out serving
    // themselves, because the loops below clear them just in the table they belong to.
    for (auto& table : out.remap)
        for (std::uint32_t j = 0; j < top; ++j)
            if ((out.dbt[j] >> 8) != marker) table[j] = std::uint16_t(j);

    // Block x of chip-enable position i: its table and entry.
    struct Place {
        std::size_t table, entry;
    };
    std::string why;
    // With N = 1024 and d = 1, block 2051 splits into a = 1 and r = 3, which is sub-plane 1 and,
    // at offset 0, entry 1.
    auto placeOf = [&](std::uint32_t i, std::uint32_t x, Place& p) {
        const std::uint32_t span = N << d, a = x / span, r = x % span;
        p.table = out.tableIndex(g, i & ((1u << K) - 1), a, r & ((1u << d) - 1));
        p.entry = (r >> d) + 2 * offset(i);
        if (a >= (1u << A) || p.entry >= kTableEntries) {
            why = "block " + std::to_string(x) + " lies outside the remap tables";
            return false;
        }
        return true;
    };
    // The highest entry of [from, to) of a table that still serves a block.
    auto highestServing = [&](const std::vector<std::uint16_t>& table, std::uint32_t from, std::uint32_t to, bool checkDbt) {
        for (std::uint32_t j = to; j-- > from;)
            if (table[j] != 0xFFFF && (!checkDbt || (out.dbt[j] >> 8) != marker)) return std::int64_t(j);
        return std::int64_t(-1);
    };
    auto take = [&](std::vector<std::uint16_t>& table, std::size_t into, std::uint32_t from) {
        table[into] = table[from];
        table[from] = 0xFFFF;
        setHigh(out.dbt[from], marker);
    };
    for (std::uint32_t i = 0; i < E; ++i) {
        Place p;
        std::vector<std::uint32_t> reserved{std::uint32_t(in.systemBlocks[i])};
        if (i == 0) reserved.push_back(std::uint32_t(in.configBlock));
        for (std::uint32_t x : reserved) {
            if (!placeOf(i, x, p)) return why;
            out.remap[p.table][p.entry] = 0xFFFF;
        }
        // The blocks of this position that must not serve are cleared before a replacement is
        // picked, so none of them can be chosen as one.
        for (std::uint16_t x : in.badBlocks[i]) {
            if (!placeOf(i, x, p)) return why;
            out.remap[p.table][p.entry] = 0xFFFF;
        }
        if (i == 0) {
            // The result can be ignored here and in the next loop, because the same blocks were
            // placed successfully above.
            placeOf(i, std::uint32_t(in.configBlock), p);
            const std::int64_t j = highestServing(out.remap[p.table], 0, searchTop, true);
            if (j >= 0) take(out.remap[p.table], p.entry, std::uint32_t(j));
        }
        for (std::uint16_t x : in.badBlocks[i]) {
            placeOf(i, x, p);
            std::uint32_t from = 0, to = std::uint32_t(top);
            // A bad SLC entry is replaced from the SLC area and any other from above it, so the
            // two areas do not mix.
            if (g.layoutKind != 0) {
                if (p.entry < in.slcBlocks)
                    to = in.slcBlocks;
                else
                    from = in.slcBlocks;
            }
            const std::int64_t j = highestServing(out.remap[p.table], from, to, false);
            if (j < 0) continue;
            // Once the highest serving entry holds a block below the bad entry, the rest of this
            // position's list goes without replacements. Otherwise that block moves down: bad
            // entry 5 with 1016 as the highest gets block 1016, and entry 1016 becomes 0xFFFF.
            if (out.remap[p.table][std::size_t(j)] < p.entry) break;
            take(out.remap[p.table], p.entry, std::uint32_t(j));
        }
    }

    out.dbtFile.resize(std::size_t(fileEntries) * 2);
    for (std::size_t j = 0; j < fileEntries; ++j) platform::putLe16(&out.dbtFile[2 * j], out.dbt[j]);
    std::uint64_t serving = 0;
    // The RBT holds entry 0 of every table, then entry 1 of every table, and so on. For kinds 1
    // and 2 the SLC entries count towards the total even when they serve nothing.
    for (std::size_t j = 0; j < fileEntries; ++j)
        for (std::size_t t = 0; t < tables; ++t) {
            const std::uint16_t v = out.remap[t][j];
            std::uint8_t le[2];
            platform::putLe16(le, v);
            out.rbtFile.insert(out.rbtFile.end(), le, le + 2);
            if (v != 0xFFFF || (g.layoutKind != 0 && j < in.slcBlocks)) ++serving;
        }
    // The shift divides by the number of tables, rounding down: two tables with 1000 and 1001
    // serving entries give 2001 >> 1 = 1000.
    out.usableBlocks = std::uint32_t(serving >> (d + A + K));
    return {};
}

std::string computeSentryBlocks(std::uint32_t usable, std::uint16_t spacing, const std::vector<std::uint16_t>& firstRemap,
                                TConfigImage& normal, std::vector<std::uint16_t>& sentries) {
    sentries.clear();
    if (spacing == 0) return "sentry spacing 0";
    std::uint32_t h = usable, n = h / spacing;
    // With spacing 100, 1005 usable blocks give n = 10 and h = 999, so step 99. 1050 usable blocks
    // give n = 11 and h = 1050, so step 95, lowered to 94 below because 95 * 11 is odd.
    if (h % spacing < 12)
        h -= h % spacing + 1;
    else
        ++n;
    // This must come before the division by n. With 5 usable blocks and spacing 100, h has wrapped
    // below zero and n is 0.
    if (n == 0 || h == 0 || h > usable) return "too few usable blocks (" + std::to_string(usable) + ") for sentry blocks";
    std::uint32_t step = h / n;
    if ((step * n) & 1) --step;
    if (n > 0xFF || step == 0) return "sentry count " + std::to_string(n) + " or step " + std::to_string(step) + " out of range";
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::size_t at = std::size_t(i) * step;
        if (at >= firstRemap.size() || firstRemap[at] == 0xFFFF) return "sentry entry " + std::to_string(at) + " serves no block";
        sentries.push_back(firstRemap[at]);
    }
    // The image is written only after each sentry entry proved to serve a block, so a failure
    // leaves it unchanged.
    normal.set8(395, std::uint8_t(n));
    normal.set16(388, std::uint16_t(step));
    normal.set16(426, std::uint16_t(step * n));
    return {};
}

std::string computeSlcUnits(std::uint32_t usable, std::uint32_t slcBlocks, TConfigImage& eightLc) {
    if (usable <= slcBlocks) return "no blocks above the SLC area (" + std::to_string(usable) + " usable)";
    const std::uint32_t x = usable - slcBlocks;
    if (x > 1024u * 0xFF) return "more blocks above the SLC area (" + std::to_string(x) + ") than units can hold";
    std::uint32_t u = 1;
    while (x > 1024 * u) ++u;
    // 3003 blocks need u = 3; v = 1001 would make the product odd, so it becomes 1000. A single
    // block ends with v = 0 and is refused below.
    std::uint32_t v = x / u;
    if ((v * u) & 1) --v;
    if (u > 0xFF || v == 0) return "SLC units out of range";
    eightLc.set8(395, std::uint8_t(u));
    eightLc.set16(388, std::uint16_t(v));
    return {};
}

}  // namespace cv2321
