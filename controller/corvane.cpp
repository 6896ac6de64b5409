/*
 * Builds the SCSI commands of the controllers and decodes their replies. Most methods fill a
 * 10-byte command block whose first byte is the opcode, send it through sendOut or sendIn, and
 * pick fields out of the reply; the 32-bit register commands use 16 bytes. Addressed register
 * access is left to the derived classes, and the flash-ID helpers at the end rely on it. Those
 * helpers change controller registers around the read, so several values are saved first and
 * written back afterwards.
 */
#include "controller/corvane.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr std::uint8_t kCdb10 = 10;
constexpr std::uint8_t kCdb16 = 16;
constexpr std::uint32_t kFlashIdTableBits = 0x100010;
constexpr std::uint32_t kFlashIdMirrorBytes = 12;

// Bytes 23 16 11 02 give 0x23161102. Numbers in command blocks and in the CA reply are big-endian,
// while register contents come back little-endian and go through le32.
std::uint32_t be32(const std::uint8_t* at) {
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

std::uint32_t le32(const std::uint8_t* at) {
    return (std::uint32_t{at[3]} << 24) | (std::uint32_t{at[2]} << 16) | (std::uint32_t{at[1]} << 8) | at[0];
}

void putBe32(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 24);
    at[1] = static_cast<std::uint8_t>(value >> 16);
    at[2] = static_cast<std::uint8_t>(value >> 8);
    at[3] = static_cast<std::uint8_t>(value);
}

bool readReplyOf(TScsiIo& io, std::uint8_t opcode, std::uint8_t (&reply)[TCorvane::kReplySize]) {
    std::uint8_t cdb[kCdb10] = {opcode};
    std::memset(reply, 0, sizeof reply);
    return io.sendCommandIn(cdb, kCdb10, reply, sizeof reply);
}

std::uint8_t flagByte(bool f1, bool f2, bool f3) {
    // f1 is bit 2, f2 bit 1 and f3 bit 0: f1 and f3 set without f2 give 4 | 1 = 5.
    return static_cast<std::uint8_t>((f1 ? 4 : 0) | (f2 ? 2 : 0) | (f3 ? 1 : 0));
}

}  // namespace

bool readFirmwareVersion(TScsiIo& io, std::uint32_t* value) {
    std::uint8_t reply[TCorvane::kReplySize];
    if (!readReplyOf(io, 0xCA, reply)) return false;
    if (value) *value = be32(reply);
    return true;
}

bool readHardwareVersion(TScsiIo& io, std::uint8_t* value) {
    std::uint8_t reply[TCorvane::kReplySize];
    if (!readReplyOf(io, 0xCB, reply)) return false;
    // The two bytes are merged with OR, so 0x80 in either one with 0 in the other gives 0x80.
    if (value) *value = static_cast<std::uint8_t>(reply[0] | reply[1]);
    return true;
}

// ---- helpers -------------------------------------------------------------------------------

TCorvane::Cdb10& TCorvane::Cdb10::at(std::size_t index, std::uint8_t value) {
    bytes[index] = value;
    return *this;
}

TCorvane::Cdb10& TCorvane::Cdb10::be16(std::size_t index, std::uint16_t value) {
    // 0x1234 at index 7 puts 0x12 in byte 7 and 0x34 in byte 8; returning *this lets the calls be
    // chained.
    bytes[index] = static_cast<std::uint8_t>(value >> 8);
    bytes[index + 1] = static_cast<std::uint8_t>(value);
    return *this;
}

TCorvane::Cdb10& TCorvane::Cdb10::be32(std::size_t index, std::uint32_t value) {
    putBe32(&bytes[index], value);
    return *this;
}

bool TCorvane::sendNone(const Cdb10& cdb, std::uint32_t timeout) { return sendCommand(cdb.bytes, kCdb10, timeout); }

bool TCorvane::sendOut(const Cdb10& cdb, const void* buffer, std::uint32_t length, std::uint32_t timeout) {
    return sendCommandOut(cdb.bytes, kCdb10, buffer, length, timeout);
}

bool TCorvane::sendIn(const Cdb10& cdb, void* buffer, std::uint32_t length, std::uint32_t timeout) {
    return sendCommandIn(cdb.bytes, kCdb10, buffer, length, timeout);
}

bool TCorvane::readReply(const Cdb10& cdb, std::uint8_t (&reply)[kReplySize]) {
    std::memset(reply, 0, sizeof reply);
    return sendIn(cdb, reply, sizeof reply);
}

bool TCorvane::readRegisterValue(std::uint32_t address, std::uint32_t* value) {
    std::uint8_t bytes[4] = {};
    // Goes through the addressed register access of the derived class, unlike readRegister32,
    // which sends C0 itself; on failure *value is not touched.
    if (!readRegister(address, 4, bytes, sizeof bytes)) return false;
    *value = le32(bytes);
    return true;
}

void TCorvane::mirrorFlashId(const std::uint8_t* id, std::uint32_t count) {
    // The caller's count may be larger or smaller than the mirror: 512 gives 12 one-byte writes, 5
    // gives 5. The results of the writes are ignored.
    count = std::min(count, kFlashIdMirrorBytes);
    for (std::uint32_t i = 0; i < count; ++i) writeRegister(kRegFlashIdMirror + i, 1, id[i]);
}

std::string TCorvane::hexText(const std::uint8_t* bytes, std::size_t count) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

// ---- registers -----------------------------------------------------------------------------

bool TCorvane::readRegister32(std::uint32_t address, std::uint32_t* value) {
    std::uint8_t cdb[kCdb16] = {0xC0};
    putBe32(&cdb[2], address);
    std::uint8_t reply[4] = {};
    if (!sendCommandIn(cdb, kCdb16, reply, sizeof reply)) return false;
    if (value) *value = le32(reply);
    return true;
}

bool TCorvane::writeRegister32(std::uint32_t address, std::uint32_t value) {
    // The value travels big-endian inside the command block, at bytes 6 to 9, so no data buffer is
    // sent, whereas readRegister32 gets its value as four little-endian data bytes.
    std::uint8_t cdb[kCdb16] = {0xC1, 4};
    putBe32(&cdb[2], address);
    putBe32(&cdb[6], value);
    return sendCommandOut(cdb, kCdb16, nullptr, 0);
}

// TCorvane itself is never instantiated; a controller class that does not define a layout has
// no addressed register access.
bool TCorvane::readRegister(std::uint32_t, std::uint8_t, void*, std::uint32_t) { return false; }
bool TCorvane::writeRegister(std::uint32_t, std::uint8_t, std::uint32_t) { return false; }

// ---- flash pages, LLF, options -------------------------------------------------------------

bool TCorvane::sendLlfCommand(std::uint8_t p1, std::uint8_t p2, const void* buffer, std::uint32_t length) {
    return sendOut(Cdb10(0xC2).at(2, p1).at(3, p2), buffer, length);
}

bool TCorvane::writeFlashPage(std::uint32_t row, std::uint8_t option, const void* buffer, std::uint32_t length) {
    // A length that countFits refuses is turned down before anything is sent; bytes 7 and 8 carry
    // the length as a count of sectors, not bytes.
    if (!countFits(length)) return false;
    return sendOut(Cdb10(0xC3).be32(2, row).at(6, option).be16(7, sectorCount(length)), buffer, length);
}

bool TCorvane::readFlashPage(std::uint32_t row, std::uint8_t option, void* buffer, std::uint32_t length) {
    if (!countFits(length)) return false;
    return sendIn(Cdb10(0xC4).be32(2, row).at(6, option).be16(7, sectorCount(length)), buffer, length);
}

bool TCorvane::commandC5(std::uint8_t p1, std::uint16_t p2, std::uint8_t p3, std::uint8_t p4) {
    return sendOut(Cdb10(0xC5).at(1, p1).be16(4, p2).at(6, p3).at(8, p4), nullptr, 0);
}

bool TCorvane::loadOption(std::uint8_t p1, std::uint8_t p2, std::uint8_t p3, const void* buffer,
                          std::uint32_t length) {
    return sendOut(Cdb10(0xC6).at(2, p1).at(3, p2).at(5, p3), buffer, length);
}

bool TCorvane::readCapacityMarker(std::uint8_t* flag) {
    std::uint8_t reply[kReplySize];
    if (!readReply(Cdb10(0x25), reply)) return false;
    // The return value tells only whether the command was carried: four 0x55 bytes are a
    // successful read with flag 0, and any other reply gives flag 1.
    const bool busy = reply[0] == 0x55 && reply[1] == 0x55 && reply[2] == 0x55 && reply[3] == 0x55;
    if (flag) *flag = busy ? 0 : 1;
    return true;
}

bool TCorvane::commandC7() { return sendIn(Cdb10(0xC7), nullptr, 0); }

// ---- flash identification ------------------------------------------------------------------

bool TCorvane::readFlashIdTable(void* buffer, std::uint32_t length) {
    std::uint32_t control = 0;
    // A register that could not be read is never written: the bits would go over a value
    // nobody knows, and there would be nothing to restore.
    const bool haveControl = readRegister32(kRegFlashControl, &control);
    // ORs bits 4 and 20 in and leaves the others as read: 0x1 becomes 0x100011.
    if (haveControl) writeRegister32(kRegFlashControl, control | kFlashIdTableBits);

    std::uint32_t mode = 0;
    // A mode of zero, or one that could not be read, is neither cleared here nor restored below.
    const bool modeSet = readRegisterValue(kRegInterfaceMode, &mode) && mode != 0;
    if (modeSet) writeRegister(kRegInterfaceMode, 4, 0);

    const bool ok = sendIn(Cdb10(0xC8), buffer, length);

    // The mirror registers get what the buffer holds, whether or not C8 was carried; never
    // more than the caller's buffer has.
    if (buffer) mirrorFlashId(static_cast<const std::uint8_t*>(buffer), length);

    // Undone in the reverse order of the setup, and also after a failed C8, so that a failed read
    // does not leave the changed values behind.
    if (modeSet) writeRegister(kRegInterfaceMode, 4, mode);
    if (haveControl) writeRegister32(kRegFlashControl, control);
    return ok;
}

bool TCorvane::readFlashId(std::string& out, int) {
    // Gives 12 raw bytes, zeros included, so the string is binary data and not text. No register
    // is prepared or mirrored here, unlike in readFlashIdTable.
    std::uint8_t id[12] = {};
    if (!sendIn(Cdb10(0xC8), id, sizeof id)) return false;
    out.assign(reinterpret_cast<const char*>(id), sizeof id);
    return true;
}

// ---- versions and information --------------------------------------------------------------

bool TCorvane::readFirmwareVersion(std::uint32_t* value) { return ::readFirmwareVersion(*this, value); }

// The leading :: picks the free function of the same name; unqualified, the lookup would find this
// member, whose parameters differ.
bool TCorvane::readHardwareVersion(std::uint8_t* value) { return ::readHardwareVersion(*this, value); }

bool TCorvane::commandCE(std::uint32_t address, std::uint8_t mode, std::uint8_t* out) {
    std::uint8_t reply[kReplySize];
    if (!readReply(Cdb10(0xCE).at(1, mode).be32(2, address), reply)) return false;
    if (out) std::memcpy(out, reply, 18);
    return true;
}

bool TCorvane::commandD0(std::uint16_t* value) {
    std::uint8_t reply[kReplySize];
    if (!readReply(Cdb10(0xD0), reply)) return false;
    if (value) *value = static_cast<std::uint16_t>(reply[0] * 256 + reply[1]);
    return true;
}

bool TCorvane::commandD1(std::uint32_t address, std::uint8_t p1, std::uint8_t p2, const void* buffer) {
    if (!buffer) return false;
    // The block sent is always kInfoBlockSize bytes; as no length is passed in, the buffer must
    // hold at least that many.
    return sendOut(Cdb10(0xD1).at(1, p1).be32(2, address).at(8, p2), buffer, kInfoBlockSize);
}

bool TCorvane::writeInfoBlock(std::uint8_t index, const void* buffer) {
    if (!buffer) return false;
    return sendOut(Cdb10(0xD3).at(5, index), buffer, kInfoBlockSize);
}

bool TCorvane::readInfoBlock(std::uint8_t index, void* buffer) {
    if (!buffer) return false;
    return sendIn(Cdb10(0xD4).at(5, index), buffer, kInfoBlockSize);
}

// ---- D8 sub-commands -----------------------------------------------------------------------

bool TCorvane::readDeviceString(std::string& text) {
    std::uint8_t reply[kReplySize];
    if (!readReply(Cdb10(0xD8).at(1, 0x01), reply)) return false;
    // A reply without a terminator gives its 512 characters, never more.
    const auto* end = std::find(std::begin(reply), std::end(reply), std::uint8_t{0});
    text.assign(reinterpret_cast<const char*>(reply), static_cast<std::size_t>(end - reply));
    return true;
}

bool TCorvane::readPasswordState(std::uint8_t* first, std::uint8_t* second, std::uint8_t* rest) {
    std::uint8_t reply[kReplySize];
    if (!readReply(Cdb10(0xD8).at(1, 0x02), reply)) return false;
    if (first) *first = reply[0];
    if (second) *second = reply[1];
    // Bytes 2 to 15 of the reply, so `rest` needs room for 14 bytes.
    if (rest) std::memcpy(rest, &reply[2], 14);
    return true;
}

bool TCorvane::switchPublicPrivate() {
    const std::array<std::uint8_t, kReplySize> zeros{};
    return sendOut(Cdb10(0xD8).at(1, 0x04), zeros.data(), zeros.size());
}

bool TCorvane::readMemory(std::uint32_t address, std::uint16_t count, void* buffer, std::uint32_t length) {
    // `count` goes into the command block and `length` sizes the transfer; nothing here ties them
    // together, so the caller has to pass a matching pair.
    return sendIn(Cdb10(0xD8).at(1, 0x07).be32(2, address).be16(7, count), buffer, length);
}

bool TCorvane::writeMemory(std::uint32_t address, std::uint16_t count, const void* buffer, std::uint32_t length) {
    return sendOut(Cdb10(0xD8).at(1, 0x08).be32(2, address).be16(7, count), buffer, length);
}

bool TCorvane::readCounterPair(std::uint32_t* first, std::uint32_t* second) {
    std::uint8_t reply[kReplySize];
    if (!readReply(Cdb10(0xD8).at(1, 0x09), reply)) return false;
    if (first) *first = be32(&reply[0]);
    if (second) *second = be32(&reply[4]);
    return true;
}

bool TCorvane::commandD80B() { return sendOut(Cdb10(0xD8).at(1, 0x0B), nullptr, 0); }

bool TCorvane::readStatusPair(std::uint8_t* first, std::uint8_t* second) {
    std::uint8_t reply[kReplySize];
    if (!readReply(Cdb10(0xD8).at(1, 0x0C), reply)) return false;
    if (first) *first = reply[0];
    if (second) *second = reply[1];
    return true;
}

bool TCorvane::commandD80D(std::uint8_t p) { return sendOut(Cdb10(0xD8).at(1, 0x0D).at(2, p), nullptr, 0); }
bool TCorvane::commandD80E() { return sendOut(Cdb10(0xD8).at(1, 0x0E), nullptr, 0); }
bool TCorvane::commandD80F() { return sendOut(Cdb10(0xD8).at(1, 0x0F), nullptr, 0); }
bool TCorvane::commandDA() { return sendOut(Cdb10(0xDA), nullptr, 0); }

// ---- code modes ----------------------------------------------------------------------------

bool TCorvane::setCodeMode(std::uint8_t mode) { return sendIn(Cdb10(0xDF).at(5, mode), nullptr, 0); }

bool TCorvane::commandE3(bool f1, bool f2, bool f3) {
    return sendOut(Cdb10(0xE3).at(2, flagByte(f1, f2, f3)), nullptr, 0);
}

bool TCorvane::commandE4(bool f1, bool f2, bool f3) {
    return sendOut(Cdb10(0xE4).at(2, flagByte(f1, f2, f3)), nullptr, 0);
}

// ---- flash-ID reads of the U3 and C21 controllers ------------------------------------------

namespace {
constexpr std::uint32_t kRegVariantA = 0x70200;
constexpr std::uint32_t kRegVariantB = 0x200;
constexpr std::uint32_t kVariantV2 = 0x6417;
constexpr std::uint32_t kVariantV1 = 0x9414;
constexpr std::uint32_t kPadBaseV1 = 0xF623B4;
constexpr std::uint32_t kPadBaseV2 = 0xF623D8;
constexpr std::uint32_t kRegFlashReset = 0xFCB000;
constexpr std::uint32_t kFlashResetBit = 0x08000000;
constexpr std::uint32_t kRegInterfaceControl = 0xFC407C;
constexpr std::uint32_t kRegStrobe = 0xFC3030;
constexpr std::uint32_t kRegTaskControl = 0xFC4090;
}  // namespace

TCorvane::PadVariant TCorvane::choosePadBase(std::uint32_t& padBase) {
    std::uint32_t value = 0;
    // A failed read counts as 0, which matches neither variant value, so the search goes on to the
    // register at 0x200.
    if (!readRegisterValue(kRegVariantA, &value)) value = 0;
    if (value == kVariantV2) {
        padBase = kPadBaseV2;
        return PadVariant::Register70200;
    }
    value = 0;
    if (!readRegisterValue(kRegVariantB, &value)) value = 0;
    if (value == kVariantV1) {
        padBase = kPadBaseV1;
        return PadVariant::Register200V1;
    }
    if (value == kVariantV2) {
        padBase = kPadBaseV2;
        return PadVariant::Register200V2;
    }
    // padBase is left as the caller set it, so a caller that starts it at 0 makes padSetup do
    // nothing.
    return PadVariant::None;
}

void TCorvane::padSetup(std::uint32_t padBase) {
    if (padBase == 0) return;
    // For base 0xF623B4 the writes go to 0xF623B4, 0xF623C4 and 0xF623D4.
    for (std::uint32_t offset : {0x00u, 0x10u, 0x20u}) writeRegister(padBase + offset, 4, 0x40);
}

void TCorvane::setFlashResetBit() {
    std::uint32_t value = 0;
    // Written only after a successful read, since the other bits have to keep their values.
    if (readRegisterValue(kRegFlashReset, &value)) writeRegister(kRegFlashReset, 4, value | kFlashResetBit);
}

bool TCorvane::resetSequence(std::uint8_t* table) {
    std::uint32_t saved = 0;
    const bool haveSaved = readRegisterValue(kRegInterfaceControl, &saved);
    // The steps form one sequence: interface control and mode are set, the strobe register is
    // pulsed 1 then 0, and C7 is sent between task-control writes of 0 and 6, all before the table
    // is read.
    writeRegister(kRegInterfaceControl, 4, 0x11);
    // The previous interface mode is not saved here; a caller that needs it back must read it
    // beforehand and hand it to finishFlashIdRead.
    writeRegister(kRegInterfaceMode, 4, 0);
    writeRegister(kRegStrobe, 4, 1);
    writeRegister(kRegStrobe, 4, 0);
    writeRegister(kRegTaskControl, 4, 0);
    commandC7();
    writeRegister(kRegTaskControl, 4, 6);
    // `table` must hold kFlashIdTableSize bytes; the clearing keeps old contents from passing for
    // an ID when the read fails.
    std::memset(table, 0, kFlashIdTableSize);
    const bool ok = readFlashIdTable(table, kFlashIdTableSize);
    if (haveSaved) writeRegister(kRegInterfaceControl, 4, saved);
    return ok;
}

bool TCorvane::finishFlashIdRead(bool haveMode, std::uint32_t mode, bool ok, const std::uint8_t* table,
                                 std::size_t idBytes, std::string& text) {
    // The mode is put back before the result is checked, so a failed read restores it as well.
    // Only modes whose low two bits are 10 qualify: 0x6 & 3 = 2 is written back, 0x3 is not.
    if (haveMode && (mode & 0x3) == 0x2) writeRegister(kRegInterfaceMode, 4, mode);
    if (!ok) return false;
    // idBytes counts bytes, so 6 gives 12 hex digits, while the mirror below takes 12 bytes of
    // `table` whatever idBytes is; `text` stays untouched after a failed read.
    text = hexText(table, idBytes);
    mirrorFlashId(table, kFlashIdMirrorBytes);
    return true;
}
