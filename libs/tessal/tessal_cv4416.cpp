/*
 * Learns what a device's flash says about itself, in one of two ways. getResult first asks for the
 * information block. Without one, search loads the code image into the controller, sends it two
 * 512-byte blocks built from the first matching flash list, waits, and scans the top blocks of the
 * flash for a page mark. searchAndCheck then reads one page of the block found, and getResult
 * takes its numbers from there. The flags and buffers these steps leave behind feed getInfoBlock,
 * getFoundPage and getCapacity, so those calls have to come afterwards.
 */
#include "libs/tessal/tessal_cv4416.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "config/config_manager.h"
#include "controller/corvane.h"
#include "controller/device_session.h"
#include "controller/flash_list.h"
#include "libs/tessal/code_files.h"

namespace tessal {
namespace {
class SteadyClock final : public TTessalClock {
public:
    std::uint64_t nowMs() override {
        using namespace std::chrono;
        // The steady clock does not jump when the system time is set, so the unsigned differences
        // the waits take from it cannot wrap.
        return std::uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }
    void sleepMs(std::uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};
}  // namespace

TTessalClock& systemClock() {
    static SteadyClock clock;
    return clock;
}
}  // namespace tessal

namespace {

using Bin2Field = std::array<std::uint8_t, 32>;

// A BIN2 field is 32 bytes as exactly 64 hex digits; anything else is refused.
std::optional<Bin2Field> bin2Field(const std::string& text) {
    // With the length settled first, each two-character slice below is whole: byte 31 takes
    // characters 62 and 63.
    if (text.size() != 64) return std::nullopt;
    Bin2Field out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto value = tessal::parseHexText(std::string_view(text).substr(2 * i, 2));
        if (!value) return std::nullopt;
        out[i] = std::uint8_t(*value);
    }
    return out;
}

// High byte first: 01 F4 reads as 500. The caller keeps at + 1 inside the buffer.
std::uint16_t be16At(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint16_t(b[at] << 8 | b[at + 1]);
}

// Where the option block takes the BIN2 bytes from.
struct FieldCopy {
    std::size_t to;
    bool second;  // BIN2_02 (else BIN2_01)
    std::size_t from;
    std::size_t count;
};
// The first entry puts BIN2_01 bytes 30 and 31 at 12 and 13, and the last fills 47 to 77 from
// BIN2_02. The ranges overlap neither each other nor the bytes buildOptionBlock sets itself, such
// as 14, 15 and 80, so the order of the entries does not matter. A new entry must keep from +
// count within 32.
constexpr FieldCopy kOptionCopies[] = {
    {12, false, 30, 2}, {16, false, 0, 7}, {32, false, 10, 4}, {36, false, 14, 10}, {47, true, 0, 31},
};

}  // namespace

TTessalCv4416::TTessalCv4416()
    : m_infoBuffer(kBlockSize, 0), m_checkPage(kBlockSize, 0), m_clock(&tessal::systemClock()) {}

TTessalCv4416::~TTessalCv4416() = default;

void TTessalCv4416::setSlotContext(TDeviceSession* session) { m_session = session; }

void TTessalCv4416::setConfig(TConfigManager* config) {
    m_config = config;
}

TCorvane* TTessalCv4416::controller() const { return m_session ? m_session->getController() : nullptr; }

IFlashList* TTessalCv4416::flashList() const {
    TFlashListSelector* selector = m_session ? m_session->getFlashListSelector() : nullptr;
    // Match 0 supplies the geometry, the BIN2 fields and the parameter block, so the sent blocks
    // and the scan agree on one list.
    return selector && selector->getMatchCount() > 0 ? selector->getMatch(0) : nullptr;
}

bool TTessalCv4416::hasInfoBlock() {
    // Dropped before the first step that can fail, so a failed call does not leave an earlier yes
    // standing for getInfoBlock and getCapacity.
    m_infoFlag = false;
    TCorvane* c = controller();
    if (!c) return false;
    std::uint32_t lastLba = 0, blockLength = 0;
    // A last LBA of 16 or less, or of all ones, is taken as a device without the block, and the
    // block is then not read.
    if (!c->readCapacity(&lastLba, &blockLength) || lastLba == 0xFFFFFFFFu || lastLba <= 16) return false;
    if (!c->readInfoBlock(1, m_infoBuffer.data())) return false;
    m_infoFlag = m_infoBuffer[0] == 0x05 && m_infoBuffer[1] == 0xFA;
    return m_infoFlag;
}

bool TTessalCv4416::search() {
    m_foundFlag = false;
    TCorvane* c = controller();
    // The order counts: identifying comes before the code-bank name is looked up, and the code is
    // in m_ramCode before the controller is touched for the download.
    if (!c || !identifySession() || !loadRamCode() || !clearRegisters()) return false;
    // The session may have made a new controller object while identifying.
    c = controller();
    // Code mode is switched on, the image sent and code mode switched off, each step running only
    // after the one before succeeded. The two blocks follow once code mode is off.
    if (!c || !c->setCodeMode(1) || !c->downloadCode(0, m_ramCode.data(), std::uint32_t(m_ramCode.size())) ||
        !c->setCodeMode(0))
        return false;
    if (!sendOptionBlock() || !sendFlashRecord() || !waitReady()) return false;
    return scanBlocks();
}

bool TTessalCv4416::identifySession() {
    if (!m_config || !m_session || !m_config->getCodeBase()) return false;
    TCorvaneConfigCodeBase* codeBase = m_config->getCodeBase();
    m_session->setFlashListFolder(codeBase->resolveFlashList(0).string());
    m_session->setCodeBankFolder(codeBase->resolveCodeBank(0).string());
    return m_session->identify() == TDeviceSession::kIdentified;
}

bool TTessalCv4416::loadRamCode() {
    m_session->setCodeBankFolder(m_config->getCodeBase()->resolveCodeBank(0).string());
    if (!tessal::loadFlashListFolder(*m_session)) return false;
    const std::string name = tessal::codeBankFileName(*m_session);
    if (name.empty()) return false;
    auto image = tessal::loadCodeImage(tessal::joinStoredPath(m_session->getCodeBankFolder(), name));
    if (!image) return false;
    m_ramCode = std::move(image->bytes);
    return true;
}

bool TTessalCv4416::clearRegisters() {
    TCorvane* c = controller();
    // Clearing here means writing 0xFF: 76 registers, 0x3804 to 0x384F. The first failed write
    // ends the search.
    for (int i = 0; i < kCodeSwapCount; ++i)
        if (!c->writeRegister(kCodeSwapFirst + i, 0, 0xFF)) return false;
    return true;
}

std::vector<std::uint8_t> TTessalCv4416::buildOptionBlock() const {
    // The BIN2 fields are read through TFlashListUsb2, so another kind of list gives an empty
    // block, which sendOptionBlock reports as failure.
    auto* list = dynamic_cast<TFlashListUsb2*>(flashList());
    if (!list) return {};
    auto f1 = bin2Field(list->getSectionField(TFlashListUsb2::kBin201));
    auto f2 = bin2Field(list->getSectionField(TFlashListUsb2::kBin202));
    auto parameters = list->buildParameterBlock(0);
    if (!f1 || !f2 || !parameters) return {};
    std::vector<std::uint8_t> block(kBlockSize, 0);
    const int flashType = list->getFlashType();
    block[0] = 0x01;  // 0x1001, little-endian
    block[1] = 0x10;
    block[6] = 1;
    // Type 3 shows in byte 7, type 2 in bytes 14 and 15 below; other types leave these bytes zero.
    block[7] = flashType == 3 ? 1 : 0;
    block[10] = parameters->bytes[0];
    if (flashType == 2) block[14] = block[15] = 0x01;
    for (const FieldCopy& copy : kOptionCopies) {
        const Bin2Field& from = copy.second ? *f2 : *f1;
        std::copy_n(from.begin() + std::ptrdiff_t(copy.from), copy.count, block.begin() + std::ptrdiff_t(copy.to));
    }
    block[80] = 1;  // 1, little-endian
    block[84] = 0x10;  // 0x0110, little-endian
    block[85] = 0x01;
    return block;
}

std::vector<std::uint8_t> TTessalCv4416::buildFlashRecord() const {
    IFlashList* list = flashList();
    auto parameters = list ? list->buildParameterBlock(0) : nullptr;
    if (!parameters) return {};
    // The record starts as a copy of the list's parameter block. The bytes set below replace what
    // the list holds there, so they must come after the copy.
    std::vector<std::uint8_t> block(parameters->bytes, parameters->bytes + kBlockSize);
    block[0] = 0x10;
    block[19] = 0;
    int second = 0, chips = 0;
    // 0xFF goes in when the chip count cannot be detected, and likewise below for a negative CE
    // count.
    block[509] = m_session->detectChipCount(&second, &chips, nullptr) ? std::uint8_t(chips) : 0xFF;
    const int ceCount = m_session->getCeCount();
    block[511] = ceCount < 0 ? 0xFF : std::uint8_t(ceCount);
    return block;
}

bool TTessalCv4416::sendOptionBlock() {
    std::vector<std::uint8_t> block = buildOptionBlock();
    return !block.empty() && controller()->loadOption(0, 0, 0, block.data(), std::uint32_t(block.size()));
}

bool TTessalCv4416::sendFlashRecord() {
    std::vector<std::uint8_t> block = buildFlashRecord();
    return !block.empty() && controller()->sendLlfCommand(0, 0, block.data(), std::uint32_t(block.size()));
}

// The search code answers F3 while it runs; the first F3 it no longer carries means it is done.
bool TTessalCv4416::waitReady() {
    const std::uint8_t cdb[10] = {0xF3};
    std::uint8_t reply[128];
    const std::uint64_t start = m_clock->nowMs();
    for (;;) {
        if (!controller()->passThrough(TScsiIo::kDataIn, cdb, sizeof cdb, reply, sizeof reply, TScsiIo::kDefaultTimeout))
            return true;
        // Tested after the poll, so even a limit of 0 gives the device one poll. With the default
        // 60000 ms and a 2000 ms pause there are at most 31 polls.
        if (m_clock->nowMs() - start >= m_limits.readyWaitMs) return false;
        m_clock->sleepMs(kReadyPollMs);
    }
}

bool TTessalCv4416::readRegisterByte(std::uint16_t address, std::uint8_t* value) {
    // The read asks for a whole 512-byte page, of which the first byte is the register's value. On
    // failure the caller's value stays as it was.
    std::uint8_t page[kBlockSize] = {};
    if (!controller()->readRegister(address, 0, page, sizeof page)) return false;
    *value = page[0];
    return true;
}

bool TTessalCv4416::scanBlocks() {
    IFlashList* list = flashList();
    if (!list) return false;
    const std::int64_t b = list->getBlocksPerChip(), p = list->getPagesPerBlock(), s = list->getSectorsPerPage();
    // Keeps the page length within 16 bits: 127 sectors (65024 bytes) pass, 128 do not.
    if (b <= 0 || p <= 0 || s <= 0 || s * 512 > 0xFFFF) return false;
    TCorvane* c = controller();
    std::uint8_t kept = 0, gate = 0;
    // Both registers are read before the first write, so a failed read leaves them unchanged. The
    // write clears bit 0 of the gate and keeps its other bits.
    if (!readRegisterByte(kRegRawAccess, &kept) || !readRegisterByte(kRegExtraGate, &gate) ||
        !c->writeRegister(kRegExtraGate, 0, gate & 0xFEu))
        return false;
    m_foundPageSize = std::uint32_t(s * 512);
    m_foundPage.assign(m_foundPageSize, 0);
    bool found = false, failed = false;
    // A chip with fewer blocks than the scan depth has no top blocks to scan.
    if (b > kScanDepth) {
        // Runs from the top block down: with 1024 blocks, from 1023 to 925, which is 99 blocks.
        for (std::int64_t n = b - 1; n >= b - kScanDepth; --n) {
            // First sector of block n: with 8 sectors per page and 128 pages per block, block 1023
            // starts at 8 * 128 * 1023 = 1047552.
            const std::int64_t sector = s * p * n;
            std::uint8_t mark = 0;
            if (sector > 0xFFFFFFFF || !c->readFlashPage(std::uint32_t(sector), 0, m_foundPage.data(), m_foundPageSize) ||
                !readRegisterByte(kRegPageMark, &mark)) {
                failed = true;
                break;
            }
            // Set before the mark is tested, so after a miss it holds the last block read. It
            // names a found block only together with m_foundFlag.
            m_foundBlock = std::uint32_t(n);
            if (mark == kPageMarkFound) {
                found = true;
                break;
            }
        }
    }
    // Reached from each way out of the loop, also after a failed read. A failed write-back voids a
    // block that was found.
    const bool restored = c->writeRegister(kRegRawAccess, 0, kept);
    m_foundFlag = found && !failed && restored;
    return m_foundFlag;
}

bool TTessalCv4416::searchAndCheck() {
    m_signatureFlag = false;
    if (!search()) return false;
    auto* list = dynamic_cast<TFlashListUsb2*>(flashList());
    auto f1 = list ? bin2Field(list->getSectionField(TFlashListUsb2::kBin201)) : std::nullopt;
    if (!f1) return false;
    const std::uint64_t s = std::uint64_t(list->getSectorsPerPage()), p = std::uint64_t(list->getPagesPerBlock());
    // Byte 31 of BIN2_01 picks the page inside the found block. With 8 sectors per page, 128 pages
    // per block, page 2 and block 1000: 16 + 1024000 = 1024016.
    const std::uint64_t sector = s * (*f1)[31] + s * p * m_foundBlock;
    if (sector > 0xFFFFFFFF) return false;
    std::fill(m_checkPage.begin(), m_checkPage.end(), 0);
    if (!controller()->readFlashPage(std::uint32_t(sector), 0, m_checkPage.data(), kBlockSize)) return false;
    m_signatureFlag = std::memcmp(m_checkPage.data() + 496, "COR", 3) == 0;
    return m_signatureFlag;
}

bool TTessalCv4416::getInfoBlock(void* destination, std::uint32_t length) {
    if (!destination || length > kBlockSize) return false;
    // Without the flag the destination stays untouched, though the buffer may hold a block that
    // failed the mark test.
    if (m_infoFlag) std::memcpy(destination, m_infoBuffer.data(), length);
    return m_infoFlag;
}

bool TTessalCv4416::getFoundPage(void* destination, std::uint32_t length) {
    // m_foundPage is empty until a scan has sized it, so the last test refuses a nonzero length
    // before then.
    if (!destination || length > kBlockSize || length > m_foundPage.size()) return false;
    if (m_foundFlag) std::memcpy(destination, m_foundPage.data(), length);
    return m_foundFlag;
}

bool TTessalCv4416::waitForCapacity() {
    const std::uint64_t start = m_clock->nowMs();
    for (;;) {
        std::uint32_t lastLba = 0, blockLength = 0;
        if (controller()->readCapacity(&lastLba, &blockLength) && lastLba != 0) break;
        if (m_clock->nowMs() - start >= m_limits.capacityWaitMs) return false;
        m_clock->sleepMs(kCapacityPollMs);
    }
    // Slept after the limit was tested, so a successful wait may run 2000 ms past capacityWaitMs.
    m_clock->sleepMs(kSettleMs);
    return true;
}

bool TTessalCv4416::getResult(TTessalResult* result) {
    if (!result) return false;
    if (hasInfoBlock()) {
        IFlashList* list = flashList();
        if (!list) return false;
        result->kind = m_infoBuffer[338];
        result->parameter1 = m_infoBuffer[341];
        result->parameter2 = m_infoBuffer[342];
        // Low byte first here, unlike the system block's numbers: 34 12 reads as 0x1234.
        result->blockCount = std::uint32_t(m_infoBuffer[339] | m_infoBuffer[340] << 8);
        result->total = std::uint32_t(list->getBlocksPerChip());
        return true;
    }
    if (!searchAndCheck()) return false;
    const int ceCount = m_session->getCeCount();
    if (ceCount <= 0) return false;
    std::uint32_t used = 0;
    // Eight big-endian counts at bytes 256 to 271. Their sum is at most 8 * 65535, far inside 32
    // bits.
    for (std::size_t i = 0; i < 8; ++i) used += be16At(m_checkPage, 256 + 2 * i);
    const std::uint64_t total = std::uint64_t(ceCount) * be16At(m_checkPage, 26);
    // Refused before m_usedBlockTotal changes. With 2 CEs and 1024 at byte 26, a sum above 2048
    // fails.
    if (used > total) return false;
    m_usedBlockTotal = used;
    if (!waitForCapacity()) return false;
    result->kind = 1;
    result->parameter1 = m_checkPage[74];
    result->parameter2 = m_checkPage[94];
    result->blockCount = used;
    result->total = std::uint32_t(total);
    return true;
}

bool TTessalCv4416::getCapacity(std::uint64_t* sectors) {
    if (!sectors) return false;
    *sectors = 0;
    TCorvane* c = controller();
    std::uint32_t lastLba = 0, blockLength = 0;
    if (!c || !c->readCapacity(&lastLba, &blockLength)) return false;
    // Widened before adding, so a last LBA of 0xFFFFFFFF does not wrap to 0.
    const std::uint64_t reported = std::uint64_t(lastLba) + 1;
    if (m_infoFlag) {
        *sectors = reported;
        return true;
    }
    if (!m_signatureFlag) return false;
    if (reported >= kSmallCapacity) {
        *sectors = reported;
        return true;
    }
    // A device that reports too little: the capacity of the blocks the system block leaves.
    IFlashList* list = flashList();
    if (!list) return false;
    const std::int64_t b = list->getBlocksPerChip(), p = list->getPagesPerBlock(), s = list->getSectorsPerPage();
    if (b <= 0 || p <= 0 || s <= 0 || m_usedBlockTotal > std::uint64_t(b)) return false;
    *sectors = std::uint64_t(s) * std::uint64_t(p) * (std::uint64_t(b) - m_usedBlockTotal);
    return true;
}
