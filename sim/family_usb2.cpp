// Families 0x2300 (C16), 0x2200 (C26) and the foreign disk.
#include "sim/cmd_vendor.h"
#include "sim/families.h"
#include "sim/sim_device.h"

namespace sim {
namespace {
void powerOnC16(SimDevice& d) {
    // The 16-bit spaces are plain arrays: every byte reads 0 until written.
    std::uint8_t mode = std::uint8_t(d.profile().interfaceMode);
    d.space0().poke(0x4098, &mode, 1);
    std::uint8_t reg2a = std::uint8_t(d.profile().raw.getUInt("SPACE1", "REG_2A", 0));
    d.space1().poke(0x2A, &reg2a, 1);
    d.regs().poke32(0xFCB004, 0);
}

void powerOnC26(SimDevice& d) { d.regs().poke32(0xFCB004, 0); }
void powerOnForeign(SimDevice&) {}
}  // namespace

FamilyFrontEnd makeC16FrontEnd() {
    FamilyFrontEnd f{Family::C16, {}, powerOnC16};
    groups::standardScsi(f.table);
    groups::identification(f.table, Family::C16);
    groups::registersC16(f.table);
    groups::informationBlocks(f.table, Family::C16);
    groups::vendorC16(f.table);
    groups::searchC16(f.table);
    return f;
}

FamilyFrontEnd makeC26FrontEnd() {
    FamilyFrontEnd f{Family::C26, {}, powerOnC26};
    groups::standardScsi(f.table);
    groups::identification(f.table, Family::C26);
    groups::registers32Only16Byte(f.table);
    groups::informationBlocks(f.table, Family::C26);
    groups::vendorC26(f.table);
    return f;
}

FamilyFrontEnd makeForeignFrontEnd() {
    FamilyFrontEnd f{Family::Foreign, {}, powerOnForeign};
    groups::standardScsi(f.table);
    return f;
}

}  // namespace sim
