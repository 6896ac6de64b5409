/*
 * Builds all five family front ends together on the first call and hands out const references to
 * them, which stay valid until the program ends.
 */
#include "sim/families.h"

namespace sim {

const FamilyFrontEnd& frontEnd(Family family) {
    static const FamilyFrontEnd u3 = makeU3FrontEnd();
    static const FamilyFrontEnd c21 = makeC21FrontEnd();
    static const FamilyFrontEnd c16 = makeC16FrontEnd();
    static const FamilyFrontEnd c26 = makeC26FrontEnd();
    static const FamilyFrontEnd foreign = makeForeignFrontEnd();
    switch (family) {
    case Family::U3: return u3;
    case Family::C21: return c21;
    case Family::C16: return c16;
    case Family::C26: return c26;
    case Family::Foreign: return foreign;
    }
    // A value matching no case gets the foreign disk's table.
    return foreign;
}

}  // namespace sim
