// Information blocks: D4 reads and D3 writes one 512-byte page or block.
//   U3/C21: page 1 is the U-block page 1 (a persistent shadow once written), page 16 the
//           information page 16 (a factory page until one is written), others as written or zero.
//   C16/C26: blocks 0-31 as written; never written = 512 x 0xFF.
#include <cstring>
#include <vector>

#include "sim/command_table.h"
#include "sim/sim_device.h"

namespace sim {
namespace {
using platform::DataDirection;

bool isUsb3(Family f) { return f == Family::U3 || f == Family::C21; }

std::string blockName(const SimDevice& d, unsigned index) {
    if (isUsb3(d.family())) return index == 1 ? "UBLOCK_PAGE1" : "INFO_PAGE." + std::to_string(index);
    return "INFO." + std::to_string(index);
}

std::vector<std::uint8_t> factoryPage16() {
    std::vector<std::uint8_t> p(512);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = std::uint8_t(i * 7 + 3);
    p[0] = p[1] = 0;  // no run-time defects
    return p;
}

void readBlock(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::In)) return;
    unsigned index = ex.byte(5);
    if (!isUsb3(d.family()) && index > 31) {
        ex.invalidField(event::kOutOfRange);
        return;
    }
    std::vector<std::uint8_t> page;
    if (const auto* stored = d.persistent().blob(blockName(d, index))) page = *stored;
    else if (!isUsb3(d.family()) || index == 1) page.assign(512, 0xFF);
    else if (index == 16) page = factoryPage16();
    else page.assign(512, 0x00);
    page.resize(512, 0);
    ex.reply(page.data(), page.size());
}

void writeBlock(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::Out)) return;
    unsigned index = ex.byte(5);
    if (!isUsb3(d.family()) && index > 31) {
        ex.invalidField(event::kOutOfRange);
        return;
    }
    ex.noteLength(512);
    if (ex.outLength() < 512) {
        ex.checkCondition(0x05, 0x24, 0x00);
        return;
    }
    if (isUsb3(d.family())) {
        if (index == 1) {
            // The page-1 write enable is control + 8 bit 31 with control + 12 bit 13.
            std::uint32_t control = d.diskControlAddress();
            bool enabled = control && (d.regs().peek32(control + 8) & 0x80000000u) && (d.regs().peek32(control + 12) & 0x2000u);
            if (!enabled) {
                if (d.profile().raw.getUInt("STRICT", "PAGE1_WRITE_ENABLE", 0) != 0) {
                    ex.invalidField(event::kPage1WithoutEnable);
                    return;
                }
                d.raise(event::kPage1WithoutEnable);
            }
        } else {
            d.raise(event::kOtherPageWrite, "page " + std::to_string(index));
        }
    }
    d.persistent().setBlob(blockName(d, index), std::vector<std::uint8_t>(ex.outData(), ex.outData() + 512));
}
}  // namespace

namespace groups {
void informationBlocks(CommandTable& t, Family f) {
    if (f == Family::Foreign) return;
    t.on(0xD4, readBlock);
    t.on(0xD3, writeBlock);
}
}  // namespace groups

}  // namespace sim
