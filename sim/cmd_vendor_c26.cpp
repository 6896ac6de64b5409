// Vendor commands of the CV4426A class (family 0x2200) beyond identification, registers and
// information blocks: code modes (DF byte 1), the counted RAM code download (DE), the code
// banks (DC write, DB read), the RAM code upload (DD) and the shape-only commands.
//
// Downloads are accepted in code mode 2, in the ROM state (no second version word) or with
// ACCEPT_CODE_ALWAYS; otherwise they are not carried. Leaving code mode (DF 1) after banks 8
// and 12 were written marks the device produced (persistent).
#include <algorithm>
#include <string>
#include <vector>

#include "sim/cmd_vendor.h"
#include "sim/sim_device.h"

namespace sim {
namespace {
using platform::DataDirection;

constexpr std::uint8_t kProduced = 0x80;
constexpr int kEraseBank = 8;
constexpr int kFdmBank = 12;

std::string bankName(int bank) { return "BANK." + std::to_string(bank); }
std::string writtenName(int bank) { return "BANK_WRITTEN." + std::to_string(bank); }

bool accepting(SimDevice& d) {
    return d.state().values["C26_CODE_MODE"] == 2 || d.profile().fwVersion2 == 0 || d.profile().acceptCodeAlways;
}

void codeMode(SimDevice& d, Exchange& ex) {
    const std::uint8_t mode = ex.byte(1);
    auto& values = d.state().values;
    if (mode & 0x80) {
        values["C26_HIGH"] = mode;
        return;
    }
    switch (mode) {
    case 2:
        if (d.profile().refuseMode2) {
            ex.notCarried("code mode 2 refused");
            return;
        }
        values["C26_CODE_MODE"] = 2;
        values.erase(writtenName(kEraseBank));
        values.erase(writtenName(kFdmBank));
        break;
    case 1:
        if (values[writtenName(kEraseBank)] && values[writtenName(kFdmBank)])
            d.persistent().setUInt("PRODUCED", kProduced);
        values["C26_CODE_MODE"] = 1;
        break;
    default:
        values["C26_CODE_MODE"] = mode;
        d.raise(event::kUnknownCodeMode, "DF mode " + std::to_string(mode));
        break;
    }
}

bool acceptDownload(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::Out)) return false;
    ex.noteLength(std::size_t(ex.be16(7)) * 512);
    if (!accepting(d)) {
        d.raise(event::kDownloadOutsideMode, "opcode " + std::to_string(ex.opcode()));
        ex.notCarried("download outside code mode");
        return false;
    }
    return true;
}

void downloadRam(SimDevice& d, Exchange& ex) {
    if (!acceptDownload(d, ex)) return;
    d.state().blobs["RAM_CODE"].assign(ex.outData(), ex.outData() + ex.outLength());
}

void writeBank(SimDevice& d, Exchange& ex) {
    if (!acceptDownload(d, ex)) return;
    const int bank = ex.byte(1);
    if (bank > 15) {
        ex.invalidField(event::kOutOfRange);
        return;
    }
    d.persistent().setBlob(bankName(bank), std::vector<std::uint8_t>(ex.outData(), ex.outData() + ex.outLength()));
    d.state().values[writtenName(bank)] = 1;
}

void readBank(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::In)) return;
    const int bank = ex.byte(1);
    if (bank > 15) {
        ex.invalidField(event::kOutOfRange);
        return;
    }
    ex.noteLength(std::size_t(ex.be16(7)) * 512);
    const auto* stored = d.persistent().blob(bankName(bank));
    vendor::replyPadded(ex, stored ? *stored : std::vector<std::uint8_t>{});
}

void uploadRam(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::In)) return;
    ex.noteLength(std::size_t(ex.be16(7)) * 512);
    auto it = d.state().blobs.find("RAM_CODE");
    vendor::replyPadded(ex, it != d.state().blobs.end() ? it->second : std::vector<std::uint8_t>{});
}

void resultWordZero(SimDevice&, Exchange& ex) {
    if (!ex.expect(DataDirection::In)) return;
    std::uint8_t r[512] = {};
    ex.reply(r, sizeof r);
}

}  // namespace

namespace groups {
void vendorC26(CommandTable& t) {
    vendor::installShared(t, Family::C26);
    vendor::installC16C26(t);
    t.on(0xDF, codeMode);
    t.on(0xDE, downloadRam);
    t.on(0xDC, writeBank);
    t.on(0xDB, readBank);
    t.on(0xDD, uploadRam);
    t.on(0xC2, [](SimDevice& d, Exchange& ex) { vendor::keepBlock(d, ex, "C2_BLOCK"); });
    t.on(0xC6, [](SimDevice& d, Exchange& ex) { vendor::keepBlock(d, ex, "C6_BLOCK"); });
    t.on(0xC3, vendor::pageCommandLogged);
    t.on(0xC4, vendor::pageCommandLogged);
    t.on(0xD0, resultWordZero);
    t.on(0xE3, vendor::logOnly);
    t.on(0xE4, vendor::logOnly);
}
}  // namespace groups

}  // namespace sim
