// Identification: chip id (CA), revision (CB), flash-ID table (C8), flash reset (C7) and the
// device string (D8 01).
#include <cstring>

#include "sim/command_table.h"
#include "sim/sim_device.h"

namespace sim {

std::vector<std::uint8_t> flashIdBytes(const Profile& p) {
    std::size_t n = (p.family == Family::C16 || p.family == Family::C26) ? 5 : 12;
    std::vector<std::uint8_t> id(p.flashId);
    id.resize(n, 0);
    return id;
}

std::vector<std::uint8_t> flashIdTable(const Profile& p) {
    std::vector<std::uint8_t> t(512, 0);
    auto id = flashIdBytes(p);
    if (p.family == Family::C16 || p.family == Family::C26) {
        // 16 groups of 5 bytes; an empty group reads FF FF FF FF FF.
        for (int g = 0; g < 16; ++g) {
            bool populated = false;
            for (int pg : p.groups) populated |= pg == g;
            if (populated) std::memcpy(&t[std::size_t(g) * 5], id.data(), 5);
            else std::memset(&t[std::size_t(g) * 5], 0xFF, 5);
        }
    } else {
        // Entry c of a present CE (0-7) is the 12-byte ID at 12c; absent CEs stay zero.
        for (int ce : p.ces)
            if (ce >= 0 && ce < 8) std::memcpy(&t[std::size_t(ce) * 12], id.data(), 12);
    }
    return t;
}

namespace {
using platform::DataDirection;

bool isPlainCa(const Exchange& ex) {
    for (std::size_t i = 1; i < 10; ++i)
        if (ex.byte(i)) return false;
    return true;
}

void chipId(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::In)) return;
    if (!isPlainCa(ex)) {
        // Signed form: CA s1..s7 01 00.
        bool match = ex.byte(8) == 0x01;
        for (std::size_t i = 0; i < 7; ++i) match &= ex.byte(1 + i) == std::uint8_t(d.profile().signature[i]);
        if (!match) {
            if (d.profile().strictSignature) {
                ex.invalidField(event::kSignatureMismatch);
                return;
            }
            d.raise(event::kSignatureMismatch);
        }
    }
    std::uint8_t r[512] = {};
    putBe32(r, d.profile().chipId);
    if (d.family() == Family::C26) {
        putBe32(r + 16, d.profile().fwVersion2);
        r[128] = std::uint8_t(d.persistent().getUInt("PRODUCED"));
    }
    ex.reply(r, sizeof r);
}

void revision(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::In)) return;
    std::uint8_t r[512] = {};
    r[0] = d.profile().revision;
    ex.reply(r, sizeof r);
}

void flashTable(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::In)) return;
    if (d.state().unknownFlash) {
        std::vector<std::uint8_t> zeros(512, 0);
        ex.reply(zeros.data(), zeros.size());
        return;
    }
    auto t = flashIdTable(d.profile());
    ex.reply(t.data(), t.size());
}

// U3/C21: the reset completes when 0xFC4090 is next written with 6 (see the family power-on).
void flashResetRequest(SimDevice& d, Exchange&) { d.state().resetRequested = true; }
void flashResetRecord(SimDevice& d, Exchange&) { ++d.state().flashResets; }

void deviceString(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::In)) return;
    std::uint8_t r[512] = {};
    std::string text = "CORVANE SIM " + d.profile().modelName();
    std::memcpy(r, text.data(), std::min<std::size_t>(text.size(), 511));
    ex.reply(r, sizeof r);
}
}  // namespace

namespace groups {
void identification(CommandTable& t, Family f) {
    if (f == Family::Foreign) return;
    t.on(0xCA, chipId);
    t.on(0xCB, revision);
    t.on(0xC8, flashTable);
    if (f == Family::U3 || f == Family::C21) t.on(0xC7, flashResetRequest);
    else t.on(0xC7, flashResetRecord);
    if (f == Family::C16 || f == Family::C26) t.onSub(0xD8, 0x01, deviceString);
}
}  // namespace groups

}  // namespace sim
