#pragma once
// One unit per family: its command table (built from the command groups it has) and its
// power-on (reset values and register hooks). frontEnd() in families.cpp picks one.
#include "sim/command_table.h"

namespace sim {
FamilyFrontEnd makeU3FrontEnd();
FamilyFrontEnd makeC21FrontEnd();
FamilyFrontEnd makeC16FrontEnd();
FamilyFrontEnd makeC26FrontEnd();
FamilyFrontEnd makeForeignFrontEnd();

// Shared by U3 and C21: the 32-bit register file at power-on (reset values, the mailbox, the
// CE-status area and the hooks of the registers with side effects).
void powerOnUsb3Registers(SimDevice& device);
}  // namespace sim
