// Flash tasks through the diagnostic code, their register set-ups and the read of the defect
// tables stored on the flash.
#include <algorithm>
#include <cstring>

#include "controller/scsi_io.h"
#include "engines/usb3/bad_block_sorting.h"

namespace usb3 {

// A request counts as pending while stopRequest is 1. It goes back to 0 as soon as it is noticed,
// so one request is reported once: the caller that gets true has to stop by itself, with
// kErrUserStop already set. Without info_ there is nothing to ask, and the answer is false.
bool CBadBlockSorting::stopRequested() {
    if (!info_ || info_->stopRequest.load() != 1) return false;
    info_->stopRequest = 0;
    setError(kErrUserStop);
    return true;
}

// The blocks of a die are widened by the plane shift, then by the sum of the two die shifts: 1024
// blocks with shifts 1, 1 and 0 give 4096.
std::uint32_t CBadBlockSorting::blocksPerCe() const {
    return (geo_.blocksPerDie << geo_.planeBlockShift) << (geo_.dieShift + geo_.dieGroupShift);
}

// Derives addressShift from twoPlane, so it has to run again after twoPlane changes. With
// pageAddressShift 5 and planeFlag 1 the result is 5 for a two-plane task and 4 otherwise. A shift
// below planeFlag gives 0 instead of wrapping.
void CBadBlockSorting::geometryCopies() {
    const std::uint32_t shift = task_.twoPlane ? geo_.pageAddressShift
                                               : (geo_.pageAddressShift >= geo_.planeFlag ? geo_.pageAddressShift - geo_.planeFlag : 0);
    task_.addressShift = std::uint8_t(shift);
}

// Relies on the factor and shift that ResetTaskDefaults sets, and on planeOffset_. With factor
// 128, shift 3, planeOffset_ 0 and 256 pages per block, block 3 page 5 becomes 6 * 128 + 5 = 773,
// then 773 << 3 = 6184.
std::uint32_t CBadBlockSorting::tableAddress(std::uint32_t block, std::uint32_t page) const {
    if (block > (geo_.blocksPerDie << geo_.planeBlockShift)) block += geo_.remapOffset;
    std::uint32_t row;
    // The factor stands in for 7 bits of the page shift, so just the excess over 7 is shifted
    // here. Smaller blocks would need a negative shift and take the plain form below.
    if (geo_.pagesPerBlockShift >= 7) row = (block << (geo_.pagesPerBlockShift - 7)) * addressFactorA_ + page;
    else row = (block << geo_.pagesPerBlockShift) + page;
    return (row << addressShiftB_) + planeOffset_;
}

// Lays task_ out as the 64-byte block of the mailbox. Code, block, page and shifts must be set
// before the call. Bytes without a field go out as 0, and 16-bit fields are little-endian, some at
// odd offsets such as 33.
bool CBadBlockSorting::SendFlashTask() {
    std::uint8_t d[64] = {};
    d[0] = 0x5A;
    d[2] = 1;
    std::memcpy(d + 4, flashIdArea_.data(), 12);
    platform::putLe16(d + 16, task_.block);
    d[22] = task_.twoPlane;
    d[23] = task_.addressShift;
    platform::putLe16(d + 24, task_.pageCopy);
    d[26] = task_.code;
    d[31] = task_.tagFlag;
    d[32] = task_.blocksPerTask;
    platform::putLe16(d + 33, task_.page);
    d[35] = task_.planeOffset;
    platform::putLe16(d + 36, task_.pageTag);
    d[40] = task_.ceIndex;
    platform::putLe16(d + 44, task_.eraseAllBytes);
    platform::putLe16(d + 46, task_.fieldG);
    d[48] = task_.flag;
    // A task acts on the flash: sent once, never repeated after a transport failure.
    return carry(cdb::flashTask(reg::kMailbox), TScsiIo::kDataOut, d, sizeof d, true);
}

// Brings the controller and task_ to a known one-plane state. The registers are written before
// task 13 goes out, and the result is that of the task alone. The address factor and shift set on
// the way are what tableAddress needs.
bool CBadBlockSorting::ResetTaskDefaults() {
    task_.twoPlane = 0;
    geometryCopies();
    std::uint32_t control = 0;
    readReg32(reg::kFlashControl, control);
    writeReg32(reg::kFlashControl, control | 0x08000000u);
    writeReg32(0xFC6020, 0);
    writeReg32(0xFC407C, 16);
    addressFactorA_ = 128;
    addressShiftB_ = 3;
    static constexpr std::pair<std::uint32_t, std::uint32_t> kDefaults[] = {
        {0xFC4044, 0x3000000}, {0xFC405C, 0x1207071F}, {0xFC4060, 0x1FFFFF}, {0xFC4064, 0x1FFFFF},
        {0xFC4088, 0x1E14},    {0xFC4090, 6},          {0xFC4320, 256},      {0xFC4380, 0x109},
        {0xFC4384, 0},         {0xFC4388, 0},          {0xFC438C, 5},        {0xFC43EC, 0x7C02},
    };
    for (auto [address, value] : kDefaults) writeReg32(address, value);
    task_.flag = 1;
    task_.code = 13;
    return SendFlashTask();
}

// Prepares task_ and the registers but sends nothing; SendFlashTask has to follow. Since twoPlane
// is taken from planeFlag, addressShift ends as the full pageAddressShift for one-plane and
// two-plane flashes alike.
bool CBadBlockSorting::SetupEraseTask(bool eraseAll) {
    task_.eraseAll = eraseAll;
    task_.code = eraseAll ? 12 : 11;
    if (eraseAll) task_.eraseAllBytes = std::uint16_t(512u << geo_.pageAddressShift);
    task_.blocksPerTask = 16;
    task_.fieldG = 10;
    task_.twoPlane = std::uint8_t(geo_.planeFlag);
    geometryCopies();
    const std::uint32_t eraseUnit = geo_.blocksPerDie << geo_.planeBlockShift;
    const std::uint32_t blockField = geo_.planeBlockShift + geo_.blockCountShift;
    writeReg32(0xFC407C, geo_.planeFlag ? 32 : 0);
    // With die shifts 1 and 0 and address shift 4 this writes 0x400 | 0x4000000 = 0x4000400.
    writeReg32(0xFC4044, (geo_.dieShift + geo_.dieGroupShift) << 10 | std::uint32_t(task_.addressShift) << 24);
    writeReg32(0xFC405C, geo_.fieldB << 8 | blockField | geo_.pagesPerBlockShift << 16 | geo_.fieldC << 24 |
                             geo_.fieldD << 28);
    writeReg32(0xFC4060, eraseUnit);
    writeReg32(0xFC4064, eraseUnit);
    writeReg32(0xFC4088, 0x5E14);
    writeReg32(0xFC4090, 16);
    writeReg32(0xFC4320, 512);
    // ResetTaskDefaults leaves 0x109, 5 and 0x7C02 in three of these registers, so an erase set up
    // after it has to clear them.
    for (std::uint32_t a : {0xFC4380u, 0xFC4384u, 0xFC4388u, 0xFC438Cu, 0xFC43ECu}) writeReg32(a, 0);
    return true;
}

namespace {
constexpr std::uint32_t kPageBytes = 2048;  // four sectors a page read
// The usual form refuses a table with more entries than this; the "_CM" form stops collecting
// here.
constexpr std::size_t kMaxTableCount = CBadBlockSorting::kListEntries - 1;
constexpr std::uint32_t kScanRegister = 0xF61EEC;
}  // namespace

// Sets registers only: no task is sent, and the address factor and shift of tableAddress stay as
// they were. The "_CM" read can do without them because it works out its own addresses.
void CBadBlockSorting::SetupTableScan() {
    static constexpr std::pair<std::uint32_t, std::uint32_t> kScan[] = {
        {0xFC6020, 0},     {0xFC407C, 16},        {0xFC4088, 0x1E14},     {0xFC4090, 20},
        {0xFC4380, 0x108}, {0xFC4044, 0x4000000}, {0xFC405C, 0x1208081F}, {0xFC4320, 512},
    };
    for (auto [address, value] : kScan) writeReg32(address, value);
}

bool CBadBlockSorting::ReadFlashBadBlockTables() { return readStoredTables(false); }

bool CBadBlockSorting::ReadFlashBadBlockTablesAlt() { return readStoredTables(true); }

// The table of the selected CE and plane in the usual form: tag 1019 on page 0 of one of the
// last blocks (the window), a big-endian count and the entries from page 0 on.
bool CBadBlockSorting::readTableAt(int position, int plane, std::vector<std::uint16_t>& entries,
                                   std::uint32_t& tableBlock) {
    // A geometry without blocks gives 0 here instead of wrapping to the highest number. The loop's
    // test against lastBlock likewise keeps the search from running below block 0.
    const std::uint32_t lastBlock = blocksPerCe() ? blocksPerCe() - 1 : 0;
    std::vector<std::uint8_t> page(kPageBytes);
    readFlashPages(0, 4, page.data(), 0);
    std::uint32_t found = 0xFFFFFFFF;
    for (std::uint32_t k = 0; k < kTableWindow && k <= lastBlock; ++k) {
        const std::uint32_t block = lastBlock - k;
        std::uint32_t tag = 0;
        // The tag register is read straight after the page it describes. A block that fails either
        // read is passed over, and the search goes on downwards.
        if (!readFlashPages(tableAddress(block, 0), 4, page.data(), 0) || !readReg32(reg::kPageTag, tag)) continue;
        // The top bit of the 16-bit tag is ignored: 0x03FB and 0x83FB both count as 1019.
        if ((tag & 0x7FFF) == 1019) {
            found = block;
            break;
        }
    }
    if (found == 0xFFFFFFFF) return false;
    // The count says how many pages hold the table: read those, no more.
    if (!readFlashPages(tableAddress(found, 0), 4, page.data(), 0)) return false;
    const std::size_t count = platform::be16(page.data());
    // The count comes from the flash and sizes the buffer and the list below, so it is checked
    // before either is made.
    if (count > kMaxTableCount) {
        log("Defect table of CE " + std::to_string(ceList_[std::size_t(position)]) + " plane " + std::to_string(plane) +
            " counts " + std::to_string(count) + " entries -- usb:" + std::to_string(port_));
        setError(kErrDefectTable);
        return false;
    }
    std::vector<std::uint8_t> table(2 + 2 * count);
    // The two count bytes belong to the table: 1023 entries fill exactly 2048 bytes and one page,
    // 1024 entries need 2050 bytes and a second page. A count of 0 still gives one page and an
    // empty list, which is a success.
    const std::size_t pagesNeeded = (table.size() + kPageBytes - 1) / kPageBytes;
    for (std::size_t p = 0; p < pagesNeeded; ++p) {
        // Page 0 is still in the buffer from the count read, so reading starts with page 1. The
        // copy below stops at the end of the table, not of the page.
        if (p > 0 && !readFlashPages(tableAddress(found, std::uint32_t(p)), 4, page.data(), 0)) return false;
        const std::size_t at = p * kPageBytes;
        std::memcpy(table.data() + at, page.data(), std::min<std::size_t>(kPageBytes, table.size() - at));
    }
    entries.resize(count);
    for (std::size_t e = 0; e < count; ++e) entries[e] = platform::be16(&table[2 + 2 * e]);
    tableBlock = found;
    return true;
}

// The table of the selected CE and plane in the "_CM" form: tag 1019 on page 0 of one of the
// last 30 blocks, the entries on page 6 up to the first zero or erased (0xFFFF) entry. A byte
// 0xFF within an entry is part of its block number (block 255 is 00 FF). The block is kept as
// the table's block, so that the erase passes leave it alone.
bool CBadBlockSorting::readCmTableAt(std::vector<std::uint16_t>& entries, std::uint32_t& tableBlock) {
    const std::uint32_t lastBlock = blocksPerCe() ? blocksPerCe() - 1 : 0;
    const LlfRecord& r = llf_.record;
    const std::uint32_t pagesPerBlock = r.word(llf::kPagesPerBlock);
    const std::uint32_t top = r.word(llf::kGeometry1) >> 24;
    // The same subtraction as a one-plane task gets in geometryCopies, here from the record's top
    // byte, and held at 0 in the same way.
    const std::uint32_t shift = top >= geo_.planeFlag ? top - geo_.planeFlag : 0;
    // With 256 pages per block and shift 3, block 3 page 6 gives (768 + 6) << 3 = 6192. Neither
    // planeOffset_ nor the block remapping of tableAddress takes part.
    auto address = [&](std::uint32_t block, std::uint32_t page) { return (block * pagesPerBlock + page) << shift; };
    std::vector<std::uint8_t> page(kPageBytes);
    for (std::uint32_t k = 0; k < 30 && k <= lastBlock; ++k) {
        const std::uint32_t block = lastBlock - k;
        std::uint32_t tag = 0;
        if (!readFlashPages(address(block, 0), 4, page.data(), 0) || !readReg32(reg::kPageTag, tag)) continue;
        if ((tag & 0x7FFF) != 1019) continue;
        // Once the tag has matched, a failed entry read ends the search; lower blocks are not
        // tried.
        if (!readFlashPages(address(block, 6), 4, page.data(), 0)) return false;
        entries.clear();
        for (std::size_t at = 0; at + 1 < page.size() && entries.size() < kMaxTableCount; at += 2) {
            const std::uint16_t entry = platform::be16(&page[at]);
            if (entry == 0 || entry == 0xFFFF) break;
            entries.push_back(entry);
        }
        tableBlock = block;
        return true;
    }
    return false;
}

// Sets up the controller for one of the two forms, walks the selected CEs and planes, and puts two
// registers back at the end. A missing table makes the result false but does not stop the walk, so
// the tables that were found are still stored.
bool CBadBlockSorting::readStoredTables(bool cmForm) {
    std::uint32_t mode = 0;
    readReg32(reg::kInterfaceMode, mode);
    if ((mode & 3) != 2) writeReg32(reg::kInterfaceMode, 0x40);
    bool result = true;
    LlfRecord& r = llf_.record;
    if (cmForm) {
        SetupTableScan();
        // The search runs with the block's page count in the upper half of the scan register;
        // the erase puts the saved value back.
        savedScanRegister_ = 0;
        readReg32(kScanRegister, savedScanRegister_);
        // A saved 0x12345678 with 256 pages per block becomes 0x01005678.
        writeReg32(kScanRegister, (savedScanRegister_ & 0xFFFFu) | r.word(llf::kPagesPerBlock) << 16);
    } else {
        result = DownloadDiagnosticCodebank();
        const std::uint32_t pages = r.word(llf::kPagesPerBlock);
        // LoadLlfConfig runs with 128 pages in the shared record. The real count has to return
        // right after it, as other code reads the same record.
        r.setWord(llf::kPagesPerBlock, 128);
        LoadLlfConfig();
        r.setWord(llf::kPagesPerBlock, pages);
        ResetTaskDefaults();
    }
    planeOffset_ = 0;
    writeReg32(0xFC4014, 0x42);
    // Bit 5 of word 48 is held at 0 during the search; the unchanged word is written back after
    // the loops.
    writeReg32(0xFC4080, r.word(48) & ~0x20u);
    writeReg32(reg::kCodePulse, 1);
    writeReg32(reg::kCodePulse, 0);

    const int positions = std::min<int>(int(ceList_.size()), kMaxCes);
    // A one-plane flash has no plane-1 table to look for.
    const int planes = geo_.planeFlag ? 2 : 1;
    for (int i = 0; i < positions; ++i) {
        for (int j = 0; j < planes; ++j) {
            // Cleared before the search, so a failed read cannot leave the result of an earlier
            // run behind.
            tableFound_[std::size_t(i)][std::size_t(j)] = 0;
            defectBlock_[std::size_t(i)][std::size_t(j)] = 0xFFFF;
            // The selected line is the one 0 bit: CE 1 with plane 1 clears bit 3 and writes
            // 0xFFFFFFF7. The bit follows the CE number, while the result arrays follow the
            // position in ceList_.
            writeReg32(reg::kSelect, ~(1u << (j + 2 * ceList_[std::size_t(i)])));
            std::vector<std::uint16_t> entries;
            std::uint32_t block = 0xFFFF;
            if (!(cmForm ? readCmTableAt(entries, block) : readTableAt(i, j, entries, block))) {
                result = false;
                continue;
            }
            setBadList(i, j, entries);
            auto& counters = j == 0 ? odbtL_ : odbtH_;
            platform::putLe16(&counters[std::size_t(2 * i)], std::uint16_t(entries.size()));
            tableFound_[std::size_t(i)][std::size_t(j)] = 1;
            defectBlock_[std::size_t(i)][std::size_t(j)] = block;
        }
    }
    writeReg32(0xFC4014, 0x40);
    writeReg32(0xFC4080, r.word(48));
    writeReg32(reg::kSelect, 0);
    return result;
}

}  // namespace usb3
