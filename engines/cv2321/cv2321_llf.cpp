/*
 * Prepares a flash device behind a USB controller by sending vendor SCSI commands, all of which
 * pass through one function that checks both transport and command status. Identification has to
 * come first, because it fills the ID table, the part number and the geometry that the code
 * download, erase, scan and listing stages read. Erase, bad-column scan and bad-block listing
 * share one request block: each clears it, sets the fields that stay constant, then changes a few
 * fields per run and sends it to the controller's mailbox. The column scan fills the table that
 * later configuration loads carry, and also updates the geometry. Stages return false on failure,
 * and the first recorded error code is the one kept.
 */
#include "engines/cv2321/cv2321_llf.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "engines/cv2321/engine_log.h"
#include "controller/scsi_io.h"
#include "engines/cv2321/bad_block_list.h"
#include "engines/cv2321/code_bank.h"
#include "platform/path_resolver.h"
#include "platform/shared_files.h"
#include "platform/byte_order.h"

namespace cv2321 {
namespace {

constexpr std::uint8_t kIn = TScsiIo::kDataIn;
constexpr std::uint8_t kOut = TScsiIo::kDataOut;
// Chip-enable masks are active low: a clear bit turns a position on, so all ones means none, and
// 0xFFFFFFFE leaves only position 0 on.
constexpr std::uint32_t kAllChipEnablesOff = 0xFFFFFFFF;
constexpr std::uint32_t kFirstPositionOn = 0xFFFFFFFE;
// Upper limit of blocks covered by one erase or listing request. Both stages shorten it when fewer
// blocks remain.
constexpr int kRun = 16;

std::string hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
}

}  // namespace

// The id is the last path component of the three data folders. The program folder is passed on
// without it, since the bad-column reports are looked up directly under that folder.
TEngineFolders engineFolders(const std::filesystem::path& program, const std::string& id) {
    auto find = [&](const char* folder) { return platform::findPath((program / folder / id).string()); };
    return {find("FlashList"), find("CodeBank"), find("Odbt"), program};
}

// 0xFF marks the table as empty, so a configuration block built before any column scan carries all
// ones in its bad-column part.
CCV2321LLF::CCV2321LLF() { badColumns_.fill(0xFF); }

// Out-of-range indexes are clamped rather than refused: -1 gives record 0 and 20 gives record 15,
// at byte offset 240. The caller's index is left unchanged.
std::uint8_t* CCV2321LLF::getIdRecord(int& index) {
    const int i = std::clamp(index, 0, 15);
    return &idRecords_[std::size_t(i) * 16];
}

// ---- Commands --------------------------------------------------------------------------------

bool CCV2321LLF::carry(const Cdb16& block, std::uint8_t direction, void* data, std::uint32_t length) {
    // True only if a device is attached, the transfer went through and the device reported good
    // status. The three failures look the same to the caller.
    if (!io_) return false;
    if (!io_->passThrough(direction, block.bytes.data(), 16, data, length, kTimeoutSeconds)) return false;
    return io_->lastCommandGood();
}

bool CCV2321LLF::WriteRegister(std::uint32_t address, std::uint32_t value) {
    return carry(usb3::cdb::writeRegister32(address, value), kOut, nullptr, 0);
}

bool CCV2321LLF::ReadMemory(std::uint32_t address, void* buffer, int length) {
    return carry(usb3::cdb::readRegister(address), kIn, buffer, std::uint32_t(length));
}

// The four bytes arrive least significant first, so 14 9E 01 3F becomes 0x3F019E14. On failure the
// caller's value is not touched.
bool CCV2321LLF::ReadRegister(std::uint32_t address, std::uint32_t& value) {
    std::uint8_t bytes[4] = {};
    if (!ReadMemory(address, bytes, 4)) return false;
    value = platform::le32(bytes);
    return true;
}

bool CCV2321LLF::ResetFlash() { return carry(usb3::cdb::flashReset(), kIn, nullptr, 0); }

bool CCV2321LLF::ReadFlashIdTable(void* buffer, int length) {
    return carry(Cdb16(0xC8), kIn, buffer, std::uint32_t(length));
}

// The const_cast is needed because one data pointer serves both directions; with kOut the buffer
// is a source.
bool CCV2321LLF::WritePageBuffer(const void* buffer, int length, int selector) {
    return carry(usb3::cdb::llfConfig(std::uint32_t(length), std::uint8_t(selector)), kOut, const_cast<void*>(buffer),
                 std::uint32_t(length));
}

// The command carries the length as a count of 512-byte sectors in one byte, so length has to be a
// multiple of 512: 18432 bytes is sent as 36. Callers round up beforehand.
bool CCV2321LLF::ReadPageBuffer(void* buffer, int length, int selector) {
    return carry(Cdb16(0xE6).at(1, std::uint8_t(length / 512)).at(2, std::uint8_t(selector)), kIn, buffer,
                 std::uint32_t(length));
}

// Takes no length: the buffer must hold at least TLlfRequest::kSize bytes.
bool CCV2321LLF::WriteBlock64(const void* buffer, std::uint32_t address) {
    return carry(usb3::cdb::flashTask(address), kOut, const_cast<void*>(buffer), TLlfRequest::kSize);
}

bool CCV2321LLF::DownloadCode(const void* buffer, int length, int selector) {
    return carry(usb3::cdb::downloadCode().at(1, std::uint8_t(selector)), kOut, const_cast<void*>(buffer),
                 std::uint32_t(length));
}

// The encoded block also draws on the flash-ID table, so IdentifyFlash must have filled that table
// before any request is sent.
bool CCV2321LLF::SendLlfRequest() {
    const TLlfRequest::Block block = request_.encode(idTable_.data());
    return WriteBlock64(block.data(), reg::kMailbox);
}

// Sends a one-off request without disturbing the fields a stage has built up in request_. The
// shared block is put back whether or not the send succeeds.
bool CCV2321LLF::sendOwnRequest(const TLlfRequest& own) {
    const TLlfRequest kept = request_;
    request_ = own;
    const bool ok = SendLlfRequest();
    request_ = kept;
    return ok;
}

// Takes a position in the list of present chip enables, not the chip-enable number itself. Each
// number owns two bits and the lower one is cleared: number 3 gives ~(1 << 6), or 0xFFFFFFBF. The
// position is not range-checked, so it must be below ceCount().
bool CCV2321LLF::selectChipEnable(int position) {
    return WriteRegister(reg::kCeSelect, ~(1u << (2 * geometry_.ces[std::size_t(position)])));
}

bool CCV2321LLF::releaseChipEnable() { return WriteRegister(reg::kCeSelect, 0); }

// ---- Outcome and logs ------------------------------------------------------------------------

bool CCV2321LLF::fail(std::uint32_t code, const std::string& why) {
    // Only the first failure is stored, so a later one that follows from it cannot hide the cause.
    // Every failure is still logged, and the constant false result lets callers write "return
    // fail(...)".
    if (error_ == 0) {
        error_ = code;
        errorText_ = why;
    }
    log("Open card fail " + hex(code) + ": " + why);
    return false;
}

void CCV2321LLF::log(const std::string& text) const {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, " -- usb:%02X", port_);
    engineLog("CCV2321LLF", text + suffix);
}

std::string CCV2321LLF::slotSuffix() const {
    char s[16];
    std::snprintf(s, sizeof s, "usb%02X", port_);
    return s;
}

// Best effort: a missing folder, a failed open or a write error ends quietly, so a report file can
// never make a formatting stage fail.
void CCV2321LLF::writeDiagnostic(const std::filesystem::path& file, const std::uint8_t* data, std::size_t size) const {
    std::error_code ec;
    if (!std::filesystem::is_directory(file.parent_path(), ec)) return;
    // Made for the folder's group, so a later run of any of its users writes it again.
    const int fd = platform::openSharedFile(file, O_WRONLY | O_TRUNC);
    if (fd < 0) return;
    // write may accept fewer bytes than asked, so the loop continues from the last byte taken. An
    // interrupted call is repeated; any other error or a zero result stops it.
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += std::size_t(n);
    }
    ::close(fd);
}

// ---- Identification --------------------------------------------------------------------------

bool CCV2321LLF::searchLlfConfig(const char* partName) {
    // The selection also receives both configuration images, which later steps read. The
    // configuration kind is stored even without a match, but the part number changes only when a
    // record was found.
    TLlfSelection s = selectLlfConfig(folders_.flashList, idText_, partName, normal_, eightLc_);
    for (const std::string& why : s.why) log("LLF record refused: " + why);
    configKind_ = s.kind;
    if (s.matches == 0) return false;
    partNumber_ = s.partNumber;
    return true;
}

// Reads the ID table, finds the matching configuration record and derives the geometry from it. A
// null part name is treated as an empty one.
bool CCV2321LLF::IdentifyFlash(const char* partName) {
    const char* part = partName ? partName : "";
    std::uint32_t control = 0, status = 0, mode = 0;
    // The old values are kept in control, status and mode so they can be written back after the ID
    // read. The chain stops at the first command that fails.
    if (!ReadRegister(reg::kFlashControl, control) || !WriteRegister(reg::kFlashControl, control | 0x800000) ||
        !ReadRegister(reg::kFlashStatus, status) || !WriteRegister(reg::kFlashStatus, status | 0x30000) ||
        !ReadRegister(reg::kRegisterPairA, mode) || !WriteRegister(reg::kRegisterPairA, 0))
        return fail(kErrIdCommand, "the flash interface registers do not answer");
    idTable_.fill(0);
    // The result is held back instead of tested at once, so the three registers are restored even
    // when the table could not be read.
    const bool read = ReadFlashIdTable(idTable_.data(), int(idTable_.size()));
    if (!WriteRegister(reg::kFlashControl, control) || !WriteRegister(reg::kFlashStatus, status) ||
        !WriteRegister(reg::kRegisterPairA, mode) || !read)
        return fail(kErrIdCommand, "the flash-ID table cannot be read");
    const std::vector<int> ces = presentChipEnables(idTable_.data());
    idText_ = flashIdText(idTable_.data());

    bool matched = searchLlfConfig(part);
    if (!matched) {
        // One flash reset, then the same ID once more.
        std::uint32_t c = 0, m = 0;
        if (!ReadRegister(reg::kFlashControl, c) || !WriteRegister(reg::kFlashControl, c | 0x800000) ||
            !ReadRegister(reg::kRegisterPairA, m) || !WriteRegister(reg::kRegisterPairA, 0) ||
            !WriteRegister(reg::kInterface, 0x31) || !WriteRegister(reg::kResetControl, 0) || !ResetFlash() ||
            !WriteRegister(reg::kResetControl, 6))
            return fail(kErrIdCommand, "the flash reset is not carried");
        matched = searchLlfConfig(part);
    }
    if (!matched)
        return fail(kErrNoLlfRecord, "no LLF configuration record for flash " + idText_ + " part \"" + part + "\"");

    // The geometry comes from the image of the kind that matched, while the register pair below is
    // taken from both images.
    TConfigImage& image = configKind_ == ConfigKind::Normal ? normal_ : eightLc_;
    const std::string why = deriveGeometry(configKind_, ces, image, geometry_);
    if (!why.empty()) return fail(kErrGeometry, why);
    progress_.ceCount = geometry_.ceCount();

    if (!WriteRegister(reg::kConfigMatch, 0x60)) return fail(kErrIdCommand, "the configuration match is not carried");
    // Bit 1 of an image's first pair value decides whether its pair is written, and for the 8LC
    // image flag 0x20 suppresses it. The normal image comes second, so its values remain when both
    // qualify.
    const std::uint32_t w76 = eightLc_.u32(img::kRegisterPairA);
    if ((w76 & 2) && !(eightLc_.u32(img::kFlags260) & 0x20))
        if (!WriteRegister(reg::kRegisterPairA, w76) || !WriteRegister(reg::kRegisterPairB, eightLc_.u32(img::kRegisterPairB)))
            return fail(kErrIdCommand, "the register pair is not carried");
    const std::uint32_t n76 = normal_.u32(img::kRegisterPairA);
    if (n76 & 2)
        if (!WriteRegister(reg::kRegisterPairA, n76) || !WriteRegister(reg::kRegisterPairB, normal_.u32(img::kRegisterPairB)))
            return fail(kErrIdCommand, "the register pair is not carried");
    log("Flash " + idText_ + " " + partNumber_ + ", " + std::to_string(geometry_.ceCount()) + " CE, layout kind " +
        std::to_string(geometry_.layoutKind));
    return true;
}

// ---- Code download and set-up ----------------------------------------------------------------

bool CCV2321LLF::DownloadCodeBank() {
    // Depends on the part number found by IdentifyFlash. The strobe is pulsed before the first
    // download and again after the last.
    codeBankSub_ = codeBankSubfolder(partNumber_);
    if (!StrobeControl()) return fail(kErrCodeDownload, "strobe not carried");
    std::vector<std::uint8_t> code;
    if (!readFileChunk(dataFile(folders_.codeBank, codeBankSub_ + "\\common.bin.exp"), 0, kDownloadSize, code))
        return fail(kErrMissingFile, "no " + codeBankSub_ + "\\common.bin.exp in " + folders_.codeBank.string());
    if (!DownloadCode(code.data(), int(code.size()), 1)) return fail(kErrCodeDownload, "common code not carried");
    // The second bank is optional: if its file cannot be read, the step is skipped without an
    // error and no start request is sent. A bank that was read but not accepted by the device does
    // fail.
    if (readFileChunk(dataFile(folders_.codeBank, codeBankSub_ + "\\bank2.bin.exp"), 0, kDownloadSize, code)) {
        if (!DownloadCode(code.data(), int(code.size()), 0)) return fail(kErrCodeDownload, "bank 2 not carried");
        TLlfRequest start;
        start.operation = kOpStartCode;
        if (!sendOwnRequest(start)) return fail(kErrCodeDownload, "code start not carried");
    }
    if (!StrobeControl()) return fail(kErrCodeDownload, "strobe not carried");
    return true;
}

// Writes the table in order and stops at the first register that fails, then sends the set-up
// request. It returns false without recording an error code, so that is left to the caller.
bool CCV2321LLF::InitFlashInterface() {
    static const std::pair<std::uint32_t, std::uint32_t> kSetup[] = {
        {0xFC407C, 0x31}, {0xFC4088, 0x3F019E14}, {0xFC408C, 3},      {0xFC4090, 0x16},
        {0xFC4320, 0x200}, {0xFC4380, 0},         {0xFC4384, 0},      {0xFC4388, 0},
        {0xFC438C, 0},    {0xFC43EC, 0x7F00},     {0xFC6020, 0x40000},
    };
    for (auto [address, value] : kSetup)
        if (!WriteRegister(address, value)) return false;
    TLlfRequest setup;
    setup.operation = kOpInterfaceSetup;
    setup.interfaceValue = kInterfaceSetupValue;
    return sendOwnRequest(setup);
}

bool CCV2321LLF::SetFlashTiming() {
    if (!WriteRegister(reg::kSubPlaneA, 0x04000000) || !WriteRegister(reg::kSubPlaneB, 0x1207071F)) return false;
    TLlfRequest setup;
    setup.operation = kOpInterfaceSetup;
    setup.interfaceValue = kInterfaceSetupValue;
    return sendOwnRequest(setup);
}

// A pulse of 1 then 0. If the first write fails, the second is not attempted.
bool CCV2321LLF::StrobeControl() { return WriteRegister(reg::kStrobe, 1) && WriteRegister(reg::kStrobe, 0); }

// Layout kind 0 packs the normal image followed by the 8LC image; other kinds pack the 8LC image
// alone. Whatever space is left is filled from the start of the bad-column table, so the images
// together must not exceed kFlashConfigSize.
std::array<std::uint8_t, kFlashConfigSize> CCV2321LLF::flashConfigBlock() const {
    std::array<std::uint8_t, kFlashConfigSize> block{};
    std::size_t at = 0;
    auto append = [&](const std::uint8_t* data, std::size_t n) {
        std::memcpy(&block[at], data, n);
        at += n;
    };
    if (geometry_.layoutKind == 0) {
        append(normal_.data(), kNormalImageSize);
        append(eightLc_.data(), kEightLcImageSize);
    } else {
        append(eightLc_.data(), kEightLcImageSize);
    }
    append(badColumns_.data(), kFlashConfigSize - at);
    return block;
}

// The order matters: the data must be in the page buffer before the load request refers to it, and
// the strobe follows only if both succeeded.
bool CCV2321LLF::SendFlashConfig() {
    const auto block = flashConfigBlock();
    TLlfRequest load;
    load.step = kStepConfigLoad;
    load.layoutKind = geometry_.layoutKind;
    return WritePageBuffer(block.data(), int(block.size()), 0) && sendOwnRequest(load) && StrobeControl();
}

// Run after ScanBadColumns for the table to hold real records. It uses buffer selector 2, where
// the configuration load uses 0, and bytes not covered by the copied data stay 0xFF.
bool CCV2321LLF::SendBadColumnTable() {
    std::array<std::uint8_t, kBadColumnBlockSize> block;
    block.fill(0xFF);
    // For kind 0 the whole configuration block is sent, with the bad columns at its end. The
    // returned temporary lives until the copy statement finishes, so its pointer is valid
    // throughout.
    if (geometry_.layoutKind == 0)
        std::memcpy(block.data(), flashConfigBlock().data(), kFlashConfigSize);
    else
        std::memcpy(block.data(), badColumns_.data(), kBadColumnTableSize);
    TLlfRequest load;
    load.step = kStepBadColumnLoad;
    load.layoutKind = geometry_.layoutKind;
    return WritePageBuffer(block.data(), int(block.size()), 2) && sendOwnRequest(load) && StrobeControl();
}

// ---- Erase -----------------------------------------------------------------------------------

bool CCV2321LLF::EraseAllBlocks() {
    const TFlashGeometry& g = geometry_;
    request_.clear();
    request_.step = kStepErase;
    request_.layoutKind = g.layoutKind;
    request_.plane = std::uint8_t(g.planeShift);
    // Blocks to address on each chip enable: 1024 blocks per group with shifts 1 and 0 gives 2048.
    // A sub-plane difference of 1 later doubles that to 4096.
    std::uint32_t count = g.blocksPerGroup << (g.groupShiftA + g.groupShiftB);
    const std::uint32_t slc = slcBlockCount(g, eightLc_);

    // With a sub-plane, the controller's plane registers address the sub-planes while erasing.
    const bool subPlanes = g.subPlaneShift != 0 && g.subPlaneShift != g.planeShift;
    // The original register values are kept here so they can be written back once every chip
    // enable is erased.
    std::uint32_t kept44 = 0, kept5c = 0, kept60 = 0;
    if (subPlanes) {
        const std::uint32_t d = g.subPlaneDiff();
        if (!ReadRegister(reg::kSubPlaneA, kept44) || !WriteRegister(reg::kSubPlaneA, kept44 & ~0xFFu) ||
            !ReadRegister(reg::kSubPlaneB, kept5c))
            return fail(kErrErase, "plane registers not carried");
        // The top byte is kept and d is added to each of the three lower bytes on its own, with no
        // carry between them. With d = 1, 0x1207071F becomes 0x12080820.
        std::uint32_t v = kept5c & 0xFF000000u;
        for (int b = 0; b < 3; ++b) v |= (((kept5c >> (8 * b)) + d) & 0xFF) << (8 * b);
        if (!WriteRegister(reg::kSubPlaneB, v) || !ReadRegister(reg::kSubPlaneC, kept60) ||
            !WriteRegister(reg::kSubPlaneC, kept60 << d))
            return fail(kErrErase, "plane registers not carried");
        count <<= d;
    }
    if (!WriteRegister(reg::kCeEnable, kFirstPositionOn)) return fail(kErrErase, "chip-enable mask not carried");
    std::uint32_t run = kRun;
    for (int i = 0; i < g.ceCount(); ++i) {
        if (!selectChipEnable(i)) return fail(kErrErase, "chip-enable select not carried");
        // With 40 blocks the first chip enable gets runs of 16, 16 and 8. The next one starts with
        // a run of 8 and needs five requests, still covering every block once.
        for (std::uint32_t a = 0; a < count; a += run) {
            run = std::min(run, count - a);  // a shorter last run stays for the rest of the stage
            // Both SLC fields are reset for each run, since request_ keeps the previous run's
            // values. The run's first block decides for the whole run, and kinds other than 1 and
            // 2 send no SLC command.
            request_.slc1 = request_.slc2 = 0;
            if (a < slc && g.slcKind == 1) request_.slc1 = kSlcPrefix;
            if (a < slc && g.slcKind == 2) {
                request_.slc1 = kSlcEnter;
                request_.slc2 = kSlcLeave;
            }
            request_.block = std::uint16_t(a);
            request_.runLength = std::uint8_t(run);
            if (!SendLlfRequest()) return fail(kErrErase, "erase of block " + std::to_string(a) + " not carried");
        }
        if (!releaseChipEnable()) return fail(kErrErase, "chip-enable release not carried");
    }
    if (!WriteRegister(reg::kCeEnable, kAllChipEnablesOff)) return fail(kErrErase, "chip-enable mask not carried");
    if (subPlanes && (!WriteRegister(reg::kSubPlaneA, kept44) || !WriteRegister(reg::kSubPlaneB, kept5c) ||
                      !WriteRegister(reg::kSubPlaneC, kept60)))
        return fail(kErrErase, "plane registers not restored");
    return true;
}

// ---- Bad columns -----------------------------------------------------------------------------

bool CCV2321LLF::ScanBadColumns() {
    const TFlashGeometry& g = geometry_;
    // The page length and unit layout come from the 8LC image whichever configuration kind
    // matched.
    const std::uint32_t length = eightLc_.u16(img::kPageDataLength);
    const std::vector<std::uint32_t> layout = unitLayout(eightLc_, g.sectorShift);
    if (layout.empty()) return fail(kErrBadColumns, "the 8LC image names a unit layout the scan does not know");
    if (g.unitsPerPage() > kMaxUnitsForBadColumns) return fail(kErrBadColumns, "more units a page than a record holds");
    if (length == 0 || (length + 511) / 512 > 255) return fail(kErrBadColumns, "page data length " + std::to_string(length));
    // Earlier results are dropped only after the checks above pass, so a refused scan leaves the
    // old table intact.
    badColumns_.fill(0xFF);
    request_.clear();
    request_.step = kStepBadColumnScan;
    request_.pageDataLength = std::uint16_t(length);
    // Turns on all present positions at once, unlike the erase: four chip enables give 0xFFFFFFF0.
    if (!WriteRegister(reg::kCeEnable, ~((1u << g.ceCount()) - 1))) return fail(kErrBadColumns, "chip-enable mask not carried");
    for (int i = 0; i < g.ceCount(); ++i) {
        if (!selectChipEnable(i)) return fail(kErrBadColumns, "chip-enable select not carried");
        for (std::uint32_t p = 0; p < (1u << g.planeShift); ++p)
            if (!scanChipEnablePlane(i, p, length, layout)) return false;
        if (!releaseChipEnable()) return fail(kErrBadColumns, "chip-enable release not carried");
    }
    if (!WriteRegister(reg::kCeEnable, kAllChipEnablesOff) || !releaseChipEnable())
        return fail(kErrBadColumns, "chip-enable mask not carried");
    return true;
}

// Scans one plane of the chip enable that the caller has already selected, using the step and page
// length the caller put in request_. The result goes to the bad-column table and to the geometry's
// sector row for that chip enable and plane.
bool CCV2321LLF::scanChipEnablePlane(int i, std::uint32_t p, std::uint32_t length, const std::vector<std::uint32_t>& layout) {
    const TFlashGeometry& g = geometry_;
    request_.plane = std::uint8_t(p);
    // Rounded up to whole sectors because the page buffer is read in units of 512: 18336 bytes
    // needs 36 sectors, or 18432 bytes. Only the first length bytes are evaluated.
    std::vector<std::uint8_t> status((length + 511) / 512 * 512, 0);
    if (!SendLlfRequest() || !ReadPageBuffer(status.data(), int(status.size()), 0))
        return fail(kErrBadColumns, "scan of CE " + std::to_string(g.ces[std::size_t(i)]) + " plane " + std::to_string(p) +
                                        " not carried");
    const TBadColumnRecord r = buildBadColumnRecord(status.data(), length, layout, g.sectorsPerPage());
    // The slot is chosen by position i, whereas the log names the real chip-enable number from
    // g.ces.
    std::memcpy(&badColumns_[badColumnRecordOffset(g.sectorsPerPage(), i, int(p))], r.record.data(), r.record.size());
    // Units whose bad columns did not fit in the record are passed along, so the sector row can
    // leave them out.
    const auto row = rowAfterScan(r.record, g.unitsPerPage(), r.unrecordedUnits);
    std::memcpy(geometry_.sectorRow(i, int(p)), row.data(), row.size());
    if (!r.unrecordedUnits.empty())
        log(std::to_string(r.columns.size()) + " bad columns on CE " + std::to_string(g.ces[std::size_t(i)]) +
            ": units beyond the record left out");

    char name[96];
    const std::filesystem::path folder = platform::findPath((folders_.program / "BadCol").string());
    const std::string tag = "_L_" + slotSuffix();
    std::snprintf(name, sizeof name, "%s_CE%d_P%u_BadColInfo", partNumber_.c_str(), i, p);
    writeDiagnostic(folder / (name + tag), status.data(), length);
    std::snprintf(name, sizeof name, "%s_CE%d_P%u_BadColNo", partNumber_.c_str(), i, p);
    writeDiagnostic(folder / (name + tag), r.list.data(), r.list.size());
    std::snprintf(name, sizeof name, "%s_CE%dP%u_g8BCMTable", partNumber_.c_str(), i, p);
    writeDiagnostic(folder / (name + tag), r.record.data(), r.record.size());
    return true;
}

// ---- Bad-block lists -------------------------------------------------------------------------

bool CCV2321LLF::BuildODBT() {
    // Asks the controller for a report on each run of blocks and collects the bad ones into one
    // list per chip-enable position.
    const TFlashGeometry& g = geometry_;
    request_.clear();
    request_.step = kStepBadBlocks;
    request_.layoutKind = g.layoutKind;
    request_.page = g.pageCountLimit;
    request_.plane = 0;
    request_.subPlaneShift = std::uint8_t(g.subPlaneShift);
    if (!WriteRegister(reg::kCeEnable, kFirstPositionOn)) return fail(kErrBadBlockLists, "chip-enable mask not carried");
    // Replaces any lists from an earlier run with empty ones, indexed by position.
    lists_.assign(std::size_t(g.ceCount()), {});
    std::uint32_t run = kRun;
    const std::uint32_t groups = 1u << (g.groupShiftA + g.groupShiftB);
    for (int j = 0; j < g.ceCount(); ++j) {
        std::vector<std::uint16_t>& list = lists_[std::size_t(j)];
        if (!selectChipEnable(j)) return fail(kErrBadBlockLists, "chip-enable select not carried");
        for (std::uint32_t k = 0; k < groups; ++k) {
            // Groups start at a power-of-two spacing that can be wider than their contents. With a
            // span shift of 10 and a plane shift of 1, group 1 starts at block 2048; if a group
            // holds 2000 blocks it ends before 4048, and the gap up to 4096 is skipped.
            const std::uint32_t first = k << (g.groupSpanShift + g.planeShift), end = first + g.groupBlocks();
            for (std::uint32_t l = first; l < end; l += run) {
                // A shortened run carries over to later groups and chip enables, as in the erase.
                // The step equals the run just sent, so each group is covered without overlap.
                run = std::min(run, end - l);
                request_.block = std::uint16_t(l);
                request_.runLength = std::uint8_t(run);
                std::array<std::uint8_t, kRunReportSize> report;
                // Cleared to 0xFF for each run, so nothing from the previous report can be taken
                // for this one.
                report.fill(0xFF);
                if (!SendLlfRequest() || !ReadMemory(reg::kRunReport, report.data(), int(report.size())))
                    return fail(kErrBadBlockLists, "run report of block " + std::to_string(l) + " not carried");
                std::string why;
                // The report is read against its group, the group's first block, the run's first
                // block and the run length. A report that is refused ends the stage with the
                // reason given in why.
                if (!appendRunReport(report.data(), {k, first, l, run, g.blocksPerGroup << g.planeShift}, list, &why))
                    return fail(kErrBadBlockLists, why);
            }
        }
        if (!releaseChipEnable()) return fail(kErrBadBlockLists, "chip-enable release not carried");
        // The list stays in lists_ as well, so the file is only a copy and failing to write it
        // does not stop the stage.
        const auto file = encodeListFile(list);
        char name[96];
        std::snprintf(name, sizeof name, "%s_CE%d_L_%s.ODBT", partNumber_.c_str(), j, slotSuffix().c_str());
        writeDiagnostic(folders_.odbt / name, file.data(), file.size());
        log("CE " + std::to_string(g.ces[std::size_t(j)]) + ": " + std::to_string(list.size()) + " bad blocks");
    }
    if (!WriteRegister(reg::kCeEnable, kAllChipEnablesOff)) return fail(kErrBadBlockLists, "chip-enable mask not carried");
    return true;
}

}  // namespace cv2321
