/*
 * Programs and reads back the pages of each CE and plane through 0xDA commands, logs the ECC byte
 * page by page, and writes the bad blocks of each finished plane to an ODBT file. runSortingStage
 * fills a TSorting and calls runEccSorting, which reads and checks the part's parameters first,
 * because the register values, loop bounds and page mask come from them. For each plane it then
 * sets up the registers, loads the retry table if the part uses one, starts the sorter and calls
 * testPage for the selected pages. The register kSortControl holds the sorter's run state, and
 * every return after set-up has begun clears it through endRun. Errors go to the slot's record
 * through setError, while the boolean results only stop the run.
 */
#include "engines/usb3/sorting.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "base/system_logger.h"
#include "config/config_manager.h"
#include "controller/scsi_io.h"
#include "engines/usb3/engine_cdb.h"
#include "engines/usb3/engine_timing.h"
#include "engines/usb3/flash_part_parameters.h"
#include "engines/usb3/log_text.h"
#include "engines/usb3/odbt_files.h"
#include "platform/path_resolver.h"
#include "platform/program_folder.h"
#include "platform/shared_files.h"

namespace usb3 {

namespace {

// The sorter's command blocks.
namespace sortcdb {
Cdb16 setBits(std::uint32_t address, std::uint32_t mask) { return Cdb16(0xDA).at(1, 0x01).be32(2, address).be32(6, mask); }
Cdb16 clearBits(std::uint32_t address, std::uint32_t mask) { return Cdb16(0xDA).at(1, 0x02).be32(2, address).be32(6, mask); }
// The sub-code chooses the action: programPage passes 0x04 and readPageStatus 0x05. The sector
// count has a single byte, which is why parametersUsable refuses more than 255 sectors per page.
Cdb16 page(std::uint8_t sub, std::uint16_t block, std::uint16_t page, std::uint8_t sectors) {
    return Cdb16(0xDA).at(1, sub).be16(3, block).be16(5, page).at(9, sectors);
}
// The 672 equals the used length of the table readRetryTable builds: 32 header bytes plus 40 rows
// of 16. The 12 equals the number of register addresses in that header.
Cdb16 retryLevel(std::uint8_t mode, std::uint16_t rowOffset) {
    return Cdb16(0xDA).at(1, 0x15).at(2, mode).be16(5, rowOffset).be16(7, 672).at(9, 12);
}
// The offset counts 32-bit words, so the 128 words of one command are the 512 bytes that
// writeControllerTable sends.
Cdb16 controllerTable(std::uint16_t wordOffset) { return Cdb16(0xDA).at(1, 0x13).be16(3, wordOffset).at(5, 128); }
}  // namespace sortcdb

// Pattern codes of BIN_MP SORTING_PATTERN: 0 random, 1 zeros, 3 counting; 2 and any other the
// fixed AA55 seed.
std::uint8_t patternCodeOf(int pattern) {
    // Random and fixed-seed patterns share code 0x0F. What separates them is the seeds:
    // runEccSorting writes new ones before each tested page for pattern 0, and 0xAA55AA55 once per
    // plane for the fixed seed.
    switch (pattern) {
    case 0: return 0x0F;
    case 1: return 0x00;
    case 3: return 0x0E;
    default: return 0x0F;
    }
}

// A small deterministic generator, seeded per draw as the controller's pattern seeds want.
std::uint32_t draw(std::uint32_t seed) { return ((seed * 214013u + 2531011u) >> 16) & 0x7FFFu; }

// The flash parameter file is text of some hundred kilobytes; far more is no such file.
constexpr std::size_t kParameterFileLimit = 16u << 20;

// A write may take only part of the text, so the loop drops what was taken and goes on with the
// rest. A call interrupted by a signal is repeated. A result of 0 counts as a failure, since
// repeating it might never end.
bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(std::size_t(n));
    }
    return true;
}

}  // namespace

TSorting::TSorting() = default;
TSorting::~TSorting() = default;

// The count is byte 48 of the record itself. The pointer leads into this object's own storage, so
// it must not be freed or used after the object is gone.
std::uint8_t* TSorting::getIdRecord(int& count) {
    count = idRecord_[48];
    return idRecord_.data();
}

void TSorting::setOdbtPrefix(const std::filesystem::path& folder, const std::string& partNumber) {
    odbtFolder_ = folder;
    odbtPart_ = partNumber;
}

void TSorting::setCodePaths(const std::filesystem::path& common, const std::array<std::filesystem::path, 7>& banks) {
    commonPath_ = common;
    bankPaths_ = banks;
}

void TSorting::log(const std::string& text) const {
    TSystemLogger::instance().log(3, "TSorting", 0, (text + logText(" -- usb:%02X", unsigned(port_) & 0xFFu)).c_str());
}

// With overwrite the code replaces whatever the record holds; this is used for a user stop, an
// unknown flash and too many bad blocks. Otherwise an earlier code stays, so the first cause of a
// failure is the one reported. Without a record nothing is stored.
void TSorting::setError(std::uint32_t code, bool overwrite) {
    if (!info_) return;
    if (overwrite) info_->errorCode = code;
    else info_->setFirstError(code);
}

// ---- Vendor commands ------------------------------------------------------------------------

bool TSorting::carry(const Cdb16& block, std::uint8_t direction, void* data, std::uint32_t length) {
    // A command the device refused did nothing: a status it did not deliver must not read as a
    // page that passed.
    return io_ && io_->passThrough(direction, block.bytes.data(), std::uint8_t(block.bytes.size()), data, length,
                                   TScsiIo::kDefaultTimeout) &&
           io_->lastCommandGood();
}

bool TSorting::writeRegister32(std::uint32_t address, std::uint32_t value) {
    return carry(cdb::writeRegister32(address, value), TScsiIo::kDataOut, nullptr, 0);
}
bool TSorting::setRegisterBits(std::uint32_t address, std::uint32_t mask) {
    return carry(sortcdb::setBits(address, mask), TScsiIo::kDataOut, nullptr, 0);
}
bool TSorting::clearRegisterBits(std::uint32_t address, std::uint32_t mask) {
    return carry(sortcdb::clearBits(address, mask), TScsiIo::kDataOut, nullptr, 0);
}
bool TSorting::setReadRetryLevel(std::uint8_t mode, std::uint16_t rowOffset) {
    return carry(sortcdb::retryLevel(mode, rowOffset), TScsiIo::kDataOut, nullptr, 0);
}
// The cast is there because carry takes one non-const pointer for both directions; this command
// sends the 512 bytes to the device.
bool TSorting::writeControllerTable(std::uint16_t wordOffset, const std::uint8_t* data512) {
    return carry(sortcdb::controllerTable(wordOffset), TScsiIo::kDataOut, const_cast<std::uint8_t*>(data512), 512);
}
// No data goes with the command: what lands in the page depends on the pattern code and seed
// registers, so these must be written beforehand.
bool TSorting::programPage(std::uint16_t block, std::uint16_t page) {
    return carry(sortcdb::page(0x04, block, page, std::uint8_t(parameters_.sectorsPerPage())), TScsiIo::kDataOut,
                 nullptr, 0);
}
// testPage takes byte 0 of the reply as the ECC value and bit 0 of byte 1 as the failure flag. The
// reply is cleared first so that nothing from an earlier page can be read as this one's status.
bool TSorting::readPageStatus(std::uint16_t block, std::uint16_t page, std::uint8_t (&reply)[512]) {
    std::memset(reply, 0, sizeof reply);
    return carry(sortcdb::page(0x05, block, page, std::uint8_t(parameters_.sectorsPerPage())), TScsiIo::kDataIn,
                 reply, sizeof reply);
}

// ---- Parameters and pages -------------------------------------------------------------------

bool TSorting::readFlashParameters(const char* partName) {
    // A null name becomes an empty one, which matches no section, so the search below ends in the
    // logged failure.
    const std::string part = partName ? partName : "";
    // The program folder may be a group's: a link or a FIFO another member put there is no file.
    std::string why;
    const auto text = platform::readFileAt(parameterFile_, kParameterFileLimit, &why);
    if (!text) {
        log("Sorting: cannot read " + parameterFile_.string() + ": " + why);
        return false;
    }
    std::istringstream in(*text);
    // Whitespace-separated tokens of at most 255 characters.
    auto next = [&](std::string& token) {
        if (!(in >> token)) return false;
        if (token.size() > 255) token.resize(255);
        return true;
    };
    std::string token;
    bool found = false;
    // The section name only has to be a prefix of the part name, and the first match in the file
    // wins. A section [ABC] serves part ABCD_CH1, so a longer, more specific name must stand
    // before its shorter prefix. An empty name would match every part and is passed over.
    while (!found && next(token)) {
        if (token.empty() || token[0] != '[') continue;
        // For [ABC] the bracket is found at index 4, giving a length of 3 and the name ABC.
        // Without a closing bracket the rest of the token is the name.
        const std::string name = token.substr(1, token.find(']') == std::string::npos ? std::string::npos : token.find(']') - 1);
        found = !name.empty() && part.starts_with(name);
    }
    if (!found) {
        log("Sorting: no section of " + part + " in " + parameterFile_.string());
        return false;
    }
    FlashBinParameters p;
    // Three tokens stand between the section header and value 1. Values 2 to 22 each have one
    // label before them, so a complete section takes 3 + 1 + 21 * 2 = 46 tokens after its header.
    for (int skip = 0; skip < 3; ++skip)
        if (!next(token)) return false;
    for (int n = 1; n <= 22; ++n) {
        if (n > 1 && !next(token)) break;  // the label
        if (!next(token)) break;
        const int base = flashBinValueIsHex(n) ? 16 : 10;
        const char* first = token.data();
        // from_chars does not accept a 0x prefix, so it is stepped over. A bare 0x is left as it
        // is and then refused, because parsing stops at the x.
        if (base == 16 && token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) first += 2;
        std::uint64_t v = 0;
        const auto [end, ec] = std::from_chars(first, token.data() + token.size(), v, base);
        // A value of width 8 may be at most 255, so 256 is refused rather than cut down. The test
        // below also refuses signs and trailing characters, since the whole token has to be
        // consumed.
        const std::uint64_t limit = kFlashBinWidths[std::size_t(n)] == 32 ? 0xFFFFFFFFull : (1ull << kFlashBinWidths[std::size_t(n)]) - 1;
        if (ec != std::errc() || end != token.data() + token.size() || v > limit) {
            log(logText("Sorting: value %d of %s is not a %s number of %d bits: %s", n, part.c_str(),
                       base == 16 ? "hexadecimal" : "decimal", int(kFlashBinWidths[std::size_t(n)]), token.c_str()));
            return false;
        }
        p.value[std::size_t(n)] = std::uint32_t(v);
        // The member is replaced only after all 22 values have parsed, so a failed read leaves the
        // previous parameters whole.
        if (n == 22) {
            parameters_ = p;
            return true;
        }
    }
    log("Sorting: the section of " + part + " ends before its 22 values");
    return false;
}

// For the two sampled parts, pages 0 to 19 are tested and after that the first two of every four:
// 20 and 21 are, 22 and 23 are not. With 256 pages that makes 20 + 118 = 138. Any other part has
// all its pages tested. The mask must be rebuilt whenever the page count changes, as the test loop
// indexes it by page.
void TSorting::selectPages(const char* partName) {
    const std::string part = partName ? partName : "";
    const std::uint32_t pages = parameters_.pagesPerBlock();
    pageMask_.assign(pages, 0);
    const bool sampled = part.find("JS29F64G08AAME1") != std::string::npos || part.find("MT29F64G08CBAAA") != std::string::npos;
    for (std::uint32_t p = 0; p < pages; ++p) pageMask_[p] = !sampled || p < 20 || p % 4 <= 1;
}

// The CE count comes from progressInfo_, so setProgressInfo has to be called before the run. A
// part name containing _CH1 forces one plane, whatever setPlaneCount was given.
bool TSorting::identifyFlash(const char* partName) {
    bool ok = readFlashParameters(partName);
    if (ok) {
        ceCount_ = progressInfo_.ceCount;
        if (partName && std::strstr(partName, "_CH1")) planeCount_ = 1;
    }
    selectPages(partName);
    return ok;
}

// Gives the base-two logarithm of the dies per CE for the register field: 8192 blocks per CE and
// 2048 per die make a ratio of 4 and a shift of 2. Zero blocks per die is refused before the
// division. A quotient of 1, as from 3000 and 2048, is refused too, because the single-die case
// has already returned.
bool TSorting::dieRatioShift(std::uint32_t blocksPerCe, std::uint32_t blocksPerDie, std::uint32_t& shift) {
    shift = 0;
    if (blocksPerDie == 0) return false;
    if (blocksPerDie >= blocksPerCe) return true;  // one die: no ratio in the register
    const std::uint32_t ratio = blocksPerCe / blocksPerDie;
    if (ratio < 2 || !std::has_single_bit(ratio)) return false;
    shift = std::uint32_t(std::countr_zero(ratio));
    return true;
}

// Runs before any command is sent. With zero blocks or pages the loops would test nothing and the
// plane would be reported as having no bad blocks. An empty CE list is allowed, as the position
// then serves as the CE number, but a short list would be indexed past its end.
bool TSorting::parametersUsable() {
    const FlashBinParameters& p = parameters_;
    std::uint32_t shift = 0;
    const char* why = nullptr;
    if (p.blocksPerCe() == 0) why = "no blocks per CE";
    else if (p.pagesPerBlock() == 0) why = "no pages per block";
    else if (p.sectorsPerPage() == 0 || p.sectorsPerPage() > 255) why = "sectors per page outside 1 to 255";
    else if (!dieRatioShift(p.blocksPerCe(), p.blocksPerDie(), shift))
        why = "blocks per CE are no power-of-two multiple (2 or more) of the blocks per die";
    else if (ceCount_ <= 0) why = "no CE detected";
    else if (!ceNumbers_.empty() && int(ceNumbers_.size()) < ceCount_) why = "fewer CE numbers than CEs";
    if (!why) return true;
    log(logText("Sorting: parameters refused (%s): blocks %u, per die %u, pages %u, sectors %u, CEs %d", why,
               p.blocksPerCe(), p.blocksPerDie(), p.pagesPerBlock(), p.sectorsPerPage(), ceCount_));
    return false;
}

// ---- Flash interface ------------------------------------------------------------------------

bool TSorting::setupFlashInterface(const SortSetup& s) {
    const FlashBinParameters& p = parameters_;
    const std::uint32_t type = p.flashType();
    const std::uint32_t p3 = p.blocksPerCe(), p4 = p.blocksPerDie(), p5 = p.pagesPerBlock(), p6 = p.sectorsPerPage();
    std::uint32_t shift = 0;
    if (!dieRatioShift(p3, p4, shift)) return false;
    // Each size takes the code of the smallest bracket that holds it, so 12 sectors are coded like
    // 16. More than 32 sectors give 0.
    const std::uint32_t sectorCode = p6 <= 4 ? 0x2000000 : p6 <= 8 ? 0x3000000 : p6 <= 16 ? 0x4000000 : p6 <= 32 ? 0x5000000 : 0;
    // The last hex digit is the exponent of the bracket's upper bound: 4096 is 2 to the 12th and
    // gives C. The page code follows the same scheme one field higher, 256 pages giving 8.
    // Together they make 0x1208070C.
    const std::uint32_t blockCode = p4 <= 512     ? 0x12000709
                                    : p4 <= 1024  ? 0x1200070A
                                    : p4 <= 2048  ? 0x1200070B
                                    : p4 <= 4096  ? 0x1200070C
                                    : p4 <= 8192  ? 0x1200070D
                                    : p4 <= 16384 ? 0x1200070E
                                                  : 0x12000700;
    const std::uint32_t pageCode = p5 <= 32 ? 0x50000 : p5 <= 64 ? 0x60000 : p5 <= 128 ? 0x70000 : p5 <= 256 ? 0x80000 : p5 <= 512 ? 0x90000 : 0;
    bool ok = true;
    // These helpers share one flag: after the first failed command the later ones are not sent,
    // and the function returns false.
    auto w = [&](std::uint32_t a, std::uint32_t v) { ok = ok && writeRegister32(a, v); };
    auto set = [&](std::uint32_t a, std::uint32_t m) { ok = ok && setRegisterBits(a, m); };
    auto clear = [&](std::uint32_t a, std::uint32_t m) { ok = ok && clearRegisterBits(a, m); };
    // Two dies per CE and 16 sectors per page give 0x400 | 0x4000000 = 0x4000400.
    w(0xFC4044, (shift << 10) | sectorCode);
    w(0xFC405C, blockCode | pageCode);
    w(0xFC4060, p4);
    w(0xFC4064, p4);
    w(0xFC406C, 0x31);
    w(0xFC4070, 0x3B1);
    w(0xFC4078, (type & 3) ? 15 : 0);
    set(0xFC407C, 0x10);
    // Each CE has a pair of bits, which starts as 10 for plane mask 1 and 01 for mask 2. The loop
    // sets both bits of the pairs below the tested CE: for CE 2 and mask 1 the register ends as
    // 0xAAAAAAAF. For CE 0 the loop does not run.
    w(reg::kSelect, s.planeMask == 1 ? 0xAAAAAAAAu : 0x55555555u);
    for (int n = s.ce; n >= 1; --n) set(reg::kSelect, 3u << (2 * n - 2));
    clear(0xFC4088, 0x4);
    if (p.value[15] == 1) set(0xFC4088, 0x4000);
    if (p.value[15] == 2) {
        set(0xFC4088, 0x8000);
        set(0xFC4088, 0x490000);
    }
    set(0xFC4090, p.value[14]);
    if (p.value[13] != 0) {
        set(0xFC4090, 0x10);
        set(0xFC4320, 0x200);
    } else {
        // This also clears the 0x4000 or 0x8000 that value 15 may have set just above, so the two
        // steps cannot change places.
        clear(0xFC4088, 0xC000);
        set(0xFC4320, 0x100);
    }
    if (((type >> 2) & 3) == 1) set(0xFC4098, 0x2);
    if (type & 3) set(0xFC4098, 0x40);
    w(0xFC4380, p.value[16]);
    clear(0xFC4380, 0x1);
    w(0xFC4384, p.value[17]);
    w(0xFC4388, p.value[18]);
    w(0xFC438C, p.value[19]);
    w(0xFC43EC, p.value[20]);
    w(0xFC6018, 0);
    w(0xFC601C, (type & 3) ? 0 : 0x403);
    // With read retry this second write replaces the value just given to the same register.
    // 0xFC6020 is written only for parts without it.
    if (p.readRetry()) w(0xFC601C, 0x40001);
    else w(0xFC6020, 0x40000);
    w(0xFC6030, 0);
    w(0xFC6054, 0);
    w(0xFC6058, p.readRetry() ? 1 : 0);
    w(0xFC605C, 0);
    w(kPatternCode, s.patternCode);
    w(kEccLevel, s.eccLevel);
    // A plain write, so it leaves only the CE's bit set, 0x100 for CE 0 and 0x800 for CE 3. The
    // run bits 0x1 and 0x2 stay off until runEccSorting sets them after the retry table is loaded.
    w(kSortControl, 0x100u << s.ce);
    return ok;
}

// The table opens with twelve pairs of 0x02 and a register address, 24 bytes in all. The rows
// start at byte 32 and end at 672, and the gap and the tail stay zero.
std::array<std::uint8_t, 1024> TSorting::readRetryTable() {
    std::array<std::uint8_t, 1024> t{};
    const std::uint8_t addresses[12] = {0xCB, 0xCA, 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9};
    for (int i = 0; i < 12; ++i) {
        t[std::size_t(2 * i)] = 0x02;
        t[std::size_t(2 * i + 1)] = addresses[i];
    }
    // The forty rows are the retry levels of the twelve-register parts, level 1 first.
    const TwelveRegisterLevels levels = twelveRegisterRetryLevels();
    // A level table of another size would no longer match the row count that testPage steps
    // through, so the build stops here.
    static_assert(sizeof levels == 16 * kRetryRows);
    std::memcpy(t.data() + 32, levels.data(), levels.size());
    return t;
}

// The second half goes to word offset 128, which is byte 512.
bool TSorting::loadReadRetryTable() {
    const auto t = readRetryTable();
    return writeControllerTable(0, t.data()) && writeControllerTable(128, t.data() + 512);
}

bool TSorting::writeSeeds() {
    // Seeded from the time and the last value drawn, fresh for every page.
    auto seedNow = [&] {
        // The time adds at most 59 + 999 and often does not change between two calls. The last
        // value drawn is what makes the second seed differ within the same millisecond, so the
        // draw for kSeedA must be stored before the one for kSeedB.
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
        return std::uint32_t((ms / 1000) % 60 + ms % 1000) + lastRandom_;
    };
    lastRandom_ = draw(seedNow());
    if (!writeRegister32(kSeedA, lastRandom_)) return false;
    lastRandom_ = draw(seedNow());
    return writeRegister32(kSeedB, lastRandom_);
}

// ---- The run ----------------------------------------------------------------------------------

bool TSorting::stopRequested() {
    // Only the value 1 counts as a stop. The request is used up here, so a second call would not
    // see it and the caller has to end the run at once.
    if (!info_ || info_->stopRequest.load() != 1) return false;
    info_->stopRequest = 0;
    setError(kErrUserStop, true);
    return true;
}

// The result is dropped: most callers are already failing and have set their error.
void TSorting::endRun() { writeRegister32(kSortControl, 0); }

std::filesystem::path TSorting::odbtPath(int position, int plane) const {
    return odbtFolder_ / odbtFileName(odbtPart_, position, plane, port_);
}

// Named by the position in the CE list, not the CE number, and by the port counted from 1:
// position 2, plane 1 on port 0 gives EccCnt21_1.txt.
std::filesystem::path TSorting::eccLogPath(int position, int plane) const {
    return platform::findPath((platform::programFolder() / "odbt" / "2311").string()) /
           logText("EccCnt%d%d_%d.txt", position, plane, port_ + 1);
}

// Failed means a command did not go through and ends the whole run; Bad means the page still
// reports an error after the retries and only marks the block. ecc keeps the value of the last
// read in either of the other outcomes.
TSorting::PageResult TSorting::testPage(std::uint16_t block, std::uint16_t page, bool program, std::uint8_t& ecc) {
    if (program && !programPage(block, page)) {
        setError(kErrSortProgram, false);
        return PageResult::Failed;
    }
    const bool retryPart = parameters_.readRetry();
    // One counter serves both the retry levels and the plain rereads, so levels already tried use
    // up rereads as well.
    int r = 0;
    for (;;) {
        std::uint8_t reply[512];
        if (!readPageStatus(block, page, reply)) {
            setError(kErrSortRead, false);
            return PageResult::Failed;
        }
        ecc = reply[0];
        if (!(reply[1] & 1)) break;
        if (retryPart) {
            ++r;
            if (r > kRetryRows) {
                if (!setReadRetryLevel(0, 32)) return setError(kErrSortRead, false), PageResult::Failed;
            } else if (reply[0] < 0xF0) {
                if (!setReadRetryLevel(1, std::uint16_t(32 + 16 * r))) return setError(kErrSortRead, false), PageResult::Failed;
                continue;
            }
        }
        if (r < kStatusRereads) {
            ++r;
            if (!answersAtOnce(io_)) engineWait(engineTiming().sortRetryWait);
            continue;
        }
        // The retry level is the device's state, not the page's, so it is set back before leaving;
        // otherwise the next page would first be read at this page's last level.
        if (retryPart && !setReadRetryLevel(0, 32)) return setError(kErrSortRead, false), PageResult::Failed;
        return PageResult::Bad;
    }
    // A page that passed on its first read changed no level, which spares it the extra command.
    if (retryPart && r != 0 && !setReadRetryLevel(0, 32)) return setError(kErrSortRead, false), PageResult::Failed;
    return PageResult::Passed;
}

bool TSorting::runEccSorting(const char* partName, TProgressWrapper* wrapper, WrapperProgressCallback callback,
                             int start, int width, int programFlag, bool preSort) {
    TCorvaneConfigMpBin* mpBin = config_ ? config_->getMpBin() : nullptr;
    // Half of the configured pre-sort blocks, one half for each end of the plane. A negative
    // setting counts as 0.
    const std::int64_t q = mpBin ? std::max<std::int64_t>(0, mpBin->getPreSortBlocks()) / 2 : 0;
    if (!identifyFlash(partName) || !parametersUsable()) {
        setError(kErrSortUnknownFlash, true);
        return false;
    }
    const std::uint32_t blocks = parameters_.blocksPerCe();
    const std::uint32_t pages = parameters_.pagesPerBlock();
    const int planes = planeCount_;
    // Computed in 64 bits, as are the progress products below. Four CEs with two planes of 4096
    // blocks make 32768; with start 10 and width 80, block 16384 then reports 10 + 40 = 50.
    const std::uint64_t totalBlocks = std::uint64_t(ceCount_) * std::uint64_t(planes) * blocks;
    // The width is converted to unsigned for the progress value, where a negative one would become
    // huge.
    if (width < 0) width = 0;
    if (wrapper) {
        wrapper->stepTotal = 100;
        wrapper->stepsDone = 0;
    }
    const int sortPattern = mpBin ? mpBin->getSortingPattern() : 2;
    const int sortEcc = mpBin ? mpBin->getSortingEcc() : 0;
    std::uint64_t doneBlocks = 0;

    for (int position = 0; position < ceCount_; ++position) {
        // The CE number addresses the hardware, while the position names the log and ODBT files.
        const int ce = ceNumbers_.empty() ? position : ceNumbers_[std::size_t(position)];
        for (int plane = 0; plane < planes; ++plane) {
            SortSetup setup;
            setup.ce = ce;
            setup.planeMask = std::uint8_t(plane + 1);
            setup.patternCode = patternCodeOf(sortPattern);
            // The configured ECC level applies only when it is not zero and this is no pre-sort;
            // otherwise the part's own level is used.
            setup.eccLevel = std::uint8_t(sortEcc != 0 && !preSort ? sortEcc : int(parameters_.eccLevel()));
            const bool fixedSeed = sortPattern != 0 && sortPattern != 1 && sortPattern != 3;
            bool ok = true;
            if (fixedSeed) ok = writeRegister32(kSeedA, 0xAA55AA55) && writeRegister32(kSeedB, 0xAA55AA55);
            ok = ok && setupFlashInterface(setup);
            if (ok && parameters_.readRetry()) ok = loadReadRetryTable();
            // The CE bit and bit 0x1 stay set for the plane, while 0x2 is set and cleared again as
            // a pulse. All of this needs the registers and the retry table in place first.
            ok = ok && setRegisterBits(kSortControl, 0x100u << ce) && setRegisterBits(kSortControl, 0x1) &&
                 setRegisterBits(kSortControl, 0x2) && clearRegisterBits(kSortControl, 0x2);
            if (!ok) {
                log(logText("Sorting: set-up of CE %d plane %d failed", ce, plane));
                setError(kErrSortProgram, false);
                endRun();
                return false;
            }
            const std::filesystem::path logPath = eccLogPath(position, plane);
            std::error_code ec;
            // The error is not looked at here: a folder that could not be made shows up when the
            // file is opened.
            platform::makeSharedFolders(logPath.parent_path(), ec);
            // Made for the folder's group, so a later run of any of its users writes it again;
            // written through the descriptor it was opened as, never through a link put there.
            platform::Descriptor eccLog(platform::openSharedFile(logPath, O_WRONLY | O_TRUNC));
            if (!eccLog) {
                log("Sorting: cannot create " + logPath.string() + ": " + std::strerror(errno));
                setError(kErrSortFile, false);
                endRun();
                return false;
            }
            std::vector<std::uint16_t> bad;
            // A failed log write does not cut the plane short. It is remembered, and the run fails
            // once the plane's blocks are done.
            bool logged = true;
            std::uint8_t lastEcc = 0;
            std::string text;
            for (std::uint32_t b = 0; b < blocks; ++b) {
                // A pre-sort tests blocks near both ends only. The others still get a log entry,
                // filled with 00, and count towards the progress.
                const bool tested = !preSort || std::int64_t(b) < q || std::int64_t(b) > std::int64_t(blocks) - q;
                bool blockBad = false;
                text = logText("Block %u(%04Xh)\r\n", b, b);
                for (std::uint32_t p = 0; p < pages; ++p) {
                    if (tested && pageMask_[p]) {
                        if (sortPattern == 0 && !writeSeeds()) {
                            setError(kErrSortProgram, false);
                            endRun();
                            return false;
                        }
                        // Once a page of the block is bad the remaining pages are no longer
                        // programmed, but they are still read so that the log has their values.
                        const PageResult r = testPage(std::uint16_t(b), std::uint16_t(p), !blockBad && programFlag != 0, lastEcc);
                        if (r == PageResult::Failed) {
                            endRun();
                            return false;
                        }
                        blockBad = blockBad || r == PageResult::Bad;
                    }
                    if (p % 16 == 0) text += logText("%04Xh", p);
                    // A page that the mask leaves out of a tested block shows the value of the
                    // last page read before it. The column gap is wider at every eighth page.
                    text += logText(p % 8 == 0 ? "  %02X" : " %02X", tested ? lastEcc : 0);
                    // The second condition closes the last line when the page count is no multiple
                    // of 16.
                    if (p % 16 == 15 || p + 1 == pages) text += "\r\n";
                }
                logged = logged && writeAll(eccLog.get(), text);
                if (blockBad) bad.push_back(std::uint16_t(b));
                ++doneBlocks;
                if (wrapper) wrapper->stepsDone = std::int32_t(100 * doneBlocks / totalBlocks);
                if (callback)
                    callback(wrapper, start + int(std::uint64_t(width) * doneBlocks / totalBlocks), &progressInfo_);
                // A stop is looked for once per block, so the block in hand is finished and logged
                // first.
                if (stopRequested()) {
                    log(logText("Sorting stopped after block %u of CE %d plane %d", b, ce, plane));
                    endRun();
                    return false;
                }
                // More bad blocks than an ODBT file holds: the list could not be handed on.
                if (bad.size() > kOdbtMaxEntries) {
                    log(logText("Sorting: more than %zu bad blocks on CE %d plane %d", kOdbtMaxEntries, ce, plane));
                    if (info_) info_->stopRequest = 0;
                    setError(kErrSortTooManyBad, true);
                    endRun();
                    return false;
                }
            }
            // The limit is a fifth above q in whole numbers: q = 25 allows 30 bad blocks and fails
            // at 31, while q = 4 gives 48 / 10 = 4.
            if (preSort && std::int64_t(bad.size()) > q * 12 / 10) {
                log(logText("Pre-sorting: %zu bad blocks on CE %d plane %d, limit %lld", bad.size(), ce, plane,
                           static_cast<long long>(q * 12 / 10)));
                if (info_) info_->stopRequest = 0;
                setError(kErrSortTooManyBad, true);
                endRun();
                return false;
            }
            // close stands first so that the descriptor is closed even after a failed write; its
            // own result counts as well.
            logged = eccLog.close() && logged;
            // The ODBT file is written only after the whole plane has been tested and its log is
            // complete. A later failure leaves the files of the planes already finished in place.
            if (!logged || !writeOdbtFile(odbtPath(position, plane), bad)) {
                log("Sorting: cannot write " + (logged ? odbtPath(position, plane) : logPath).string());
                setError(kErrSortFile, false);
                endRun();
                return false;
            }
        }
    }
    endRun();
    return true;
}

// ---- The open-card stage ------------------------------------------------------------------------

bool runSortingStage(const SortingStageCall& call, _WrapperProgressInfo& reportInfo) {
    const std::filesystem::path prefix(call.odbtPrefix);
    TSorting sorting;
    sorting.setScsiIo(call.engine.scsiIo());
    sorting.setMpInfo(call.info);
    // The engine's configuration comes first, and the slot's is used when the engine has none.
    sorting.setConfig(call.engine.getConfig() ? call.engine.getConfig() : (call.info ? call.info->config : nullptr));
    sorting.setUsbIndex(call.engine.usbIndex());
    sorting.setParameterFile(call.binConfig);
    // The prefix is a path whose last component is the part's name: odbt/ABC splits into the
    // folder odbt and the name ABC.
    sorting.setOdbtPrefix(prefix.parent_path(), prefix.filename().string());
    sorting.setProgressInfo(*call.engine.progressInfo());
    sorting.setCeNumbers(call.engine.ceList());
    sorting.setPlaneCount(call.engine.geometry().planeFlag ? 2 : 1);
    bool ok = false;
    try {
        ok = sorting.runEccSorting(call.info ? call.info->partName : "", call.wrapper, call.callback, call.start,
                                   call.width, 1, call.preSort);
    } catch (...) {
        // An exception, such as one for lack of memory, ends as a failed stage and does not reach
        // the caller.
        ok = false;
    }
    // Copied back after a failure too, so the caller sees the sorter's progress record in either
    // case.
    reportInfo = *sorting.progressInfo();
    return ok;
}

}  // namespace usb3
