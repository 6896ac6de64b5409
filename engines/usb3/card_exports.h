#pragma once
// The exports of the USB 3.0 card library and what they share: the run prologue (device,
// engine, identification command, per-controller paths, controller variant) and the disk
// registers.
#include <cstdint>
#include <memory>
#include <string>

#include "contracts/card_contracts.h"
#include "controller/scsi_io.h"
#include "engines/usb3/bad_block_sorting.h"

namespace usb3 {

// The variant test: register 0x70200 reading 0x6417, else register 0x200 reading 0x9414 or
// 0x6417. Unknown when none matches or the registers cannot be read.
ControllerVariant detectControllerVariant(CBadBlockSorting& engine);

// Disk registers of the variant: with `setControl` the pad bytes of the disk register block;
// with `clearBit9` the disk is disabled (bit 9 of the disk-control register).
bool SetDiskRegisters(bool setControl, bool clearBit9, CBadBlockSorting& engine);

// One export call: the device and the engine, made by the prologue and freed when it ends.
class CardRun {
public:
    // Logs `startText` (when not empty), opens the device and binds the engine to it and to the
    // slot's record. The error code of the record is cleared when `clearError` is set.
    CardRun(int byPath, char drive, const char* devicePath, mpInfoStruct* info, const char* startText,
            bool clearError);
    ~CardRun();
    CardRun(const CardRun&) = delete;
    CardRun& operator=(const CardRun&) = delete;

    // The identification command with the per-controller paths; false when it is not answered.
    bool identify();
    // The variant test stored into the engine; false (and nothing written) for an unknown one.
    bool bindVariant();

    // The slot's serial text and port into the engine, and the CE-map preset when the record
    // asks for it (the CE count the wrapper holds).
    void bindSlot(const TProgressWrapper* wrapper);

    CBadBlockSorting& engine() { return *engine_; }
    TScsiIo* device() { return io_.get(); }
    mpInfoStruct* info() { return info_; }
    std::string port() const;  // "usb:%02X"
    void log(const std::string& text) const;
    void setError(std::uint32_t code);

private:
    mpInfoStruct* info_;
    std::unique_ptr<TScsiIo> io_;
    std::unique_ptr<CBadBlockSorting> engine_;
};

}  // namespace usb3

// The library's entry points.
CORVANE_EXPORT void SetMpPgsInfo(std::uint32_t planType, std::int32_t low, std::int32_t high);
CORVANE_EXPORT int GetControllerId(int byPath, char drive, char* devicePath, mpInfoStruct* info);
CORVANE_EXPORT int UpdateSn2Ublk(int byPath, char drive, char* devicePath, mpInfoStruct* info);
CORVANE_EXPORT int OpenCardForUsb3(int byPath, char drive, char* devicePath, TProgressWrapper* wrapper,
                                   WrapperProgressCallback callback, mpInfoStruct* info, const MessageTarget* window);
CORVANE_EXPORT int QcCardForUsb3(int byPath, char drive, char* devicePath, TProgressWrapper* wrapper,
                                 WrapperProgressCallback callback, mpInfoStruct* info);
CORVANE_EXPORT int QcCardForUsb3_QcInMp(int byPath, char drive, char* devicePath, TProgressWrapper* wrapper,
                                        WrapperProgressCallback callback, mpInfoStruct* info);
CORVANE_EXPORT int RecoveryCardForUsb3(int byPath, char drive, char* devicePath, TProgressWrapper* wrapper,
                                       WrapperProgressCallback callback, mpInfoStruct* info);
CORVANE_EXPORT int getCountOfODBT(int byPath, char drive, char* devicePath, mpInfoStruct* info,
                                  std::uint8_t* firstCounters, std::uint8_t* secondCounters);
