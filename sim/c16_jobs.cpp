// The C16 jobs (erase, LLF, sort, search) as the marker polls advance them, and the boot of the
// user firmware from what the LLF left.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "sim/bytes.h"
#include "sim/c16_detail.h"
#include "sim/c16_firmware.h"

namespace sim {
namespace c16 {
namespace detail {
namespace {

// Registers the raw-access save changes and the restore must bring back.
constexpr std::uint16_t kRawAccessRegisters[] = {0x3919, 0x3923, 0x3937, 0x3945};

// The size test matters to stepOf, which reads fixed offsets up to 0x7B without checking. A
// missing or short block gives null, and stepOf then uses the flash's own geometry.
const std::vector<std::uint8_t>* flashParameters(SimDevice& d) {
    auto it = d.state().blobs.find("LLF_BLOCK");
    return it != d.state().blobs.end() && it->second.size() >= 512 ? &it->second : nullptr;
}

// Erases a host block; false when it is (or became) bad.
bool eraseHostBlock(SimDevice& d, const Step& step, std::uint64_t hostBlock) {
    auto [first, last] = nandBlocksOf(d, step, hostBlock);
    bool ok = true;
    // The &= does not short-circuit, so the remaining NAND blocks are still erased after one has
    // failed.
    for (std::uint64_t m = first; m <= last; ++m) ok &= d.nand().erase(nandBlock(d, m)).ok;
    return ok;
}

// What a produced device loses with an erase of its flash.
void forgetProduction(SimDevice& d) {
    d.setStoreFormatted(false, 0);
    d.state().view = 0;
    for (int i = 0; i < 32; ++i) d.persistent().removeBlob("INFO." + std::to_string(i));
    // Clearing the flag is enough to drop the layout, because layout() reads the other keys only
    // when it is set.
    d.persistent().setUInt("C16_LLF_DONE", 0);
    d.persistent().setUInt("C16_STORE_STALE", 0);
    d.persistent().setUInt("C16_SORT_R", 0);
}

void eraseAllGood(SimDevice& d) {
    // Results are ignored, so a block that fails to erase does not stop the pass.
    for (std::uint64_t m = 0, n = nandBlockCount(d); m < n; ++m) d.nand().erase(nandBlock(d, m));
}

// --- Register pages the firmware fills ---

void fillRegisterPages(SimDevice& d, const Layout& l) {
    // Both finishLlf and boot call this, so the pages show the same block numbers after a power
    // cycle as right after the LLF.
    AddressSpace& s = d.space0();
    std::uint8_t page0[512] = {}, page1200[512] = {}, page1216[512] = {}, page121a[512] = {};
    putBe16(page0 + 82, std::uint16_t(l.systemBlock));
    // One byte is enough here, as finishLlf refuses steps above 128 sectors.
    page0[98] = std::uint8_t(l.superPage);
    putBe16(page0 + 159, std::uint16_t(l.pagesPerBlock));
    putBe16(page1200 + 2, std::uint16_t(l.systemBlock));
    putBe16(page1216, std::uint16_t(l.pBlock));
    putBe16(page121a, std::uint16_t(l.fdm1));
    putBe16(page121a + 2, std::uint16_t(l.fdm2));
    s.poke(0x0000, page0, sizeof page0);
    s.poke(0x1200, page1200, 16);  // the page overlaps 0x1216 and 0x121A: only its own bytes
    s.poke(0x1216, page1216, 2);
    s.poke(0x121A, page121a, 4);
}

void finishErase(SimDevice& d) {
    eraseAllGood(d);
    forgetProduction(d);
    d.raise(event::kJobEnded, "erase: every good block erased");
}

// All callers bail out before the tables are programmed and before the C16_LLF_ keys are written,
// so a failed LLF records no new layout.
void failLlf(SimDevice& d, const std::string& why) {
    value(d, "LLF_RESULT") = knob(d, "LLF", "RESULT_WORD_FAIL", 0x6566);
    d.raise(event::kJobEnded, "llf failed: " + why);
}

void finishLlf(SimDevice& d) {
    const auto* params = flashParameters(d);
    if (knob(d, "LLF", "FAIL", 0) != 0) return failLlf(d, "profile");
    const Step step = stepOf(d, params);
    // A shift of 7 gives 128 sectors and passes, a shift of 8 gives 256 and fails. A zero page
    // count would make host blocks empty, and all later address arithmetic depends on their size.
    if (step.sectors > 128 || step.pages == 0) return failLlf(d, "page step " + std::to_string(step.sectors));
    const std::uint64_t blocks = hostBlockCount(d, step);
    // This set feeds the allocation, the usable block count and both tables. takeGood adds blocks
    // that fail to erase, so it must be complete before any of those results are derived.
    std::set<std::uint64_t> bad;
    for (std::uint64_t n = 0; n < blocks; ++n)
        if (hostBlockBad(d, step, n)) bad.insert(n);
    // B: the first good block from SYSTEM_BLOCK on, below 128; then P, F1, F2.
    std::uint64_t next = knob(d, "LLF", "SYSTEM_BLOCK", 8);
    // The position in next is shared between calls, so the four structures get distinct, ascending
    // blocks: starting at 8 with block 9 bad, they are 8, 10, 11 and 12. A returned block has just
    // been erased, which the programming further down relies on. Returns -1 when the limit is
    // reached.
    auto takeGood = [&](std::uint64_t limit) -> std::int64_t {
        for (; next < limit; ++next) {
            if (bad.count(next)) continue;
            if (!eraseHostBlock(d, step, next)) {
                bad.insert(next);
                continue;
            }
            return std::int64_t(next++);
        }
        return -1;
    };
    // Only the system block is bound to the first 128 blocks; the other three may lie anywhere
    // behind it. The minimum covers a flash with fewer host blocks than that.
    std::int64_t b = takeGood(std::min<std::uint64_t>(128, blocks));
    if (b < 0) return failLlf(d, "no good block for the system block below 128");
    std::int64_t p = takeGood(blocks), f1 = takeGood(blocks), f2 = takeGood(blocks);
    if (p < 0 || f1 < 0 || f2 < 0) return failLlf(d, "no good blocks for the PBlock and the FDM");
    const std::uint64_t reserved = knob(d, "LLF", "RESERVED_BLOCKS", 2);
    // The 4 stands for B, P, F1 and F2, which are never in the bad set, so nothing is counted
    // twice. With 2048 blocks, 20 bad and 2 reserved, 26 are lost and U is 2022.
    const std::uint64_t lost = bad.size() + 4 + reserved;
    Layout l;
    l.present = true;
    l.superPage = std::uint32_t(step.sectors);
    l.pagesPerBlock = std::uint32_t(step.pages);
    l.systemBlock = std::uint32_t(b);
    l.pBlock = std::uint32_t(p);
    l.fdm1 = std::uint32_t(f1);
    l.fdm2 = std::uint32_t(f2);
    // The comparison keeps the unsigned subtraction from wrapping on a flash with more losses than
    // blocks; U is then 0.
    l.usableBlocks = std::uint32_t(blocks > lost ? blocks - lost : 0);

    const std::uint64_t N = step.blockSectors();
    // Indexes past the end count as reserved too, because the tables have a fixed number of
    // entries and a small flash does not fill them.
    auto reservedBlock = [&](std::uint64_t k) {
        return k >= blocks || bad.count(k) || k == std::uint64_t(b) || k == std::uint64_t(p) || k == std::uint64_t(f1) ||
               k == std::uint64_t(f2);
    };
    auto sb = sector();
    putBe16(&sb[24], std::uint16_t(l.usableBlocks));
    const std::string signature = makerSignature(d);
    std::memcpy(&sb[227], signature.data(), std::min<std::size_t>(7, signature.size()));
    programSector(d, std::uint64_t(b) * N, sb.data(), kSystemExtras);
    auto dbt = sector(0xFF);
    // Only the first byte of an entry is set: a reserved block 8 has 7F at byte 16 and keeps FF at
    // byte 17.
    for (std::uint64_t k = 0; k < 256; ++k)
        if (reservedBlock(k)) dbt[2 * k] = 0x7F;
    // Tables are spaced by whole page steps, so page 1 begins step.sectors after the block's start
    // and page 2 twice that. audit reads them back at the same offsets.
    programSector(d, std::uint64_t(p) * N + step.sectors, dbt.data(), kSystemExtras);
    auto rbt = sector();
    // A free block maps to itself: block 5 is stored as 00 00 00 05 at bytes 20-23.
    for (std::uint32_t k = 0; k < 128; ++k) putBe32(&rbt[4 * k], reservedBlock(k) ? 0xFFFFFFFFu : k);
    programSector(d, std::uint64_t(p) * N + 2 * step.sectors, rbt.data(), kSystemExtras);

    PersistentState& ps = d.persistent();
    ps.setUInt("C16_LLF_DONE", 1);
    ps.setUInt("C16_LLF_S", l.superPage);
    ps.setUInt("C16_LLF_PPB", l.pagesPerBlock);
    ps.setUInt("C16_LLF_B", l.systemBlock);
    ps.setUInt("C16_LLF_P", l.pBlock);
    ps.setUInt("C16_LLF_F1", l.fdm1);
    ps.setUInt("C16_LLF_F2", l.fdm2);
    ps.setUInt("C16_LLF_U", l.usableBlocks);
    // Makes the next successful boot create the store anew even if its capacity is unchanged, so
    // that no data from before the LLF survives.
    ps.setUInt("C16_STORE_STALE", 1);
    fillRegisterPages(d, l);
    value(d, "LLF_RESULT") = kResultOk;
    d.raise(event::kJobEnded, "llf: system block " + std::to_string(b) + ", PBlock " + std::to_string(p) + ", FDM " +
                                  std::to_string(f1) + " and " + std::to_string(f2) + ", " + std::to_string(l.usableBlocks) +
                                  " usable blocks");
}

// Malformed text gives an empty list, and finishSort then copies nothing and leaves those result
// bytes zero.
std::vector<std::uint8_t> hexList(const std::string& text) {
    auto bytes = parseHexBytes(text);
    return bytes ? *bytes : std::vector<std::uint8_t>{};
}

void finishSort(SimDevice& d) {
    const Profile& p = d.profile();
    eraseAllGood(d);
    for (const auto& bad : p.badBlocks)
        if (bad.growAtErase) d.nand().markGrownBad({bad.ce, bad.plane, bad.block});
    const unsigned eccLevel = unsigned(knob(d, "FORMAT", "ECC_LEVEL", 24));
    // The limit itself still passes: at the default level of 24, a page with 24 stays and one with
    // 25 makes its whole block bad.
    for (const auto& w : p.weakPages)
        if (w.ecc > eccLevel) d.nand().markGrownBad({w.ce, w.plane, w.block});
    // This also clears C16_SORT_R, so it has to run before the new record block is stored at the
    // end.
    forgetProduction(d);

    const NandModel& n = d.nand();
    const std::uint64_t blocksPerChip = std::uint64_t(n.blocksPerPlane()) * std::uint64_t(n.planes());
    std::vector<std::uint8_t> option;
    if (auto it = d.state().blobs.find("OPTION_BLOCK"); it != d.state().blobs.end()) option = it->second;
    // Padding with zeros lets the fixed offsets below be read when the option block is missing or
    // short; the record then goes to page 0.
    option.resize(512, 0);
    std::uint8_t result[512] = {};
    putBe16(result + 26, std::uint16_t(blocksPerChip));
    result[74] = option[6];
    result[94] = option[0];
    putBe16(result + 87, std::uint16_t(knob(d, "LLF", "SORT_WORD87", 0)));
    std::vector<std::uint64_t> badPerChip(n.ces().size(), 0);
    for (const auto& b : d.nand().badBlocks()) {
        // Counts are kept by position in ces(), since chip numbers need not be consecutive. A chip
        // not in the list yields an index equal to the size and is dropped.
        auto idx = std::find(n.ces().begin(), n.ces().end(), b.ce) - n.ces().begin();
        if (std::size_t(idx) < badPerChip.size()) ++badPerChip[std::size_t(idx)];
    }
    // Eight 16-bit counts fill 0x100-0x10F and end just before the configured groups at 0x110,
    // hence the limit.
    for (std::size_t i = 0; i < badPerChip.size() && i < 8; ++i) putBe16(result + 0x100 + 2 * i, std::uint16_t(badPerChip[i]));
    auto groups = hexList(p.raw.get("LLF", "SORT_GROUPS2_4"));
    std::copy_n(groups.begin(), std::min<std::size_t>(groups.size(), 0x30), result + 0x110);
    d.space0().poke(0x1750, result, sizeof result);

    // The sort record block: the highest good block of the first chip, addressed as the
    // search addresses it (the flash's own page and block size).
    const Step flash{std::uint64_t(n.sectorsPerPage()), std::uint64_t(n.pagesPerBlock())};
    std::int64_t r = -1;
    // Runs downward and stops at the first good block. The first chip owns the indexes below
    // blocksPerChip: with 2 planes of 1024 blocks the search starts at 2047, the last block of
    // plane 1. If none is good, r stays -1 and no record is written.
    for (std::int64_t k = std::int64_t(blocksPerChip) - 1; k >= 0 && r < 0; --k)
        if (!hostBlockBad(d, flash, std::uint64_t(k))) r = k;
    if (r >= 0) {
        const std::uint64_t at = std::uint64_t(r) * flash.blockSectors();
        const unsigned page = option[13];
        auto copy = std::vector<std::uint8_t>(result, result + 512);
        // The tag goes into a copy made after the register page was filled, so page 0x1750 does
        // not show it.
        std::memcpy(&copy[496], "COR", 3);
        // When the record goes to a later page, page 0 of the block is programmed as well,
        // carrying the system extras.
        if (page != 0) programSector(d, at, sector().data(), kSystemExtras);
        programSector(d, at + std::uint64_t(page) * flash.sectors, copy.data(), kSystemExtras);
        d.persistent().setUInt("C16_SORT_R", std::uint64_t(r) + 1);
    }
    value(d, "C16_RAN_OUT") = 1;
    d.raise(event::kJobEnded, "sort: record block " + std::to_string(r));
}

// Unlike the other jobs, the search changes neither the flash nor the register pages; it only
// marks the code as run out and sets the count of polls until READ CAPACITY returns.
void finishSearch(SimDevice& d) {
    value(d, "C16_RAN_OUT") = 1;
    value(d, "C16_SEARCH_RETURN") = polls(d, "SEARCH_RETURN_POLLS", 1) + 1;
    d.raise(event::kJobEnded, "search");
}

// The image occupies four consecutive sector addresses from the start of the block. One unreadable
// sector makes the copy invalid.
bool fdmValid(SimDevice& d, const Layout& l, std::uint32_t block) {
    const std::uint64_t at = std::uint64_t(block) * l.superPage * l.pagesPerBlock;
    std::vector<std::uint8_t> image(2048);
    std::uint8_t extras[4];
    for (int i = 0; i < 4; ++i)
        if (!readSector(d, at + std::uint64_t(i), image.data() + 512 * i, extras)) return false;
    if (std::memcmp(image.data(), "SIM:FDM", 7) != 0) return false;
    // The stored checksum must be taken before the fill, which zeroes bytes 304-511 and with them
    // the checksum itself. It is compared as 32 bits, so a 16-bit CRC matches only if bytes 354
    // and 355 are 0.
    const std::uint32_t stored = le32(&image[352]);
    std::fill(image.begin() + 304, image.begin() + 512, 0);
    return stored == crc16Xmodem(image.data(), image.size());
}

}  // namespace

const char* jobName(std::uint64_t job) {
    switch (job) {
    case kEraseJob: return "erase";
    case kLlfJob: return "llf";
    case kSortJob: return "sort";
    case kSearchJob: return "search";
    default: return "none";
    }
}

void startJob(SimDevice& d, std::uint64_t job) {
    // A nonzero register only raises an event, one for each such register; the job starts
    // regardless.
    for (std::uint16_t r : kRawAccessRegisters) {
        std::uint8_t v = 0;
        d.space0().peek(r, &v, 1);
        if (v != 0) {
            char buf[48];
            std::snprintf(buf, sizeof buf, "register 0x%04X = 0x%02X", r, v);
            d.raise(event::kRawAccessNotRestored, buf);
        }
    }
    value(d, "C16_JOB") = job;
    // The count must restart with each job, or advance would credit it with polls of the previous
    // one.
    value(d, "C16_JOB_POLLS") = 0;
    d.raise(event::kJobStarted, jobName(job));
}

void finishJob(SimDevice& d) {
    const std::uint64_t job = value(d, "C16_JOB");
    // The job is cleared before its finish function runs, so that a second call finds nothing to
    // do and cannot apply the effects twice.
    value(d, "C16_JOB") = kNoJob;
    switch (job) {
    case kEraseJob: finishErase(d); break;
    case kLlfJob: finishLlf(d); break;
    case kSortJob: finishSort(d); break;
    case kSearchJob: finishSearch(d); break;
    default: break;
    }
}

std::uint64_t busyPolls(SimDevice& d, std::uint64_t job) {
    switch (job) {
    case kEraseJob: return polls(d, "ERASE_BUSY_POLLS", 3);
    case kLlfJob: return polls(d, "LLF_BUSY_POLLS", 3);
    case kSortJob: return polls(d, "SORT_POLLS", 5);
    case kSearchJob: return polls(d, "SEARCH_READY_POLLS", 2);
    default: return 0;
    }
}

// One poll of the running job: true while it is still busy after this poll.
bool advance(SimDevice& d) {
    const std::uint64_t job = value(d, "C16_JOB");
    if (job == kNoJob) return false;
    std::uint64_t& done = value(d, "C16_JOB_POLLS");
    const std::uint64_t limit = busyPolls(d, job);
    // With a limit of 3, polls one to three report busy, and the fourth finishes the job and
    // returns false. A limit of kForever never ends through polling, only through a direct
    // finishJob or a change of the job.
    if (limit == kForever || done < limit) {
        ++done;
        return true;
    }
    finishJob(d);
    return false;
}

void boot(SimDevice& d) {
    const Layout l = layout(d);
    if (!l.present) return;  // no LLF yet: the profile's initial state stands
    // The pages are filled before the FDM check, so they are there even when the boot stops for
    // lack of a valid image.
    fillRegisterPages(d, l);
    // Both copies are always checked, because a single bad one does not stop the boot but is
    // reported.
    const bool first = fdmValid(d, l, l.fdm1), second = fdmValid(d, l, l.fdm2);
    if (!first && !second) {
        if (d.storeFormatted()) d.setStoreFormatted(false, 0);
        d.raise(event::kNoValidFdm);
        return;
    }
    if (!first || !second) d.raise(event::kFdmCopyInvalid, first ? "second" : "first");
    const bool stale = d.persistent().getUInt("C16_STORE_STALE") != 0;
    // The store is recreated only after an LLF, when it is not formatted, or when its capacity
    // differs from the layout. Otherwise it is left alone, so host data outlives a power cycle.
    if (stale || !d.storeFormatted() || d.store().capacity() != l.capacity()) d.setStoreFormatted(true, l.capacity());
    // Cleared only after a successful boot: while no FDM block is valid the mark stays, and the
    // boot that finally succeeds still starts with a new store.
    d.persistent().setUInt("C16_STORE_STALE", 0);
}

}  // namespace detail
}  // namespace c16
}  // namespace sim
