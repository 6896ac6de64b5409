/*
 * Works on the controller's registers and flash directly: it confirms a flash block by its
 * signature, and switches a set of registers over and back. superPageSectorCount and pagesPerBlock
 * give two factors of the page address that checkSystemBlockSignature reads. The caller owns the
 * save record, the one link between saveFlashAccessRegisters and its restore, so the same record
 * has to go to both.
 */
#include "engines/production/system_block.h"

#include <cstring>

#include "controller/cv2316.h"
#include "controller/device_session.h"
#include "controller/flash_list.h"

namespace production {
namespace {

// Register bytes of the save record.
enum : int { k26 = 0, k28, k3945, k3919, k3923, k3937, k3F02, k3F03, k3F04, k2A };

}  // namespace

bool readRegisterByte(TCorvane& c, std::uint16_t address, std::uint8_t space, std::uint8_t& value) {
    std::uint8_t reply[512] = {};
    if (!c.readRegister(address, space, reply, sizeof reply)) return false;
    // In space 1 the address indexes the reply, so 0x2A is taken from reply[42]; the modulo keeps
    // a larger address inside the 512 bytes. A failed read leaves value as it was.
    value = reply[space == 0 ? 0 : address % sizeof reply];
    return true;
}

std::uint32_t pagesPerBlock(const std::uint8_t* p) { return p ? std::uint32_t(p[122]) << 8 | p[123] : 0; }

std::uint32_t superPageSectorCount(TDeviceSession& session, const std::uint8_t* p) {
    TFlashListSelector* selector = session.getFlashListSelector();
    IFlashList* list = selector && selector->getMatchCount() > 0 ? selector->getMatch(0) : nullptr;
    if (!p || !dynamic_cast<TFlashListUsb2*>(list)) return 0;
    int secondChannel = 0, chips = 0;
    if (!session.detectChipCount(&secondChannel, &chips, nullptr)) return 0;
    // With no second channel and bytes of 3, 1, 5 and 0, the shift is 3 + 1 + (5 & 3) + 0 = 5, so
    // a step has 32 sectors. The modulo below is needed because shifting a 32-bit value by 32 or
    // more is undefined.
    const unsigned shift = unsigned(secondChannel) + p[2] + p[19] + (p[21] & 3u) + p[22];
    return std::uint32_t(1) << (shift % 32);
}

std::optional<std::uint32_t> checkSystemBlockSignature(TDeviceSession& session, const std::uint8_t* p,
                                                       const std::string& signature) {
    auto* c = dynamic_cast<TCv2316*>(session.getController());
    // The length has to be 7, as the memcmp below reads that many bytes of signature.
    if (!c || !p || signature.size() != 7) return std::nullopt;
    std::uint8_t page0[512] = {};
    if (!c->readRegister(0x0000, 0, page0, sizeof page0)) return std::nullopt;
    const std::uint32_t block = std::uint32_t(page0[82]) << 8 | page0[83];
    const std::uint32_t step = superPageSectorCount(session, p);
    if (step == 0) return std::nullopt;
    std::uint8_t page[512] = {};
    // A step of 32, 256 pages per block and block 5 give 32 * 256 * 5 = 40960, where that block
    // begins.
    if (!c->readFlashPage(step * pagesPerBlock(p) * block, 0, page, sizeof page)) return std::nullopt;
    if (std::memcmp(page + 227, signature.data(), 7) != 0) return std::nullopt;
    return block;
}

bool saveFlashAccessRegisters(TCorvane& c, FlashAccessRegisterSave& s) {
    // Register read into its byte, then the register written with a value made from it.
    struct Step {
        int byte;
        std::uint16_t address;
        std::uint8_t space;
        std::uint16_t target;  // the register written (not always the one read)
        std::uint8_t (*value)(std::uint8_t);
    };
    static const Step steps[] = {
        {k3945, 0x3945, 0, 0x3945, [](std::uint8_t) { return std::uint8_t(0); }},
        {k3923, 0x3923, 0, 0x3923, [](std::uint8_t v) { return std::uint8_t((v & 1) | 6); }},
        {k3937, 0x3937, 0, 0x3937, [](std::uint8_t v) { return std::uint8_t(v | 1); }},
        {k3F02, 0x3F02, 0, 0x3F02, [](std::uint8_t) { return std::uint8_t(0x55); }},
        {k3F03, 0x3F03, 0, 0x3F03, [](std::uint8_t) { return std::uint8_t(0xAA); }},
        {k3F04, 0x3F04, 0, 0x3F03, [](std::uint8_t) { return std::uint8_t(0); }},
        {k3919, 0x3919, 0, 0x3919, [](std::uint8_t v) { return std::uint8_t(v & 0xFD); }},
        {k26, 0x26, 1, 0x26, [](std::uint8_t v) { return std::uint8_t(v & 0xFB); }},
        {k28, 0x28, 1, 0x26, [](std::uint8_t v) { return std::uint8_t(v & 0xBF); }},
    };
    // Drops what the record held, so a second save into it before the restore would replace the
    // original values with the switched ones.
    s.clear();
    for (const Step& st : steps) {
        std::uint8_t v = 0;
        if (!readRegisterByte(c, st.address, st.space, v)) return false;
        s.bytes[std::size_t(st.byte)] = v;
        // Marked before the write, so a register whose write fails is still restored.
        s.saved |= std::uint16_t(1u << st.byte);
        if (!c.writeRegister(st.target, st.space, st.value(v))) return false;
    }
    std::uint8_t gate = 0;
    if (!readRegisterByte(c, 0x2A, 1, gate)) return false;
    s.bytes[k2A] = gate;
    s.saved |= std::uint16_t(1u << k2A);
    // Bit 2 of the saved byte leads to a second read, and bit 1 of that fresh value decides
    // whether the command goes out.
    if (gate & 4) {
        std::uint8_t fresh = 0;
        if (!readRegisterByte(c, 0x2A, 1, fresh)) return false;
        if ((fresh & 2) && !c.commandE3(true, false, false)) return false;
    }
    return true;
}

bool restoreFlashAccessRegisters(TCorvane& c, const FlashAccessRegisterSave& s) {
    static const struct {
        int byte;
        std::uint16_t address;
        std::uint8_t space;
    } order[] = {{k3923, 0x3923, 0}, {k3937, 0x3937, 0}, {k3945, 0x3945, 0}, {k3F02, 0x3F02, 0}, {k3F03, 0x3F03, 0},
                 {k3F04, 0x3F04, 0}, {k3919, 0x3919, 0}, {k26, 0x26, 1},     {k28, 0x28, 1}};
    bool ok = true;
    for (const auto& r : order)
        if (s.saved & (1u << r.byte)) ok &= c.writeRegister(r.address, r.space, s.bytes[std::size_t(r.byte)]);
    // Comes after the registers are written back. Bit 0 of the saved byte opens this check, where
    // the save tested bit 2.
    if ((s.saved & (1u << k2A)) && (s.bytes[k2A] & 1)) {
        std::uint8_t fresh = 0;
        if (!readRegisterByte(c, 0x2A, 1, fresh)) return false;
        if (fresh & 2) ok &= c.commandE3(true, false, false);
    }
    return ok;
}

}  // namespace production
