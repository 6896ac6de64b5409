// The low-level-format flows: "Write DBLK", "Low Level Format", the recovery format and the
// quality check of the system blocks. Each builds the tables the same way; the error code goes
// to the slot's record.
#include <algorithm>
#include <cstring>

#include "engines/usb3/bad_block_sorting.h"

namespace usb3 {

namespace {
constexpr std::uint32_t kErrOdbt = 0x6500;
constexpr std::uint32_t kErrQcTables = 0x6205;
constexpr std::uint32_t kErrQcCapacity = 0x6204;
constexpr std::uint32_t kErrTooManyBad = 0x600F;
}  // namespace

// Common preparation; false with the error code set: `tablesCode` when the tables cannot be
// built.
bool CBadBlockSorting::formatPreparation(bool loadOdbt, std::uint32_t tablesCode) {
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
        setError(tablesCode);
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
    if (!written) setError(kErrDefectTables);
    const bool readable = written && defectTablesReadable();
    ResetTaskDefaults();
    return readable;
}

bool CBadBlockSorting::defectTablesReadable() {
    const int positions = std::min<int>(int(ceList_.size()), kMaxCes);
    bool ok = true;
    for (int s = 0; s < positions; ++s) {
        for (int plane = 0; plane < (geo_.planeFlag ? 2 : 1); ++plane) {
            writeReg32(reg::kSelect, ~(1u << (plane + 2 * ceList_[std::size_t(s)])));
            std::vector<std::uint16_t> stored;
            std::uint32_t block = 0xFFFF;
            const bool found = readTableAt(s, plane, stored, block);
            const std::uint32_t own = defectBlock_[std::size_t(s)][std::size_t(plane)];
            // The blocks the run holds bad here are those its table image was built from.
            const auto& image = defectImages_[std::size_t(s)][std::size_t(plane)];
            const std::size_t count = image.size() >= 2 ? platform::be16(image.data()) : 0;
            std::vector<std::uint16_t> bad;
            for (std::size_t i = 0; i < count && 2 * i + 3 < image.size(); ++i) bad.push_back(platform::be16(&image[2 + 2 * i]));
            std::sort(stored.begin(), stored.end());
            std::sort(bad.begin(), bad.end());
            std::string why;
            if (!found) why = "no defect table found";
            else if (block != own) why = "defect table found on block " + std::to_string(block) + ", not on " + std::to_string(own);
            else if (!std::includes(stored.begin(), stored.end(), bad.begin(), bad.end()))
                why = "defect table lacks blocks the format holds bad";
            if (why.empty()) continue;
            log(why + " on CE " + std::to_string(ceList_[std::size_t(s)]) + " plane " + std::to_string(plane) +
                " after the format -- usb:" + std::to_string(port_));
            ok = false;
        }
    }
    writeReg32(reg::kSelect, 0);
    if (!ok) setError(kErrDefectTables);
    return ok;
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
    const bool written = writeFormatBlocks();
    ResetTaskDefaults();
    return written;
}

// The system blocks, then the tables read back where the readers look for them; a failed step
// gives 0x6006 + its number (a table the readers miss: the defect-table step's).
bool CBadBlockSorting::writeFormatBlocks() {
    int step = WriteSystemBlocks();
    if (step == kStepNone && !defectTablesReadable()) step = kStepDefect;
    if (step != kStepNone) setError(0x6006 + std::uint32_t(step));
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

bool CBadBlockSorting::readSavedPage() {
    savedPage_.fill(0);
    return readInfoPage(1, savedPage_.data());
}

bool CBadBlockSorting::savedSettingsValid() const {
    return savedPage_[0] == 0x55 && savedPage_[1] == 0xAA && savedPage_[59] <= 3;
}

void CBadBlockSorting::restoreSavedSettings() {
    std::uint8_t* s = savedPage_.data();
    const int n = std::min<int>(s[59], 3);
    std::uint64_t total = platform::be32(s + 322);
    for (int i = 0; i < n; ++i) total += std::uint64_t(platform::be32(s + 60 + 13 * i + 5)) + platform::be32(s + 60 + 13 * i + 9);
    // One public partition over what the partitions and the hidden area held, within what the
    // flash now offers; a block without partitions gets the whole capacity.
    if (n == 0 || total > capacity_) total = capacity_;
    layout_ = PartitionLayout{};
    layout_.count = 1;
    layout_.records[0].publicSize = std::uint32_t(total);
    std::memset(s + 60, 0, 13 * 3);
    platform::putBe32(s + 60 + 5, std::uint32_t(total));
    std::memset(s + 99, 0, 3);
    std::memset(s + 129, 0, 224 - 129 + 1);  // passwords and hints of LUN0 and LUN1
    s[59] = 1;
    platform::putBe32(s + 322, 0);
}

bool CBadBlockSorting::recoveryLowLevelFormat() {
    auto end = [this](bool result) {
        ResetTaskDefaults();
        return result;
    };
    if (flashUnknown_) {
        setError(kErrLowLevelFormat);
        return false;
    }
    if (!formatPreparation(false, kErrTooManyBad)) return end(false);
    if (!completeLlfConfig()) {
        setError(kErrCapacity);
        return end(false);
    }
    settingsArea_.fill(0);
    if (savedSettingsValid()) {
        restoreSavedSettings();
        std::memcpy(settingsArea_.data() + 512, savedPage_.data(), 512);
    } else {
        // Page 1 held no settings block (never produced, or overwritten): the device gets one
        // from the slot's configuration rather than garbage.
        log("Saved U-block page 1 is no settings block; built from the configuration -- usb:" + std::to_string(port_));
        if (!buildInfoBlock()) {
            setError(kErrCapacity);
            return end(false);
        }
    }
    if (!PickSentryBlocks()) {
        setError(kErrCapacity);
        return end(false);
    }
    return end(writeFormatBlocks());
}

}  // namespace usb3
