#pragma once
// The controllers' vendor SCSI commands on top of TScsiIo: register access, flash pages,
// flash identification, version and information blocks, controller-RAM code download and the
// D8 sub-commands. Operations a family does differently are pure here or overridden by the
// controller classes (TCv2311, TCv2321, TCv2316, TCv4426A), the only classes instantiated.
//
// The card libraries reach these operations through virtual calls on the session's controller
// object: keep the declaration order of the virtual operations as it is.
//
// Conventions: one CDB per command (10 bytes unless said), big-endian CDB fields, unnamed bytes
// 0, 5-second time-out unless said. Results are true when the pass-through carried the command;
// outputs are written only then. Register contents from the controller are little-endian.
#include <cstdint>
#include <string>

#include "controller/scsi_io.h"

class TCorvane : public TScsiIo {
public:
    static constexpr std::uint32_t kInfoBlockSize = 512;
    static constexpr std::uint32_t kReplySize = 512;
    static constexpr std::uint32_t kFlashIdTableSize = 512;
    static constexpr std::uint32_t kLongTimeout = 15;  // seconds

    // Registers read and written around the flash-ID table read.
    static constexpr std::uint32_t kRegFlashControl = 0xFCB004;
    static constexpr std::uint32_t kRegInterfaceMode = 0xFC4098;
    static constexpr std::uint32_t kRegFlashIdMirror = 0xF60004;

    TCorvane() = default;
    ~TCorvane() override = default;

    // C0 / C1 04 with a 32-bit address, 16-byte CDB, the same for every controller.
    virtual bool readRegister32(std::uint32_t address, std::uint32_t* value);
    virtual bool writeRegister32(std::uint32_t address, std::uint32_t value);
    // C0 / C1 in the controller's own address layout; `width` is the register width of the
    // 32-bit layout and the space of the 16-bit one.
    virtual bool readRegister(std::uint32_t address, std::uint8_t width, void* buffer, std::uint32_t length);
    virtual bool writeRegister(std::uint32_t address, std::uint8_t width, std::uint32_t value);
    // C2: `buffer` is the 512-byte flash parameter block.
    virtual bool sendLlfCommand(std::uint8_t p1, std::uint8_t p2, const void* buffer, std::uint32_t length);
    // C3 / C4: sector count (length AND 0xFFFF) / 512 in the CDB, the whole length transferred.
    virtual bool writeFlashPage(std::uint32_t row, std::uint8_t option, const void* buffer, std::uint32_t length);
    virtual bool readFlashPage(std::uint32_t row, std::uint8_t option, void* buffer, std::uint32_t length);
    virtual bool commandC5(std::uint8_t p1, std::uint16_t p2, std::uint8_t p3, std::uint8_t p4);
    virtual bool loadOption(std::uint8_t p1, std::uint8_t p2, std::uint8_t p3, const void* buffer,
                            std::uint32_t length);
    // 0x25 with a 10-byte CDB and a 512-byte reply: flag 0 while the reply starts 55 55 55 55
    // (a controller job is busy), else 1.
    virtual bool readCapacityMarker(std::uint8_t* flag);
    virtual bool commandC7();
    // C8 inside the register preparation; `length` bytes into `buffer` (512 is the table).
    virtual bool readFlashIdTable(void* buffer, std::uint32_t length);
    // Base: C8 with 12 bytes in, the raw ID bytes into `out` (the count is not used). The U3 and
    // C21 classes give the flash ID text instead and re-initialise the flash when the count is
    // nonzero.
    virtual bool readFlashId(std::string& out, int reinitCount);
    // The flash ID as upper-case hexadecimal, two digits a byte (five or six bytes by family).
    virtual bool readFlashIdText(std::string& text) = 0;
    // CA: the chip id, reply bytes 0-3 big-endian.
    virtual bool readFirmwareVersion(std::uint32_t* value);
    // CB: reply byte 0 OR byte 1, the revision byte.
    virtual bool readHardwareVersion(std::uint8_t* value);
    // CE: reply bytes 0-17 into `out` (18 bytes).
    virtual bool commandCE(std::uint32_t address, std::uint8_t mode, std::uint8_t* out);
    // D0: reply byte 0 x 256 + reply byte 1.
    virtual bool commandD0(std::uint16_t* value);
    // D1: 512 bytes out.
    virtual bool commandD1(std::uint32_t address, std::uint8_t p1, std::uint8_t p2, const void* buffer);
    // D3 / D4: one 512-byte information block by index.
    virtual bool writeInfoBlock(std::uint8_t index, const void* buffer);
    virtual bool readInfoBlock(std::uint8_t index, void* buffer);
    virtual bool hasInfoBlock() = 0;
    // D7: the 16-bit form sends `value` in bytes 1-2, the byte form its low byte in byte 2.
    virtual bool commandD7(std::uint16_t value, std::uint8_t p2, std::uint8_t p3) = 0;
    // D8 01: the reply's text up to its first NUL, at most 512 characters.
    virtual bool readDeviceString(std::string& text);
    // D8 02: first = byte 0, second = byte 1, `rest` = bytes 2-15 (14 bytes).
    virtual bool readPasswordState(std::uint8_t* first, std::uint8_t* second, std::uint8_t* rest);
    // D8 04 with 512 zero bytes out.
    virtual bool switchPublicPrivate();
    // D8 07 / D8 08: address in bytes 2-5, count in bytes 7-8, `length` bytes moved.
    virtual bool readMemory(std::uint32_t address, std::uint16_t count, void* buffer, std::uint32_t length);
    virtual bool writeMemory(std::uint32_t address, std::uint16_t count, const void* buffer, std::uint32_t length);
    // D8 09: two big-endian 32-bit values.
    virtual bool readCounterPair(std::uint32_t* first, std::uint32_t* second);
    virtual bool commandD80B();
    // D8 0C: bytes 0 and 1.
    virtual bool readStatusPair(std::uint8_t* first, std::uint8_t* second);
    virtual bool commandD80D(std::uint8_t p);
    virtual bool commandD80E();
    virtual bool commandD80F();
    virtual bool commandDA();
    // DE: controller-RAM code, in the family's form.
    virtual bool downloadCode(std::uint32_t address, const void* buffer, std::uint32_t length) = 0;
    // DF with the mode in byte 5 (direction in, no data).
    virtual bool setCodeMode(std::uint8_t mode);
    // E3 / E4: byte 2 = 4 if f1, OR 2 if f2, OR 1 if f3.
    virtual bool commandE3(bool f1, bool f2, bool f3);
    virtual bool commandE4(bool f1, bool f2, bool f3);
    virtual bool extensionHook() = 0;
    virtual bool writeLarge(std::uint32_t lba, const void* buffer, std::uint32_t length) = 0;

protected:
    // 10-byte vendor CDB builder.
    struct Cdb10 {
        std::uint8_t bytes[10] = {};
        explicit Cdb10(std::uint8_t opcode) { bytes[0] = opcode; }
        Cdb10& at(std::size_t index, std::uint8_t value);
        Cdb10& be16(std::size_t index, std::uint16_t value);
        Cdb10& be32(std::size_t index, std::uint32_t value);
    };
    bool sendNone(const Cdb10& cdb, std::uint32_t timeout = kDefaultTimeout);
    bool sendOut(const Cdb10& cdb, const void* buffer, std::uint32_t length, std::uint32_t timeout = kDefaultTimeout);
    bool sendIn(const Cdb10& cdb, void* buffer, std::uint32_t length, std::uint32_t timeout = kDefaultTimeout);
    // Reads the 512-byte reply into `reply` (zero-filled first).
    bool readReply(const Cdb10& cdb, std::uint8_t (&reply)[kReplySize]);

    // A 32-bit register read through readRegister (width 4, 4 bytes, little-endian).
    bool readRegisterValue(std::uint32_t address, std::uint32_t* value);
    // The first `count` ID bytes (at most 12) to the byte registers from 0xF60004 upward.
    void mirrorFlashId(const std::uint8_t* id, std::uint32_t count);
    // Upper-case hexadecimal of `count` bytes.
    static std::string hexText(const std::uint8_t* bytes, std::size_t count);

    // ---- Flash-ID reads of the U3 and C21 controllers (shared by TCv2311 and TCv2321) ----
    enum class PadVariant { None, Register70200, Register200V1, Register200V2 };
    // The variant registers 0x70200 and 0x200 choose the pad base; an unmatched variant keeps
    // `padBase` as it was. A failed read counts as 0.
    PadVariant choosePadBase(std::uint32_t& padBase);
    // 0x40 to the pad base, + 0x10 and + 0x20; left out while no pad base is known (0).
    void padSetup(std::uint32_t padBase);
    // 0xFCB000 read and written back with bit 0x08000000 set.
    void setFlashResetBit();
    // Flash interface reset, then the ID table read into `table` (512 bytes): its result.
    bool resetSequence(std::uint8_t* table);
    // The conditional write-back of 0xFC4098, then on success the text of `idBytes` bytes and
    // the twelve mirror registers.
    bool finishFlashIdRead(bool haveMode, std::uint32_t mode, bool ok, const std::uint8_t* table,
                           std::size_t idBytes, std::string& text);

    // Sector count of the flash-page and code commands: length / 512 in 16 bits. A length whose
    // count does not fit is refused before anything is sent (a 64 KiB image is 128, not 0).
    static std::uint16_t sectorCount(std::uint32_t length) { return static_cast<std::uint16_t>(length / 512); }
    static bool countFits(std::uint32_t length) { return length / 512 <= 0xFFFF; }
};

// CA and CB on any open device, before the controller class is known.
bool readFirmwareVersion(TScsiIo& io, std::uint32_t* value);
bool readHardwareVersion(TScsiIo& io, std::uint8_t* value);
