#include "sim/u3_firmware.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "sim/command_table.h"
#include "sim/sim_device.h"

namespace sim::u3 {
namespace {

using platform::DataDirection;
constexpr std::uint32_t kMailbox = 0xF60000;
constexpr std::uint32_t kSelect = 0xFC435C;
constexpr std::uint32_t kFailures = 0xF63000;
constexpr std::uint32_t kTaskReply = 0xF80000;

std::uint32_t word(const std::vector<std::uint8_t>& r, std::size_t at) { return at + 4 <= r.size() ? le32(&r[at]) : 0; }
std::uint16_t half(const std::vector<std::uint8_t>& r, std::size_t at) { return at + 2 <= r.size() ? le16(&r[at]) : 0; }

const std::vector<std::uint8_t>* activeRecord(SimDevice& d) {
    auto it = d.state().blobs.find("LLF_ACTIVE");
    return it == d.state().blobs.end() || it->second.size() < 1024 ? nullptr : &it->second;
}

// CE and plane pairs the select register names (0: every CE and plane).
std::vector<std::pair<int, int>> selected(SimDevice& d) {
    const std::uint32_t select = d.regs().peek32(kSelect);
    std::vector<std::pair<int, int>> out;
    for (int ce : d.nand().ces())
        for (int plane = 0; plane < d.nand().planes(); ++plane) {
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

std::uint32_t retryWord(SimDevice& d, int bit) {
    return std::uint32_t(d.profile().raw.getUInt("FLASH", "RETRY_WORD", 0x52455452)) + std::uint32_t(bit);
}

constexpr const char* kStoreStale = "STORE_STALE";
// The logical store was made by a boot (not by the profile).
constexpr const char* kStoreBooted = "STORE_BOOTED";

void eraseRun(SimDevice& d, const std::uint8_t* task, bool fromList) {
    const int first = le16(task + 16), n = task[32];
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
                const std::size_t entry = std::size_t(plane == 0 ? i : n + i);
                if (plane == 1 && task[22] != 1) continue;
                const std::uint16_t listed = list && 2 * entry + 2 <= list->size() ? le16(&(*list)[2 * entry]) : 0xFFFF;
                if (listed == 0xFFFF) continue;
                if (listed != block) {
                    d.raise("erase list entry differs from its block", std::to_string(listed));
                    continue;
                }
            }
            const BlockAddress b{ce, plane, block};
            if (!d.nand().valid(b)) continue;
            const auto r = d.nand().erase(b);
            if (!r.ok && failed[plane] < 128) putLe16(failures + 256 * plane + 2 * failed[plane]++, std::uint16_t(block));
        }
    }
    d.regs().poke(kFailures, failures, sizeof failures);
    // Erased flash holds none of the data the host wrote: the next boot starts an empty store.
    d.persistent().setUInt(kStoreStale, 1);
}

void runTask(SimDevice& d, const std::uint8_t* task) {
    const std::uint8_t code = task[26];
    auto& blobs = d.state().blobs;
    switch (code) {
    case 3:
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
    if (n == 1024) d.state().blobs["LLF_PENDING"] = std::move(data);
    else if (n == 512) d.state().blobs["ERASE_LIST"] = std::move(data);
    else d.raise("LLF block of unexpected length", std::to_string(n));
}

void flashTask(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::Out)) return;
    if (!ex.outLength()) return;
    const std::uint32_t address = ex.be32(2);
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
    if (ppb == 0 || l == 0 || shift > 24) return false;
    const std::uint32_t row = address >> shift, w = address & ((1u << shift) - 1);
    const std::uint32_t index = row / ppb, page = row % ppb;
    const std::uint32_t s = w & ((1u << e) - 1), u = w >> e;
    const std::uint32_t tableL = u & ((1u << b) - 1), die = (u >> b) & ((1u << c) - 1), j = u >> (b + c);
    const std::uint32_t perGroup = l << dgs;
    const std::uint32_t g = index / perGroup, q = index % perGroup;
    const std::uint32_t position = g * (1u << a) + j;
    const std::uint32_t unit = (l << b) << dgs;
    const auto& ces = d.nand().ces();
    if (position >= ces.size()) return false;
    at.ce = ces[position];
    at.block = int(die * unit + (q << b) + tableL);
    at.page = int(page);
    at.plane = 0;
    sector = int(s);
    if (f && e > 0 && s >= (1u << (e - 1))) {
        at.plane = 1;
        sector = int(s - (1u << (e - 1)));
    }
    return d.nand().valid(at) && sector < d.nand().sectorsPerPage();
}

void installRestart(SimDevice& d) {
    SimDevice* device = &d;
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
                                                   if (address + n <= kMailbox + 3) return;
                                                   auto& values = device->state().values;
                                                   if (!values["RESTART_PENDING"]) return;
                                                   if (values["RESTART_POLLS"] > 0) {
                                                       --values["RESTART_POLLS"];
                                                       return;
                                                   }
                                                   values["RESTART_PENDING"] = 0;
                                                   device->state().blobs.erase("DIAG_CODE");
                                                   values["FW_MODE"] = 2;
                                                   boot(*device, true);
                                                   const std::uint8_t idle = 0;
                                                   device->regs().poke(kMailbox + 3, &idle, 1);
                                               }});
}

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
            for (const BadBlockSpec& b : profile.badBlocks)
                if (b.growAtErase == 0 && b.ce == ce && b.plane == plane) bad.push_back(std::uint16_t(b.block));
            std::sort(bad.begin(), bad.end());
            bad.erase(std::unique(bad.begin(), bad.end()), bad.end());
            int block = nand.blocksPerPlane() - 1;
            while (block >= nand.blocksPerPlane() - 30 && block >= 0 && nand.blockClass({ce, plane, block}) != BlockClass::Good)
                --block;
            if (block < 0 || block < nand.blocksPerPlane() - 30) continue;
            std::vector<std::uint8_t> spare(nand.spareBytesPerPage(), 0xFF);
            putLe32(spare.data(), kTagDefect);
            // Page 0: the table as the quality check reads it, so far as one page holds it.
            std::vector<std::uint8_t> page(kPageBytes, 0);
            const std::size_t count = std::min(bad.size(), kPageBytes / 2 - 1);
            putBe16(page.data(), std::uint16_t(count));
            for (std::size_t i = 0; i < count; ++i) putBe16(&page[2 + 2 * i], bad[i]);
            nand.program({ce, plane, block, 0}, 0, kSectors, page.data(), spare.data());
            // Page 6: the blocks alone, up to the first zero entry.
            std::fill(page.begin(), page.end(), 0);
            std::size_t n = 0;
            for (std::uint16_t b : bad)
                if (b != 0 && n < kPageBytes / 2) putBe16(&page[2 * n++], b);
            nand.program({ce, plane, block, 6}, 0, kSectors, page.data(), spare.data());
        }
}

namespace {

std::uint32_t spareTag(SimDevice& d, const NandAddress& at) {
    if (!d.nand().isProgrammed(at)) return 0xFFFFFFFF;
    std::vector<std::uint8_t> data(512), spare(d.nand().spareBytesPerPage());
    if (!d.nand().read(at, 0, 1, data.data(), spare.data()) || spare.size() < 4) return 0xFFFFFFFF;
    return le32(spare.data());
}

bool systemPage(SimDevice& d, std::uint32_t block, std::uint32_t page, std::uint32_t tag, std::vector<std::uint8_t>* sectors,
                int count) {
    const auto* r = activeRecord(d);
    if (!r) return false;
    const std::uint32_t address = (block * word(*r, 216) + page) << word(*r, 260);
    NandAddress at;
    int sector = 0;
    if (!decodeSystemForm(d, address, at, sector) || d.nand().blockClass({at.ce, at.plane, at.block}) != BlockClass::Good)
        return false;
    if ((spareTag(d, at) & 0x7FFF) != tag) return false;
    if (sectors) {
        sectors->assign(std::size_t(count) * 512, 0);
        for (int i = 0; i < count; ++i) {
            NandAddress s;
            int k = 0;
            if (!decodeSystemForm(d, address + std::uint32_t(i), s, k) ||
                !d.nand().read(s, k, 1, sectors->data() + std::size_t(i) * 512, nullptr))
                return false;
        }
    }
    return true;
}

// A boot that fails leaves the disk off and no logical store: what the host wrote before is
// out of reach until a format boots again. A store the profile made, on a drive without any
// system block and never erased since, stays served (a produced drive of an earlier line).
void refuseDisk(SimDevice& d, bool headFound) {
    const std::uint32_t control = d.diskControlAddress();
    if (!headFound && d.storeFormatted() && d.persistent().getUInt(kStoreStale) == 0 &&
        d.persistent().getUInt(kStoreBooted) == 0) {
        if (control) d.regs().poke32(control, d.regs().peek32(control) | 0x200u);
        return;
    }
    if (control) d.regs().poke32(control, d.regs().peek32(control) & ~0x200u);
    if (d.storeFormatted()) d.setStoreFormatted(false, 0);
}

std::uint64_t goodBlocks(SimDevice& d) {
    const std::uint64_t all = std::uint64_t(d.nand().ces().size()) * std::uint64_t(d.nand().planes()) *
                              std::uint64_t(d.nand().blocksPerPlane());
    return all - d.nand().badBlocks().size();
}

}  // namespace

BootResult boot(SimDevice& d, bool apply) {
    BootResult result;
    NandModel& nand = d.nand();
    const int ce = nand.ces().empty() ? 0 : nand.ces().front();
    // The head of the system block: a page tagged as one whose record ends in 0xFF at byte 495
    // and names the page's own block in word 392. The file pages of the chain carry the same tag
    // and may come first in the block, so the tag alone does not make a head. An LLF erases
    // every good block before it writes, so one head stands; the first found is taken.
    std::vector<std::uint8_t> record;
    std::vector<std::uint8_t> page(1024);
    for (int block = 0; block < nand.blocksPerPlane() && record.empty(); ++block) {
        if (nand.blockClass({ce, 0, block}) != BlockClass::Good) continue;
        for (int p = 0; p < nand.pagesPerBlock(); ++p) {
            const NandAddress at{ce, 0, block, p};
            if ((spareTag(d, at) & 0x7FFF) != kTagSblk) continue;
            if (!nand.read(at, 0, 2, page.data(), nullptr) || page[495] != 0xFF || half(page, 392) != block) continue;
            record = page;
            break;
        }
    }
    auto fail = [&](const std::string& why) {
        result.why = why;
        if (apply) refuseDisk(d, result.sbLockFound);
        return result;
    };
    if (record.empty()) return fail("no system block");
    result.sbLockFound = true;
    if (word(record, 216) != std::uint32_t(nand.pagesPerBlock())) return fail("record pages per block differ");
    const std::uint64_t capacity = word(record, 320);
    if (capacity == 0) return fail("record without capacity");
    d.state().blobs["LLF_ACTIVE"] = record;
    std::vector<std::uint8_t> info;
    const bool map = systemPage(d, half(record, 380), 0, kTagMap, nullptr, 0) ||
                     systemPage(d, half(record, 382), 0, kTagMap, nullptr, 0);
    const bool code = systemPage(d, half(record, 384), 0, kTagCode, nullptr, 0) ||
                      systemPage(d, half(record, 386), 0, kTagCode, nullptr, 0);
    const int infoSectors = int(std::max<std::uint32_t>(2, word(record, 252)));
    bool settings = false;
    for (std::size_t at : {388u, 390u}) {
        if (!systemPage(d, half(record, at), 0, kTagInfo, &info, infoSectors)) continue;
        if (info.size() >= 1024 && info[512] == 0x55 && info[513] == 0xAA) {
            settings = true;
            break;
        }
    }
    if (!map) return fail("no map block copy");
    if (!code) return fail("no code block copy");
    if (!settings) return fail("no info block copy with settings");
    const std::uint64_t blockSectors = std::uint64_t(nand.pagesPerBlock()) * std::uint64_t(nand.sectorsPerPage());
    if (capacity > goodBlocks(d) * blockSectors) return fail("capacity beyond the good blocks");
    result.sound = true;
    result.capacity = capacity;
    if (apply) {
        const std::uint32_t control = d.diskControlAddress();
        if (control) d.regs().poke32(control, d.regs().peek32(control) | 0x200u);
        d.regs().poke32(0xFCB010, d.regs().peek32(0xFCB010) | 0x40);
        // The host's data stays across restarts until the flash is erased or the capacity changes.
        if (!d.storeFormatted() || d.store().capacity() != capacity || d.persistent().getUInt(kStoreStale) != 0) {
            d.setStoreFormatted(true, capacity);
            d.persistent().setUInt(kStoreStale, 0);
        }
        d.persistent().setUInt(kStoreBooted, 1);
        std::vector<std::uint8_t> block(info.begin() + 512, info.begin() + 1024);
        const auto* shadow = d.persistent().blob("UBLOCK_PAGE1");
        // Page 1 keeps a serial number written into it; any other difference (a newer format,
        // a recovery that rewrote the partitions) comes from the info block.
        auto sameButSerial = [&](const std::vector<std::uint8_t>& page) {
            if (page.size() != block.size()) return false;
            for (std::size_t i = 0; i < block.size(); ++i)
                if ((i < 18 || i > 42) && i != 435 && page[i] != block[i]) return false;
            return true;
        };
        if (!shadow || !sameButSerial(*shadow)) d.persistent().setBlob("UBLOCK_PAGE1", block);
    }
    return result;
}

namespace {

// The sectors of one system-form page run, or nothing when a sector has no page.
bool readSystemSectors(SimDevice& d, std::uint32_t address, std::uint32_t count, std::vector<std::uint8_t>& out) {
    out.assign(std::size_t(count) * 512, 0xFF);
    for (std::uint32_t i = 0; i < count; ++i) {
        NandAddress at;
        int sector = 0;
        if (!decodeSystemForm(d, address + i, at, sector)) return false;
        d.nand().read(at, sector, 1, out.data() + std::size_t(i) * 512, nullptr);
    }
    return true;
}

// Pages first .. first + pages - 1 of the first map block, one after another, into `image`;
// false, with a finding naming `what`, when one cannot be read.
bool readMapPages(SimDevice& d, const std::vector<std::uint8_t>& r, std::uint32_t first, std::uint32_t pages,
                  const char* what, const std::function<void(const std::string&)>& finding, std::vector<std::uint8_t>& image) {
    const std::uint32_t ppb = word(r, 216), shift = word(r, 260), pageSectors = word(r, 264);
    const std::uint32_t block = half(r, 380);
    std::vector<std::uint8_t> page;
    for (std::uint32_t p = 0; p < pages; ++p) {
        if (!readSystemSectors(d, (block * ppb + first + p) << shift, pageSectors, page)) {
            finding(std::string(what) + ": page " + std::to_string(first + p) + " of map block " + std::to_string(block) +
                    " cannot be read");
            return false;
        }
        image.insert(image.end(), page.begin(), page.end());
    }
    return true;
}

// The remap table in the first map block: every row that maps somewhere maps to a good block
// that is no system block and no defect-table block, and no block serves two rows.
void auditRemap(SimDevice& d, const std::vector<std::uint8_t>& r, const std::function<void(const std::string&)>& finding) {
    NandModel& nand = d.nand();
    const std::uint32_t w12 = word(r, 12);
    const std::uint32_t b = w12 & 3, c = (w12 >> 8) & 3, dgs = (w12 >> 10) & 7, a = (w12 >> 16) & 7;
    const std::uint32_t l = word(r, 20) & 0x1FFFFF, planes = ((word(r, 44) >> 5) & 1) ? 2 : 1;
    const std::uint32_t ppb = word(r, 216), shift = word(r, 260), pageSectors = word(r, 264);
    const std::uint32_t n = std::uint32_t(nand.ces().size());
    if (ppb == 0 || l == 0 || pageSectors == 0 || shift > 24 || n == 0) return;
    const std::uint64_t rows = std::uint64_t(n >> a) * (std::uint64_t(l) << dgs);
    const std::uint64_t entries = rows << (a + c + b);
    const std::uint64_t bytes = entries * planes * 2;
    const std::uint32_t pages = std::uint32_t((bytes + pageSectors * 512 - 1) / (pageSectors * 512));
    std::vector<std::uint8_t> image;
    if (!readMapPages(d, r, word(r, 360), pages, "remap table", finding, image)) return;
    // The system blocks as the flash holds them: a row number alone names a block of group 0 only.
    std::set<std::pair<int, int>> systemBlocks;  // CE, block
    for (std::size_t at : {380u, 382u, 384u, 386u, 388u, 390u, 392u}) {
        NandAddress where;
        int sector = 0;
        if (decodeSystemForm(d, (std::uint32_t(half(r, at)) * ppb) << shift, where, sector))
            systemBlocks.insert({where.ce, where.block});
    }
    // The defect tables lie among the last ten blocks of each CE and plane.
    std::set<BlockAddress> tableBlocks;
    for (int ce : nand.ces())
        for (int plane = 0; plane < nand.planes(); ++plane)
            for (int blk = nand.blocksPerPlane() - 1; blk >= std::max(0, nand.blocksPerPlane() - 10); --blk)
                if ((spareTag(d, {ce, plane, blk, 0}) & 0x7FFF) == kTagDefect) tableBlocks.insert({ce, plane, blk});
    const std::uint32_t eraseUnit = (l << b) << dgs;
    std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>> used;  // group, die, plane, target
    int reported = 0;
    auto report = [&](const std::string& text) {
        if (reported++ < 8) finding(text);
    };
    for (std::uint64_t i = 0; i < rows; ++i)
        for (std::uint32_t j = 0; j < (1u << a); ++j)
            for (std::uint32_t k = 0; k < (1u << c); ++k)
                for (std::uint32_t t = 0; t < (1u << b); ++t)
                    for (std::uint32_t p = 0; p < planes; ++p) {
                        const std::uint64_t element = t + (1ull << b) * (k + (1ull << c) * (j + (1ull << a) * i));
                        const std::size_t at = std::size_t((element * planes + p) * 2);
                        const std::uint16_t v = le16(&image[at]);
                        if (v == 0xFFFF) continue;
                        const std::string row = "remap row " + std::to_string(i) + " (group " + std::to_string(j) +
                                                ", plane " + std::to_string(p) + ") -> " + std::to_string(v);
                        if (!used.insert({j, k, p * 4 + t, v}).second) report(row + " serves two rows");
                        const std::uint32_t fp = std::uint32_t(v) << b | t;
                        const std::uint32_t e = fp / eraseUnit, position = e * (1u << a) + j;
                        if (position >= n) {
                            report(row + " lies beyond the CEs");
                            continue;
                        }
                        const BlockAddress target{nand.ces()[position], int(p), int(k * eraseUnit + fp % eraseUnit)};
                        if (systemBlocks.count({target.ce, target.block})) report(row + " is a system block");
                        if (!nand.valid({target.ce, target.plane, target.block, 0})) {
                            report(row + " lies beyond the flash");
                        } else if (nand.blockClass(target) != BlockClass::Good) {
                            report(row + " is bad block " + std::to_string(target.block) + " of CE " +
                                   std::to_string(target.ce));
                        } else if (tableBlocks.count(target)) {
                            report(row + " is the defect table of CE " + std::to_string(target.ce));
                        }
                    }
    if (reported > 8) finding("remap table: " + std::to_string(reported - 8) + " findings more");
}

// A stored defect table: the block that holds it and its entries as written.
struct StoredTable {
    int block = -1;
    std::vector<std::uint16_t> entries;
};

// The table of one CE and plane: tag 1019 on page 0 of one of its last ten blocks (the highest
// wins), a big-endian count, then the block numbers, big-endian.
StoredTable readStoredTable(SimDevice& d, int ce, int plane) {
    NandModel& nand = d.nand();
    StoredTable out;
    for (int block = nand.blocksPerPlane() - 1; block >= std::max(0, nand.blocksPerPlane() - 10); --block) {
        if ((spareTag(d, {ce, plane, block, 0}) & 0x7FFF) != kTagDefect) continue;
        // The host may write fewer sectors than a page holds: each page gives the table its
        // sectors up to the first erased one.
        std::vector<std::uint8_t> table;
        std::vector<std::uint8_t> sector(512);
        for (int page = 0; page < 11 && page < nand.pagesPerBlock(); ++page)
            for (int s = 0; s < nand.sectorsPerPage(); ++s) {
                nand.read({ce, plane, block, page}, s, 1, sector.data(), nullptr);
                if (std::all_of(sector.begin(), sector.end(), [](std::uint8_t v) { return v == 0xFF; })) break;
                table.insert(table.end(), sector.begin(), sector.end());
            }
        if (table.size() < 2) continue;
        out.block = block;
        const std::size_t count = be16(table.data());
        for (std::size_t i = 0; i < count && 2 + 2 * i + 2 <= table.size(); ++i) out.entries.push_back(be16(&table[2 + 2 * i]));
        break;
    }
    return out;
}

// The block status table of the first map block against the stored tables: a block a table
// lists is never free in the map, and every block the map marks bad (0x7FFF) is listed by a
// table of its row, or holds a defect table or the system block.
void auditStatusTable(SimDevice& d, const std::vector<std::uint8_t>& r, const std::map<std::pair<int, int>, StoredTable>& tables,
                      const std::function<void(const std::string&)>& finding) {
    NandModel& nand = d.nand();
    const std::uint32_t w12 = word(r, 12);
    const std::uint32_t b = w12 & 3, dgs = (w12 >> 10) & 7, a = (w12 >> 16) & 7;
    const std::uint32_t l = word(r, 20) & 0x1FFFFF;
    const std::uint32_t ppb = word(r, 216), shift = word(r, 260), pageSectors = word(r, 264);
    const std::uint32_t n = std::uint32_t(nand.ces().size());
    if (ppb == 0 || l == 0 || pageSectors == 0 || shift > 24 || n == 0 || a > 4 || dgs > 4) return;
    const std::uint32_t perRow = l << dgs, unit = (l << b) << dgs;
    const std::uint64_t entries = std::uint64_t(perRow) * (n >> a);
    const std::uint32_t pages = std::uint32_t((entries * 2 + pageSectors * 512 - 1) / (pageSectors * 512));
    std::vector<std::uint8_t> image;
    if (!readMapPages(d, r, 1, pages, "status table", finding, image)) return;
    auto indexOf = [&](int position, std::uint32_t block) {
        while (block > unit) block -= unit;
        return std::uint64_t(block >> b) + std::uint64_t(std::uint32_t(position) >> a) * perRow;
    };
    auto status = [&](std::uint64_t index) { return le16(&image[std::size_t(index * 2)]); };
    std::set<std::uint64_t> explained;
    int reported = 0;
    auto report = [&](const std::string& text) {
        if (reported++ < 8) finding(text);
    };
    for (std::size_t position = 0; position < nand.ces().size(); ++position) {
        const int ce = nand.ces()[position];
        for (int plane = 0; plane < nand.planes(); ++plane) {
            const auto it = tables.find({ce, plane});
            if (it == tables.end()) continue;
            const auto explain = [&](std::uint32_t block) {
                const std::uint64_t index = indexOf(int(position), block);
                if (index < entries) explained.insert(index);
                return index;
            };
            if (it->second.block >= 0) explain(std::uint32_t(it->second.block));
            for (std::uint16_t block : it->second.entries) {
                const std::uint64_t index = explain(block);
                if (index < entries && status(index) == 0xFFFF)
                    report("defect table of CE " + std::to_string(ce) + " plane " + std::to_string(plane) + " lists block " +
                           std::to_string(block) + ", the map's status table gives it out");
            }
        }
    }
    // The system block lies on CE 0, plane 0.
    explained.insert(indexOf(0, half(r, 392)));
    for (std::uint64_t index = 0; index < entries; ++index)
        if (status(index) == 0x7FFF && !explained.count(index))
            report("the map's status table marks entry " + std::to_string(index) + " bad, no defect table lists it");
    if (reported > 8) finding("status table: " + std::to_string(reported - 8) + " findings more");
}

}  // namespace

AuditResult audit(SimDevice& d) {
    AuditResult out;
    auto finding = [&](const std::string& text) {
        out.clean = false;
        out.findings.push_back(text);
    };
    NandModel& nand = d.nand();
    const BootResult b = boot(d, false);
    if (!b.sound) finding("boot: " + b.why);
    // Stored defect tables: each bad block once, ascending.
    std::map<std::pair<int, int>, StoredTable> tables;
    std::set<BlockAddress> listed;
    for (int ce : nand.ces())
        for (int plane = 0; plane < nand.planes(); ++plane) {
            StoredTable table = readStoredTable(d, ce, plane);
            if (table.block < 0) continue;
            const std::string name = "defect table of CE " + std::to_string(ce) + " plane " + std::to_string(plane);
            for (std::size_t i = 1; i < table.entries.size(); ++i) {
                if (table.entries[i] == table.entries[i - 1])
                    finding(name + " lists block " + std::to_string(table.entries[i]) + " twice");
                else if (table.entries[i] < table.entries[i - 1])
                    finding(name + " lists block " + std::to_string(table.entries[i]) + " after block " +
                            std::to_string(table.entries[i - 1]));
            }
            for (std::uint16_t block : table.entries) listed.insert({ce, plane, int(block)});
            tables[{ce, plane}] = std::move(table);
        }
    for (const BlockAddress& bad : nand.badBlocks())
        if (!listed.count(bad))
            finding(std::string(nand.blockClass(bad) == BlockClass::FactoryBad ? "factory-bad" : "grown-bad") + " block CE " +
                    std::to_string(bad.ce) + " plane " + std::to_string(bad.plane) + " block " + std::to_string(bad.block) +
                    " is in no defect table");
    if (!b.sbLockFound) return out;
    const auto* r = activeRecord(d);
    if (!r) return out;
    for (std::size_t at : {380u, 382u, 384u, 386u, 388u, 390u}) {
        const std::uint32_t address = (std::uint32_t(half(*r, at)) * word(*r, 216)) << word(*r, 260);
        NandAddress where;
        int sector = 0;
        if (decodeSystemForm(d, address, where, sector) && nand.blockClass({where.ce, where.plane, where.block}) != BlockClass::Good)
            finding("system block " + std::to_string(half(*r, at)) + " lies on a bad block");
    }
    auditRemap(d, *r, finding);
    if (b.sound) auditStatusTable(d, *r, tables, finding);
    if (b.sound) {
        const std::uint64_t blockSectors = std::uint64_t(nand.pagesPerBlock()) * std::uint64_t(nand.sectorsPerPage());
        if (b.capacity > goodBlocks(d) * blockSectors) finding("capacity beyond the good blocks");
    }
    return out;
}

}  // namespace sim::u3
