// Families 0x6000 (U3) and 0x4421 (C21): the register file they share and their tables.
#include <cstring>
#include <memory>

#include "sim/c21_format.h"
#include "sim/cmd_vendor.h"
#include "sim/families.h"
#include "sim/sim_device.h"
#include "sim/u3_firmware.h"

namespace sim {
namespace {
constexpr std::uint32_t kMailbox = 0xF60000;

// The variant "both" matches here and in the test for 0x70200 below, so it shows 0x9414 at 0x200
// and 0x6417 at 0x70200; "v2a" matches only there and leaves this one 0.
std::uint32_t variantRegister200(const std::string& v) {
    if (equalsNoCase(v, "v1") || equalsNoCase(v, "both")) return 0x9414;
    if (equalsNoCase(v, "v2b")) return 0x6417;
    return 0;
}

// Writes the 12 ID bytes behind the mailbox's first word, all zero while unknownFlash is set. The
// flag is read at the time of the call, so it must be settled first, both at power-on and when a
// flash reset completes.
void loadMailboxFlashId(SimDevice& d) {
    auto id = flashIdBytes(d.profile());
    if (d.state().unknownFlash) std::fill(id.begin(), id.end(), 0);
    d.regs().poke(kMailbox + 4, id.data(), 12);
}
}  // namespace

void powerOnUsb3Registers(SimDevice& d) {
    const Profile& p = d.profile();
    AddressSpace& r = d.regs();
    const bool u3 = p.family == Family::U3;
    const bool v1 = equalsNoCase(p.variant, "v1");
    const bool bootsFromFlash = u3 && u3::erasedSinceBoot(d);
    // Stays false when a U3 has been erased since its last boot, even with a formatted store: the
    // registers below then start with the disk off, and u3::boot near the end takes over. C21
    // skips the erase test, so here only the store counts for it.
    const bool booted = d.storeFormatted() && !bootsFromFlash;
    d.state().unknownFlash = p.raw.getUInt("FAULT", "UNKNOWN_FLASH", 0) != 0;

    r.poke32(0x200, variantRegister200(p.variant));
    r.poke32(0x70200, (equalsNoCase(p.variant, "v2a") || equalsNoCase(p.variant, "both")) ? 0x6417 : 0);
    for (std::uint32_t a : {0xFC3030u, 0xFC4020u, 0xFC4044u, 0xFC405Cu, 0xFC4060u, 0xFC4064u, 0xFC406Cu, 0xFC4070u,
                            0xFC4078u, 0xFC407Cu, 0xFC4080u, 0xFC408Cu, 0xFC4160u, 0xFC4320u, 0xFC435Cu, 0xFC4380u,
                            0xFC4384u, 0xFC4388u, 0xFC438Cu, 0xFC43D0u, 0xFC43D4u, 0xFC43ECu, 0xFC43F4u, 0xFC6018u,
                            0xFC601Cu, 0xFC6020u, 0xFC6030u, 0xFC6054u, 0xFC6058u, 0xFC605Cu, 0xFC60D0u, 0xFC60D4u,
                            0xFC60DCu, 0xFC60E0u, 0xFC60E4u, 0xFCA030u, 0xFCB000u, 0xFCB004u, 0xF61EECu})
        r.poke32(a, 0);
    for (std::uint32_t a = 0xFC4108; a <= 0xFC411C; a += 4) r.poke32(a, 0);
    for (std::uint32_t i = 0; i < 32; ++i) r.poke32(0xFCA010 + 8 * i, 0);
    r.poke32(0xFC4014, 0x40);
    r.poke32(0xFC4018, u3 ? 0 : 0xFFFFFFFF);
    r.poke32(0xFC4088, 0x1E14);
    r.poke32(0xFC4090, 6);
    r.poke32(0xFC4098, p.interfaceMode);
    r.poke32(0xFC8008, p.linkSpeed);
    r.poke32(0xFCB010, booted ? 0x40 : 0);
    r.poke32(0xFCB014, p.cv4411 ? 0x100 : 0);
    // Clear first, then load the ID: it lands in bytes 4 to 15 of these 64, and the fill would
    // wipe it.
    r.fill(kMailbox, 0, 64);
    loadMailboxFlashId(d);
    r.fill(0xF63000, 0xFF, 512);
    r.fill(0xF80000, 0x00, 512);

    // Zero means there is no disk-control word, and the CE-status area and the bit 9 rule are left
    // out with it.
    std::uint32_t control = d.diskControlAddress();
    const std::uint32_t padBase = v1 ? 0xF623B4 : 0xF623D8;
    if (control) {
        r.poke32(control, booted ? 0x200 : 0);
        for (std::uint32_t off : {8u, 12u, 16u, 32u}) r.poke32(control + off, 0);
        r.fill(padBase, 0, 0x24);
        // CE-status area: byte 2k = 0x00 for a present CE k, 0xFF otherwise; odd bytes 0xFF.
        std::uint8_t status[32];
        std::memset(status, 0xFF, sizeof status);
        // CE 3, for example, clears byte 6; the bound of 16 keeps 2 * ce inside the 32 bytes.
        for (int ce : p.ces)
            if (ce >= 0 && ce < 16) status[2 * ce] = 0x00;
        std::uint32_t ceStatus = v1 ? 0xF62200 : 0xF62224;
        r.poke(ceStatus, status, sizeof status);
        r.addHooks(ceStatus, ceStatus + 31, {[&d](std::uint32_t, const std::uint8_t*, std::size_t) {
                                                 d.raise(event::kReadOnlyRegister, "CE-status area");
                                                 return false;
                                             }, nullptr, nullptr});
        // Bit 9 (disk enabled) comes back only with a successful boot, never by a write.
        auto wasEnabled = std::make_shared<bool>(false);
        // The first hook notes bit 9 before the write lands, and the second takes it out again if
        // it was clear: over 0, a write of 0x201 leaves 0x001, while over 0x200 it leaves 0x201. A
        // write can still clear the bit. Both hooks outlive this call, hence the shared flag.
        r.addHooks(control, control + 3,
                   {[&d, control, wasEnabled](std::uint32_t, const std::uint8_t*, std::size_t) {
                        *wasEnabled = (d.regs().peek32(control) & 0x200) != 0;
                        return true;
                    },
                    [&d, control, wasEnabled](std::uint32_t, std::size_t) {
                        std::uint32_t v = d.regs().peek32(control);
                        if (!*wasEnabled && (v & 0x200)) d.regs().poke32(control, v & ~0x200u);
                    },
                    nullptr});
    }
    // Pad registers: 0x40 written at base + 0, + 0x10, + 0x20 counts as a pad write.
    std::uint32_t pads = u3 ? padBase : 0xF60808;
    // The fill above covered padBase, which C21 does not use for its pads, so its own 0x24 bytes
    // are cleared here.
    if (!u3) r.fill(pads, 0, 0x24);
    for (std::uint32_t off : {0u, 0x10u, 0x20u}) {
        std::uint32_t a = pads + off;
        // Only the byte at the address itself is looked at, after the write, and each write that
        // leaves 0x40 there counts, repeats included.
        r.addHooks(a, a, {nullptr, [&d, a](std::uint32_t, std::size_t) {
                              std::uint8_t v;
                              d.regs().peek(a, &v, 1);
                              if (v == 0x40) ++d.state().padWrites;
                          }, nullptr});
    }
    r.addHooks(0xFCB014, 0xFCB017, {[&d](std::uint32_t, const std::uint8_t*, std::size_t) {
                                        d.raise(event::kReadOnlyRegister, "0xFCB014");
                                        return false;
                                    }, nullptr, nullptr});
    // 0xFC4090 := 6 completes a pending flash reset (C7).
    r.addHooks(0xFC4090, 0xFC4093, {nullptr, [&d](std::uint32_t, std::size_t) {
                                        // Both conditions are needed: 6 is also the power-on
                                        // value, so writing it with no reset pending changes
                                        // nothing.
                                        if (d.regs().peek32(0xFC4090) != 6 || !d.state().resetRequested) return;
                                        d.state().resetRequested = false;
                                        // Cleared before the mailbox is reloaded below, so that
                                        // the profile's ID replaces the zeros shown for unknown
                                        // flash.
                                        d.state().unknownFlash = false;
                                        ++d.state().flashResets;
                                        d.regs().poke32(0xFCB010, d.regs().peek32(0xFCB010) | 0x40);
                                        loadMailboxFlashId(d);
                                    }, nullptr});
    if (u3) u3::installRestart(d);
    // After an erase the firmware looks at the flash again: a format written since boots, else
    // the disk stays off with no store.
    if (bootsFromFlash) u3::boot(d, true);
    // A stuck 0xFC4098 keeps its reset value after a write of 0.
    if (p.raw.getUInt("FAULT", "STUCK_4098", 0) != 0) {
        std::uint32_t reset = p.interfaceMode;
        // Runs after the write and looks at the whole word, so nonzero values stay as written.
        r.addHooks(0xFC4098, 0xFC409B, {nullptr, [&d, reset](std::uint32_t, std::size_t) {
                                            if (d.regs().peek32(0xFC4098) == 0) d.regs().poke32(0xFC4098, reset);
                                        }, nullptr});
    }
}

FamilyFrontEnd makeU3FrontEnd() {
    FamilyFrontEnd f{Family::U3, {}, powerOnUsb3Registers};
    f.factoryFlash = u3::storeFactoryTables;
    groups::standardScsi(f.table);
    groups::identification(f.table, Family::U3);
    groups::registers32(f.table);
    groups::informationBlocks(f.table, Family::U3);
    // A handler given to on() replaces an earlier one for the same opcode, so the order of these
    // groups decides which handler an opcode keeps.
    groups::vendorUsb3(f.table, Family::U3);
    return f;
}

FamilyFrontEnd makeC21FrontEnd() {
    FamilyFrontEnd f{Family::C21, {}, c21::powerOn};
    groups::standardScsi(f.table);
    groups::identification(f.table, Family::C21);
    groups::registers32(f.table);
    groups::informationBlocks(f.table, Family::C21);
    groups::vendorUsb3(f.table, Family::C21);
    // Comes last, so where it calls on() for an opcode the shared group already set, its handler
    // replaces that one.
    groups::vendorC21(f.table);
    return f;
}

}  // namespace sim
