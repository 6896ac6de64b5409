/*
 * Starts the low-level format on the device, waits for it to end and then checks what it left in
 * flash. The order matters: sendLlf sets the controller pointer that the later steps use without a
 * null test, and verifySBlock and verifyPBlock store the two addresses from which the table checks
 * find their page and entry. The first failing step ends the run with its own code, and a stop
 * request is honoured between steps and while polling.
 */
#include "engines/production/llf_phase.h"

#include <algorithm>
#include <cstdio>

#include "controller/cv2316.h"
#include "controller/device_session.h"

namespace production {
namespace {

constexpr std::uint32_t kPollWaitMs = 2000;
constexpr std::uint32_t kPageSize = 512;

// Each byte is widened before its shift, so a first byte of 0x80 or more does not land in an int's
// sign bit.
std::uint32_t getBe32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

// Poll 1 gives 32, poll 3 gives 40, and poll 5 and later give 48. Limiting poll before multiplying
// also keeps a long wait from overflowing.
std::uint16_t TProductionLlfing::pollProgress(std::uint32_t poll) {
    return std::uint16_t(std::min<std::uint32_t>(28 + 4 * std::min<std::uint32_t>(poll, 5), 48));
}

// Block start plus an offset kept within 0-255. With q[98] 32, the word at q+159 256 and block 5,
// the start is 40960. A second channel of 1, p[8] 16 and the flag bit set give 32, and q[81] 2
// times p[6] 4 adds 8, so the address is 41000. The product is formed in 64 bits so that the range
// test sees its true size.
bool TProductionLlfing::systemBlockAddress(const std::uint8_t* p, const std::uint8_t* q, std::uint8_t secondChannel,
                                           std::uint8_t parameterByte0, std::uint32_t& address) {
    const std::uint32_t block = getBe16(p + 2);
    std::uint32_t channelTerm = std::uint32_t(secondChannel) * p[8];
    if (parameterByte0 & 0x10) channelTerm *= 2;
    const std::uint32_t offset = (channelTerm + std::uint32_t(q[81]) * p[6]) % 256;
    const std::uint64_t full = std::uint64_t(q[98]) * getBe16(q + 159) * block + offset;
    if (full > 0xFFFFFFFFu) return false;
    address = std::uint32_t(full);
    return true;
}

int TProductionLlfing::run() {
    begin();
    m_polls = 0;
    m_controller = nullptr;
    initialLlf();
    if (!next()) return kStatusStopped;
    if (!sendLlf()) return fail(1401);
    if (!next()) return kStatusStopped;
    wait(kPollWaitMs);
    MarkerPoll poll = MarkerPoll::Failed;
    // The poller is told only busy or not busy, so the lambda keeps the full answer in poll: Done
    // covers both a finished and a failed job. A failure was already reported by pollLlfStatus,
    // but running out of polls is reported here, because the last poll was logged as merely busy.
    switch (pollWhileBusy([&] { return (poll = pollLlfStatus()) == MarkerPoll::Busy; }, kPollWaitMs,
                          m_busyPollLimit)) {
    case PollEnd::Stopped: return kStatusStopped;
    case PollEnd::Exhausted:
        report(false, 1402, "llf status: fail (busy after " + std::to_string(m_busyPollLimit) + " polls)",
               getProgress());
        return fail(1402);
    case PollEnd::Done:
        if (poll == MarkerPoll::Failed) return fail(1402);
        break;
    }
    using Step = bool (TProductionLlfing::*)();
    static constexpr struct {
        Step step;
        std::uint16_t code;
    } kChecks[] = {
        {&TProductionLlfing::checkLlfResult, 1403}, {&TProductionLlfing::verifySBlock, 1404},
        {&TProductionLlfing::verifyPBlock, 1405},   {&TProductionLlfing::verifyDbt, 1406},
        {&TProductionLlfing::verifyRbt, 1407},
    };
    for (const auto& s : kChecks) {
        if (!next()) return kStatusStopped;
        if (!(this->*s.step)()) return fail(s.code);
    }
    return finish();
}

bool TProductionLlfing::initialLlf() {
    TDeviceSession* session = getDeviceSession();
    m_secondChannel = session ? secondChannelByte(*session) : 0xFF;
    m_ceCount = session ? ceCountByte(*session) : 0xFF;
    return step(true, 0, "initial llf", 4);
}

bool TProductionLlfing::sendLlf() {
    m_controller = cv2316Of(getDeviceSession());
    bool ok = false;
    if (m_controller) {
        // The phases carry the channel flag and CE count in CDB bytes 1 and 2; the device reads
        // them from the block's trailer as well.
        const std::uint8_t cdb[10] = {0xC2, m_secondChannel, m_ceCount, 0, 0, 0, 0, 0, 0, 0};
        ok = deviceDid(m_controller->sendCommandOut(cdb, sizeof cdb, m_parameters.parameters.data(),
                                                    std::uint32_t(m_parameters.parameters.size())),
                       *m_controller);
    }
    return step(ok, 1401, "llf command", 16);
}

// Busy is reported as good, since only a failed poll is an error. The counter restarts with each
// run, so progress does too.
MarkerPoll TProductionLlfing::pollLlfStatus() {
    const MarkerPoll poll = pollCapacityMarker(*m_controller);
    const bool failed = poll == MarkerPoll::Failed;
    report(!failed, 1402,
           failed ? "llf status: fail" : poll == MarkerPoll::Busy ? "llf status: busy" : "llf status: finish",
           pollProgress(++m_polls));
    return poll;
}

// The command must succeed and its word must equal kResultWordOk; the log line tells a wrong word
// from one that could not be read.
bool TProductionLlfing::checkLlfResult() {
    std::uint16_t word = 0;
    const bool read = deviceDid(m_controller->commandD0(&word), *m_controller);
    if (read && word == kResultWordOk) return step(true, 0, "llf result", 52);
    char line[64];
    if (read) std::snprintf(line, sizeof line, "llf result: fail[%x]", unsigned(word));
    else std::snprintf(line, sizeof line, "llf result: fail[unreadable]");
    return report(false, 1403, line, 52);
}

// Cleared first, so a failed read cannot leave an earlier page's bytes to be taken for this one's.
bool TProductionLlfing::readPage(std::uint32_t address, std::uint8_t option, std::uint8_t (&page)[kPageSize]) {
    std::fill(std::begin(page), std::end(page), 0);
    return deviceDid(m_controller->readFlashPage(address, option, page, kPageSize), *m_controller);
}

// A step of 64 with 256 pages gives 16384 sectors per block. Refusing 0 here is what lets
// readTableEntry divide by blockSectors.
bool TProductionLlfing::pageGeometry(std::uint32_t& step_, std::uint32_t& blockSectors, const char* what) {
    step_ = superPageSectorCount(*getDeviceSession(), m_parameters.parameters.data());
    const std::uint64_t sectors = std::uint64_t(step_) * pagesPerBlock(m_parameters.parameters.data());
    if (sectors == 0 || sectors > 0xFFFFFFFFu) {
        log(3, std::string(what) + ": no page step or pages per block in the flash parameter block");
        return false;
    }
    blockSectors = std::uint32_t(sectors);
    return true;
}

// The test is whether the page can be read, with one retry; its content is not compared. The
// access registers are saved before commandE4 and the reads, and restored whether or not these
// succeed. The address is stored only on success.
bool TProductionLlfing::verifySBlock() {
    std::uint8_t p[kPageSize] = {}, q[kPageSize] = {};
    std::uint32_t address = 0;
    bool ok = m_controller->readRegister(0x1200, 0, p, kPageSize) && m_controller->readRegister(0x0000, 0, q, kPageSize) &&
              systemBlockAddress(p, q, m_secondChannel, m_parameters.parameters[0], address);
    if (ok) {
        m_result.registers.clear();
        saveFlashAccessRegisters(*m_controller, m_result.registers);
        if (m_result.registers.bytes[9] & 0x02) m_controller->commandE4(true, false, false);
        std::uint8_t page[kPageSize];
        ok = readPage(address, 0, page) || readPage(address, 0, page);
        restoreFlashAccessRegisters(*m_controller, m_result.registers);
        if (ok) m_result.systemBlockAddress = address;
    }
    return step(ok, 1404, "1st. verify SBlock", 64);
}

bool TProductionLlfing::verifyPBlock() {
    std::uint8_t reply[kPageSize] = {};
    std::uint32_t step_ = 0, blockSectors = 0;
    bool ok = m_controller->readRegister(0x1216, 0, reply, kPageSize) && pageGeometry(step_, blockSectors, "verify PBlock");
    if (ok) {
        const std::uint64_t address = std::uint64_t(blockSectors) * getBe16(reply);
        std::uint8_t page[kPageSize];
        // Leaves room for two more page steps because the table checks add 1 or 2 steps to this
        // address in 32 bits. PBlock 3 with 16384 sectors per block starts at 49152; with a step
        // of 64 its tables are read at 49216 and 49280.
        ok = address + 2ull * step_ <= 0xFFFFFFFFu && readPage(std::uint32_t(address), 0, page);
        if (ok) m_result.pBlockAddress = std::uint32_t(address);
    }
    return step(ok, 1405, "verify PBlock", 76);
}

bool TProductionLlfing::readTableEntry(const char* what, std::uint32_t pageOfPBlock, std::uint8_t option,
                                       std::uint32_t entryBytes, std::uint8_t (&page)[kPageSize], std::uint32_t& k) {
    std::uint32_t step_ = 0, blockSectors = 0;
    if (!pageGeometry(step_, blockSectors, what)) return false;
    // The division drops the offset inside the block: address 81960 with 16384 sectors per block
    // is entry 5. A page holds 256 entries of 2 bytes or 128 of 4.
    k = m_result.systemBlockAddress / blockSectors;
    // A system block beyond the page's entries is not recorded in it.
    if (k >= kPageSize / entryBytes) {
        log(3, std::string(what) + ": system block " + std::to_string(k) + " beyond the table");
        return false;
    }
    // An unreadable table proves nothing: it fails instead of passing on a zeroed buffer.
    return readPage(m_result.pBlockAddress + pageOfPBlock * step_, option, page);
}

bool TProductionLlfing::verifyDbt() {
    std::uint8_t page[kPageSize];
    std::uint32_t k = 0;
    // Only the first byte of the 2-byte entry is compared, so entry 5 is judged by byte 10. The
    // read must come first, as it sets k and fills the page.
    const bool ok = readTableEntry("verify DBT", 1, 0, 2, page, k) && page[2 * k] == 0x7F;
    return step(ok, 1406, "verify DBT", 88);
}

bool TProductionLlfing::verifyRbt() {
    std::uint8_t page[kPageSize];
    std::uint32_t k = 0;
    // Entry 5 occupies bytes 20-23 here. The check fails only when the entry equals the system
    // block's address; another value passes.
    const bool ok = readTableEntry("verify RBT", 2, 1, 4, page, k) && getBe32(page + 4 * k) != m_result.systemBlockAddress;
    return step(ok, 1407, "verify RBT", 100);
}

}  // namespace production
