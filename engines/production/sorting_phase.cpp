/*
 * Drives the controller through a fixed table of steps that loads two code images in turn, sends
 * an option block and a format record after each, then polls until the device stops answering and
 * turns one register block into counts and percentages. The order matters: selectFlashEntry binds
 * m_list and progressDisableCodeBank sets m_controller, and later steps dereference both
 * unchecked. m_image holds just the image read last, so each read has to come before its write.
 */
#include "engines/production/sorting_phase.h"

#include <cstdio>
#include <cstring>

#include "base/utilities.h"
#include "config/config_manager.h"
#include "controller/cv2316.h"
#include "controller/device_session.h"
#include "controller/flash_list.h"
#include "engines/production/code_bank.h"

namespace production {
namespace {

constexpr std::uint32_t kLongWaitMs = 2000;
constexpr std::uint32_t kBlockSize = 512;

// A 32-byte field of the flash list, from its hexadecimal text.
std::array<std::uint8_t, 32> binField(const TFlashListUsb2& list, TFlashListUsb2::Section section) {
    std::array<std::uint8_t, 32> bytes{};
    hexTextToBytes(list.getSectionField(section).c_str(), bytes.data(), bytes.size());
    return bytes;
}

// Adds eight big-endian words, 16 bytes in all, so the four tallies at 0x100, 0x110, 0x120 and
// 0x130 sit side by side. The largest sum is 8 * 65535 = 524280, well inside 32 bits.
std::int32_t sumOfEight(const std::uint8_t* p) {
    std::int32_t sum = 0;
    for (int i = 0; i < 8; ++i) sum += getBe16(p + 2 * i);
    return sum;
}

// Good share of the blocks; a count beyond the total leaves none.
double goodShare(std::int32_t total, std::int32_t bad) {
    if (total <= 0 || bad < 0 || bad > total) return 0.0;
    return double(total - bad) / double(total);
}

}  // namespace

bool TProductionSorting::supportedSortMode(std::int32_t mode) {
    switch (mode) {
    case 1: case 2: case 3: case 0x11: case 0x12: case 0x13: return true;
    default: return false;
    }
}

// Byte 9 refines just the value 0x40, where 0x42 gives 1017 and an unlisted value 1015. Pairs
// without a case are passed on as one big-endian number: 0x12 and 0x34 give 0x1234, which is 4660.
std::uint16_t TProductionSorting::sortingErrorStatus(std::uint8_t byte8, std::uint8_t byte9) {
    switch (byte8) {
    case 0x10: return 1012;
    case 0x20: return 1013;
    case 0x30: return 1014;
    case 0x40: return byte9 == 0x41 ? 1016 : byte9 == 0x42 ? 1017 : 1015;
    case 0x50: return 1018;
    case 0x60: return 1019;
    default: return std::uint16_t(byte8 << 8 | byte9);
    }
}

bool TProductionSorting::fillResult(TSortingResult& r, const std::uint8_t* b, int ceCount, int flashType,
                                    std::int32_t sortMode) {
    // The word at 26 is multiplied by the CE count, so 1024 with two CEs gives 2048 blocks. With
    // 48 bad ones the good share is 2000 / 2048, or 97.66 percent.
    r.totalBlocks = ceCount * getBe16(b + 26);
    r.badBlocks = sumOfEight(b + 0x100);
    r.badBlocks2 = sumOfEight(b + 0x110);
    r.badBlocks3 = sumOfEight(b + 0x120);
    r.badBlocks4 = sumOfEight(b + 0x130);
    r.replyWord87 = getBe16(b + 87);
    r.sortedMode = b[74];
    r.sortOption = b[94];
    r.valid = 1;
    const bool tlc = flashType == 3;
    double good = goodShare(r.totalBlocks, r.badBlocks) * 100;
    // Sorted mode 1 leaves a third of the share for flash type 3 and half for other types: 97.66
    // percent becomes 32.55 or 48.83.
    if (r.sortedMode == 1) good = tlc ? good / 3 : good * 0.5;
    r.goodPercent = float(good);
    r.goodPercent2 = r.goodPercent3 = r.goodPercent4 = 0;
    // The other three tallies become shares in sort mode 2 alone. With no bad blocks, flash type 3
    // gets 33.3, 66.7 and 100 percent, other types 50, 100 and 0.
    if (sortMode == 2) {
        r.goodPercent2 = float(tlc ? goodShare(r.totalBlocks, r.badBlocks2) * 100 / 3
                                   : goodShare(r.totalBlocks, r.badBlocks2) * 100 * 0.5);
        r.goodPercent3 = float(tlc ? goodShare(r.totalBlocks, r.badBlocks3) * 200 / 3
                                   : goodShare(r.totalBlocks, r.badBlocks3) * 100);
        r.goodPercent4 = float(tlc ? goodShare(r.totalBlocks, r.badBlocks4) * 100 : 0.0);
    }
    return r.totalBlocks > 0;
}

// Returns kStatusStopped when a stop is seen, the table's code when a step fails, else what done()
// returns. The step may have reported another status: a refused register write in
// progressDisableCodeBank is reported as 34, yet run returns 1003.
int TProductionSorting::run() {
    begin();
    // A result belongs to the device it was read from: nothing of an earlier run survives.
    m_result = {};
    m_list = nullptr;
    m_controller = nullptr;
    auto endWith = [this](std::uint16_t code) {
        fail(code);
        return int(code);
    };
    // Refused before the first code bank erases anything.
    if (!supportedSortMode(m_parameters.sortParameter4)) {
        char line[80];
        std::snprintf(line, sizeof line, "sort mode 0x%x: not supported", unsigned(m_parameters.sortParameter4));
        report(false, 1004, line, 0);
        return endWith(1004);
    }
    using Step = bool (TProductionSorting::*)();
    // Both passes use the same functions apart from the image read, so a change to one step
    // affects both banks. The 2000 ms waits stand before each format and before the second image
    // is read, which follows the first format.
    static constexpr struct {
        Step step;
        std::uint16_t code;
        std::uint32_t waitMs;  // after the stop query before the step
    } kSteps[] = {
        {&TProductionSorting::selectFlashEntry, 1000, 0},
        {&TProductionSorting::progressDisableCodeBank, 1003, 100},
        {&TProductionSorting::progressReadCodeBank, 1004, 100},
        {&TProductionSorting::dismountCodeBank, 1005, 100},
        {&TProductionSorting::writeCodeBank, 1006, 100},
        {&TProductionSorting::mountCodeBank, 1007, 100},
        {&TProductionSorting::loadOption, 1008, 100},
        {&TProductionSorting::lowLevelFormat, 1010, kLongWaitMs},
        {&TProductionSorting::progressRead2ndCodeBank, 1004, kLongWaitMs},
        {&TProductionSorting::dismountCodeBank, 1005, 100},
        {&TProductionSorting::writeCodeBank, 1006, 100},
        {&TProductionSorting::mountCodeBank, 1007, 100},
        {&TProductionSorting::loadOption, 1008, 100},
        {&TProductionSorting::lowLevelFormat, 1010, kLongWaitMs},
    };
    bool first = true;
    for (const auto& s : kSteps) {
        if (!first) {
            if (checkStop()) return kStatusStopped;
            wait(s.waitMs);
        }
        first = false;
        if (!(this->*s.step)()) return endWith(s.code);
    }
    if (checkStop()) return kStatusStopped;
    wait(kLongWaitMs);
    // pollWhileBusy sees only a bool, in which Ended and Failed look alike, so the lambda keeps
    // the last state here. Starting at Failed means that Done without a poll would not pass as
    // success.
    Poll poll = Poll::Failed;
    switch (pollWhileBusy([&] { return (poll = pollSortingStatus()) == Poll::Running; }, kLongWaitMs,
                          m_busyPollLimit)) {
    case PollEnd::Stopped: return kStatusStopped;
    case PollEnd::Exhausted:
        report(false, 1011, "sorting status: no end after " + std::to_string(m_busyPollLimit) + " polls",
               getProgress());
        return endWith(1011);
    case PollEnd::Done:
        if (poll == Poll::Failed) return endWith(1011);
        break;
    }
    if (!readSortingResult()) return endWith(1);
    return done();
}

bool TProductionSorting::selectFlashEntry() {
    TDeviceSession* session = getDeviceSession();
    std::string why = "no device session";
    const int entry = m_parameters.sortParameter3 == 0 ? 1 : 2;
    // Without a session m_list stays null, as run cleared it, so the count check below reaches
    // session just when it is non-null.
    if (session) m_list = bindCodeBase(*session, getConfig(), entry, m_parameters.entryIndex, &why);
    // The low-level-format record and the block total need the chip count: never guessed.
    if (m_list && session->getCeCount() <= 0) {
        m_list = nullptr;
        why = "CE count unknown";
    }
    if (!m_list) log(3, "select flash entry: fail (" + why + ")");
    setProgress(0);
    postProgress();
    return m_list != nullptr;
}

// Sets m_controller for the steps that follow, then writes 0xFF to registers 0x3804 to 0x384F. The
// first refused write ends the loop, with the registers before it already changed.
bool TProductionSorting::progressDisableCodeBank() {
    m_controller = cv2316Of(getDeviceSession());
    if (!m_controller) return report(false, 1003, "progressDisableCodeBank: fail!", 0);
    for (unsigned i = 0; i < 76; ++i)
        if (!m_controller->writeRegister(0x3804 + i, 0, 0xFF))
            return report(false, kStatusCommandFailed, "progressDisableCodeBank: fail!", 0);
    return report(true, 0, "progressDisableCodeBank: suceess!", 0);
}

// Replaces m_image, so writeCodeBank downloads the right bank on each pass without knowing which
// pass it is in.
bool TProductionSorting::readCodeBank(std::int32_t key, const char* what) {
    std::string why, path;
    m_image = readSessionCodeImage(*getDeviceSession(), key, &why, &path);
    if (!m_image) {
        log(3, std::string(what) + ": " + why);
        return report(false, 1004, std::string(what) + ": " + path + " read error!", 0);
    }
    return report(true, 0, std::string(what) + ": " + path + " success", 0);
}

bool TProductionSorting::progressReadCodeBank() { return readCodeBank(kSorting, "progressReadCodeBank"); }

bool TProductionSorting::progressRead2ndCodeBank() { return readCodeBank(kSorting2, "progressRead2ndCodeBank"); }

bool TProductionSorting::dismountCodeBank() {
    const bool ok = deviceDid(m_controller->setCodeMode(1), *m_controller);
    return report(ok, 1005, ok ? "DisMountCodeBank: success" : "DisMountCodeBank: failed", 0);
}

bool TProductionSorting::writeCodeBank() {
    const bool ok = m_image && deviceDid(m_controller->downloadCode(0, m_image->bytes.data(),
                                                                    std::uint32_t(m_image->bytes.size())),
                                         *m_controller);
    return report(ok, 1006, ok ? "WriteCodeBank: success" : "WriteCodeBank: failed", 0);
}

bool TProductionSorting::mountCodeBank() {
    const bool ok = deviceDid(m_controller->setCodeMode(0), *m_controller);
    return report(ok, 1007, ok ? "MountCodeBank: success" : "MountCodeBank: failed", 0);
}

// Positions not set here stay 0, and the casts keep a parameter's low byte, so 0x15A would go out
// as 0x5A. sortParameter2 and sortParameter3 are also sent in llfRecord, at bytes 0 and 0x13, so a
// change to either has to cover both blocks.
std::vector<std::uint8_t> TProductionSorting::optionBlock() const {
    std::vector<std::uint8_t> b(kBlockSize, 0);
    const int type = m_list->getFlashType();
    b[0] = std::uint8_t(m_parameters.sortParameter1);
    b[1] = std::uint8_t(m_parameters.sortParameter2);
    b[6] = std::uint8_t(m_parameters.sortParameter4);
    b[7] = type == 3 ? 1 : 0;
    b[9] = std::uint8_t(m_parameters.sortParameter3);
    if (auto parameters = m_list->buildParameterBlock(m_parameters.entryIndex)) b[10] = parameters->bytes[0];
    const auto bin1 = binField(*m_list, TFlashListUsb2::kBin201);
    const auto bin2 = binField(*m_list, TFlashListUsb2::kBin202);
    b[12] = bin1[30];
    b[13] = bin1[31];
    b[14] = b[15] = type == 2 ? 1 : 0;
    // The three copies fill bytes 16 to 22, 32 to 45 and 47 to 77, so they neither overlap nor
    // reach the debug bytes that start at 80.
    std::memcpy(&b[16], &bin1[0], 7);
    std::memcpy(&b[32], &bin1[10], 14);
    std::memcpy(&b[47], &bin2[0], 31);
    if (const TConfigManager* config = getConfig()) {
        const TDebugSorting debug = config->getDebugSorting();
        if (debug.filePresent) {
            b[80] = 1;
            b[81] = debug.sortDebugStartChipH;
            b[82] = debug.sortDebugStartChipL;
            b[83] = debug.sortDebugChipH;
            b[84] = debug.sortDebugChipL;
        }
    }
    return b;
}

// Starts from the list's own parameter block and overwrites four bytes. Those at 0x1FD and 0x1FF
// come from the session, so they follow the connected device and not the list.
std::vector<std::uint8_t> TProductionSorting::llfRecord() const {
    std::vector<std::uint8_t> b(kBlockSize, 0);
    if (auto parameters = m_list->buildParameterBlock(m_parameters.entryIndex))
        std::memcpy(b.data(), parameters->bytes, kBlockSize);
    TDeviceSession& session = *getDeviceSession();
    b[0] = std::uint8_t(m_parameters.sortParameter2);
    b[0x13] = std::uint8_t(m_parameters.sortParameter3);
    b[0x1FD] = secondChannelByte(session);
    b[0x1FF] = ceCountByte(session);
    return b;
}

bool TProductionSorting::loadOption() {
    const auto block = optionBlock();
    const bool ok = deviceDid(m_controller->loadOption(0, 0, 0, block.data(), kBlockSize), *m_controller);
    return report(ok, 1008,
                  ok ? "LoadOption[Vendor Command(0xc6 eraseAll): success"
                     : "LoadOption[Vendor Command(0xc6 eraseAll): failed",
                  0);
}

bool TProductionSorting::lowLevelFormat() {
    const auto record = llfRecord();
    const bool ok = deviceDid(m_controller->sendLlfCommand(0, 0, record.data(), kBlockSize), *m_controller);
    return report(ok, 1010, ok ? "LowLevelFormat: success!" : "LowLevelFormat: fail!", 0);
}

// Sends a 10-byte command of 0xF3 and zeros and sorts the answer into three cases. A command that
// fails counts as Ended, so readSortingResult has to decide afterwards whether the sort left a
// usable result.
TProductionSorting::Poll TProductionSorting::pollSortingStatus() {
    std::uint8_t reply[128] = {};
    const std::uint8_t cdb[10] = {0xF3};
    if (!deviceDid(m_controller->sendCommandIn(cdb, sizeof cdb, reply, sizeof reply), *m_controller)) {
        // The downloaded code answers no more once it has finished.
        report(true, 0, "CodeBank has run out.", getProgress());
        return Poll::Ended;
    }
    // Both error bytes at 0 mean that the code still runs. Byte 1 is then its progress, capped at
    // 100, so 0x70 (112) shows as 100.
    if (reply[8] == 0 && reply[9] == 0) {
        setStatus(0);
        setProgress(std::min<std::uint8_t>(reply[1], 100));
        postProgress();
        return Poll::Running;
    }
    char line[64];
    std::snprintf(line, sizeof line, "[2..3]=%02x%02x, [8..9]=%02x%02x", reply[2], reply[3], reply[8], reply[9]);
    report(false, sortingErrorStatus(reply[8], reply[9]), line, getProgress());
    return Poll::Failed;
}

bool TProductionSorting::readSortingResult() {
    std::uint8_t block[kBlockSize] = {};
    // An unreadable result is a failure of its own, never judged on what an earlier device left.
    if (!deviceDid(m_controller->readRegister(0x1750, 0, block, kBlockSize), *m_controller))
        return report(false, kStatusCommandFailed, "readSortingResult: fail", 0);
    m_result.sectorsPerPage = m_list->getSectorsPerPage();
    m_result.pagesPerBlock = m_list->getPagesPerBlock();
    m_result.blocksPerChip = m_list->getBlocksPerChip();
    m_result.sectorSize = m_list->getSectorSize();
    const bool blocks = fillResult(m_result, block, getDeviceSession()->getCeCount(), m_list->getFlashType(),
                                   m_parameters.sortParameter4);
    // Sent before the verdict, so the mode switch is requested for a refused result too; its
    // return value plays no part.
    m_controller->setCodeMode(1);
    // A share of 1 percent or less is refused: for flash type 3 in sorted mode 1, 25 good blocks
    // of 1000 give 2.5 / 3 = 0.83. The counts stay in m_result, so a reader has to look at valid,
    // which fillResult had set to 1.
    if (!blocks || !(m_result.goodPercent > 1.0f)) {
        if (!blocks) log(3, "readSortingResult: no blocks");
        m_result.valid = 0;
        return report(false, 1020, "readSortingResult: fail", 100);
    }
    setStatus(0);
    setProgress(100);
    postProgress();
    return true;
}

}  // namespace production
