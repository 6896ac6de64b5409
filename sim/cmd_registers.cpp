// Register file and controller RAM: C0 (read) and C1 (write) in the 32-bit address layout,
// and the C16 16-bit layout of its 10-byte forms.
#include <cstdio>
#include <vector>

#include "sim/command_table.h"
#include "sim/sim_device.h"

namespace sim {
namespace {
using platform::DataDirection;

std::string hex32(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

void read32Layout(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::In)) return;
    std::uint32_t address = ex.be32(2);
    std::size_t n = ex.transferLength();
    if (n == 0) return;
    bool undefined = false;
    std::vector<std::uint8_t> bytes(n);
    d.regs().read(address, bytes.data(), n, &undefined);
    if (undefined) d.raise(event::kUnknownAddress, "read " + hex32(address) + " (" + std::to_string(n) + " bytes)");
    ex.reply(bytes.data(), n);
}

// C1: byte 1 = width; 4 stores BE32@6 as four bytes LE, 1 stores byte 9.
void write32Layout(SimDevice& d, Exchange& ex) {
    std::uint32_t address = ex.be32(2);
    switch (ex.byte(1)) {
    case 4: d.regs().write32(address, ex.be32(6)); break;
    case 1: d.regs().write8(address, ex.byte(9)); break;
    default: ex.invalidField(event::kBadWidth); break;
    }
}

// The space-1 registers a host reads at their own address (the register save and the ONFI
// switch); any other register of the page is read with the page, at 0x0000.
bool space1ReadAddress(std::uint16_t address) {
    return address == 0x0000 || address == 0x26 || address == 0x28 || address == 0x2A;
}

// 10-byte C16 forms: BE16@2 address; C0 byte 4 = space, C1 byte 4 = value and byte 5 = space.
// Space 1 is a 512-byte page read whole; spaces 2 and above alias space 0.
void read16Layout(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::In)) return;
    std::size_t n = ex.transferLength();
    if (n == 0) return;
    std::vector<std::uint8_t> bytes(n, 0);
    if (ex.byte(4) == 1 && !space1ReadAddress(ex.be16(2))) {
        char at[8];
        std::snprintf(at, sizeof at, "0x%04X", unsigned(ex.be16(2)));
        d.raise(event::kUnknownAddress, std::string("space-1 read at ") + at + ": the page is read at 0x0000");
    }
    if (ex.byte(4) == 1) d.space1().read(0, bytes.data(), std::min<std::size_t>(n, 512));
    else d.space0().read(ex.be16(2), bytes.data(), std::min<std::size_t>(n, 0x10000 - ex.be16(2)));
    ex.reply(bytes.data(), n);
}

void write16Layout(SimDevice& d, Exchange& ex) {
    if (ex.byte(5) == 1) d.space1().write8(ex.be16(2) & 0x1FF, ex.byte(4));
    else d.space0().write8(ex.be16(2), ex.byte(4));
}

bool isLong(const Exchange& ex) { return ex.cdbLength() > 10; }
}  // namespace

namespace groups {
void registers32(CommandTable& t) {
    t.on(0xC0, read32Layout);
    t.on(0xC1, write32Layout);
}

void registersC16(CommandTable& t) {
    t.on(0xC0, [](SimDevice& d, Exchange& ex) { isLong(ex) ? read32Layout(d, ex) : read16Layout(d, ex); });
    t.on(0xC1, [](SimDevice& d, Exchange& ex) { isLong(ex) ? write32Layout(d, ex) : write16Layout(d, ex); });
}

void registers32Only16Byte(CommandTable& t) {
    t.on(0xC0, [](SimDevice& d, Exchange& ex) { isLong(ex) ? read32Layout(d, ex) : ex.unsupported(); });
    t.on(0xC1, [](SimDevice& d, Exchange& ex) { isLong(ex) ? write32Layout(d, ex) : ex.unsupported(); });
}
}  // namespace groups

}  // namespace sim
