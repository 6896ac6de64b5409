// The run prologue shared by the exports, and the short exports: progress plan, controller
// name, serial number into the device and the ODBT counters.
#include "engines/usb3/card_exports.h"

#include <cstdio>
#include <cstring>

#include "base/system_logger.h"
#include "config/config_manager.h"
#include "engines/usb3/progress_plan.h"

namespace usb3 {

// A match in kVariantA ends the test. A failed read or another value there moves on to kVariantB,
// which can name either variant. The default-built record is the unknown answer, so callers test
// known before taking register addresses from it.
ControllerVariant detectControllerVariant(CBadBlockSorting& engine) {
    ControllerVariant v2{true, true, 0xF623D8, 0xF6206C, 0xF62200 + 0x24, 0};
    ControllerVariant v1{true, false, 0xF623B4, 0xF62048, 0xF62200, 1};
    std::uint32_t value = 0;
    if (engine.readReg32(reg::kVariantA, value) && value == kVariantV2Value) return v2;
    if (engine.readReg32(reg::kVariantB, value)) {
        if (value == kVariantV1Value) return v1;
        if (value == kVariantV2Value) return v2;
    }
    return ControllerVariant{};
}

// An unknown variant is refused first, because the register addresses come from it. Each write is
// folded into ok without stopping the sequence, so a failed write still lets the later ones run
// and shows only in the result.
bool SetDiskRegisters(bool setControl, bool clearBit9, CBadBlockSorting& engine) {
    const ControllerVariant& v = engine.variant();
    if (!v.known) return false;
    bool ok = true;
    std::uint32_t value = 0;
    if (setControl) {
        for (std::uint32_t offset : {0u, 16u, 32u}) ok &= engine.writeReg8(v.diskRegisterBlock + offset, 0x40);
        ok &= engine.writeReg8(v.diskRegisterBlock + 2, 0x02);
        for (std::uint32_t offset : {0u, 16u, 32u}) engine.readReg32(v.diskControl + offset, value);
    }
    if (clearBit9) {
        // Without the current value, the neighbouring bits of the byte written below would be
        // unknown, so a failed read ends the call.
        if (!engine.readReg32(v.diskControl, value)) return false;
        value &= ~0x200u;
        // Only the byte with bits 8 to 15 goes back. If 0x00000A40 was read, clearing bit 9 gives
        // 0x00000840, and 0x08 is written at offset 1.
        ok &= engine.writeReg8(v.diskControl + 1, std::uint8_t(value >> 8));
        engine.readReg32(v.diskControl, value);
    }
    return ok;
}

// A nonzero byPath selects the path and ignores the drive letter. The result of opening is not
// examined here; callers find out through identify() whether the device answers. A null record is
// accepted and leaves the engine without a configuration.
CardRun::CardRun(int byPath, char drive, const char* devicePath, mpInfoStruct* info, const char* startText,
                 bool clearError)
    : info_(info), io_(std::make_unique<TScsiIo>()), engine_(std::make_unique<CBadBlockSorting>()) {
    if (startText && *startText) log(startText + std::string(" -- ") + port());
    if (clearError && info_) info_->errorCode = 0;
    if (byPath) io_->openByPath(devicePath ? devicePath : "");
    else io_->openByDriveLetter(std::string(1, drive));
    engine_->setScsiIo(io_.get());
    engine_->setInfo(info_);
    TConfigManager* config = info_ ? info_->config : nullptr;
    engine_->setConfig(config);
    engine_->setIdSignature(config ? config->getIdSignature() : std::array<std::uint8_t, 7>{'C', 'V', 'S', 'I', 'G', '0', '1'});
}

// The engine was given a plain pointer to the device object, so it is freed while that object
// still exists; io_ itself goes afterwards, as a member.
CardRun::~CardRun() {
    io_->close();
    engine_.reset();
}

bool CardRun::identify() { return engine_->BuildConfigPaths(); }

// The variant is stored before it is tested. After a false return the engine therefore holds the
// unknown record, and SetDiskRegisters refuses to act on it.
bool CardRun::bindVariant() {
    ControllerVariant v = detectControllerVariant(*engine_);
    engine_->setVariant(v);
    if (!v.known) log("Unknown controller variant -- " + port());
    return v.known;
}

// The preset is made only when clearChipTable is exactly 1. The wrapper's live CE count wins over
// the record's expected count, which serves when there is no wrapper.
void CardRun::bindSlot(const TProgressWrapper* wrapper) {
    engine_->setUsbSerial(info_ ? info_->serialNumber : nullptr);
    engine_->setUsbIndex(info_ ? info_->slotIndex : 0);
    if (info_ && info_->clearChipTable == 1) engine_->setCeMapPreset(wrapper ? wrapper->ceCount.load() : info_->expectedCeCount);
}

// The mask keeps the index to two hex digits: slot 31 gives "usb:1F", and slot 258 gives "usb:02".
// Without a record the text is "usb:00".
std::string CardRun::port() const {
    char text[16];
    std::snprintf(text, sizeof text, "usb:%02X", info_ ? unsigned(info_->slotIndex) & 0xFFu : 0u);
    return text;
}

void CardRun::log(const std::string& text) const { TSystemLogger::instance().log(3, "Arvolt", 0, text.c_str()); }

void CardRun::setError(std::uint32_t code) {
    if (info_) info_->setFirstError(code);
}

}  // namespace usb3

using usb3::CardRun;

// The caller gets no result, so a refused plan shows only in the log. Exceptions are stopped here
// so that none crosses the library boundary.
CORVANE_EXPORT void SetMpPgsInfo(std::uint32_t planType, std::int32_t low, std::int32_t high) {
    try {
        if (!usb3::setProgressPlan(planType, low, high)) {
            char text[96];
            std::snprintf(text, sizeof text, "Progress plan refused: type %u, range %d to %d", planType, low, high);
            TSystemLogger::instance().log(3, "SetMpPgsInfo", 0, text);
        }
    } catch (...) {
    }
}

// Returns 1 or 0 for the variant and -1 on failure. The record's error code is left as it was,
// because the run is made with clearError false.
CORVANE_EXPORT int GetControllerId(int byPath, char drive, char* devicePath, mpInfoStruct* info) {
    try {
        if (!info) return -1;
        CardRun run(byPath, drive, devicePath, info, "Get Controller ID", false);
        run.log(std::string("D path: ") + (devicePath ? devicePath : "") + " -- " + run.port());
        // A failure leaves no name of an earlier device behind.
        std::memset(info->controllerName, 0, sizeof info->controllerName);
        if (!run.identify()) return -1;
        usb3::CBadBlockSorting& e = run.engine();
        int result = 0;
        std::uint32_t a = 0, b = 0, name = 0;
        const bool readA = e.readReg32(usb3::reg::kVariantA, a);
        const bool readB = e.readReg32(usb3::reg::kVariantB, b);
        // The name register must answer, but one readable variant register is enough.
        if (!e.readReg32(usb3::reg::kControllerName, name) || (!readA && !readB)) return -1;
        if (readA && a == usb3::kVariantV2Value) result = 1;
        // Later matches override earlier ones, so kVariantB decides when both registers match: the
        // V2 value in kVariantA with the V1 value in kVariantB gives 0. In detectControllerVariant
        // the same pair gives V2, because a match in kVariantA ends the test there.
        if (readB && b == usb3::kVariantV1Value) result = 0;
        if (readB && b == usb3::kVariantV2Value) result = 1;
        std::snprintf(info->controllerName, sizeof info->controllerName, "%s", (name & 0x100) ? "CV4411" : "CV4412");
        return result;
    } catch (...) {
        return -1;
    }
}

// Returns 1 only when the serial number was written and then passed its check. Each failing stage
// records its own code and skips the later stages, but once the variant is known the write-enable
// bits are cleared on success and failure alike.
CORVANE_EXPORT int UpdateSn2Ublk(int byPath, char drive, char* devicePath, mpInfoStruct* info) {
    try {
        if (!info) return 0;
        CardRun run(byPath, drive, devicePath, info, "SN updates", true);
        usb3::CBadBlockSorting& e = run.engine();
        // A device that never answered has no serial number written: a failure, never a success.
        if (!run.identify()) {
            run.setError(usb3::kErrIdCommand);
            run.log("SN updates NG: no answer to the identification command -- " + run.port());
            return 0;
        }
        bool ok = false;
        bool enabled = false;
        if (!run.bindVariant()) {
            run.setError(usb3::kErrUnknownVariant);
        } else {
            e.setUsbSerial(info->serialNumber);
            e.setUsbIndex(info->slotIndex);
            // This has to follow bindVariant(), which supplies codeVersion, and it comes before
            // the restart.
            e.SelectCodeBank(e.variant().codeVersion, false);
            if (!e.restartController()) {
                run.setError(usb3::kErrQcFirstRestart);
            } else {
                run.log("Read ID OK -- " + run.port());
                usb3::SetDiskRegisters(true, false, e);
                const std::uint32_t ctl = e.variant().diskControl;
                std::uint32_t v8 = 0, v12 = 0;
                // The chain stops at the first failure, so neither register is written from a
                // value that was not read. It sets bit 31 at offset 8 and bit 13 at offset 12,
                // leaving the other bits as read.
                enabled = e.readReg32(ctl + 8, v8) && e.writeReg32(ctl + 8, v8 | 0x80000000u) &&
                          e.readReg32(ctl + 12, v12) && e.writeReg32(ctl + 12, v12 | 0x2000u);
                // A null, empty or overlong serial is refused before writeUsbSerial() is called,
                // and is reported with the same code as a failed write.
                const std::size_t length = info->serialNumber ? strnlen(info->serialNumber, 64) : 0;
                if (!enabled || length == 0 || length > usb3::CBadBlockSorting::kSerialMax || !e.writeUsbSerial()) {
                    run.setError(usb3::kErrSerialWrite);
                } else if (!e.checkUsbSerial()) {
                    run.setError(usb3::kErrSerialCheck);
                } else {
                    ok = true;
                }
            }
        }
        // The page-1 write enable never stays on, whatever the outcome.
        if (e.variant().known) {
            const std::uint32_t ctl = e.variant().diskControl;
            std::uint32_t v = 0;
            // Both registers are read again and only the two enable bits are cleared. Each is
            // handled separately, so a failure on one does not keep the other enabled.
            if (e.readReg32(ctl + 8, v)) e.writeReg32(ctl + 8, v & 0x7FFFFFFFu);
            if (e.readReg32(ctl + 12, v)) e.writeReg32(ctl + 12, v & ~0x2000u);
            if (ok) run.log("Disable disk -- " + run.port());
        }
        char text[64];
        if (ok) std::snprintf(text, sizeof text, "SN updates OK -- %s", run.port().c_str());
        else std::snprintf(text, sizeof text, "SN updates NG: %08x -- %s", info->errorCode.load(), run.port().c_str());
        run.log(text);
        return ok ? 1 : 0;
    } catch (...) {
        // The run is already destroyed and its device closed by now, so the code goes straight
        // into the caller's record.
        if (info) info->setFirstError(usb3::kErrSerialWrite);
        return 0;
    }
}

// Returns 1 when the flash was identified, even if no tables could be read. A caller that must
// tell the two apart has to preset its counter areas, since they are filled only after a
// successful table read.
CORVANE_EXPORT int getCountOfODBT(int byPath, char drive, char* devicePath, mpInfoStruct* info,
                                  std::uint8_t* firstCounters, std::uint8_t* secondCounters) {
    try {
        if (!info) return 0;
        CardRun run(byPath, drive, devicePath, info, "", true);
        usb3::CBadBlockSorting& e = run.engine();
        if (!run.identify() || !run.bindVariant()) return 0;
        e.setUsbSerial(info->serialNumber);
        e.setUsbIndex(info->slotIndex);
        std::uint32_t control = 0;
        // Bit 9 must be set, meaning the disk is enabled; otherwise the call ends before the flash
        // is identified or the code bank changed.
        if (!e.readReg32(e.variant().diskControl, control) || !(control & 0x200)) return 0;
        const bool identified = e.IdentifyFlash(info->partName);
        e.SelectCodeBank(e.variant().codeVersion, true);
        const bool tables = identified && e.ReadFlashBadBlockTables();
        if (tables) {
            // Each area passed must hold at least 8 bytes; a null pointer skips that copy.
            if (firstCounters) std::memcpy(firstCounters, e.odbtCountersL().data(), 8);
            if (secondCounters) std::memcpy(secondCounters, e.odbtCountersH().data(), 8);
        }
        // The restart and the register setup also run when identification or the table read
        // failed. Their results do not affect the return value.
        e.restartController();
        usb3::SetDiskRegisters(true, false, e);
        // No stored tables leave the caller's areas as they were; the call still did its work.
        return identified ? 1 : 0;
    } catch (...) {
        return 0;
    }
}
