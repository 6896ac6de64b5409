// The tables of a low-level format: bad-block lists from the ODBT files, defect-table images,
// pairing, the reserved table and system blocks, the block status table, the remap table and
// the sentry blocks.
#include <algorithm>
#include <cstring>

#include "config/config_manager.h"
#include "engines/usb3/bad_block_sorting.h"
#include "engines/usb3/odbt_files.h"
#include "platform/path_resolver.h"

namespace usb3 {

// Turns the bad blocks of each CE position and plane into the tables a low-level format needs. The
// steps share the member lists in badLists_ and their counts, which are filled from ODBT files or
// through setBadList. BuildFormatTables runs the chain: it reserves the defect-table blocks, finds
// a place for the system block, derives the status table, takes the system blocks from free rows
// and builds the remap table. Each step reads what earlier ones left in the members, so their
// order matters. Usable-block counting, sentry selection and record completion read the remap
// table and come after it.
void CBadBlockSorting::setBadList(int slot, int plane, const std::vector<std::uint16_t>& blocks) {
    auto& list = badLists_[std::size_t(slot)][std::size_t(plane)];
    // Wiping the whole list first keeps the tail of a longer earlier list from surviving, so
    // entries past the count read 0xFFFF. Input beyond kListEntries is cut off and the count
    // follows the cut.
    list.fill(0xFFFF);
    const std::size_t n = std::min<std::size_t>(blocks.size(), kListEntries);
    std::copy_n(blocks.begin(), n, list.begin());
    badCounts_[std::size_t(slot)][std::size_t(plane)] = std::uint32_t(n);
}

// Returns a copy of the counted entries only, so a caller can change it and hand it back to
// setBadList, as pairBadBlocks does.
std::vector<std::uint16_t> CBadBlockSorting::badList(int slot, int plane) const {
    const auto& list = badLists_[std::size_t(slot)][std::size_t(plane)];
    return std::vector<std::uint16_t>(list.begin(), list.begin() + badCounts_[std::size_t(slot)][std::size_t(plane)]);
}

// ---- ODBT files ------------------------------------------------------------------------------

bool CBadBlockSorting::checkOdbtFiles() {
    // The port is the first index into odbtPaths_, so it is checked before any path is touched.
    if (port_ < 0 || port_ >= kOdbtPorts) {
        log("No ODBT files for production port " + std::to_string(port_));
        return false;
    }
    // Collected with &= instead of an early return, so the path of every position and plane is
    // resolved even after one file turns out to be missing.
    bool all = true;
    const int ces = std::min(ceCount_, kMaxCes);
    for (int c = 0; c < ces; ++c) {
        for (int plane = 0; plane < 2; ++plane) {
            const std::string name = odbtFileName(llf_.partName, c, plane, port_);
            auto& path = odbtPaths_[std::size_t(port_)][std::size_t(c)][std::size_t(plane)];
            // The resolved path is stored in the member because LoadFlashODBT opens the same one
            // later without searching again.
            path = platform::findPath((odbtFolder_ / name).string()).string();
            // A part without the plane flag needs no plane-1 file; its path is still recorded, but
            // a missing file does not count.
            if (plane == 1 && !geo_.planeFlag) continue;
            all &= std::filesystem::is_regular_file(path);
        }
    }
    return all;
}

bool CBadBlockSorting::LoadFlashODBT() {
    if (port_ < 0 || port_ >= kOdbtPorts) return false;
    const std::uint32_t c = blocksPerCe();
    // Runs over all kMaxCes positions, not just those present, so positions from ceCount_ up end
    // with empty lists instead of those of an earlier load.
    for (int n = 0; n < kMaxCes; ++n) {
        for (auto& list : badLists_[std::size_t(n)]) list.fill(0xFFFF);
        badCounts_[std::size_t(n)] = {0, 0};
        if (n >= ceCount_) continue;
        for (int plane = 0; plane < (geo_.planeFlag ? 2 : 1); ++plane) {
            std::string& path = odbtPaths_[std::size_t(port_)][std::size_t(n)][std::size_t(plane)];
            // Filled here only when checkOdbtFiles has not resolved this port, position and plane
            // before.
            if (path.empty())
                path = platform::findPath((odbtFolder_ / odbtFileName(llf_.partName, n, plane, port_)).string()).string();
            log(std::string(plane == 0 ? "Loading ODBT: " : "Loading ODBT ") + path + ", USB Slot: " + std::to_string(port_));
            std::vector<std::uint16_t> entries;
            const OdbtRead result = readOdbtFile(path, c, entries);
            // One refused file ends the load. Lists read before it stay loaded, while this one
            // stays empty, so the lists must not be used as a complete set after false.
            if (result != OdbtRead::Ok) {
                log("ODBT file refused (" + std::to_string(int(result)) + "): " + path);
                return false;
            }
            setBadList(n, plane, entries);
        }
    }
    return true;
}

// ---- Defect-table images and pairing ----------------------------------------------------

std::vector<std::uint16_t> ascendingOnce(std::vector<std::uint16_t> blocks) {
    // Sorting has to come first, because std::unique drops only neighbouring duplicates.
    std::sort(blocks.begin(), blocks.end());
    blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
    return blocks;
}

void CBadBlockSorting::buildDefectImages() {
    // Covers every position and both planes whatever the part has, so an unused one gets an image
    // with a count of zero.
    for (int c = 0; c < kMaxCes; ++c) {
        for (int plane = 0; plane < 2; ++plane) {
            // The firmware and the quality check take a table as each bad block once, ascending,
            // whatever order the erase passes or the tables read gave the list.
            setBadList(c, plane, ascendingOnce(badList(c, plane)));
            auto& image = defectImages_[std::size_t(c)][std::size_t(plane)];
            // The zero fill makes everything behind the last entry read as zero. A list of 5 and
            // 0x0102 gives the bytes 00 02 00 05 01 02, then zeros.
            image.assign(kOdbtFileSize, 0);
            // Exactly the counted entries, big-endian after a big-endian count.
            const std::uint32_t count = std::min<std::uint32_t>(badCounts_[std::size_t(c)][std::size_t(plane)],
                                                                std::uint32_t(kOdbtMaxEntries));
            platform::putBe16(image.data(), std::uint16_t(count));
            const auto& list = badLists_[std::size_t(c)][std::size_t(plane)];
            for (std::uint32_t i = 0; i < count; ++i) platform::putBe16(&image[2 + 2 * i], list[i]);
        }
    }
}

void CBadBlockSorting::pairBadBlocks() {
    // Works on neighbours that differ only in the lowest bit: if either is bad, both become bad.
    // The list {4, 9} becomes {4, 5, 8, 9}.
    for (int c = 0; c < kCeSlots; ++c) {
        for (int plane = 0; plane < 2; ++plane) {
            std::vector<std::uint16_t> blocks = badList(c, plane);
            const std::size_t before = blocks.size();
            // Stops at the original length, since an appended partner already has its own partner
            // in the list.
            for (std::size_t i = 0; i < before; ++i) {
                const std::uint16_t b = blocks[i];
                const std::uint16_t partner = (b & 1) ? std::uint16_t(b - 1) : std::uint16_t(b + 1);
                // Once the list reaches kOdbtMaxEntries no further partners are added, so later
                // blocks may stay unpaired.
                if (std::find(blocks.begin(), blocks.end(), partner) == blocks.end() && blocks.size() < kOdbtMaxEntries)
                    blocks.push_back(partner);
            }
            // Partners were appended at the end, so the order is restored before the list is
            // stored.
            std::sort(blocks.begin(), blocks.end());
            setBadList(c, plane, blocks);
        }
    }
}

// ---- Reserved blocks -------------------------------------------------------------------------

namespace {
// Inserts `block` at its sorted place and counts it, unless it is listed already or the list
// is full.
bool insertSorted(std::array<std::uint16_t, CBadBlockSorting::kListEntries>& list, std::uint32_t& count,
                  std::uint16_t block) {
    // The binary search requires the counted part to be ascending already; ReserveTableBlocks
    // sorts the lists before the first insertion.
    auto end = list.begin() + count;
    auto at = std::lower_bound(list.begin(), end, block);
    // A block already listed is a success and leaves the count alone.
    if (at != end && *at == block) return true;
    // Shifting the tail writes one entry past the counted end, so an insertion needs a spare slot.
    if (count >= std::uint32_t(CBadBlockSorting::kListEntries - 1)) return false;
    std::copy_backward(at, end, end + 1);
    *at = block;
    ++count;
    return true;
}
}  // namespace

// Searches downward from the top block. With 2048 blocks the window is 2038 to 2047; if 2047 and
// 2046 are listed, the result is 2045. The search is linear, so the list need not be sorted.
std::uint32_t CBadBlockSorting::tableWindowBlock(int position, int plane) const {
    const std::uint32_t c = blocksPerCe();
    // Only where the readers search: a table below that would be written and never found.
    const std::uint32_t lowest = c > kTableWindow ? c - kTableWindow : 0;
    const auto& list = badLists_[std::size_t(position)][std::size_t(plane)];
    const auto listed = list.begin() + badCounts_[std::size_t(position)][std::size_t(plane)];
    // The loop variable runs one above the block tested, so the unsigned countdown can reach block
    // 0 without wrapping.
    for (std::uint32_t block = c; block > lowest; --block)
        if (std::find(list.begin(), listed, std::uint16_t(block - 1)) == listed) return block - 1;
    // blocksPerCe() is one past the last valid block, which is how callers recognise that the
    // window holds no good block.
    return c;
}

void CBadBlockSorting::refuseTableWindow(int position, int plane) {
    log("No good block among the last " + std::to_string(std::min(blocksPerCe(), kTableWindow)) + " of CE " +
        std::to_string(ceList_[std::size_t(position)]) + " plane " + std::to_string(plane) +
        " for its defect table -- usb:" + std::to_string(port_));
    setError(kErrDefectTables);
}

// Asks the same question as ReserveTableBlocks but changes no list, so it can run before anything
// is reserved.
bool CBadBlockSorting::tableWindowsKeepAGoodBlock() {
    const int positions = std::min<int>(int(ceList_.size()), kMaxCes);
    for (int s = 0; s < positions; ++s) {
        for (int plane = 0; plane < (geo_.planeFlag ? 2 : 1); ++plane) {
            if (tableWindowBlock(s, plane) < blocksPerCe()) continue;
            refuseTableWindow(s, plane);
            return false;
        }
    }
    return true;
}

bool CBadBlockSorting::ReserveTableBlocks() {
    const std::uint32_t c = blocksPerCe();
    const int positions = std::min<int>(int(ceList_.size()), kMaxCes);
    for (int s = 0; s < positions; ++s) {
        for (int plane = 0; plane < (geo_.planeFlag ? 2 : 1); ++plane) {
            auto& list = badLists_[std::size_t(s)][std::size_t(plane)];
            auto& count = badCounts_[std::size_t(s)][std::size_t(plane)];
            // insertSorted below relies on this order.
            std::sort(list.begin(), list.begin() + count);
            // The choice depends on the list, and the chosen block is then added to it. A second
            // run over the same lists would therefore skip that block and settle on a lower one.
            const std::uint32_t block = tableWindowBlock(s, plane);
            if (block >= c) {
                refuseTableWindow(s, plane);
                return false;
            }
            // Kept apart from the list because MarkTableBlocks needs to know which entry is the
            // table's own block.
            defectBlock_[std::size_t(s)][std::size_t(plane)] = block;
            // Counted with the bad blocks: no bad block falls out of the count.
            if (!insertSorted(list, count, std::uint16_t(block))) return false;
        }
    }
    return true;
}

// Tests one candidate position for the system block. The attempt number is spread into a block and
// page, which must be off the bad list and on an allowed page with enough room behind it. The
// candidate is stored before it is tested, so after false system_ holds a rejected one.
bool CBadBlockSorting::PlaceSystemBlock(int copy, int attempt) {
    const LlfRecord& r = llf_.record;
    const std::uint32_t u = (r.word(116) >> 8) & 7, m = (r.word(116) >> 3) & 3;
    const std::uint32_t t0 = r.word(180) & 0x1F, e = (r.word(180) >> 8) & 0x1FF;
    const std::uint32_t types = r.word(120), pagesPerBlock = r.word(llf::kPagesPerBlock);
    const std::uint32_t sectorsPerPage = r.bytes[489];
    const std::uint32_t shift = geo_.pagesPerBlockShift;
    const std::uint32_t a = std::uint32_t(attempt);
    // For attempts below 128 the product stays under 32768, so the two parts joined by the OR
    // never overlap. Attempt 5 gives 405 + 32768 = 33173.
    const std::uint32_t x = (a * 81) | ((a >> 2) << 15);
    const std::uint16_t l = std::uint16_t((x >> 7) + 8u * std::uint32_t(copy));
    // l counts units of 128 pages and is rescaled to the real block size. With x = 33173 and copy
    // 0, l is 259 with 21 left over: 128-page blocks give block 259, page 21, and 256-page blocks
    // give block 129, page 149.
    const std::uint32_t block = shift >= 7 ? std::uint32_t(l) >> (shift - 7) : std::uint32_t(l) << (7 - shift);
    const std::uint32_t page = ((std::uint32_t(l) << 7) + (x & 0x7F)) & ((1u << shift) - 1);
    system_.sblkBlock[copy] = std::uint16_t(block);
    system_.sblkHead[copy] = std::uint16_t(page);
    // The copy number also selects the plane whose list is checked.
    const auto listed = badList(0, copy);
    if (std::find(listed.begin(), listed.end(), std::uint16_t(block)) != listed.end() || page > pagesPerBlock)
        return false;

    // Walks the allowed pages in a repeating pattern of growing steps, with k as the place in the
    // cycle. For u = 2 and m = 1 the steps are 1, 2 and 5, so a walk from page 4 visits 4, 5, 7,
    // 12, 13, 15, 20.
    auto step = [u, m](std::uint32_t& p, std::uint32_t& k) {
        if (k < u) {
            p += k + 1;
            ++k;
        } else {
            p += (m << u) + 1;
            k = 0;
        }
    };
    std::uint32_t k = 0;
    if (page < t0) {
        // The word holds two bits for each of pages 0 to 15; a page below t0 qualifies only when
        // its two bits are zero.
        if (page >= 16 || ((types >> (2 * page)) & 3) != 0) return false;
    } else {
        // From t0 on, a page qualifies only if the walk lands on it; a walk that steps over it
        // ends with p different from page.
        std::uint32_t p = t0;
        while (p < e && p != page) step(p, k);
        if (p != page) return false;
    }
    std::uint32_t first;
    // This geometry takes the very next page and skips the room check below.
    if (geo_.pageAddressShift == 2) {
        system_.sblkFirstFree[copy] = std::uint16_t(page + 1);
        return true;
    } else if (m == 0) {
        first = 6;
    } else {
        std::uint32_t p = t0;
        // Restarted with p, so that k matches the cycle place of the first walk page behind the
        // candidate when the room check goes on from there.
        k = 0;
        while (p <= page) step(p, k);
        first = p;
    }
    if (sectorsPerPage == 0) return false;
    std::uint32_t p = first, sectors = 0;
    // At least 184 sectors must fit on walk pages up to 127. With 16 sectors per page that takes
    // 12 pages, since 11 give only 176.
    while (sectors < 184) {
        if (p > 127) return false;
        sectors += sectorsPerPage;
        step(p, k);
    }
    system_.sblkFirstFree[copy] = std::uint16_t(first);
    return true;
}

// Folds a block number into a row of the status table. With 1024 blocks per die, a plane shift of
// 1 and no die groups, block 2047 is row 1023 at position 0 and row 2047 at position 1.
// Interleaved positions share rows.
int CBadBlockSorting::statusIndex(int position, std::uint32_t block) const {
    const std::uint32_t u = (geo_.blocksPerDie << geo_.planeBlockShift) << geo_.dieGroupShift;
    // Without geometry the span is zero, and the subtraction loop below would not end.
    if (u == 0) return -1;
    while (block > u) block -= u;
    const std::uint64_t index = (block >> geo_.planeBlockShift) +
                                std::uint64_t(std::uint32_t(position) >> geo_.ceInterleaveShift) *
                                    (geo_.blocksPerDie << geo_.dieGroupShift);
    return index < std::uint64_t(kListEntries) ? int(index) : -1;
}

bool CBadBlockSorting::BuildBlockStatusTable() {
    // Wipes all earlier marks, so table, system and replacement marks have to be set after this
    // step.
    blockStatus_.fill(kStatusFree);
    const int positions = std::min<int>(int(ceList_.size()), kMaxCes);
    for (int s = 0; s < positions; ++s)
        for (int plane = 0; plane < 2; ++plane)
            for (std::uint16_t block : badList(s, plane)) {
                const int index = statusIndex(s, block);
                if (index < 0) return false;
                // Several blocks can fold onto one row, from both planes or from interleaved
                // positions; one bad block among them makes the whole row bad.
                blockStatus_[std::size_t(index)] = kStatusBad;
            }
    return true;
}

bool CBadBlockSorting::MarkTableBlocks() {
    const int positions = std::min<int>(int(ceList_.size()), kMaxCes);
    for (int s = 0; s < positions; ++s)
        for (int plane = 0; plane < (geo_.planeFlag ? 2 : 1); ++plane) {
            // Needs the blocks chosen by ReserveTableBlocks and, further down, the position left
            // by PlaceSystemBlock.
            const int index = statusIndex(s, defectBlock_[std::size_t(s)][std::size_t(plane)]);
            if (index < 0) return false;
            blockStatus_[std::size_t(index)] = kStatusBad;
        }
    const int sblk = statusIndex(0, system_.sblkBlock[0]);
    if (sblk < 0) return false;
    // Marked before ReserveSystemBlocks looks for free rows, or the same row could be handed out
    // twice.
    blockStatus_[std::size_t(sblk)] = kStatusBad;
    return true;
}

bool CBadBlockSorting::ReserveSystemBlocks() {
    const std::uint64_t rows = std::uint64_t(geo_.blocksPerDie << geo_.dieGroupShift) *
                               (std::uint32_t(ceCount_) >> geo_.ceInterleaveShift);
    // Bounds the scan below to the size of blockStatus_; zero rows means fewer CEs than the
    // interleave needs, or missing geometry.
    if (rows == 0 || rows > std::uint64_t(kListEntries)) return false;
    std::vector<std::uint16_t> free;
    // Collects from the highest row down, and the signed index lets the loop end after row 0. Only
    // the first six are used; the count is compared with the minimum of ten.
    for (std::int64_t i = std::int64_t(rows) - 1; i >= 0 && free.size() < 41; --i)
        if (blockStatus_[std::size_t(i)] == kStatusFree) free.push_back(std::uint16_t(i));
    // Too few good blocks for the firmware's tables: the format cannot make a device that boots.
    if (free.size() < 10) {
        log("Too few free blocks for the system blocks -- usb:" + std::to_string(port_));
        return false;
    }
    // The order here decides who gets which row. With 2048 rows and only row 2047 bad, the map
    // blocks get 2046 and 2045, the code blocks 2044 and 2043, the info blocks 2042 and 2041.
    std::uint16_t* slots[6] = {&system_.map[0], &system_.map[1], &system_.code[0],
                               &system_.code[1], &system_.info[0], &system_.info[1]};
    for (int i = 0; i < 6; ++i) {
        *slots[i] = free[std::size_t(i)];
        // Reserved rows start out empty in the remap table, which keeps them out of the usable
        // blocks.
        blockStatus_[free[std::size_t(i)]] = kStatusReserved;
    }
    return true;
}

bool CBadBlockSorting::InsertSystemBlock() {
    // Lists the system block as bad at position 0, plane 0, so BuildRemapTable maps around it. It
    // returns false only when the list is full.
    return insertSorted(badLists_[0][0], badCounts_[0][0], system_.sblkBlock[0]);
}

// ---- Remap table ---------------------------------------------------------------------------

namespace {
constexpr std::size_t kTableEntries = CBadBlockSorting::kListEntries;  // entries of one table
constexpr std::size_t kTablesPerPlane = 4;
// 87424 entries for each group, whatever the geometry. Planes and tables a part does not use keep
// their space and stay 0xFFFF, so offsets are the same for all parts.
constexpr std::size_t kGroupEntries = 2 * kTablesPerPlane * kTableEntries;
}  // namespace

std::uint16_t CBadBlockSorting::remapEntry(int group, int plane, int table, int index) const {
    const std::size_t at = std::size_t(group) * kGroupEntries + std::size_t(plane) * kTablesPerPlane * kTableEntries +
                           std::size_t(table) * kTableEntries + std::size_t(index);
    // Only the end of the whole array is checked, so callers keep index below kTableEntries; a
    // larger one would read from the next table.
    return at < remap_.size() ? remap_[at] : 0xFFFF;
}

bool CBadBlockSorting::BuildRemapTable() {
    const std::uint32_t a = geo_.ceInterleaveShift, b = geo_.planeBlockShift, c = geo_.dieShift, d = geo_.dieGroupShift;
    const std::uint32_t n = std::uint32_t(ceCount_);
    const std::uint32_t groupsR = 1u << a, dies = 1u << c, tables = 1u << b;
    // Positions that share interleaving go to different groups, so each group's tables cover only
    // this many positions one after another.
    const std::uint32_t perCe = n / groupsR;  // E
    const std::uint32_t eraseUnit = geo_.blocksPerDie << b;
    const std::uint32_t w = eraseUnit << d;
    const std::uint64_t used = std::uint64_t(geo_.blocksPerDie) * perCe << d;
    // An interleave wider than the CE count, more tables than the layout reserves, or more rows
    // than a table holds would break the indexing below.
    if (perCe == 0 || tables > kTablesPerPlane || used == 0 || used > kTableEntries) return false;
    remapUsed_ = std::uint32_t(used);
    const int planes = geo_.planeFlag ? 2 : 1;
    // Every entry starts as 0xFFFF, the mark for an empty entry.
    remap_.assign(std::size_t(groupsR * dies) * kGroupEntries, 0xFFFF);

    // 1. Identity, reserved entries empty.
    for (std::uint32_t g = 0; g < groupsR * dies; ++g)
        for (int plane = 0; plane < planes; ++plane)
            for (std::uint32_t t = 0; t < tables; ++t)
                for (std::uint32_t j = 0; j < used; ++j)
                    remap_[g * kGroupEntries + std::size_t(plane) * kTablesPerPlane * kTableEntries + t * kTableEntries + j] =
                        blockStatus_[j] == kStatusReserved ? 0xFFFF : std::uint16_t(j);

    // 2. Per-die lists (plane 0 first, then plane 1), the two planes merged.
    perDie_.assign(std::size_t(2) * (n << c), {});
    const int positions = std::min<int>(int(ceList_.size()), kMaxCes);
    for (int s = 0; s < int(n) && s < positions; ++s) {
        for (int plane = 0; plane < planes; ++plane) {
            for (std::uint16_t block : badList(s, plane)) {
                // Splits a block into a die and a number within it: with 2048 blocks per erase
                // unit and two dies, block 3000 is die 1, block 952. The last die takes whatever
                // lies beyond, and without a die shift the number is kept whole.
                const std::uint32_t die = c ? std::min(block / eraseUnit, dies - 1) : 0;
                perDie_[std::size_t(plane) * (n << c) + die * n + std::uint32_t(s)].push_back(
                    std::uint16_t(block - die * eraseUnit));
            }
        }
    }
    for (std::size_t i = 0; i < (n << c); ++i) {
        auto& l0 = perDie_[i];
        if (planes == 2) {
            auto& l1 = perDie_[(n << c) + i];
            // A block bad in one plane is treated as bad in both, so the two planes are remapped
            // from identical lists.
            l0.insert(l0.end(), l1.begin(), l1.end());
            std::sort(l0.begin(), l0.end());
            l0.erase(std::unique(l0.begin(), l0.end()), l0.end());
            l1 = l0;
        } else {
            std::sort(l0.begin(), l0.end());
            // Duplicates have to go, because step 4 spends a replacement on each entry and a
            // repeat would waste a good block.
            l0.erase(std::unique(l0.begin(), l0.end()), l0.end());
        }
    }

    // 3 and 4. Mark the bad blocks, then give each a good block from the top of the table.
    for (std::uint32_t r = 0; r < groupsR; ++r) {
        for (std::uint32_t s = 0; s < dies; ++s) {
            const std::uint32_t group = r * dies + s;
            for (int plane = 0; plane < planes; ++plane) {
                auto table = [&](std::uint32_t t) {
                    return &remap_[group * kGroupEntries + std::size_t(plane) * kTablesPerPlane * kTableEntries + t * kTableEntries];
                };
                auto listOf = [&](std::uint32_t e) -> const std::vector<std::uint16_t>& {
                    // The position is e * groupsR + r: with four CEs and two groups, group 1
                    // covers positions 1 and 3.
                    return perDie_[std::size_t(plane) * (n << c) + ((s * perCe + e) * groupsR + r)];
                };
                // The whole group is marked before any replacement is chosen; otherwise a block
                // that is bad on a later position could be given out as good.
                for (std::uint32_t e = 0; e < perCe; ++e)
                    for (std::uint16_t f : listOf(e)) {
                        const std::uint32_t fp = f + e * w;
                        // The low bits of the block pick the table and the rest is the row.
                        if ((fp >> b) < used) table(fp & (tables - 1))[fp >> b] = 0xFFFF;
                    }
                // One pointer for each table, shared by all positions of the group, so no
                // replacement is offered twice.
                std::vector<std::int64_t> pointer(tables, std::int64_t(used) - 1);
                for (std::uint32_t e = 0; e < perCe; ++e) {
                    for (std::uint16_t f : listOf(e)) {
                        const std::uint32_t fp = f + e * w;
                        const std::uint32_t t = fp & (tables - 1);
                        const std::int64_t x = fp >> b;
                        std::uint16_t* entries = table(t);
                        std::int64_t& p = pointer[t];
                        while (p > 0 && entries[p] == 0xFFFF) --p;
                        // Replacements only come from above the bad row. With 8 rows and rows 2
                        // and 7 bad, row 2 takes block 6, then row 7 finds the pointer at 5 and
                        // stays empty, giving 0 1 6 3 4 5 and two empty rows.
                        if (p < x || entries[p] == 0xFFFF || entries[p] < x) {
                            // At zero the pointer lies below any later row of this table, so those
                            // rows stay empty too.
                            p = 0;
                            continue;
                        }
                        const std::uint16_t v = entries[p];
                        entries[x] = v;
                        // The block now serves row x, so its own row is emptied to keep it from
                        // being used twice.
                        entries[v] = 0xFFFF;
                        // Step 1 has already read the status for all groups, so this mark does not
                        // change the remap tables of later ones.
                        blockStatus_[v] = kStatusReserved;
                        --p;
                        if (p <= x) break;
                    }
                }
            }
        }
    }
    return true;
}

std::uint32_t CBadBlockSorting::usableBlocks() const {
    const std::uint32_t t = remapUsed_;
    // The device can use only as many rows as its shortest table, so this is the minimum over all
    // tables of the highest filled row plus one. In the 8-row example of step 4 that is 6.
    std::uint32_t u0 = t;
    const std::size_t groups = remap_.size() / kGroupEntries;
    for (std::size_t g = 0; g < groups; ++g)
        for (int plane = 0; plane < (geo_.planeFlag ? 2 : 1); ++plane)
            for (std::uint32_t table = 0; table < (1u << geo_.planeBlockShift); ++table)
                for (std::uint32_t k = t; k-- > 1;)
                    if (remapEntry(int(g), plane, int(table), int(k)) != 0xFFFF) {
                        u0 = std::min(u0, k + 1);
                        break;
                    }
    return u0;
}

bool CBadBlockSorting::PickSentryBlocks() {
    const std::uint32_t copies = llf_.record.word(300), spacing = llf_.record.word(292);
    system_.sentries.clear();
    for (std::uint32_t i = 0; i < copies; ++i) {
        // Copies are spread evenly through the table: a spacing of 100 gives rows 0, 100 and 200.
        // The 64-bit product cannot wrap past the limit check.
        const std::uint64_t index = std::uint64_t(i) * spacing;
        if (index >= remapUsed_) {
            log("Too few remapped blocks for sentry copy " + std::to_string(i) + " (" + std::to_string(remapUsed_) +
                ") -- usb:" + std::to_string(port_));
            return false;
        }
        // Read through the remap table, so a row whose block was replaced yields the replacement.
        // BuildRemapTable must have run first.
        system_.sentries.push_back(remapEntry(0, 0, 0, int(index)));
    }
    return true;
}

bool CBadBlockSorting::BuildFormatTables() {
    // Comes first so that the search for the system block sees the defect-table blocks in the list
    // and avoids them.
    if (!ReserveTableBlocks()) return false;
    bool placed = false;
    // Stops at the first position that fits, leaving it in system_.
    for (int attempt = 0; attempt < 128 && !placed; ++attempt) placed = PlaceSystemBlock(0, attempt);
    setFlashPartParameters();
    if (!placed) log("No place for the system block -- usb:" + std::to_string(port_));
    // Reached even without a place for the system block; the steps then work with the last
    // candidate, and the final return still reports the failure. InsertSystemBlock must precede
    // BuildRemapTable, which reads the lists.
    if (!BuildBlockStatusTable() || !MarkTableBlocks() || !ReserveSystemBlocks() || !InsertSystemBlock() ||
        !BuildRemapTable())
        return false;
    LoadRamCodeVersion();
    return placed;
}

bool CBadBlockSorting::completeLlfConfig() {
    LlfCompletion in;
    in.a = geo_.ceInterleaveShift;
    in.b = geo_.planeBlockShift;
    in.c = geo_.dieShift;
    in.d = geo_.dieGroupShift;
    in.e = geo_.pageAddressShift;
    in.f = geo_.planeFlag;
    in.ces = std::uint32_t(ceCount_);
    // Taken from the remap table, so the tables must be built before the record is completed.
    in.usable = usableBlocks();
    in.cmPart = cmPart_;
    // Without a loaded configuration the two values keep the defaults of LlfCompletion.
    if (config_ && config_->getMpBin()) {
        in.enCap = config_->getMpBin()->getEnCap();
        in.capCrt = config_->getMpBin()->getCapCrt();
    }
    for (int i = 0; i < 2; ++i) {
        in.mapBlocks[i] = system_.map[i];
        in.codeBlocks[i] = system_.code[i];
        in.infoBlocks[i] = system_.info[i];
    }
    in.sblkBlock = system_.sblkBlock[0];
    in.sblkFirstPage = system_.sblkFirstFree[0];
    in.ramCodeVersion = ramCodeVersion_;
    std::uint32_t capacity = 0;
    const LlfCompletionResult result = completeLlfRecord(llf_.record, in, capacity);
    if (result != LlfCompletionResult::Done) {
        log("LLF configuration not completed (" + std::to_string(int(result)) + ") -- usb:" + std::to_string(port_));
        return false;
    }
    // The capacity is published only after success, and to all three holders together; a failed
    // completion leaves their earlier values in place.
    capacity_ = capacity;
    progressInfo_.capacity = std::int32_t(capacity);
    if (info_) info_->capacity = capacity;
    return true;
}

}  // namespace usb3
