// The family 0x6000 boot: the system block's head found on the flash, the logical store and
// U-block page 1 brought up from it, or the disk left off.
#include <algorithm>

#include "sim/sim_device.h"
#include "sim/u3_detail.h"
#include "sim/u3_firmware.h"

namespace sim::u3 {
namespace detail {

std::uint32_t spareTag(SimDevice& d, const NandAddress& at) {
    if (!d.nand().isProgrammed(at)) return 0xFFFFFFFF;
    std::vector<std::uint8_t> data(512), spare(d.nand().spareBytesPerPage());
    if (!d.nand().read(at, 0, 1, data.data(), spare.data()) || spare.size() < 4) return 0xFFFFFFFF;
    return le32(spare.data());
}

std::uint64_t goodBlocks(SimDevice& d) {
    const std::uint64_t all = std::uint64_t(d.nand().ces().size()) * std::uint64_t(d.nand().planes()) *
                              std::uint64_t(d.nand().blocksPerPlane());
    return all - d.nand().badBlocks().size();
}

}  // namespace detail

using namespace detail;

namespace {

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

}  // namespace sim::u3
