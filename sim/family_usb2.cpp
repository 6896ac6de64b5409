// Families 0x2300 (C16), 0x2200 (C26) and the foreign disk.
#include "sim/c16_firmware.h"
#include "sim/cmd_vendor.h"
#include "sim/families.h"
#include "sim/sim_device.h"

namespace sim {
namespace {
void powerOnC26(SimDevice& d) { d.regs().poke32(0xFCB004, 0); }
void powerOnForeign(SimDevice&) {}
}  // namespace

FamilyFrontEnd makeC16FrontEnd() {
    // The 16-bit spaces are plain arrays: every byte reads 0 until written.
    FamilyFrontEnd f{Family::C16, {}, c16::powerOn, c16::presentedArea};
    groups::standardScsi(f.table);
    groups::identification(f.table, Family::C16);
    groups::registersC16(f.table);
    groups::informationBlocks(f.table, Family::C16);
    groups::vendorC16(f.table);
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
