// Vendor commands of the C16 class (family 0x2300) beyond identification, registers and
// information blocks: flash pages over the flat sector map (C3, C4) with their extra bytes,
// and the ONFI switches (E3, E4). Code modes, downloads and the controller jobs are the
// firmware model's (c16_firmware.h).
#include <algorithm>
#include <cstring>
#include <vector>

#include "sim/c16_firmware.h"
#include "sim/cmd_vendor.h"
#include "sim/sim_device.h"

namespace sim {
namespace {
using platform::DataDirection;

constexpr std::uint16_t kExtraBytes = 0x39E8;
constexpr std::uint16_t kExtraGate = 0x3F04;

// C3/C4: the extra bytes of a page follow registers 0x39E8-0x39EB while 0x3F04 bit 0 is clear
// (a program stores them with every sector, a read loads them from its first sector).
void flashPage(SimDevice& d, Exchange& ex) {
    const bool read = ex.opcode() == 0xC4;
    if (!ex.expect(read ? DataDirection::In : DataDirection::Out)) return;
    std::uint32_t count = ex.be16(7);
    ex.noteLength(std::size_t(count) * 512);
    count = std::min<std::uint32_t>(count, std::uint32_t(ex.transferLength() / 512));
    const std::uint64_t address = ex.be32(2);
    std::uint8_t gate = 0;
    d.space0().peek(kExtraGate, &gate, 1);
    const bool extras = (gate & 1) == 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        NandAddress at;
        int sector = 0;
        if (!c16::flatAddress(d, address + i, at, sector)) {
            d.raise(event::kOutOfRange, "sector address " + std::to_string(address + i));
            ex.checkCondition(0x05, 0x21, 0x00, std::uint32_t(address + i));
            return;
        }
        std::uint8_t bytes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        if (read) {
            c16::readSector(d, address + i, ex.replyBuffer() + std::size_t(i) * 512, bytes);
            if (i == 0 && extras) d.space0().poke(kExtraBytes, bytes, 4);
        } else {
            if (extras) d.space0().peek(kExtraBytes, bytes, 4);
            c16::programSector(d, address + i, ex.outData() + std::size_t(i) * 512, bytes);
        }
    }
    if (read) ex.delivered(std::size_t(count) * 512);
}

void onfi(SimDevice& d, Exchange& ex) {
    ex.expect(DataDirection::Out);
    d.state().values["ONFI"] = ex.opcode() == 0xE3 ? ex.byte(2) : 0;
}

}  // namespace

namespace groups {
void vendorC16(CommandTable& t) {
    vendor::installShared(t, Family::C16);
    vendor::installC16C26(t);
    c16::install(t);
    t.on(0xC3, flashPage);
    t.on(0xC4, flashPage);
    t.on(0xD7, vendor::logOnly);  // byte form
    t.on(0xE3, onfi);
    t.on(0xE4, onfi);
}
}  // namespace groups

}  // namespace sim
