// The low-level-format flows: "Write DBLK", "Low Level Format" and the quality check of the
// system blocks. Each builds the tables the same way; the error code goes to the slot's record.
#include <algorithm>

#include "engines/usb3/bad_block_sorting.h"

namespace usb3 {

namespace {
constexpr std::uint32_t kErrOdbt = 0x6500;
constexpr std::uint32_t kErrWriteDefect = 0x6007;
constexpr std::uint32_t kErrQcTables = 0x6205;
constexpr std::uint32_t kErrQcCapacity = 0x6204;
}  // namespace

// Common preparation; false with the error code set. `configError` is the code of a record
// that cannot be completed (0: the flow goes on).
bool CBadBlockSorting::formatPreparation(bool loadOdbt) {
    DownloadDiagnosticCodebank();
    LlfRecord& r = llf_.record;
    const std::uint32_t pages = r.word(llf::kPagesPerBlock);
    r.setWord(llf::kPagesPerBlock, 128);
    LoadLlfConfig();
    r.setWord(llf::kPagesPerBlock, pages);
    ResetTaskDefaults();
    writeReg32(0xFC4080, r.word(48) & ~0x20u);
    bool ok = true;
    if (loadOdbt && loadOdbt_) {
        checkOdbtFiles();
        if (!LoadFlashODBT()) {
            setError(kErrOdbt);
            ok = false;
        }
    }
    buildDefectImages();
    if (!ok) return false;
    if (!BuildFormatTables()) {
        setError(kErrLowLevelFormat);
        return false;
    }
    return true;
}

bool CBadBlockSorting::RunWriteDBLK() {
    if (flashUnknown_ || !formatPreparation(true)) return false;
    if (!completeLlfConfig()) {
        setError(kErrCapacity);
        return false;
    }
    if (!buildInfoBlock() || !PickSentryBlocks()) {
        setError(kErrCapacity);
        return false;
    }
    task_.addressShift = std::uint8_t(geo_.pageAddressShift - std::min(geo_.pageAddressShift, geo_.planeFlag));
    const bool written = WriteDefectBLK_ToFlash();
    if (!written) setError(kErrWriteDefect);
    ResetTaskDefaults();
    return written;
}

bool CBadBlockSorting::RunLowLevelFormat() {
    if (flashUnknown_) {
        setError(kErrLowLevelFormat);
        return false;
    }
    if (specialPart_) pairBadBlocks();
    if (!formatPreparation(true)) return false;
    if (!completeLlfConfig() || !buildInfoBlock() || !PickSentryBlocks()) {
        setError(kErrCapacity);
        return false;
    }
    const int step = WriteSystemBlocks();
    if (step != kStepNone) setError(0x6006 + std::uint32_t(step));
    ResetTaskDefaults();
    return step == kStepNone;
}

bool CBadBlockSorting::RunQcCheck() {
    for (auto& ce : defectBlock_) ce.fill(0xFFFF);
    for (auto& ce : tableFound_) ce.fill(0);
    for (auto& ce : badCounts_) ce.fill(0);
    for (auto& ce : badLists_)
        for (auto& list : ce) list.fill(0xFFFF);
    DownloadDiagnosticCodebank();
    ResetTaskDefaults();
    LoadLlfConfig();
    bool ok = true;
    if (!ReadFlashBadBlockTables()) {
        setError(kErrQcTables);
        ResetTaskDefaults();
        return false;
    }
    if (specialPart_) pairBadBlocks();
    if (!formatPreparation(false)) {
        ResetTaskDefaults();
        return false;
    }
    if (!completeLlfConfig()) {
        setError(kErrQcCapacity);
        ok = false;
    }
    if (!buildInfoBlock() || !PickSentryBlocks()) ok = false;
    if (qcVerify_) {
        const int step = VerifySystemBlocks();
        if (step != kStepNone) {
            setError(0x6205 + std::uint32_t(step));
            ok = false;
        }
    }
    ResetTaskDefaults();
    return ok;
}

}  // namespace usb3
