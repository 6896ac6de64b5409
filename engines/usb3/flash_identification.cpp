// Identification of the flash, the diagnostic code and the LLF record hand-over.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "config/config_manager.h"
#include "controller/scsi_io.h"
#include "engines/usb3/bad_block_sorting.h"
#include "engines/usb3/engine_timing.h"
#include "platform/folder_handle.h"
#include "platform/path_resolver.h"

namespace usb3 {

namespace {
// Example: bits(0x00030000, 16, 3) is 3. The count must stay below 32, or the shift is undefined;
// the widest field read here has 21 bits.
std::uint32_t bits(std::uint32_t value, int low, int count) { return (value >> low) & ((1u << count) - 1); }
}  // namespace

// Looks the flash ID up in the LLF configuration and, on a match, detects the chip enables. A
// failed lookup leads to one interface reset and a second try, unless the reset was already made
// in this call. The name is read for at most 32 characters, so it needs no terminator within them.
bool CBadBlockSorting::IdentifyFlash(const char* partName) {
    const std::string name = partName ? std::string(partName, strnlen(partName, 32)) : std::string();
    specialPart_ = name.starts_with("SDTNPMAHEM-008G");
    readRetryPart_ = name.starts_with("H27UCG8T2ATR") || name.starts_with("FT64G08UCT1-09");
    cmPart_ = name.find("_CM") != std::string::npos;

    // Cleared by either reset below, which bounds the loop to two rounds.
    bool resetAllowed = true;
    auto resetInterface = [&] {
        resetAllowed = false;
        std::uint32_t control = 0;
        readReg32(reg::kFlashControl, control);
        writeReg32(reg::kFlashControl, control | 0x08000000u);
        writeReg32(reg::kInterfaceMode, 0);
        writeReg32(0xFC407C, 0x11);
        writeReg32(0xFC4090, 0);
        commandC7();
        writeReg32(0xFC4090, 6);
    };

    std::uint32_t status = 0;
    readReg32(reg::kFlashStatus, status);
    // The flag outlives the call, so this early reset happens once per object and later calls keep
    // their retry.
    if (!(status & 0x40) && !flashResetDone_) {
        flashResetDone_ = true;
        resetInterface();
    }
    for (;;) {
        flashIdArea_.fill(0);
        readRegBlock(reg::kFlashIdWindow, flashIdArea_.data(), std::uint32_t(flashIdArea_.size()));
        // Twelve ID bytes become 24 lower-case hex digits plus the terminator; each snprintf
        // overwrites the terminator of the one before.
        char key[25] = {};
        for (int i = 0; i < 12; ++i) std::snprintf(key + 2 * i, 3, "%02x", flashIdArea_[std::size_t(i)]);
        bool result = false;
        if (FindFlashInLlfConfig(key, name.empty() ? nullptr : name.c_str()) == LlfFind::Found) {
            writeReg32(0xFC4020, 0x99);
            const LlfRecord& r = llf_.record;
            if ((r.word(llf::kInterface) & 2) && r.bytes[llf::kDdrMarker] != 0xEF) {
                writeReg32(reg::kInterfaceMode, r.word(llf::kInterface));
                writeReg32(reg::kFlashConfig, r.word(llf::kFlashConfig));
            }
            if (!DetectChipEnables()) {
                // Leaves without a retry, because the ID itself was already matched.
                setError(ceList_.empty() ? kErrNoChipEnable : kErrCeCount);
                return false;
            }
            flashUnknown_ = false;
            result = true;
        } else {
            flashUnknown_ = true;
        }
        if (flashUnknown_ && resetAllowed) {
            resetInterface();
            continue;
        }
        return result;
    }
}

// Reads the file anew at each call and fills llf_ through the parser. A missing path or file
// counts as not found; a malformed file is logged, and IdentifyFlash treats it like an unknown
// flash.
LlfFind CBadBlockSorting::FindFlashInLlfConfig(const std::string& key, const char* partName) {
    const auto read = llfConfigPath_.empty() ? std::nullopt : platform::readFileAt(llfConfigPath_, kMaxDataFile, nullptr, true);
    if (!read) return LlfFind::NotFound;
    const std::string& text = *read;
    LlfOptions options;
    if (config_ && config_->getMpBin()) {
        options.pwdSilo = config_->getMpBin()->getPwdSilo();
        options.enableSsc = config_->getMpBin()->getEnableSsc();
        options.disableU1U2 = config_->getMpBin()->getDisableU1U2();
    }
    std::string why;
    const LlfFind found = parseLlfFlashConfig(text, key, partName ? partName : "", options, llf_, &why);
    if (found == LlfFind::Malformed) log("LLFFlashConfig.u3: " + why + " -- usb:" + std::to_string(port_));
    return found;
}

// Needs the matched record in llf_. It lists the CEs that answer, decodes the geometry from the
// record, and writes the CE mask and any adjusted shifts back, so that LoadLlfConfig sends the
// corrected record.
bool CBadBlockSorting::DetectChipEnables() {
    pause(engineTiming().ceDetectWait);
    std::array<std::uint8_t, kCeStatusSize> table{};
    if (ceMapPreset_) table = ceMapPresetBytes_;
    else if (!readRegBlock(variant_.ceStatus, table.data(), std::uint32_t(table.size()))) return false;
    ceList_.clear();
    // Two bytes per CE, the first being zero when it answers. Zeros at offsets 0 and 4 but not 2
    // give the list 0, 2, so CE numbers may have gaps.
    for (std::size_t p = 0; p < table.size(); p += 2)
        if (table[p] == 0) ceList_.push_back(int(p / 2));
    const int answered = int(ceList_.size());
    progressInfo_.ceCount = answered;
    ceCount_ = llf_.partName == "K9UHGY8U7A_I2_2CE" ? 2 : answered;
    if (answered == 0 || answered > kMaxCes) return false;

    // Ends as the whole part of log2 of the CE count: 1 gives 0, 2 and 3 give 1, 4 gives 2.
    int l = 0;
    while ((2 << l) <= ceCount_) ++l;

    LlfRecord& r = llf_.record;
    const std::uint32_t w12 = r.word(llf::kGeometry1), w16 = r.word(llf::kGeometry2);
    geo_ = Geometry{};
    geo_.planeBlockShift = bits(w12, 0, 2);
    geo_.dieShift = bits(w12, 8, 2);
    geo_.dieGroupShift = bits(w12, 10, 3);
    const std::uint32_t decoded = bits(w12, 16, 3);
    // 7 stands for no interleave; 0 or a value above l falls back to l. With four CEs (l = 2), 7
    // gives 0, 1 stays 1, and 0 or 3 gives 2.
    geo_.ceInterleaveShift = decoded == 7 ? 0 : (decoded == 0 || decoded > std::uint32_t(l)) ? std::uint32_t(l) : decoded;
    geo_.pageAddressShift = bits(w12, 24, 3);
    geo_.planeFlag = bits(r.word(llf::kPlaneFlags), 5, 1);
    geo_.blockCountShift = bits(w16, 0, 5);
    geo_.fieldB = bits(w16, 8, 6);
    geo_.pagesPerBlockShift = bits(w16, 16, 4);
    geo_.fieldC = bits(w16, 24, 2);
    geo_.fieldD = bits(w16, 28, 1);
    geo_.blocksPerDie = bits(r.word(llf::kBlocksPerList), 0, 21);
    // Brings the two shifts to a sum of at most 3, taking from the interleave first: 3 and 2
    // become 1 and 2.
    while (geo_.ceInterleaveShift + geo_.dieShift >= 4) {
        if (geo_.ceInterleaveShift) --geo_.ceInterleaveShift;
        else if (geo_.dieShift) --geo_.dieShift;
        else break;
    }
    // The gap between the power of two and the real block count, scaled by planes: shift 12 with
    // 4000 blocks per die and plane shift 1 gives 96 << 1 = 192.
    if ((geo_.dieShift || geo_.dieGroupShift) && (1u << geo_.blockCountShift) > geo_.blocksPerDie)
        geo_.remapOffset = ((1u << geo_.blockCountShift) - geo_.blocksPerDie) << geo_.planeBlockShift;
    if (geo_.ceInterleaveShift) r.setWord(416, r.word(416) & ~0x50000u);

    // Selection is active low with two bits per CE: CEs 0 and 2 give 0xFFFFFFCC with two planes
    // and 0xFFFFFFEE with one.
    std::uint32_t mask = 0xFFFFFFFF;
    const std::uint32_t planeBits = geo_.planeFlag ? 3 : 1;
    for (int ce : ceList_) mask &= ~(planeBits << (2 * ce));
    r.setWord(llf::kCeMask, mask);

    // After the loop above the sum can only be 3 here. An interleave of 3 drops to 2; otherwise
    // the die shift moves to a group shift of 1.
    if (geo_.planeFlag && geo_.ceInterleaveShift + geo_.dieShift > 2) {
        if (geo_.ceInterleaveShift < 3) {
            geo_.dieShift = 0;
            geo_.dieGroupShift = 1;
        } else {
            geo_.ceInterleaveShift = 2;
        }
        // Replaces bits 8 to 23 so that the record agrees with geo_.
        r.setWord(llf::kGeometry1, (r.word(llf::kGeometry1) & 0xFF0000FFu) | geo_.ceInterleaveShift << 16 |
                                       geo_.dieGroupShift << 10 | geo_.dieShift << 8);
    }
    return true;
}

bool CBadBlockSorting::DownloadDiagnosticCodebank() {
    writeReg32(reg::kCodePulse, 1);
    writeReg32(reg::kCodePulse, 0);
    std::vector<std::uint8_t> code(32768, 0);
    // The variant is known by now: the code of its version.
    const std::filesystem::path path =
        codeBankFolder_.empty() ? std::filesystem::path()
                                : platform::findPath((codeBankFolder_ / (variant_.version2 ? "V2" : "V1") / "normal" / "bank1.bin.exp").string());
    const auto read = path.empty() ? std::nullopt : platform::readFileAt(path, kMaxDataFile, nullptr, true);
    if (!read) {
        log("!!!DownloadDiagnosticCodebank fail--usb:" + std::to_string(port_));
        return false;
    }
    // The transfer has a fixed 32768 bytes: a shorter file is followed by zeros, a longer one is
    // cut.
    std::copy_n(read->begin(), std::min(read->size(), code.size()), code.begin());
    return carry(cdb::downloadCode(), TScsiIo::kDataOut, code.data(), std::uint32_t(code.size()));
}

// Must follow DetectChipEnables, which completes the record; the data goes out before the task
// that is started on it.
bool CBadBlockSorting::LoadLlfConfig() {
    writeReg32(reg::kCodePulse, 1);
    writeReg32(reg::kCodePulse, 0);
    task_.flag = 1;
    if (!sendLlfConfig(llf_.record.bytes.data(), LlfRecord::kSize, 0)) return false;
    task_.code = 3;
    return SendFlashTask();
}

// Takes the part name from the matched record, so the flash must be identified first.
void CBadBlockSorting::setFlashPartParameters() { buildFlashPartParameters(llf_.partName, readRetry_); }

}  // namespace usb3
