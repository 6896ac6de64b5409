// Vendor commands defined by their shape, answered alike by the families whose class sends
// them: C5, CE, the D8 sub-commands and the 10-byte logical-sector commands.
#include <algorithm>
#include <cstring>
#include <vector>

#include "sim/cmd_vendor.h"
#include "sim/sim_device.h"

namespace sim {
namespace vendor {
using platform::DataDirection;

void logOnly(SimDevice&, Exchange&) {}

void keepBlock(SimDevice& d, Exchange& ex, const std::string& name) {
    if (!ex.expect(DataDirection::Out)) return;
    d.state().blobs[name].assign(ex.outData(), ex.outData() + ex.outLength());
}

void replyPadded(Exchange& ex, const std::vector<std::uint8_t>& bytes, std::uint8_t pad) {
    std::uint8_t* out = ex.replyBuffer();
    std::size_t n = ex.transferLength();
    if (!out || n == 0) return;
    std::size_t have = std::min(n, bytes.size());
    if (have) std::memcpy(out, bytes.data(), have);
    std::memset(out + have, pad, n - have);
    ex.delivered(n);
}

void pageCommandLogged(SimDevice&, Exchange& ex) {
    if (ex.opcode() == 0xC4) {
        if (!ex.expect(DataDirection::In)) return;
        replyPadded(ex, {});
    } else {
        ex.expect(DataDirection::Out);
    }
}

namespace {

// CE: 18 bytes of the address space at the address, the rest of the 512 zero.
void commandCE(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::In)) return;
    std::uint8_t r[512] = {};
    d.regs().read(ex.be32(2), r, 18);
    ex.reply(r, sizeof r);
}

// D8 02: lock state 0, the present view in byte 1.
void passwordState(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::In)) return;
    std::uint8_t r[512] = {};
    r[1] = std::uint8_t(d.state().view);
    ex.reply(r, sizeof r);
}

// D8 04: toggles between the public and the private view.
void switchView(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::Out)) return;
    d.state().view = d.state().view ? 0 : 1;
}

bool storeAvailable(SimDevice& d) {
    // The U3/C21 vendor sector commands serve a booted store even with the disk disabled.
    if (d.family() == Family::U3 || d.family() == Family::C21) return d.storeFormatted() && d.store().capacity();
    return d.mediaReady();
}

bool sectorRange(SimDevice& d, Exchange& ex, std::uint64_t lba, std::uint64_t count) {
    if (!storeAvailable(d)) {
        ex.checkCondition(0x02, 0x3A, 0x00);
        return false;
    }
    if (!d.store().inRange(lba, count)) {
        d.raise(event::kOutOfRange, "sector " + std::to_string(lba) + " count " + std::to_string(count));
        ex.checkCondition(0x05, 0x21, 0x00, std::uint32_t(std::max<std::uint64_t>(lba, d.store().capacity())));
        return false;
    }
    return true;
}

void readSectors(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::In)) return;
    std::uint64_t lba = ex.be32(2), count = ex.be16(7);
    if (!sectorRange(d, ex, lba, count)) return;
    ex.noteLength(count * 512);
    std::uint64_t sectors = std::min<std::uint64_t>(count, ex.transferLength() / 512);
    if (sectors && ex.replyBuffer()) {
        d.store().read(lba, sectors, ex.replyBuffer());
        ex.delivered(std::size_t(sectors * 512));
    }
}

void writeSectors(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::Out)) return;
    std::uint64_t lba = ex.be32(2), count = ex.be16(7);
    if (!sectorRange(d, ex, lba, count)) return;
    ex.noteLength(count * 512);
    std::uint64_t sectors = std::min<std::uint64_t>(count, ex.outLength() / 512);
    if (sectors) d.store().write(lba, sectors, ex.outData());
}

// D1: 512 bytes stored at the address.
void commandD1(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::Out)) return;
    ex.noteLength(512);
    d.regs().write(ex.be32(2), ex.outData(), std::min<std::size_t>(ex.outLength(), 512));
}

// D8 09: two counters, big-endian: the NAND model's erase and program totals.
void counterPair(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::In)) return;
    std::uint8_t r[512] = {};
    putBe32(r, std::uint32_t(d.nand().totalErases()));
    putBe32(r + 4, std::uint32_t(d.nand().totalPrograms()));
    ex.reply(r, sizeof r);
}

void statusPair(SimDevice&, Exchange& ex) {
    if (!ex.expect(DataDirection::In)) return;
    std::uint8_t r[512] = {};
    ex.reply(r, sizeof r);
}

}  // namespace

void installShared(CommandTable& t, Family) {
    t.on(0xC5, logOnly);
    t.on(0xCE, commandCE);
    t.onSub(0xD8, 0x02, passwordState);
    t.onSub(0xD8, 0x04, switchView);
    t.onSub(0xD8, 0x07, readSectors);
    t.onSub(0xD8, 0x08, writeSectors);
    for (std::uint8_t sub : {0x0B, 0x0D, 0x0E, 0x0F}) t.onSub(0xD8, sub, logOnly);
}

void installC16C26(CommandTable& t) {
    t.on(0xD1, commandD1);
    t.onSub(0xD8, 0x09, counterPair);
    t.onSub(0xD8, 0x0C, statusPair);
    t.onSub(0xDA, 0x00, logOnly);
}

}  // namespace vendor
}  // namespace sim
