// Erasing the flash: the five modes, the erase passes over every CE in runs of 16 blocks and
// the lists of blocks that failed to erase.
#include <algorithm>
#include <cstring>
#include <vector>

#include "config/config_manager.h"
#include "controller/scsi_io.h"
#include "engines/usb3/bad_block_sorting.h"

namespace usb3 {

bool CBadBlockSorting::EraseFlash(TProgressWrapper* wrapper, WrapperProgressCallback callback, int start, int width,
                                  int mode) {
    for (auto& ce : defectBlock_) ce.fill(0xFFFF);
    for (auto& ce : tableFound_) ce.fill(0);
    for (auto& ce : badCounts_) ce.fill(0);
    for (auto& ce : badLists_)
        for (auto& list : ce) list.fill(0xFFFF);

    if (mode >= 1 && mode <= 3 && cmPart_) {
        // A "_CM" part is erased only around the tables it came with.
        if (!ReadFlashBadBlockTablesAlt()) {
            log("No stored defect tables on a _CM part -- usb:" + std::to_string(port_));
            setError(kErrEraseCmNoTables);
            return false;
        }
        writeReg32(0xF61EEC, savedScanRegister_);
        mode = 2;
    } else if (mode >= 1 && mode <= 3) {
        if (ReadFlashBadBlockTables()) {
            tablesRead_ = true;
            mode = 2;
        } else {
            // Tables found on some CEs or planes only: an erase-all pass may erase their blocks,
            // so every table is written again from the lists read.
            for (auto& ce : tableFound_) ce.fill(0);
        }
    }
    if (!DownloadDiagnosticCodebank()) return false;
    ResetTaskDefaults();
    if (!LoadLlfConfig()) return false;

    const int planes = geo_.planeFlag ? 2 : 1;
    const int positions = std::min<int>(int(ceList_.size()), kMaxCes);
    if (readRetryPart_) {
        task_.code = 16;
        for (int k = 0; k < planes; ++k) {
            for (int s = 0; s < positions; ++s) {
                task_.ceIndex = std::uint8_t(s);
                writeReg32(reg::kSelect, 0xFFFFFFFEu << (k + 2 * ceList_[std::size_t(s)]));
                if (!SendFlashTask()) return false;
                std::uint8_t reply[512] = {};
                if (!readRegBlock(reg::kTaskReply, reply, sizeof reply)) return false;
                retryWords_[std::size_t(s)][std::size_t(k)] = sim::le32(reply);
            }
        }
    }
    const bool ddrCheck = config_ && config_->getMpBin() && config_->getMpBin()->getDdrCheck() != 0;
    if (ddrCheck && llf_.record.bytes[496] == 0xEF && llf_.record.bytes[497] == 1) {
        writeReg32(reg::kCodePulse, 1);
        writeReg32(reg::kCodePulse, 0);
        task_.code = 15;
        std::uint8_t reply[512] = {};
        if (!SendFlashTask() || !readRegBlock(reg::kTaskReply, reply, sizeof reply)) return false;
        const std::uint32_t expected = llf_.record.word(llf::kInterface) & 3;
        for (int n = 0; n < positions; ++n) {
            if (((reply[8 * n] >> 4) & 3) != expected) {
                setError(kErrDdrCheck);
                return false;
            }
        }
    }

    const int third = width / 3;
    auto good = [&](int from, int span) { return SetupEraseTask(false) && EraseBlocks(wrapper, callback, from, span); };
    auto all = [&](int from, int span) { return SetupEraseTask(true) && EraseBlocks(wrapper, callback, from, span); };
    switch (mode) {
    case 0:
    case 2: return good(start, width);
    case 1: return all(start, width);
    case 3: return all(start, 2 * third) && good(start + 2 * third, third);
    case 4: return good(start, 2 * third) && all(start + 2 * third, third);
    default: return true;
    }
}

bool CBadBlockSorting::EraseBlocks(TProgressWrapper* wrapper, WrapperProgressCallback callback, int start, int width) {
    const std::uint32_t c = blocksPerCe();
    const int positions = std::min<int>(int(ceList_.size()), kMaxCes);
    const bool twoPlanes = geo_.planeFlag != 0;
    const std::uint32_t planeBits = twoPlanes ? 3 : 1;
    if (c == 0 || positions == 0) return false;
    for (int s = 0; s < positions; ++s) {
        const int ce = ceList_[std::size_t(s)];
        task_.ceIndex = std::uint8_t(s);
        // The CE by its number: on a device whose CEs are not 0..N-1 the right one is erased.
        writeReg32(reg::kSelect, ~(planeBits << (2 * ce)));
        task_.blocksPerTask = 16;
        // Blocks to skip in an erase-good pass: the CE's bad blocks and defect-table blocks.
        std::vector<bool> skip[2] = {std::vector<bool>(c, false), std::vector<bool>(c, false)};
        for (int p = 0; p < (twoPlanes ? 2 : 1); ++p) {
            const auto& list = badLists_[std::size_t(s)][std::size_t(p)];
            for (std::uint32_t i = 0; i < badCounts_[std::size_t(s)][std::size_t(p)]; ++i)
                if (list[i] < c) skip[p][list[i]] = true;
            const std::uint32_t table = defectBlock_[std::size_t(s)][std::size_t(p)];
            if (table < c) skip[p][table] = true;
        }
        for (std::uint32_t block = 0; block < c;) {
            const std::uint32_t run = std::min<std::uint32_t>(16, c - block);
            task_.blocksPerTask = std::uint8_t(run);
            if (!task_.eraseAll) {
                std::uint8_t list[512] = {};
                for (std::uint32_t i = 0; i < run; ++i) {
                    sim::putLe16(list + 2 * i, skip[0][block + i] ? 0xFFFF : std::uint16_t(block + i));
                    if (twoPlanes)
                        sim::putLe16(list + 2 * (run + i), skip[1][block + i] ? 0xFFFF : std::uint16_t(block + i));
                }
                writeReg32(reg::kCodePulse, 1);
                writeReg32(reg::kCodePulse, 0);
                if (!sendLlfConfig(list, sizeof list, 0)) return false;
                if (stopRequested()) return false;
            }
            task_.block = std::uint16_t(block);
            if (!SendFlashTask()) return false;
            // An erase-good pass collects too: a block that fails there has grown bad since its
            // table was written and must not be given out by the format.
            if (!CollectEraseFailures(s)) return false;
            if (stopRequested()) return false;
            if (callback) {
                const double done = double(block + std::uint32_t(s) * c) / double(c * std::uint32_t(positions));
                callback(wrapper, start + int(double(width) * done), &progressInfo_);
            }
            block += run;
        }
    }
    writeReg32(reg::kSelect, 0);
    writeReg32(reg::kCodePulse, 1);
    writeReg32(reg::kCodePulse, 0);
    return true;
}

bool CBadBlockSorting::CollectEraseFailures(int position) {
    std::uint8_t reply[512];
    std::memset(reply, 0xFF, sizeof reply);
    if (!readRegBlock(reg::kEraseFailures, reply, sizeof reply)) return false;
    for (int plane = 0; plane < 2; ++plane) {
        // An erase-all pass over a CE whose table was read meets the blocks the table lists.
        if (task_.eraseAll && tableFound_[std::size_t(position)][std::size_t(plane)]) continue;
        auto& list = badLists_[std::size_t(position)][std::size_t(plane)];
        std::uint32_t& count = badCounts_[std::size_t(position)][std::size_t(plane)];
        for (std::uint32_t i = 0; i < task_.blocksPerTask && i < 128; ++i) {
            const std::uint16_t block = sim::le16(reply + 256 * plane + 2 * i);
            if (block == 0xFFFF) break;
            if (!task_.eraseAll && std::find(list.begin(), list.begin() + count, block) != list.begin() + count) continue;
            // The list keeps its last entry free for the table's terminator.
            if (count >= std::uint32_t(kListEntries - 1)) {
                log("Too many blocks failed to erase on CE position " + std::to_string(position) + " -- usb:" +
                    std::to_string(port_));
                setError(kErrEraseListOverflow);
                return false;
            }
            list[count++] = block;
        }
    }
    return true;
}

}  // namespace usb3
