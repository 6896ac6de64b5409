// Erasing the flash: the five modes, the erase passes over every CE in runs of 16 blocks and
// the lists of blocks that failed to erase.
#include <algorithm>
#include <cstring>
#include <functional>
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
        // A "_CM" part is erased only around the tables it came with. They are kept as the
        // tables of any other part are, and written again when a block grows bad.
        if (!ReadFlashBadBlockTablesAlt()) {
            log("No stored defect tables on a _CM part -- usb:" + std::to_string(port_));
            setError(kErrEraseCmNoTables);
            return false;
        }
        writeReg32(0xF61EEC, savedScanRegister_);
        tablesRead_ = true;
        mode = 2;
    } else if (mode >= 1 && mode <= 3) {
        if (ReadFlashBadBlockTables()) {
            tablesRead_ = true;
            mode = 2;
        } else {
            // Tables found on some CEs or planes only: an erase-all pass may erase their blocks,
            // so every table is written again from the lists read, on blocks the erase cleared.
            for (auto& ce : tableFound_) ce.fill(0);
            for (auto& ce : defectBlock_) ce.fill(0xFFFF);
        }
    }
    // The blocks the stored tables hold bad already leave no block where a reader would find a
    // table: the format could never pass, so the drive is refused before anything is erased and
    // keeps the tables it came with (a "_CM" part has no other record of its bad blocks).
    if (!tableWindowsKeepAGoodBlock()) return false;
    // The blocks the stored tables hold, to see afterwards what the erase added.
    std::array<std::array<std::vector<std::uint16_t>, 2>, kMaxCes> stored;
    if (tablesRead_)
        for (int s = 0; s < kMaxCes; ++s)
            for (int p = 0; p < 2; ++p)
                if (tableFound_[std::size_t(s)][std::size_t(p)])
                    stored[std::size_t(s)][std::size_t(p)] = ascendingOnce(badList(s, p));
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
                retryWords_[std::size_t(s)][std::size_t(k)] = platform::le32(reply);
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
    bool erased = true;
    switch (mode) {
    case 0:
    case 2: erased = good(start, width); break;
    case 1: erased = all(start, width); break;
    case 3: erased = all(start, 2 * third) && good(start + 2 * third, third); break;
    case 4: erased = good(start, 2 * third) && all(start + 2 * third, third); break;
    default: break;
    }
    return erased && (!tablesRead_ || renewChangedTables(stored));
}

// A stored table that lacks a block this erase found bad is kept no longer: its block, which
// the erase-good pass skipped, is erased so that the format writes the table again (each block
// once, ascending). Otherwise the map would give out blocks the table says nothing of. A table
// that only holds its blocks out of order or one twice is kept as it stands.
bool CBadBlockSorting::renewChangedTables(const std::array<std::array<std::vector<std::uint16_t>, 2>, kMaxCes>& stored) {
    const std::uint32_t c = blocksPerCe();
    const int positions = std::min<int>(int(ceList_.size()), kMaxCes);
    bool renewed = false;
    for (int s = 0; s < positions; ++s) {
        for (int p = 0; p < (geo_.planeFlag ? 2 : 1); ++p) {
            if (!tableFound_[std::size_t(s)][std::size_t(p)]) continue;
            const std::vector<std::uint16_t> now = ascendingOnce(badList(s, p));
            if (now == stored[std::size_t(s)][std::size_t(p)]) continue;
            setBadList(s, p, now);
            const std::uint32_t table = defectBlock_[std::size_t(s)][std::size_t(p)];
            tableFound_[std::size_t(s)][std::size_t(p)] = 0;
            defectBlock_[std::size_t(s)][std::size_t(p)] = 0xFFFF;
            renewed = true;
            log("Defect table of CE position " + std::to_string(s) + " plane " + std::to_string(p) +
                " is written again -- usb:" + std::to_string(port_));
            if (table >= c) continue;
            const std::uint32_t first = table & ~15u;
            const std::uint32_t run = std::min<std::uint32_t>(16, c - first);
            if (!SetupEraseTask(false)) return false;
            selectForErase(s);
            if (!eraseRun(s, first, run, [&](int plane, std::uint32_t block) { return plane == p && block == table; }))
                return false;
        }
    }
    if (renewed) {
        tablesRead_ = false;
        writeReg32(reg::kSelect, 0);
        writeReg32(reg::kCodePulse, 1);
        writeReg32(reg::kCodePulse, 0);
    }
    return true;
}

// Selects CE position s (both planes of a two-plane flash) for its erase tasks.
void CBadBlockSorting::selectForErase(int s) {
    task_.ceIndex = std::uint8_t(s);
    // The CE by its number: on a device whose CEs are not 0..N-1 the right one is erased.
    writeReg32(reg::kSelect, ~((geo_.planeFlag ? 3u : 1u) << (2 * ceList_[std::size_t(s)])));
}

// One erase task over blocks first .. first + run - 1 of the selected CE position s. An
// erase-good task erases the blocks `erase` names (plane, block) and skips the others; the
// failures are collected.
bool CBadBlockSorting::eraseRun(int s, std::uint32_t first, std::uint32_t run,
                                const std::function<bool(int, std::uint32_t)>& erase) {
    const bool twoPlanes = geo_.planeFlag != 0;
    task_.blocksPerTask = std::uint8_t(run);
    if (!task_.eraseAll) {
        std::uint8_t list[512] = {};
        for (std::uint32_t i = 0; i < run; ++i) {
            platform::putLe16(list + 2 * i, erase(0, first + i) ? std::uint16_t(first + i) : 0xFFFF);
            if (twoPlanes) platform::putLe16(list + 2 * (run + i), erase(1, first + i) ? std::uint16_t(first + i) : 0xFFFF);
        }
        writeReg32(reg::kCodePulse, 1);
        writeReg32(reg::kCodePulse, 0);
        if (!sendLlfConfig(list, sizeof list, 0)) return false;
        if (stopRequested()) return false;
    }
    task_.block = std::uint16_t(first);
    if (!SendFlashTask()) return false;
    // An erase-good pass collects too: a block that fails there has grown bad since its
    // table was written and must not be given out by the format.
    return CollectEraseFailures(s);
}

bool CBadBlockSorting::EraseBlocks(TProgressWrapper* wrapper, WrapperProgressCallback callback, int start, int width) {
    const std::uint32_t c = blocksPerCe();
    const int positions = std::min<int>(int(ceList_.size()), kMaxCes);
    if (c == 0 || positions == 0) return false;
    for (int s = 0; s < positions; ++s) {
        // Blocks to skip in an erase-good pass: the CE's bad blocks and defect-table blocks.
        std::vector<bool> skip[2] = {std::vector<bool>(c, false), std::vector<bool>(c, false)};
        for (int p = 0; p < (geo_.planeFlag ? 2 : 1); ++p) {
            const auto& list = badLists_[std::size_t(s)][std::size_t(p)];
            for (std::uint32_t i = 0; i < badCounts_[std::size_t(s)][std::size_t(p)]; ++i)
                if (list[i] < c) skip[p][list[i]] = true;
            const std::uint32_t table = defectBlock_[std::size_t(s)][std::size_t(p)];
            if (table < c) skip[p][table] = true;
        }
        auto erase = [&](int plane, std::uint32_t block) { return !skip[plane][block]; };
        selectForErase(s);
        for (std::uint32_t block = 0; block < c;) {
            const std::uint32_t run = std::min<std::uint32_t>(16, c - block);
            if (!eraseRun(s, block, run, erase)) return false;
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
            const std::uint16_t block = platform::le16(reply + 256 * plane + 2 * i);
            if (block == 0xFFFF) break;
            // Each block once: the passes of one erase meet the same bad blocks.
            if (std::find(list.begin(), list.begin() + count, block) != list.begin() + count) continue;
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
