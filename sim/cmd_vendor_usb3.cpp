// Vendor commands of the U3 (0x6000) and C21 (0x4421) classes beyond identification,
// registers and information blocks: DA 18, the CD memory write, DE code download, table-form
// flash pages (U3), and the shape-only commands of these two families.
#include <algorithm>
#include <cstring>
#include <vector>

#include "sim/cmd_vendor.h"
#include "sim/sim_device.h"
#include "sim/u3_firmware.h"

namespace sim {
namespace {
using platform::DataDirection;

// CD: the bytes go through the register file's write hooks, so a descriptor written to the
// mailbox reaches whatever the mailbox runs (flash tasks, LLF requests).
void memoryWriteCD(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::Out)) return;
    if (ex.outLength()) d.regs().write(ex.be32(2), ex.outData(), ex.outLength());
}

// U3 DE: the diagnostic code, kept for this power-on; the firmware runs it from then on.
void downloadU3(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::Out)) return;
    if (ex.be16(7)) ex.noteLength(std::size_t(ex.be16(7)) * 512);
    d.state().blobs["DIAG_CODE"].assign(ex.outData(), ex.outData() + ex.outLength());
    d.state().values["FW_MODE"] = 1;  // diagnostic
}

// C21 DE: byte 1 selects the RAM bank (1 common, 0 bank 2).
void downloadC21(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::Out)) return;
    d.state().blobs["RAM_BANK." + std::to_string(ex.byte(1))].assign(ex.outData(), ex.outData() + ex.outLength());
}

// Table form of the U3 page commands: row = address >> 3, sector = address AND 7;
// block = row >> G2, page = row AND (2^G2 - 1) with 2^G2 pages a block; CE and plane from the
// select register (0: the first present CE, plane 0).
bool decodeTableForm(SimDevice& d, std::uint32_t address, NandAddress& at, int& sector) {
    const NandModel& nand = d.nand();
    std::uint32_t row = address >> 3;
    sector = int(address & 7);
    at.block = int(row / std::uint32_t(nand.pagesPerBlock()));
    at.page = int(row % std::uint32_t(nand.pagesPerBlock()));
    std::uint32_t select = d.regs().peek32(0xFC435C);
    at.ce = nand.ces().empty() ? 0 : nand.ces().front();
    at.plane = 0;
    if (select != 0) {
        for (int bit = 0; bit < 32; ++bit) {
            if (!(select & (1u << bit))) {
                at.ce = bit / 2;
                at.plane = bit % 2;
                break;
            }
        }
    }
    return nand.valid(at) && sector < nand.sectorsPerPage();
}

void pageCommandU3(SimDevice& d, Exchange& ex) {
    const bool read = ex.opcode() == 0xC4;
    if (!ex.expect(read ? DataDirection::In : DataDirection::Out)) return;
    const bool systemForm = ex.byte(6) == 0x81;
    if (ex.byte(6) != 0 && !systemForm) {
        ex.invalidField(event::kFormNotModelled);
        return;
    }
    std::uint32_t count = ex.be16(7);
    ex.noteLength(std::size_t(count) * 512);
    count = std::min<std::uint32_t>(count, std::uint32_t(ex.transferLength() / 512));
    std::uint32_t address = ex.be32(2);
    for (std::uint32_t i = 0; i < count; ++i) {
        NandAddress at;
        int sector = 0;
        const bool decoded = systemForm ? u3::decodeSystemForm(d, address + i, at, sector)
                                        : decodeTableForm(d, address + i, at, sector);
        if (!decoded) {
            d.raise(event::kOutOfRange, "page address " + std::to_string(address + i));
            ex.checkCondition(0x05, 0x21, 0x00, address + i);
            return;
        }
        if (read) {
            std::vector<std::uint8_t> spare(d.nand().spareBytesPerPage());
            d.nand().read(at, sector, 1, ex.replyBuffer() + std::size_t(i) * 512, spare.data());
            if (i == 0) d.regs().poke32(0xFC4160, spare.size() >= 4 ? le32(spare.data()) : 0xFFFFFFFF);
        } else {
            std::vector<std::uint8_t> spare(d.nand().spareBytesPerPage(), 0xFF);
            putLe32(spare.data(), d.regs().peek32(0xFC4160));
            auto r = d.nand().program(at, sector, 1, ex.outData() + std::size_t(i) * 512, spare.data());
            if (r.overprogram) d.raise(event::kOverprogram, "page address " + std::to_string(address + i));
        }
    }
    if (read) ex.delivered(std::size_t(count) * 512);
}

// Commands of the U3/C21 classes that carry a block the model keeps without acting on it.
void keepLlfBlock(SimDevice& d, Exchange& ex) { vendor::keepBlock(d, ex, "C2_BLOCK"); }
void keepOption(SimDevice& d, Exchange& ex) { vendor::keepBlock(d, ex, "C6_BLOCK"); }

void resultWordZero(SimDevice&, Exchange& ex) {
    if (!ex.expect(DataDirection::In)) return;
    std::uint8_t r[512] = {};
    ex.reply(r, sizeof r);
}

}  // namespace

namespace groups {
void vendorUsb3(CommandTable& t, Family f) {
    vendor::installShared(t, f);
    t.on(0xC2, keepLlfBlock);
    t.on(0xC6, keepOption);
    t.on(0xD0, resultWordZero);
    t.on(0xD7, vendor::logOnly);  // 16-bit form
    t.on(0xDF, vendor::logOnly);  // byte-5 form
    t.on(0xCD, memoryWriteCD);
    if (f == Family::U3) {
        t.on(0xCD, u3::flashTask);
        t.on(0xE7, u3::llfConfig);
        t.on(0xC3, pageCommandU3);
        t.on(0xC4, pageCommandU3);
        t.on(0xDE, downloadU3);
        t.onSub(0xDA, 0x18, vendor::logOnly);
        sorterU3(t);
    } else {
        t.on(0xC3, vendor::pageCommandLogged);
        t.on(0xC4, vendor::pageCommandLogged);
        t.on(0xDE, downloadC21);
    }
}
}  // namespace groups

}  // namespace sim
