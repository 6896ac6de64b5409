/*
 * Erases the flash of a CV4416A and checks that no system block signature is left. load() copies
 * the flash list's parameter block into m_block, the following steps patch it in place, and
 * erase() sends it to the device and keeps a copy in the result for later phases; a patch made
 * after erase() would not reach the device. Between these, the oscillator is tuned and the erase
 * code is downloaded. Once load() has succeeded, m_list and m_controller are set, and the other
 * steps rely on that.
 */
#include "engines/production/erasing_phase.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "config/config_manager.h"
#include "controller/cv2316.h"
#include "controller/device_session.h"
#include "controller/flash_list.h"
#include "engines/production/code_bank.h"

namespace production {
namespace {

// An upper limit for the scan; a smaller device lowers it in makeSureSBlockClean.
constexpr std::uint32_t kBlocksChecked = 1024;
// Used both as the pause before the first status poll and as the interval handed to pollWhileBusy.
constexpr std::uint32_t kPollWaitMs = 2000;

// The oscillator window's factors are single-precision constants; products in double.
std::uint32_t scaled(float value, float factor) { return std::uint32_t(double(value) * double(factor)); }

}  // namespace

// The target count is cut to a whole number before the window is taken from it. Factor 100 gives
// 13516.8, so 13516, and then 13245, 13786, 14056 and 12975 for the factors 0.98, 1.02, 1.04 and
// 0.96. The order of the braces must follow the fields of OscTarget.
TProductionErasing::OscTarget TProductionErasing::oscTarget(std::uint8_t factor) {
    const std::uint32_t t = std::uint32_t(factor * 135.168);
    const float f = float(t);
    return {t, scaled(f, 0.98f), scaled(f, 1.02f), scaled(f, 1.04f), scaled(f, 0.96f)};
}

// The product needs 64 bits, since from a count of 144 it no longer fits in 32. A count of 13516
// gives 49497070 after the first division and 107 after the second. The largest 16-bit count gives
// 520, which still fits the two bytes it is stored in.
std::uint32_t TProductionErasing::oscTiming(std::uint32_t count) {
    return std::uint32_t(((30'000'000ull * count) / 8192) / 460800);
}

void TProductionErasing::clearResult() {
    m_result.volume.reset();
    m_result.parameters = {};
    m_result.registers.clear();
}

// Three tables hold the steps before the code switch, those up to the erase command, and those
// after it has finished. Code 1219 is in none of them, because it belongs to the status polling
// between the last two.
int TProductionErasing::run() {
    begin();
    m_list = nullptr;
    m_controller = nullptr;
    // A run that fails early must not leave the previous run's block for the later phases.
    clearResult();
    using Step = bool (TProductionErasing::*)();
    // Steps in order with the code of their failure.
    static constexpr struct {
        Step step;
        // This is the code run() fails with whenever the method returns false, even if the method
        // reported nothing itself, as when a register write fails in disableCodeSwap.
        std::uint16_t code;
    } kPrepare[] = {
        {&TProductionErasing::load, 1200},
        {&TProductionErasing::modifyFlashList, 1202},
        {&TProductionErasing::modifyInterleaveFactor, 1203},
        {&TProductionErasing::calculateReserveBound, 1204},
        {&TProductionErasing::userDefineDensity, 1205},
        {&TProductionErasing::calculatePhysicalProgramPageNumber, 1206},
        {&TProductionErasing::waitForDiskDriveReady, 1207},
        {&TProductionErasing::lockVolume, 1208},
        {&TProductionErasing::updateControllerMemory, 1209},
        {&TProductionErasing::adjustOsc, 1210},
    },
      kErase[] = {
          {&TProductionErasing::disableCodeSwap, 1213}, {&TProductionErasing::dismountCodeBank, 1214},
          {&TProductionErasing::loadCodeBank, 1215},    {&TProductionErasing::mountCodeBank, 1216},
          {&TProductionErasing::checkOdbt, 1217},       {&TProductionErasing::erase, 1218},
      },
      kCheck[] = {
          {&TProductionErasing::enableEcc, 1220},
          {&TProductionErasing::backupSBlock, 1221},
          {&TProductionErasing::makeSureSBlockClean, 1222},
          {&TProductionErasing::restoreSBlock, 1223},
      };
    for (const auto& s : kPrepare) {
        // Failure is tested before next(), so a failed step ends with its own code even when a
        // stop is pending.
        if (!(this->*s.step)()) return fail(s.code);
        if (!next()) return kStatusStopped;
    }
    // Stands after adjustOsc because it measures the clock as that step left it. It cannot fail
    // the run.
    storeOscTiming();
    if (!next() || !next()) return kStatusStopped;
    for (const auto& s : kErase) {
        if (!(this->*s.step)()) return fail(s.code);
        if (!next()) return kStatusStopped;
    }
    wait(kPollWaitMs);
    MarkerPoll poll = MarkerPoll::Failed;
    // pollWhileBusy only tells how the polling ended, so the lambda keeps the last answer in poll.
    // PollEnd::Done covers both a finished and a failed erase, and poll separates the two.
    switch (pollWhileBusy([&] { return (poll = pollEraseStatus()) == MarkerPoll::Busy; }, kPollWaitMs,
                          m_busyPollLimit)) {
    case PollEnd::Stopped: return kStatusStopped;
    case PollEnd::Exhausted:
        // The polls so far reported busy, not failure, so the failure is reported here; a failed
        // poll has already done so in pollEraseStatus.
        report(false, 1219, "erase status: fail (busy after " + std::to_string(m_busyPollLimit) + " polls)", 84);
        return fail(1219);
    case PollEnd::Done:
        if (poll == MarkerPoll::Failed) return fail(1219);
        break;
    }
    if (!next()) return kStatusStopped;
    bool first = true;
    for (const auto& s : kCheck) {
        // The first step is preceded by the next() above, and the last one leads straight to
        // finish(), so only the gaps between the steps ask again.
        if (!first && !next()) return kStatusStopped;
        first = false;
        if (!(this->*s.step)()) return fail(s.code);
    }
    return finish();
}

bool TProductionErasing::load() {
    TDeviceSession* session = getDeviceSession();
    std::string why = "no device session";
    if (session) m_list = bindCodeBase(*session, getConfig(), m_parameters.codeBaseIndex, m_parameters.matchIndex, &why);
    m_controller = cv2316Of(session);
    if (m_list && !m_controller) {
        // Dropping the list as well makes the code below skip building a block, so every cause
        // ends in the one failure branch.
        m_list = nullptr;
        why = "the controller is no CV4416A";
    }
    std::unique_ptr<TParameterBlock> block;
    if (m_list) {
        block = m_list->buildParameterBlock(m_parameters.matchIndex);
        if (!block) why = "flash list has no entry " + std::to_string(m_parameters.matchIndex);
    }
    const bool ok = block != nullptr;
    if (ok) {
        std::memcpy(m_block.data(), block->bytes, m_block.size());
        // These two bytes describe the connected device and have to follow the copy, which would
        // overwrite them.
        m_block[0x1FD] = secondChannelByte(*session);
        m_block[0x1FF] = ceCountByte(*session);
        setStatus(0);
        log(1, "load: " + m_list->getFileName());
    } else {
        log(3, "load: fail (" + why + ")");
    }
    setProgress(0);
    postProgress();
    return ok;
}

// Three bytes are replaced by alternatives held in the same block when the device has more chip
// enables than 1 << shift. With a shift of 1 the limit is 2, so 4 chip enables trigger the change
// and 2 do not.
bool TProductionErasing::modifyFlashList() {
    const int ce = getDeviceSession()->getCeCount();
    const std::uint8_t shift = m_block[0x12];
    // A shift beyond the width of the count can never be exceeded by it.
    if (!m_controller || shift >= 31 || ce <= (1 << shift)) return true;
    m_block[0x25] = m_block[0x26];
    m_block[0x65] = m_block[0x140];
    m_block[0x6A] = m_block[0x141];
    return step(true, 0, "modify flash list", 16);
}

// Acts only when the chips were detected, there is no second channel and there is more than one
// chip enable. The edits to the timing and mode bytes do not depend on the capacity read below;
// only the flag in byte 0x08 does.
bool TProductionErasing::modifyInterleaveFactor() {
    TDeviceSession& session = *getDeviceSession();
    int secondChannel = 0, chips = 0;
    if (session.detectChipCount(&secondChannel, &chips, nullptr) && secondChannel == 0 && session.getCeCount() > 1) {
        unsigned mode = 2;
        if (m_block[0x13] != 0 && (m_block[0x15] & 3) != 0 && m_block[0x16] == 2) {
            m_block[0x15] &= 0xFC;
            for (std::size_t at : {0xD5, 0xE5, 0xF5, 0x105})
                if (m_block[at] == 0xF1 || m_block[at] == 0x78) m_block[at] = 0x70;
            if (m_block[0x09] == 0xB6) m_block[0x09] = 0xB2;
        }
        std::uint8_t map[TDeviceSession::kPresenceMapSize] = {};
        if (session.detectChipCount(&secondChannel, &chips, map)) {
            unsigned groups = 0;
            // Each non-zero map entry sets one bit: entries 0 and 4 give 0x11 and mode 2, entries
            // 0, 1, 4 and 5 give 0x33 and mode 1, and other patterns give mode 0. Mode 2 then sets
            // 0x08 in byte 0x08, mode 1 sets 0x04, and mode 0 sets nothing.
            for (unsigned g = 0; g < 8; ++g)
                if (map[g]) groups |= 1u << g;
            mode = groups == 0x11 ? 2 : groups == 0x33 ? 1 : 0;
        } else {
            mode = 0;
        }
        std::uint32_t lastLba = 0, blockLength = 0;
        if (m_controller && deviceDid(m_controller->readCapacity(&lastLba, &blockLength), *m_controller) &&
            lastLba != 0xFFFFFFFF) {
            // Only the six mode bits whose interleave flag fits the byte.
            for (unsigned n = 0; n < 6; ++n)
                if (mode & (1u << n)) m_block[0x08] |= std::uint8_t(4u << n);
        }
    }
    return step(true, 0, "modify interleave factor", 24);
}

bool TProductionErasing::calculateReserveBound() {
    m_block[0x180] = 4;
    m_block[0x181] = 0;
    return step(true, 0, "calculate reserve bound", 28);
}

bool TProductionErasing::userDefineDensity() {
    // A density of -1 keeps the values of the flash list. Byte 0x13 is also read by
    // modifyInterleaveFactor, which has run by now and so saw the list's value, not this option.
    if (m_parameters.density != -1) {
        putBe16(&m_block[0x06], std::uint32_t(m_parameters.density));
        m_block[0x13] = std::uint8_t(m_parameters.densityOption);
    }
    return step(true, 0, "user define density", 32);
}

bool TProductionErasing::calculatePhysicalProgramPageNumber() {
    return step(true, 0, "calculate physical program page number", 36);
}

// The volume found here is held in m_result, so it stays open after the phase until it is closed
// or cleared. A volume from before is released first.
bool TProductionErasing::waitForDiskDriveReady() {
    m_result.volume.reset();
    std::string drive, why = "no controller";
    if (m_controller && m_controller->findDriveLetter(drive)) m_result.volume = m_volumes->open(drive, &why);
    else if (m_controller) why = "the device has no drive";
    if (!m_result.volume) log(3, "wait for disk drive ready: " + why);
    return step(m_result.volume != nullptr, 1207, "wait for disk drive ready", 40);
}

bool TProductionErasing::lockVolume() {
    std::string why;
    const bool ok = m_result.volume && m_result.volume->lock(&why);
    if (!ok) log(3, "lock volume: " + why);
    return step(ok, 1208, "lock volume", 44);
}

bool TProductionErasing::updateControllerMemory() {
    TCv2316& c = *m_controller;
    c.writeRegister(0x0108, 0, 0);
    // Both registers come from the space-1 page read at its own address, 0x0000.
    std::uint8_t page[512] = {};
    // Each bit is cleared by reading the page, masking and writing back one byte, so the other
    // bits keep their values: bit 0 in 0x26, then bit 1 in 0x21. If the read fails the write is
    // left out, as it would be built from zeros.
    if (c.readRegister(0x0000, 1, page, sizeof page)) c.writeRegister(0x26, 1, page[0x26] & 0xFE);
    if (c.readRegister(0x0000, 1, page, sizeof page)) c.writeRegister(0x21, 1, page[0x21] & 0xFD);
    // Byte 0x69 stands in when 0x75 is zero. adjustOsc may write this register again with the
    // value it finds best.
    c.writeRegister(0x3D2E, 0, m_block[0x75] != 0 ? m_block[0x75] : m_block[0x69]);
    return step(true, 0, "update controller memory", 48);
}

// Starts a measurement, polls its ready flag up to ten times with 10 ms between, and reads the
// count high byte first, so 34 CC is 13516. The count may be used only when the result is true.
bool TProductionErasing::measureOscCount(std::uint16_t& count) {
    TCv2316& c = *m_controller;
    if (!c.writeRegister(0x3E00, 0, 3) || !c.writeRegister(0x3E00, 0, 0) || !c.writeRegister(0x3E0A, 0, 7))
        return false;
    bool ready = false;
    for (int attempt = 0; attempt < 10 && !ready; ++attempt) {
        std::uint8_t flag = 0;
        if (!readRegisterByte(c, 0x3E0B, 0, flag)) return false;
        ready = flag == 1;
        if (!ready) wait(10);
    }
    if (!ready) return false;
    std::uint8_t reply[512] = {};
    if (!c.readRegister(0x3E0C, 0, reply, sizeof reply)) return false;
    count = std::uint16_t(reply[0] << 8 | reply[1]);
    return c.writeRegister(0x3E0A, 0, 0);
}

// Tries up to three coarse values, two values of register 0x3D2E and eight fine values, and keeps
// the combination whose count lies closest to the target. A zero in byte 0x9F turns the tuning
// off, and neither the block nor the registers are touched.
bool TProductionErasing::adjustOsc() {
    if (m_block[0x9F] == 0) return true;
    TCv2316& c = *m_controller;
    const OscTarget t = oscTarget(m_block[0x9F]);
    const std::uint8_t base = m_block[0x99] & 0xC7;
    // The coarse value sits in bits 3 to 5, and the search covers it and its two neighbours. For
    // 0x1A the base is 0x02 and the field is 3, so 2, 3 and 4 are tried as 0x12, 0x1A and 0x22. A
    // field of 0 or 7 leaves only two candidates.
    const int firstCoarse = ((m_block[0x99] >> 3) & 7) - 1;
    const unsigned m = m_block[0x75];
    // A start value of 0x30 is tried alone; any other is tried together with the value 16 above
    // it, such as 0x20 and 0x30.
    const unsigned rounds = m == 0x30 ? 1 : 2;
    bool found = false;
    std::uint32_t best = 0;
    unsigned bestK = 0, bestF = 0, bestV = 0;
    // Only coarse values the three bits can hold and fine values a byte can hold: a wrapped
    // value would write over the base bits of the coarse register.
    for (int k = firstCoarse; k <= firstCoarse + 2; ++k) {
        if (k < 0 || k > 7) continue;
        if (!c.writeRegister(0x3D5A, 0, unsigned(k) << 3 | base)) return false;
        for (unsigned j = 0; j < rounds; ++j) {
            const unsigned v = m + 16 * j;
            if (v > 0xFF) continue;
            if (!c.writeRegister(0x3D2E, 0, v)) return false;
            for (unsigned f = 0; f < 8; ++f) {
                std::uint16_t count = 0;
                if (!c.writeRegister(0x3D5C, 0, f) || !measureOscCount(count)) return false;
                if (count < t.low || count > t.high) continue;
                const std::uint32_t distance = count > t.target ? count - t.target : t.target - count;
                // The strict comparison keeps the earlier combination when two are equally close.
                if (!found || distance < best) {
                    found = true;
                    best = distance;
                    bestK = unsigned(k), bestF = f, bestV = v;
                }
            }
        }
    }
    if (!found) return step(false, 1210, "adjust OSC", 52);
    // The block is changed only after a match was found. The registers are written again as well,
    // because the search left the last values tried in them, not the best ones.
    m_block[0x99] = std::uint8_t(bestK << 3 | base);
    m_block[0x9B] = std::uint8_t(bestF);
    m_block[0x75] = std::uint8_t(bestV);
    putBe16(&m_block[0xA0], t.target);
    // The bounds stored for the device are upper and lower, not the low and high that decided
    // which counts were accepted.
    putBe16(&m_block[0xA2], t.upper);
    putBe16(&m_block[0xA4], t.lower);
    c.writeRegister(0x3D2E, 0, bestV);
    c.writeRegister(0x3D5C, 0, bestF);
    c.writeRegister(0x3D5A, 0, m_block[0x99]);
    return step(true, 0, "adjust OSC", 52);
}

void TProductionErasing::storeOscTiming() {
    // A failed measurement tells nothing about the clock: the block keeps its values.
    std::uint16_t count = 0;
    if (!measureOscCount(count) || count == 0) return;
    // Stored high byte first: a count of 13516 gives 107, so 0xCA becomes 00 and 0xCB becomes 6B.
    putBe16(&m_block[0xCA], oscTiming(count));
    const std::uint8_t timing[4] = {0x00, 0xC0, 0x00, 0x00};
    std::memcpy(&m_block[0xA8], timing, sizeof timing);
}

// Fills the 80 registers from 0x3800 to 0x384F and gives up at the first write that fails.
bool TProductionErasing::disableCodeSwap() {
    for (unsigned i = 0; i < 80; ++i)
        if (!m_controller->writeRegister(0x3800 + i, 0, 0xBB)) return false;
    return step(true, 0, "disable code swap", 64);
}

// Mode 1 here and mode 0 in mountCodeBank enclose the download, so the three steps have to stay in
// this order.
bool TProductionErasing::dismountCodeBank() {
    return step(deviceDid(m_controller->setCodeMode(1), *m_controller), 1214, "dismount code bank", 66);
}

bool TProductionErasing::loadCodeBank() {
    std::string why, path;
    auto image = readSessionCodeImage(*getDeviceSession(), kErase, &why, &path);
    // A code image the controller did not take would leave it running the old code.
    const bool ok = image && deviceDid(m_controller->downloadCode(0, image->bytes.data(),
                                                                  std::uint32_t(image->bytes.size())),
                                       *m_controller);
    // When the file could not be read, the reason is already set by readSessionCodeImage; only a
    // refused download needs its own text.
    if (image && !ok) why = "download of " + path + " failed";
    if (!ok) {
        log(3, "load code bank: " + why);
        return step(false, 1215, "load code bank", 68);
    }
    return report(true, 0, "load code bank: " + path, 68);
}

bool TProductionErasing::mountCodeBank() {
    return step(deviceDid(m_controller->setCodeMode(0), *m_controller), 1216, "mount code bank", 72);
}

bool TProductionErasing::checkOdbt() { return step(true, 0, "check odbt", 76); }

// The command hands over the block; pollEraseStatus finds out later whether the erase has
// finished. The block is copied to the result only if the device took it, so after a refusal the
// later phases see zeros.
bool TProductionErasing::erase() {
    TDeviceSession& session = *getDeviceSession();
    const bool ok = deviceDid(m_controller->loadOption(secondChannelByte(session), ceCountByte(session),
                                                       std::uint8_t(m_parameters.skipFdm), m_block.data(),
                                                       std::uint32_t(m_block.size())),
                              *m_controller);
    if (ok) m_result.parameters = m_block;
    return step(ok, 1218, "erase", 80);
}

// Reports on every poll at the same progress value. Busy is reported as no failure, since
// pollWhileBusy decides how long that may last.
MarkerPoll TProductionErasing::pollEraseStatus() {
    const MarkerPoll poll = pollCapacityMarker(*m_controller);
    const bool failed = poll == MarkerPoll::Failed;
    report(!failed, 1219,
           failed ? "erase status: fail" : poll == MarkerPoll::Busy ? "erase status: busy" : "erase status: finish", 84);
    return poll;
}

bool TProductionErasing::enableEcc() { return step(true, 0, "enable ecc", 88); }

// Saves the registers that restoreSBlock writes back after the check. Bit 1 of saved byte 9
// decides whether the E4 command is sent before flash pages are read.
bool TProductionErasing::backupSBlock() {
    m_result.registers.clear();
    saveFlashAccessRegisters(*m_controller, m_result.registers);
    if (m_result.registers.bytes[9] & 0x02) m_controller->commandE4(true, false, false);
    return step(true, 0, "backup SBlock", 92);
}

// Reads 512 bytes at the start of each block and fails at the first page that cannot be read or
// carries the maker signature at bytes 227 to 233. With 32 sectors per step and 128 pages a block
// spans 4096 sectors, so block 3 is read at address 12288.
bool TProductionErasing::makeSureSBlockClean() {
    TDeviceSession& session = *getDeviceSession();
    const std::uint32_t step_ = superPageSectorCount(session, m_block.data());
    const std::uint64_t sectorsPerBlock = std::uint64_t(step_) * pagesPerBlock(m_block.data());
    std::string why;
    // A zero size would place every block at address 0 and check one page over and over, so it
    // counts as a failure.
    bool ok = sectorsPerBlock != 0;
    if (!ok) why = "no page step";
    // The device's own blocks bound the scan: those of its chips in steps of S.
    std::uint64_t blocks = kBlocksChecked;
    const int ce = session.getCeCount();
    if (ok && ce > 0 && m_list && step_ != 0) {
        // Two chip enables with 512 blocks each, 16 sectors per page and a step of 32 give 512
        // blocks, fewer than the 1024 limit. The 64-bit factors keep the product from overflowing.
        const std::uint64_t deviceBlocks = std::uint64_t(ce) * std::uint64_t(std::max(0, m_list->getBlocksPerChip())) *
                                           std::uint64_t(std::max(0, m_list->getSectorsPerPage())) / step_;
        blocks = std::min<std::uint64_t>(blocks, deviceBlocks);
    }
    // The comparison below reads seven bytes of this text, so a configured signature must not be
    // shorter.
    const std::string signature = getConfig() ? getConfig()->getMakerSignature() : TConfigManager::kDefaultMakerSignature;
    for (std::uint64_t block = 0; ok && block < blocks; ++block) {
        const std::uint64_t address = block * sectorsPerBlock;
        // The page command takes a 32-bit address, so the scan ends here without counting as a
        // failure.
        if (address > 0xFFFFFFFFu) break;
        std::uint8_t page[512] = {};
        if (!deviceDid(m_controller->readFlashPage(std::uint32_t(address), 0, page, sizeof page), *m_controller)) {
            ok = false;
            why = "page of block " + std::to_string(block) + " unreadable";
        } else if (std::any_of(page, page + sizeof page, [](std::uint8_t b) { return b != 0; }) &&
                   std::memcmp(page + 227, signature.data(), 7) == 0) {
            ok = false;
            why = "system block signature left in block " + std::to_string(block);
        }
    }
    if (!ok) log(3, "make sure SBlock clean: " + why);
    return step(ok, 1222, "make sure SBlock clean", 96);
}

// Writes back what backupSBlock saved, so nothing may clear m_result.registers between the two
// steps.
bool TProductionErasing::restoreSBlock() {
    restoreFlashAccessRegisters(*m_controller, m_result.registers);
    return step(true, 0, "restore SBlock", 100);
}

}  // namespace production
