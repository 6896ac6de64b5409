/*
 * Takes host data and flash task descriptors and carries them out on the simulated flash. Data and
 * action come apart: llfConfig parks a record or erase list as a blob, and a descriptor written to
 * the mailbox later makes flashTask run the task that uses it. Task 3 turns the pending record
 * into the active one, which decodeSystemForm needs before it can turn a system address into a
 * page. Erase tasks mark the logical store stale, and the restart hooks end in boot, which reads
 * that mark.
 */
#include "sim/u3_firmware.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "sim/command_table.h"
#include "sim/sim_device.h"
#include "sim/u3_detail.h"

namespace sim::u3 {
namespace detail {

// The pointer goes into the state's own blob, so a later task 3 or boot changes what it shows. A
// blob under 1024 bytes counts as no record; callers must test for null.
const std::vector<std::uint8_t>* activeRecord(SimDevice& d) {
    auto it = d.state().blobs.find("LLF_ACTIVE");
    return it == d.state().blobs.end() || it->second.size() < 1024 ? nullptr : &it->second;
}

}  // namespace detail

using namespace detail;

namespace {

using platform::DataDirection;
constexpr std::uint32_t kMailbox = 0xF60000;
constexpr std::uint32_t kSelect = 0xFC435C;
constexpr std::uint32_t kFailures = 0xF63000;
constexpr std::uint32_t kTaskReply = 0xF80000;

// CE and plane pairs the select register names (0: every CE and plane).
std::vector<std::pair<int, int>> selected(SimDevice& d) {
    const std::uint32_t select = d.regs().peek32(kSelect);
    std::vector<std::pair<int, int>> out;
    for (int ce : d.nand().ces())
        for (int plane = 0; plane < d.nand().planes(); ++plane) {
            // The select is active low, two bits to a CE: CE 1 plane 1 is bit 3, chosen when that
            // bit is clear. Bits from 32 up have no place in the register, so only a select of 0
            // reaches them.
            const int bit = plane + 2 * ce;
            if (select == 0 || (bit < 32 && !(select & (1u << bit)))) out.emplace_back(ce, plane);
        }
    return out;
}

// The highest cleared bit of the select (tasks 16-18).
int selectedBit(SimDevice& d) {
    const std::uint32_t select = d.regs().peek32(kSelect);
    for (int bit = 31; bit >= 0; --bit)
        if (!(select & (1u << bit))) return bit;
    return 0;
}

// Task 16 hands this word out and tasks 17 and 18 expect it back, so both sides must derive it
// from the same bit.
std::uint32_t retryWord(SimDevice& d, int bit) {
    return std::uint32_t(d.profile().raw.getUInt("FLASH", "RETRY_WORD", 0x52455452)) + std::uint32_t(bit);
}

void eraseRun(SimDevice& d, const std::uint8_t* task, bool fromList) {
    const int first = le16(task + 16), n = task[32];
    // One half of 256 bytes for each plane, holding up to 128 little-endian block numbers; 0xFFFF
    // marks an unused entry.
    std::uint8_t failures[512];
    std::memset(failures, 0xFF, sizeof failures);
    int failed[2] = {0, 0};
    const auto* list = [&]() -> const std::vector<std::uint8_t>* {
        auto it = d.state().blobs.find("ERASE_LIST");
        return it == d.state().blobs.end() ? nullptr : &it->second;
    }();
    for (auto [ce, plane] : selected(d)) {
        for (int i = 0; i < n; ++i) {
            int block = first + i;
            if (fromList) {
                // The list holds n entries for plane 0, then n for plane 1: with n = 4, plane 1
                // and i = 2 use entry 6, bytes 12 and 13.
                const std::size_t entry = std::size_t(plane == 0 ? i : n + i);
                if (plane == 1 && task[22] != 1) continue;
                // A missing or short list reads as 0xFFFF, which leaves the block alone.
                const std::uint16_t listed = list && 2 * entry + 2 <= list->size() ? le16(&(*list)[2 * entry]) : 0xFFFF;
                if (listed == 0xFFFF) continue;
                // An entry confirms its block and cannot redirect the erase: entry i must equal
                // first + i, or the block is skipped.
                if (listed != block) {
                    d.raise("erase list entry differs from its block", std::to_string(listed));
                    continue;
                }
            }
            const BlockAddress b{ce, plane, block};
            if (!d.nand().valid(b)) continue;
            const auto r = d.nand().erase(b);
            // The CEs share their plane's half, so an entry does not tell which CE failed. Plane
            // 1's third failure goes to byte 260; those after the 128th are dropped.
            if (!r.ok && failed[plane] < 128) putLe16(failures + 256 * plane + 2 * failed[plane]++, std::uint16_t(block));
        }
    }
    // Written even when nothing failed, so that no entries of an earlier run remain.
    d.regs().poke(kFailures, failures, sizeof failures);
    // Erased flash holds none of the data the host wrote: the next boot starts an empty store.
    d.persistent().setUInt(kStoreStale, 1);
}

void runTask(SimDevice& d, const std::uint8_t* task) {
    const std::uint8_t code = task[26];
    auto& blobs = d.state().blobs;
    switch (code) {
    case 3:
        // Copied, not moved: the pending record stays and task 3 can be repeated.
        if (blobs.count("LLF_PENDING")) blobs["LLF_ACTIVE"] = blobs["LLF_PENDING"];
        else d.raise("task 3 without a record");
        break;
    case 11: eraseRun(d, task, true); break;
    case 12: eraseRun(d, task, false); break;
    case 13:
        if (d.regs().peek32(0xFC4090) != 6) d.raise("task 13 without its set-up");
        break;
    case 14: break;
    case 15: {
        std::uint8_t reply[512] = {};
        const std::uint8_t mode = std::uint8_t(d.profile().raw.getUInt("FLASH", "CE_INTERFACE", 0) & 3);
        // Eight bytes to a CE, the mode in bits 4 and 5 of the first: mode 2 gives 0x20.
        for (std::size_t p = 0; p < d.nand().ces().size() && 8 * p < sizeof reply; ++p) reply[8 * p] = std::uint8_t(mode << 4);
        d.regs().poke(kTaskReply, reply, sizeof reply);
        break;
    }
    case 16: {
        std::uint8_t reply[512] = {};
        putLe32(reply, retryWord(d, selectedBit(d)));
        d.regs().poke(kTaskReply, reply, sizeof reply);
        break;
    }
    case 17:
    case 18: {
        // With a select of 0 selectedBit would return 31, so the plane 0 bit of the first CE
        // stands in.
        const int bit = d.regs().peek32(kSelect) == 0 ? 2 * d.nand().ces().front() : selectedBit(d);
        if (d.regs().peek32(kTaskReply) != retryWord(d, bit)) d.raise("retry word mismatch");
        break;
    }
    default: d.raise("unknown flash task", std::to_string(code));
    }
}

}  // namespace

void llfConfig(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::Out)) return;
    const std::size_t n = std::size_t(ex.byte(1)) * 512;
    ex.noteLength(n);
    std::vector<std::uint8_t> data(ex.outData(), ex.outData() + std::min(n, ex.outLength()));
    // The announced length alone tells the two kinds apart: two sectors are a record, one is an
    // erase list.
    if (n == 1024) d.state().blobs["LLF_PENDING"] = std::move(data);
    else if (n == 512) d.state().blobs["ERASE_LIST"] = std::move(data);
    else d.raise("LLF block of unexpected length", std::to_string(n));
}

void flashTask(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::Out)) return;
    if (!ex.outLength()) return;
    const std::uint32_t address = ex.be32(2);
    // The registers take the data at whatever address; only a write of 64 bytes or more at the
    // mailbox itself is also run as a task.
    d.regs().write(address, ex.outData(), ex.outLength());
    if (address == kMailbox && ex.outLength() >= 64) {
        if (ex.outData()[0] == 0x5A) runTask(d, ex.outData());
        else d.raise("descriptor without its marker");
    }
}

bool decodeSystemForm(SimDevice& d, std::uint32_t address, NandAddress& at, int& sector) {
    const auto* r = activeRecord(d);
    if (!r) return false;
    const std::uint32_t shift = word(*r, 260), ppb = word(*r, 216);
    const std::uint32_t w12 = word(*r, 12);
    const std::uint32_t b = w12 & 3, c = (w12 >> 8) & 3, dgs = (w12 >> 10) & 7, a = (w12 >> 16) & 7, e = (w12 >> 24) & 7;
    const std::uint32_t l = word(*r, 20) & 0x1FFFFF, f = (word(*r, 44) >> 5) & 1;
    // Both values go into divisors below, and the bound keeps the shifts within 32 bits.
    if (ppb == 0 || l == 0 || shift > 24) return false;
    const std::uint32_t row = address >> shift, w = address & ((1u << shift) - 1);
    const std::uint32_t index = row / ppb, page = row % ppb;
    // From the lowest bit, w holds e bits of sector, b of tableL, c of die, and the rest is j.
    // With e = 3, b = 1, c = 0, w = 26 gives s = 2, tableL = 1, die = 0, j = 1.
    const std::uint32_t s = w & ((1u << e) - 1), u = w >> e;
    const std::uint32_t tableL = u & ((1u << b) - 1), die = (u >> b) & ((1u << c) - 1), j = u >> (b + c);
    const std::uint32_t perGroup = l << dgs;
    // With l = 1024 and dgs = 0, index 1030 is group 1, q = 6. Each group spans 2^a neighbouring
    // places in the CE list.
    const std::uint32_t g = index / perGroup, q = index % perGroup;
    const std::uint32_t position = g * (1u << a) + j;
    const std::uint32_t unit = (l << b) << dgs;
    const auto& ces = d.nand().ces();
    if (position >= ces.size()) return false;
    at.ce = ces[position];
    // With l = 1024, b = 1 and dgs = 0 a die has 2048 blocks, so die 1, q = 5, tableL = 1 is block
    // 2048 + 10 + 1 = 2059.
    at.block = int(die * unit + (q << b) + tableL);
    at.page = int(page);
    at.plane = 0;
    sector = int(s);
    // With f set the upper half of the sector range belongs to plane 1: for e = 4, s = 11 becomes
    // sector 3 of plane 1.
    if (f && e > 0 && s >= (1u << (e - 1))) {
        at.plane = 1;
        sector = int(s - (1u << (e - 1)));
    }
    // The outputs are filled in by now even when this fails, so callers must go by the result.
    return d.nand().valid(at) && sector < d.nand().sectorsPerPage();
}

void installRestart(SimDevice& d) {
    SimDevice* device = &d;
    // A nonzero last mailbox byte arms the restart. Zero arms nothing, so clearing the byte
    // afterwards cannot start another.
    d.regs().addHooks(kMailbox + 3, kMailbox + 3, {nullptr, [device](std::uint32_t, std::size_t) {
                                                       std::uint8_t v = 0;
                                                       device->regs().peek(kMailbox + 3, &v, 1);
                                                       if (!v) return;
                                                       auto& values = device->state().values;
                                                       values["RESTART_PENDING"] = 1;
                                                       values["RESTART_POLLS"] =
                                                           device->profile().raw.getUInt("FLASH", "RESTART_BUSY_POLLS", 2);
                                                       // The disk is off while the controller restarts.
                                                       const std::uint32_t control = device->diskControlAddress();
                                                       if (control)
                                                           device->regs().poke32(control, device->regs().peek32(control) & ~0x200u);
                                                   }, nullptr});
    d.regs().addHooks(kMailbox, kMailbox + 3, {nullptr, nullptr, [device](std::uint32_t address, std::size_t n) {
                                                   // Only an access that reaches the last byte counts
                                                   // as a poll: three bytes from kMailbox do not, four
                                                   // do.
                                                   if (address + n <= kMailbox + 3) return;
                                                   auto& values = device->state().values;
                                                   if (!values["RESTART_PENDING"]) return;
                                                   // With the default of 2, two polls find the
                                                   // controller busy and the third runs the boot.
                                                   if (values["RESTART_POLLS"] > 0) {
                                                       --values["RESTART_POLLS"];
                                                       return;
                                                   }
                                                   values["RESTART_PENDING"] = 0;
                                                   device->state().blobs.erase("DIAG_CODE");
                                                   values["FW_MODE"] = 2;
                                                   boot(*device, true);
                                                   const std::uint8_t idle = 0;
                                                   // Cleared after boot returns, whether or not the
                                                   // boot was sound, so the byte signals the end of the
                                                   // restart and not its success.
                                                   device->regs().poke(kMailbox + 3, &idle, 1);
                                               }});
}

// eraseRun raises the flag even when no block was erased; a sound boot that is applied clears it.
bool erasedSinceBoot(SimDevice& d) { return d.persistent().getUInt(kStoreStale) != 0; }

void storeFactoryTables(SimDevice& d) {
    const Profile& profile = d.profile();
    NandModel& nand = d.nand();
    if (profile.partName.find("_CM") == std::string::npos || nand.sectorsPerPage() < 4) return;
    constexpr int kSectors = 4;  // of a table page, as the host reads them
    constexpr std::size_t kPageBytes = kSectors * 512;
    for (int ce : nand.ces())
        for (int plane = 0; plane < nand.planes(); ++plane) {
            std::vector<std::uint16_t> bad;
            // Blocks with a growAtErase set are left out of the factory table.
            for (const BadBlockSpec& b : profile.badBlocks)
                if (b.growAtErase == 0 && b.ce == ce && b.plane == plane) bad.push_back(std::uint16_t(b.block));
            // The audit expects each block once and in ascending order.
            std::sort(bad.begin(), bad.end());
            bad.erase(std::unique(bad.begin(), bad.end()), bad.end());
            // Takes the highest good block among the last 30; a plane without one gets no table.
            int block = nand.blocksPerPlane() - 1;
            while (block >= nand.blocksPerPlane() - 30 && block >= 0 && nand.blockClass({ce, plane, block}) != BlockClass::Good)
                --block;
            if (block < 0 || block < nand.blocksPerPlane() - 30) continue;
            std::vector<std::uint8_t> spare(nand.spareBytesPerPage(), 0xFF);
            putLe32(spare.data(), kTagDefect);
            // Page 0: the table as the quality check reads it, so far as one page holds it.
            std::vector<std::uint8_t> page(kPageBytes, 0);
            // The count takes the first two of 2048 bytes, which leaves room for 1023 blocks.
            // Blocks 5 and 300 are stored as 00 02 00 05 01 2C.
            const std::size_t count = std::min(bad.size(), kPageBytes / 2 - 1);
            putBe16(page.data(), std::uint16_t(count));
            for (std::size_t i = 0; i < count; ++i) putBe16(&page[2 + 2 * i], bad[i]);
            nand.program({ce, plane, block, 0}, 0, kSectors, page.data(), spare.data());
            // Page 6: the blocks alone, up to the first zero entry.
            std::fill(page.begin(), page.end(), 0);
            std::size_t n = 0;
            // Zero ends this list, so block 0 cannot appear in it and only page 0 can name it.
            // Without a count, 1024 entries fit.
            for (std::uint16_t b : bad)
                if (b != 0 && n < kPageBytes / 2) putBe16(&page[2 * n++], b);
            nand.program({ce, plane, block, 6}, 0, kSectors, page.data(), spare.data());
        }
}

}  // namespace sim::u3
