/*
 * Stamps the FDM code image with its origin and check values, writes it to two flash blocks and
 * puts the controller through the steps around that. run walks a fixed step table; the steps hand
 * data on through m_result, where loading fills the image, stamping adds the stamped copy and the
 * two block numbers, and writing and verifying use both. Block numbers come from the device and
 * are checked before the first flash write. Some steps are best effort and report success whatever
 * the device answers, while the flash steps need a command to be both carried and accepted.
 */
#include "engines/production/fdm_phase.h"

#include <algorithm>
#include <cstring>

#include "base/utilities.h"
#include "controller/cv2316.h"
#include "controller/device_session.h"
#include "controller/flash_list.h"
#include "engines/production/code_bank.h"
#include "engines/production/fat_layout.h"
#include "engines/production/system_block.h"
#include "platform/byte_order.h"

namespace production {
namespace {

constexpr std::size_t kGroupBytes = 16384;
constexpr std::size_t kFirstGroupBytes = 4096;
constexpr std::size_t kLaterGroupBytes = 14336;
// The first group and four later ones follow each other without a gap: 4096 + 4 * 14336 = 61440
// bytes, the largest image the load step lets through.
constexpr std::size_t kLaterGroupOffsets[] = {4096, 18432, 32768, 47104};
constexpr std::uint8_t kExtraBytes[] = {0x00, 0x00, 0x03, 0xFA};

// Text into a field: its characters, zeros behind, cut at the field's end.
void putText(std::vector<std::uint8_t>& image, std::size_t at, std::size_t width, const std::string& text) {
    std::memset(image.data() + at, 0, width);
    std::memcpy(image.data() + at, text.data(), std::min(width, text.size()));
}

// Bounded by the field size, so a field without a terminator is still read within its limits.
std::string cString(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

// Null without a session or with another controller type. Each step decides whether that is a
// failure or a reason to skip.
TCv2316* cv2316Of(TDeviceSession* session) {
    return session ? dynamic_cast<TCv2316*>(session->getController()) : nullptr;
}

// A vendor command counts only when the device took it (a CHECK CONDITION is carried too).
bool took(TCorvane& c, bool carried) { return carried && c.lastCommandGood(); }

}  // namespace

// Works on a copy, so the loaded image stays as it was. An image below the minimum comes back
// unstamped.
std::vector<std::uint8_t> stampFdmImage(const std::vector<std::uint8_t>& image, const TFdmStampFields& f) {
    std::vector<std::uint8_t> out = image;
    if (out.size() < kFdmMinImage) return out;
    // Order matters: both check values are taken while the header is zero, and the fields go in
    // afterwards. Whoever recomputes them must zero the header first.
    std::fill(out.begin() + kFdmHeaderAt, out.begin() + kFdmHeaderEnd, 0);
    // The CRC-16 covers just the first kFdmMinImage bytes, the CRC-32 the whole image, so its
    // length matters too.
    const std::uint16_t crc16 = platform::crc16Xmodem(out.data(), kFdmMinImage);
    const std::uint32_t crc32 = calcCrc32(out.data(), out.size());
    putText(out, 304, 48, f.imagePath);
    platform::putLe32(&out[352], crc16);
    platform::putLe32(&out[356], crc32);
    platform::putLe32(&out[360], crc16);
    char base[kTextBufferSize] = {};
    fileNameOf(f.fdmPath.c_str(), base);
    putText(out, 368, 32, base);
    // Keeps the low 16 bits of the time: 1700000000 is 0x6553F100, so 0xF100 is stored as 00 F1.
    // The value repeats every 65536 seconds.
    platform::putLe16(&out[400], std::uint16_t(std::uint64_t(f.moment)));
    putText(out, 416, 16, f.flashId);
    putText(out, 432, 16, f.partNumber);
    putText(out, 448, 64, f.secondFdmPath);
    return out;
}

TProductionFdming::TProductionFdming() : TProduction(40) {}

int TProductionFdming::run() {
    struct Step {
        std::uint16_t code;
        const char* text;
        std::uint16_t progress;
        bool (TProductionFdming::*action)();
    };
    // The order carries the data: load, then stamp, then write, then verify. A step that returns
    // false ends the run with its own code as the failure.
    static constexpr Step kSteps[] = {
        {1600, "initial fdm", 8, &TProductionFdming::initialFdm},
        {1601, "load fdm code bank", 15, &TProductionFdming::loadFdmCodeBank},
        {1602, "update pressline info", 22, &TProductionFdming::updatePresslineInfo},
        {1603, "enable onfi", 29, &TProductionFdming::enableOnfi},
        {1604, "write 1st fdm", 36, &TProductionFdming::writeFirstFdm},
        {1605, "write 2nd fdm", 43, &TProductionFdming::writeSecondFdm},
        {1606, "verify 1st fdm", 50, &TProductionFdming::verifyFirstFdm},
        {1607, "mount code bank", 57, &TProductionFdming::mountCodeBank},
        {1608, "disable onfi", 65, &TProductionFdming::disableOnfi},
        {1609, "reduce frequency", 72, &TProductionFdming::reduceFrequency},
        {1610, "initial fdm data", 80, &TProductionFdming::initialFdmData},
        {1611, "build window header", 87, &TProductionFdming::buildWindowHeader},
        {1612, "verify 2nd fdm", 94, &TProductionFdming::verifySecondFdm},
        {1613, "backup rdt", 100, &TProductionFdming::backupRdt},
    };
    begin();
    for (std::size_t i = 0; i < std::size(kSteps); ++i) {
        const Step& s = kSteps[i];
        const bool ok = (this->*s.action)();
        // The load line names the image it took.
        const bool reported = s.code == 1601 && ok
                                  ? report(true, s.code, std::string(s.text) + ": " + m_result.imagePath, s.progress)
                                  : step(ok, s.code, s.text, s.progress);
        if (!reported) return fail(s.code);
        // next() is asked between steps only, so once the last step has succeeded the run goes
        // straight to finish().
        if (i + 1 < std::size(kSteps) && !next()) return kStatusStopped;
    }
    return finish();
}

bool TProductionFdming::initialFdm() {
    TDeviceSession* session = getDeviceSession();
    // 0xFF stands for unknown and stays when there is no session or detection fails. The step
    // never fails the phase.
    m_secondChannel = m_ceCount = 0xFF;
    if (!session) return true;
    int flag = 0, count = 0;
    if (session->detectChipCount(&flag, &count, nullptr)) m_secondChannel = flag;
    const int ce = session->getCeCount();
    m_ceCount = ce == -1 ? 0xFF : ce;
    return true;
}

bool TProductionFdming::loadFdmCodeBank() {
    // Cleared before anything can fail, so a failed load cannot leave the last run's image or
    // block numbers for later steps.
    m_result = FdmResultRecord{};
    TDeviceSession* session = getDeviceSession();
    if (!session) return false;
    std::string why, path;
    auto image = readSessionCodeImage(*session, kFdm, &why, &path);
    // The header and its first check value need 2048 bytes; the blocks hold 61440, so more is
    // refused unless it is only the fill an image file pads with.
    if (!image || image->bytes.size() < kFdmMinImage) return false;
    std::vector<std::uint8_t>& bytes = image->bytes;
    if (bytes.size() > kFdmMaxImage) {
        if (!std::all_of(bytes.begin() + kFdmMaxImage, bytes.end(), [](std::uint8_t b) { return b == 0xFF; }))
            return false;
        // A 65536-byte file whose last 4096 bytes are all 0xFF is cut to 61440 bytes; one other
        // byte in that tail refuses it.
        bytes.resize(kFdmMaxImage);
    }
    m_result.imagePath = path.substr(0, kPathField - 1);
    m_result.image = std::move(image->bytes);
    return true;
}

// Needs the loaded image. It fails before any flash write if the device does not name two usable
// blocks.
bool TProductionFdming::updatePresslineInfo() {
    TDeviceSession* session = getDeviceSession();
    if (!session || m_result.image.empty()) return false;
    TFdmStampFields fields;
    fields.imagePath = m_result.imagePath;
    fields.fdmPath = cString(m_block.fdmPath, kPathField);
    fields.secondFdmPath = cString(m_block.fdmPath2, kPathField);
    // A nonzero m_stampTime replaces the clock, which makes the stamp repeatable.
    fields.moment = m_stampTime ? m_stampTime : std::time(nullptr);
    TFlashListSelector* selector = session->getFlashListSelector();
    if (selector && selector->getMatchCount() > 0) {
        // The flash id comes from the first match, the part number from the match at entryIndex.
        // Whatever cannot be found stays empty and is stamped as zeros.
        if (IFlashList* first = selector->getMatch(0)) fields.flashId = first->getFlashId();
        const int index = m_block.entryIndex;
        if (index >= 0 && index < selector->getMatchCount())
            if (auto* list = dynamic_cast<TFlashListUsb2*>(selector->getMatch(index)))
                fields.partNumber = list->getPartNumber(index);
    }
    m_result.stamped = stampFdmImage(m_result.image, fields);

    TCv2316* c = cv2316Of(session);
    std::uint8_t page[512] = {};
    if (!c || !took(*c, c->readRegister(0x121A, 0, page, sizeof page))) return false;
    // Two big-endian numbers at the start of the reply: 00 05 00 06 means blocks 5 and 6.
    m_result.firstBlock = platform::be16(page);
    m_result.secondBlock = platform::be16(page + 2);
    // Two distinct blocks on the device: anything else would write over other flash.
    const std::uint16_t first = m_result.firstBlock, second = m_result.secondBlock;
    return first != second && blockOnDevice(first) && blockOnDevice(second);
}

// Block 0 is refused outright, as is a block without a usable address. When no block total can be
// worked out, the upper bound is skipped and the address test alone decides.
bool TProductionFdming::blockOnDevice(std::uint16_t block) {
    TDeviceSession* session = getDeviceSession();
    if (!session || block == 0 || blockAddress(block) == 0) return false;
    TFlashListSelector* selector = session->getFlashListSelector();
    IFlashList* list = selector && selector->getMatchCount() > 0 ? selector->getMatch(0) : nullptr;
    const long long blocks = list ? 1LL * list->getBlocksPerChip() * session->getCeCount() : 0;
    return blocks <= 0 || block < blocks;
}

// Start sector of a block, or 0 when there is none; callers treat 0 as a refusal. With 32 sectors
// per super page and 256 pages per block, block 5 starts at 5 * 256 * 32 = 40960.
std::uint32_t TProductionFdming::blockAddress(std::uint16_t block) {
    TDeviceSession* session = getDeviceSession();
    if (!session) return 0;
    const std::uint64_t step = superPageSectorCount(*session, m_block.flashParameters);
    // Computed in 64 bits so that too large an address shows up in the check below instead of
    // wrapping onto another block.
    const std::uint64_t address = step * pagesPerBlock(m_block.flashParameters) * block;
    // The page groups reach 176 sectors into the block.
    return address + 176 <= UINT32_MAX ? std::uint32_t(address) : 0;
}

// Sends the command only if byte 42 of the reply has bit 1 set. A failed read or command does not
// stop the phase; disableOnfi follows the same pattern with the opposite command.
bool TProductionFdming::enableOnfi() {
    TCv2316* c = cv2316Of(getDeviceSession());
    if (!c || !onfiWanted()) return true;
    std::uint8_t page[512] = {};
    if (c->readRegister(0x2A, 1, page, sizeof page) && (page[42] & 2)) c->commandE3(true, false, false);
    return true;
}

bool TProductionFdming::writeFdmBlock(std::uint16_t block) {
    TCv2316* c = cv2316Of(getDeviceSession());
    const std::uint32_t a = blockAddress(block);
    const std::vector<std::uint8_t>& image = m_result.stamped;
    if (!c || a == 0 || image.empty()) return false;
    std::uint8_t reply[512] = {};
    // Failing here needs no cleanup, since nothing has been changed yet.
    if (!took(*c, c->readRegister(0x3F04, 0, reply, sizeof reply))) return false;
    const std::uint8_t saved = reply[0];
    // Bit 0 is cleared for the duration of the writes, for example 0x0F becomes 0x0E. From here on
    // failures only clear ok, so that control still reaches the restore below.
    bool ok = took(*c, c->writeRegister(0x3F04, 0, saved & 0xFE));
    for (std::uint16_t r = 0; ok && r < 4; ++r) ok = took(*c, c->writeRegister(0x39E8 + r, 0, kExtraBytes[r]));

    // Each group is what the image holds at its place, zeros behind (a short image included).
    std::vector<std::uint8_t> work(kGroupBytes);
    // Sends 16384 bytes, or 32 sectors, whatever the length. With a 20000-byte image, the group at
    // 18432 carries 1568 bytes and the groups at 32768 and 47104 go out as zeros.
    auto writeGroup = [&](std::size_t from, std::size_t length, std::uint32_t address) {
        std::fill(work.begin(), work.end(), 0);
        if (from < image.size()) {
            const std::size_t n = std::min(length, image.size() - from);
            std::copy_n(image.begin() + std::ptrdiff_t(from), n, work.begin());
        }
        return took(*c, c->writeFlashPage(address, 1, work.data(), std::uint32_t(work.size())));
    };
    // Groups start 32 sectors apart, at a, a + 32 and so on up to a + 128. The 0xFF page then
    // fills a + 160 to a + 175, the end of the range blockAddress checks.
    if (ok) ok = writeGroup(0, kFirstGroupBytes, a);
    for (std::size_t g = 0; ok && g < std::size(kLaterGroupOffsets); ++g)
        ok = writeGroup(kLaterGroupOffsets[g], kLaterGroupBytes, a + 32 * std::uint32_t(g + 1));
    if (ok) {
        std::vector<std::uint8_t> blank(8192, 0xFF);
        ok = took(*c, c->writeFlashPage(a + 160, 1, blank.data(), std::uint32_t(blank.size())));
    }
    // 0x3F04 goes back whatever happened.
    const bool restored = took(*c, c->writeRegister(0x3F04, 0, saved));
    // A failed restore fails the step even if all the pages were written.
    return ok && restored;
}

// Compares the first 512 bytes, which hold the stamped fields and check values. The rest of the
// block is not read back.
bool TProductionFdming::verifyFdmBlock(std::uint16_t block) {
    TCv2316* c = cv2316Of(getDeviceSession());
    const std::uint32_t a = blockAddress(block);
    if (!c || a == 0 || m_result.stamped.size() < kFdmHeaderEnd) return false;
    std::uint8_t page[512] = {};
    if (!took(*c, c->readFlashPage(a, 0, page, sizeof page))) return false;
    return std::memcmp(page, m_result.stamped.data(), sizeof page) == 0;
}

// Unlike the ONFI steps, this one must be accepted by the device or the phase fails.
bool TProductionFdming::mountCodeBank() {
    TCv2316* c = cv2316Of(getDeviceSession());
    return c && took(*c, c->setCodeMode(1));
}

bool TProductionFdming::disableOnfi() {
    TCv2316* c = cv2316Of(getDeviceSession());
    if (!c || !onfiWanted()) return true;
    std::uint8_t page[512] = {};
    if (c->readRegister(0x2A, 1, page, sizeof page) && (page[42] & 2)) c->commandE4(true, false, false);
    return true;
}

bool TProductionFdming::reduceFrequency() {
    // The outcome of the write is ignored, so the phase goes on at either setting.
    if (TCv2316* c = cv2316Of(getDeviceSession())) c->writeRegister(0x3D2E, 0, 0);
    return true;
}

bool TProductionFdming::initialFdmData() {
    TCv2316* c = cv2316Of(getDeviceSession());
    if (!c) return false;
    // The three registers are cleared before the command goes out. Their results are ignored; only
    // the command decides the step.
    for (std::uint16_t r = 0x3911; r <= 0x3913; ++r) c->writeRegister(r, 0, 0);
    return took(*c, c->commandC7());
}

bool TProductionFdming::buildWindowHeader() {
    TCv2316* c = cv2316Of(getDeviceSession());
    if (!c) return true;
    // Opcode 0xCF with the other bytes zero and no data buffer. The result is dropped, so the step
    // succeeds even if the device rejects it.
    const std::uint8_t cdb[10] = {0xCF};
    c->passThrough(TScsiIo::kDataIn, cdb, sizeof cdb, nullptr, 0, 25);
    return true;
}

}  // namespace production
