// The engine's vendor commands, the serial number in U-block page 1 and the controller restart.
#include <algorithm>
#include <cstring>

#include "controller/scsi_io.h"
#include "engines/usb3/bad_block_sorting.h"
#include "engines/usb3/engine_timing.h"
#include "platform/call_off.h"
#include "platform/scsi_transport.h"

namespace usb3 {

// Every command in this file goes through here. The normal way is the pass-through of io_; with
// once set the command goes straight to the transport handle. Either way, true means that the
// transfer worked and the device answered with good status.
bool CBadBlockSorting::carry(const Cdb16& block, std::uint8_t direction, void* data, std::uint32_t length,
                             bool once) {
    if (!io_) return false;
    // A command the device refused (CHECK CONDITION) did not do what was asked: a failure.
    if (!once)
        return io_->passThrough(direction, block.bytes.data(), std::uint8_t(block.bytes.size()), data, length,
                                TScsiIo::kDefaultTimeout) &&
               io_->lastScsiStatus() == platform::kScsiGood;
    platform::ScsiTransport* handle = io_->getHandle();
    // Sent once, past the pass-through: a call-off of the thread's work is asked here too.
    if (!handle || platform::calledOff()) return false;
    platform::ScsiCommand command;
    command.cdb = block.bytes.data();
    command.cdbLength = block.bytes.size();
    command.direction = direction == TScsiIo::kDataOut  ? platform::DataDirection::Out
                        : direction == TScsiIo::kDataIn ? platform::DataDirection::In
                                                        : platform::DataDirection::None;
    command.data = static_cast<std::uint8_t*>(data);
    command.dataLength = length;
    // The transport takes milliseconds, whereas the pass-through above is given the same constant
    // unscaled.
    command.timeoutMs = TScsiIo::kDefaultTimeout * 1000;
    const platform::ScsiResult result = handle->execute(command);
    return result.accepted() && result.scsiStatus == platform::kScsiGood;
}

bool CBadBlockSorting::readReg32(std::uint32_t address, std::uint32_t& value) {
    // The reply is little-endian, although the address in the command block is big-endian. On
    // failure value is left as it was, which readLinkSpeed and restartController rely on by
    // setting a starting value.
    std::uint8_t reply[4] = {};
    if (!carry(cdb::readRegister(address), TScsiIo::kDataIn, reply, sizeof reply)) return false;
    value = platform::le32(reply);
    return true;
}

bool CBadBlockSorting::readRegBlock(std::uint32_t address, void* buffer, std::uint32_t length) {
    return carry(cdb::readRegister(address), TScsiIo::kDataIn, buffer, length);
}

bool CBadBlockSorting::writeReg32(std::uint32_t address, std::uint32_t value) {
    // The value travels inside the command block, so there is no data phase.
    return carry(cdb::writeRegister32(address, value), TScsiIo::kDataOut, nullptr, 0);
}

bool CBadBlockSorting::writeReg8(std::uint32_t address, std::uint8_t value) {
    return carry(cdb::writeRegister8(address, value), TScsiIo::kDataOut, nullptr, 0);
}

bool CBadBlockSorting::commandC7() { return carry(cdb::flashReset(), TScsiIo::kDataIn, nullptr, 0); }

bool CBadBlockSorting::sendLlfConfig(const void* data, std::uint32_t length, std::uint8_t value) {
    return carry(cdb::llfConfig(length, value), TScsiIo::kDataOut, const_cast<void*>(data), length);
}

bool CBadBlockSorting::writeFlashPages(std::uint32_t address, std::uint16_t count, const void* data,
                                       std::uint8_t option) {
    // The last argument selects the single send in carry; readFlashPages goes through the
    // pass-through instead. A count is 512 bytes of data, so 8 means 4096 bytes.
    return carry(cdb::writeFlashPages(address, count, option), TScsiIo::kDataOut, const_cast<void*>(data),
                 std::uint32_t(count) * 512, true);
}

bool CBadBlockSorting::readFlashPages(std::uint32_t address, std::uint16_t count, void* data, std::uint8_t option) {
    return carry(cdb::readFlashPages(address, count, option), TScsiIo::kDataIn, data, std::uint32_t(count) * 512);
}

bool CBadBlockSorting::writeMemory(const void* data, std::uint32_t firstSector, std::uint32_t count) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (count > 0) {
        // At most 128 sectors go into a command: 300 sectors are sent as 128, 128 and 44. A
        // failure part way leaves the earlier pieces written, and a count of 0 sends nothing and
        // succeeds.
        const std::uint32_t n = std::min<std::uint32_t>(count, 128);
        if (!carry(cdb::memoryWrite(firstSector, std::uint8_t(n)), TScsiIo::kDataOut, const_cast<std::uint8_t*>(p),
                   n * 512))
            return false;
        firstSector += n;
        p += std::size_t(n) * 512;
        count -= n;
    }
    return true;
}

bool CBadBlockSorting::readMemory(void* data, std::uint32_t firstSector, std::uint32_t count) {
    auto* p = static_cast<std::uint8_t*>(data);
    while (count > 0) {
        const std::uint32_t n = std::min<std::uint32_t>(count, 128);
        if (!carry(cdb::memoryRead(firstSector, std::uint8_t(n)), TScsiIo::kDataIn, p, n * 512)) return false;
        firstSector += n;
        p += std::size_t(n) * 512;
        count -= n;
    }
    return true;
}

bool CBadBlockSorting::writeInfoPage(std::uint8_t page, const void* buffer) {
    return carry(cdb::writeInfoPage(page), TScsiIo::kDataOut, const_cast<void*>(buffer), 512);
}

bool CBadBlockSorting::readInfoPage(std::uint8_t page, void* buffer) {
    return carry(cdb::readInfoPage(page), TScsiIo::kDataIn, buffer, 512);
}

bool CBadBlockSorting::readInfoPage16() { return readInfoPage(16, infoPage16_.data()); }

// ---- Serial number in U-block page 1: bytes 18-42 right-aligned, its length in byte 435.

constexpr std::size_t kSerialEnd = 43;
// The end above is exclusive: a serial of 10 characters takes bytes 33 to 42, and one of 25 starts
// at byte 18.
constexpr std::size_t kSerialLengthAt = 435;

bool CBadBlockSorting::writeUsbSerial() {
    // The limit keeps the copy below from starting before the serial field and overwriting the
    // bytes in front of it.
    if (serialLength_ > kSerialMax) {
        log("Serial number longer than 25 characters -- usb:" + std::to_string(port_));
        return false;
    }
    std::uint8_t page[512] = {};
    // Page 1 also carries the device settings, so it is read, changed in two places and written
    // back whole. If the read fails nothing is written, as a zeroed page would wipe those
    // settings.
    if (!readInfoPage(1, page)) return false;
    std::memcpy(page + kSerialEnd - serialLength_, serial_, serialLength_);
    page[kSerialLengthAt] = serialLength_;
    return writeInfoPage(1, page);
}

bool CBadBlockSorting::checkUsbSerial() {
    std::uint8_t page[512] = {};
    // The length is tested before the compare because it sets both the start and the size of the
    // compared range. The page is read afresh from the device.
    if (serialLength_ > kSerialMax || !readInfoPage(1, page)) return false;
    return std::memcmp(page + kSerialEnd - serialLength_, serial_, serialLength_) == 0 &&
           page[kSerialLengthAt] == serialLength_;
}

std::uint32_t CBadBlockSorting::readLinkSpeed() {
    std::uint32_t value = 0;
    // A failed read is not reported separately: the caller gets 0.
    readReg32(reg::kLinkSpeed, value);
    return value;
}

bool CBadBlockSorting::restartController() {
    std::uint32_t source = 0;
    // The source has to be read first: its address, 0xFCA030, is entry 4 of the table at 0xFCA010
    // (8 bytes apart), which the loop below overwrites.
    readReg32(reg::kRestartSource, source);
    for (std::uint32_t i = 0; i < 32; ++i) writeReg32(reg::kRestartTable + 8 * i, 0x7FFFE);
    // A source of 0x7FFFE is the value the loop itself writes, so there is no earlier value to
    // keep.
    if (keepInfoPage_ && source != 0x7FFFE) {
        writeReg32(reg::kKeepPageValue, source);
        std::uint32_t mailbox = 0;
        readReg32(reg::kMailbox, mailbox);
        // Only bits 16 to 23 change, to 2. This must come before the trigger, since the trigger
        // byte is the top byte of this same word.
        writeReg32(reg::kMailbox, (mailbox & ~0x00FF0000u) | 0x00020000u);
    }
    bool ok = DownloadDiagnosticCodebank();
    ResetTaskDefaults();
    // Sets the byte at mailbox + 3, which a little-endian read shows in bits 24 to 31. The loop
    // below waits for those bits to return to 0.
    writeReg8(reg::kRestartTrigger, 1);
    const auto wait = engineTiming().restartPoll;
    int reads = 0;
    std::uint32_t status = 0xFF000000;
    while (reads < 50) {
        // An unanswered read counts as still busy.
        if (!readReg32(reg::kMailbox, status)) status = 0xFF000000;
        ++reads;
        if ((status & 0xFF000000u) == 0) break;
        pause(wait);
    }
    // The restart counts only if the top byte cleared within 45 reads, about 9 seconds at the
    // default 200 ms. A failed code download also makes the result false, but the restart is still
    // carried out.
    if (reads > 45) ok = false;
    return ok;
}

}  // namespace usb3
