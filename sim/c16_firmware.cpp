#include "sim/c16_firmware.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "platform/ini_profile.h"
#include "platform/program_folder.h"
#include "sim/bytes.h"
#include "sim/cmd_vendor.h"
#include "sim/sim_device.h"

namespace sim {
namespace c16 {
namespace {
using platform::DataDirection;

constexpr std::uint64_t kUser = 0, kDownload = 1, kCode = 2;
enum Tag : std::uint64_t { kUnknownCode = 0, kEraseCode, kSort1Code, kSort2Code, kSearchCode };
enum Job : std::uint64_t { kNoJob = 0, kEraseJob, kLlfJob, kSortJob, kSearchJob };
constexpr std::uint64_t kForever = UINT64_MAX;
constexpr std::uint16_t kResultOk = 0x6567;
constexpr std::uint8_t kSystemExtras[4] = {0x00, 0x00, 0x03, 0xFA};
constexpr std::uint16_t kExtraGate = 0x3F04;
// Registers the raw-access save changes and the restore must bring back.
constexpr std::uint16_t kRawAccessRegisters[] = {0x3919, 0x3923, 0x3937, 0x3945};

const char* jobName(std::uint64_t job) {
    switch (job) {
    case kEraseJob: return "erase";
    case kLlfJob: return "llf";
    case kSortJob: return "sort";
    case kSearchJob: return "search";
    default: return "none";
    }
}

std::uint64_t& value(SimDevice& d, const char* name) { return d.state().values[name]; }

// A poll count of the profile; "forever" never ends.
std::uint64_t polls(const SimDevice& d, const char* key, std::uint64_t def) {
    if (equalsNoCase(trim(d.profile().raw.get("TIMING", key)), "forever")) return kForever;
    return d.profile().raw.getUInt("TIMING", key, def);
}

std::uint64_t knob(const SimDevice& d, const char* section, const char* key, std::uint64_t def) {
    return d.profile().raw.getUInt(section, key, def);
}

// Second-channel flag the device shows in C8: an odd group is populated.
int secondChannel(const SimDevice& d) {
    for (int g : d.profile().groups)
        if (g % 2 == 1) return 1;
    return 0;
}

const std::vector<std::uint8_t>* flashParameters(SimDevice& d) {
    auto it = d.state().blobs.find("LLF_BLOCK");
    return it != d.state().blobs.end() && it->second.size() >= 512 ? &it->second : nullptr;
}

// The page step and pages per block of a flash parameter block; the NAND's page when none.
struct Step {
    std::uint64_t sectors = 0;  // S
    std::uint64_t pages = 0;    // pages per block
    std::uint64_t blockSectors() const { return sectors * pages; }
};

Step stepOf(SimDevice& d, const std::vector<std::uint8_t>* b) {
    if (!b) return {std::uint64_t(d.nand().sectorsPerPage()), std::uint64_t(d.nand().pagesPerBlock())};
    const auto& p = *b;
    unsigned shift = unsigned(secondChannel(d) + p[2] + p[0x13] + (p[0x15] & 3) + p[0x16]) % 32;
    return {std::uint64_t(1) << shift, std::uint64_t(p[0x7A]) << 8 | p[0x7B]};
}

std::uint64_t nandSectors(SimDevice& d) {
    const NandModel& n = d.nand();
    return std::uint64_t(n.ces().size()) * std::uint64_t(n.planes()) * std::uint64_t(n.blocksPerPlane()) *
           std::uint64_t(n.pagesPerBlock()) * std::uint64_t(n.sectorsPerPage());
}

// NAND block of a flat block number (the flat order of flatAddress).
BlockAddress nandBlock(SimDevice& d, std::uint64_t m) {
    const NandModel& n = d.nand();
    const std::uint64_t bpp = std::uint64_t(n.blocksPerPlane()), planes = std::uint64_t(n.planes());
    std::uint64_t ce = m / bpp / planes;
    return {ce < n.ces().size() ? n.ces()[std::size_t(ce)] : -1, int((m / bpp) % planes), int(m % bpp)};
}

std::uint64_t nandBlockCount(SimDevice& d) {
    const NandModel& n = d.nand();
    return std::uint64_t(n.ces().size()) * std::uint64_t(n.planes()) * std::uint64_t(n.blocksPerPlane());
}

// The NAND blocks a host block of `step` covers: [first, last].
std::pair<std::uint64_t, std::uint64_t> nandBlocksOf(SimDevice& d, const Step& step, std::uint64_t hostBlock) {
    const std::uint64_t nandBlockSectors = std::uint64_t(d.nand().sectorsPerPage()) * std::uint64_t(d.nand().pagesPerBlock());
    const std::uint64_t first = hostBlock * step.blockSectors();
    return {first / nandBlockSectors, (first + step.blockSectors() - 1) / nandBlockSectors};
}

bool hostBlockBad(SimDevice& d, const Step& step, std::uint64_t hostBlock) {
    auto [first, last] = nandBlocksOf(d, step, hostBlock);
    for (std::uint64_t m = first; m <= last; ++m) {
        BlockAddress b = nandBlock(d, m);
        if (!d.nand().valid(b) || d.nand().blockClass(b) != BlockClass::Good) return true;
    }
    return false;
}

// Erases a host block; false when it is (or became) bad.
bool eraseHostBlock(SimDevice& d, const Step& step, std::uint64_t hostBlock) {
    auto [first, last] = nandBlocksOf(d, step, hostBlock);
    bool ok = true;
    for (std::uint64_t m = first; m <= last; ++m) ok &= d.nand().erase(nandBlock(d, m)).ok;
    return ok;
}

std::uint64_t hostBlockCount(SimDevice& d, const Step& step) {
    return step.blockSectors() ? nandSectors(d) / step.blockSectors() : 0;
}

std::vector<std::uint8_t> sector(const std::uint8_t fill = 0x00) { return std::vector<std::uint8_t>(512, fill); }

// What a produced device loses with an erase of its flash.
void forgetProduction(SimDevice& d) {
    d.setStoreFormatted(false, 0);
    d.state().view = 0;
    for (int i = 0; i < 32; ++i) d.persistent().removeBlob("INFO." + std::to_string(i));
    d.persistent().setUInt("C16_LLF_DONE", 0);
    d.persistent().setUInt("C16_STORE_STALE", 0);
    d.persistent().setUInt("C16_SORT_R", 0);
}

void eraseAllGood(SimDevice& d) {
    for (std::uint64_t m = 0, n = nandBlockCount(d); m < n; ++m) d.nand().erase(nandBlock(d, m));
}

// --- Register pages the firmware fills ---

void fillRegisterPages(SimDevice& d, const Layout& l) {
    AddressSpace& s = d.space0();
    std::uint8_t page0[512] = {}, page1200[512] = {}, page1216[512] = {}, page121a[512] = {};
    putBe16(page0 + 82, std::uint16_t(l.systemBlock));
    page0[98] = std::uint8_t(l.superPage);
    putBe16(page0 + 159, std::uint16_t(l.pagesPerBlock));
    putBe16(page1200 + 2, std::uint16_t(l.systemBlock));
    putBe16(page1216, std::uint16_t(l.pBlock));
    putBe16(page121a, std::uint16_t(l.fdm1));
    putBe16(page121a + 2, std::uint16_t(l.fdm2));
    s.poke(0x0000, page0, sizeof page0);
    s.poke(0x1200, page1200, 16);  // the page overlaps 0x1216 and 0x121A: only its own bytes
    s.poke(0x1216, page1216, 2);
    s.poke(0x121A, page121a, 4);
}

// --- Jobs ---

void startJob(SimDevice& d, std::uint64_t job) {
    for (std::uint16_t r : kRawAccessRegisters) {
        std::uint8_t v = 0;
        d.space0().peek(r, &v, 1);
        if (v != 0) {
            char buf[48];
            std::snprintf(buf, sizeof buf, "register 0x%04X = 0x%02X", r, v);
            d.raise(event::kRawAccessNotRestored, buf);
        }
    }
    value(d, "C16_JOB") = job;
    value(d, "C16_JOB_POLLS") = 0;
    d.raise(event::kJobStarted, jobName(job));
}

void finishErase(SimDevice& d) {
    eraseAllGood(d);
    forgetProduction(d);
    d.raise(event::kJobEnded, "erase: every good block erased");
}

void failLlf(SimDevice& d, const std::string& why) {
    value(d, "LLF_RESULT") = knob(d, "LLF", "RESULT_WORD_FAIL", 0x6566);
    d.raise(event::kJobEnded, "llf failed: " + why);
}

void finishLlf(SimDevice& d) {
    const auto* params = flashParameters(d);
    if (knob(d, "LLF", "FAIL", 0) != 0) return failLlf(d, "profile");
    const Step step = stepOf(d, params);
    if (step.sectors > 128 || step.pages == 0) return failLlf(d, "page step " + std::to_string(step.sectors));
    const std::uint64_t blocks = hostBlockCount(d, step);
    std::set<std::uint64_t> bad;
    for (std::uint64_t n = 0; n < blocks; ++n)
        if (hostBlockBad(d, step, n)) bad.insert(n);
    // B: the first good block from SYSTEM_BLOCK on, below 128; then P, F1, F2.
    std::uint64_t next = knob(d, "LLF", "SYSTEM_BLOCK", 8);
    auto takeGood = [&](std::uint64_t limit) -> std::int64_t {
        for (; next < limit; ++next) {
            if (bad.count(next)) continue;
            if (!eraseHostBlock(d, step, next)) {
                bad.insert(next);
                continue;
            }
            return std::int64_t(next++);
        }
        return -1;
    };
    std::int64_t b = takeGood(std::min<std::uint64_t>(128, blocks));
    if (b < 0) return failLlf(d, "no good block for the system block below 128");
    std::int64_t p = takeGood(blocks), f1 = takeGood(blocks), f2 = takeGood(blocks);
    if (p < 0 || f1 < 0 || f2 < 0) return failLlf(d, "no good blocks for the PBlock and the FDM");
    const std::uint64_t reserved = knob(d, "LLF", "RESERVED_BLOCKS", 2);
    const std::uint64_t lost = bad.size() + 4 + reserved;
    Layout l;
    l.present = true;
    l.superPage = std::uint32_t(step.sectors);
    l.pagesPerBlock = std::uint32_t(step.pages);
    l.systemBlock = std::uint32_t(b);
    l.pBlock = std::uint32_t(p);
    l.fdm1 = std::uint32_t(f1);
    l.fdm2 = std::uint32_t(f2);
    l.usableBlocks = std::uint32_t(blocks > lost ? blocks - lost : 0);

    const std::uint64_t N = step.blockSectors();
    auto reservedBlock = [&](std::uint64_t k) {
        return k >= blocks || bad.count(k) || k == std::uint64_t(b) || k == std::uint64_t(p) || k == std::uint64_t(f1) ||
               k == std::uint64_t(f2);
    };
    auto sb = sector();
    putBe16(&sb[24], std::uint16_t(l.usableBlocks));
    const std::string signature = makerSignature(d);
    std::memcpy(&sb[227], signature.data(), std::min<std::size_t>(7, signature.size()));
    programSector(d, std::uint64_t(b) * N, sb.data(), kSystemExtras);
    auto dbt = sector(0xFF);
    for (std::uint64_t k = 0; k < 256; ++k)
        if (reservedBlock(k)) dbt[2 * k] = 0x7F;
    programSector(d, std::uint64_t(p) * N + step.sectors, dbt.data(), kSystemExtras);
    auto rbt = sector();
    for (std::uint32_t k = 0; k < 128; ++k) putBe32(&rbt[4 * k], reservedBlock(k) ? 0xFFFFFFFFu : k);
    programSector(d, std::uint64_t(p) * N + 2 * step.sectors, rbt.data(), kSystemExtras);

    PersistentState& ps = d.persistent();
    ps.setUInt("C16_LLF_DONE", 1);
    ps.setUInt("C16_LLF_S", l.superPage);
    ps.setUInt("C16_LLF_PPB", l.pagesPerBlock);
    ps.setUInt("C16_LLF_B", l.systemBlock);
    ps.setUInt("C16_LLF_P", l.pBlock);
    ps.setUInt("C16_LLF_F1", l.fdm1);
    ps.setUInt("C16_LLF_F2", l.fdm2);
    ps.setUInt("C16_LLF_U", l.usableBlocks);
    ps.setUInt("C16_STORE_STALE", 1);
    fillRegisterPages(d, l);
    value(d, "LLF_RESULT") = kResultOk;
    d.raise(event::kJobEnded, "llf: system block " + std::to_string(b) + ", PBlock " + std::to_string(p) + ", FDM " +
                                  std::to_string(f1) + " and " + std::to_string(f2) + ", " + std::to_string(l.usableBlocks) +
                                  " usable blocks");
}

std::vector<std::uint8_t> hexList(const std::string& text) {
    auto bytes = parseHexBytes(text);
    return bytes ? *bytes : std::vector<std::uint8_t>{};
}

void finishSort(SimDevice& d) {
    const Profile& p = d.profile();
    eraseAllGood(d);
    for (const auto& bad : p.badBlocks)
        if (bad.growAtErase) d.nand().markGrownBad({bad.ce, bad.plane, bad.block});
    const unsigned eccLevel = unsigned(knob(d, "FORMAT", "ECC_LEVEL", 24));
    for (const auto& w : p.weakPages)
        if (w.ecc > eccLevel) d.nand().markGrownBad({w.ce, w.plane, w.block});
    forgetProduction(d);

    const NandModel& n = d.nand();
    const std::uint64_t blocksPerChip = std::uint64_t(n.blocksPerPlane()) * std::uint64_t(n.planes());
    std::vector<std::uint8_t> option;
    if (auto it = d.state().blobs.find("OPTION_BLOCK"); it != d.state().blobs.end()) option = it->second;
    option.resize(512, 0);
    std::uint8_t result[512] = {};
    putBe16(result + 26, std::uint16_t(blocksPerChip));
    result[74] = option[6];
    result[94] = option[0];
    putBe16(result + 87, std::uint16_t(knob(d, "LLF", "SORT_WORD87", 0)));
    std::vector<std::uint64_t> badPerChip(n.ces().size(), 0);
    for (const auto& b : d.nand().badBlocks()) {
        auto idx = std::find(n.ces().begin(), n.ces().end(), b.ce) - n.ces().begin();
        if (std::size_t(idx) < badPerChip.size()) ++badPerChip[std::size_t(idx)];
    }
    for (std::size_t i = 0; i < badPerChip.size() && i < 8; ++i) putBe16(result + 0x100 + 2 * i, std::uint16_t(badPerChip[i]));
    auto groups = hexList(p.raw.get("LLF", "SORT_GROUPS2_4"));
    std::copy_n(groups.begin(), std::min<std::size_t>(groups.size(), 0x30), result + 0x110);
    d.space0().poke(0x1750, result, sizeof result);

    // The sort record block: the highest good block of the first chip, addressed as the
    // search addresses it (the flash's own page and block size).
    const Step flash{std::uint64_t(n.sectorsPerPage()), std::uint64_t(n.pagesPerBlock())};
    std::int64_t r = -1;
    for (std::int64_t k = std::int64_t(blocksPerChip) - 1; k >= 0 && r < 0; --k)
        if (!hostBlockBad(d, flash, std::uint64_t(k))) r = k;
    if (r >= 0) {
        const std::uint64_t at = std::uint64_t(r) * flash.blockSectors();
        const unsigned page = option[13];
        auto copy = std::vector<std::uint8_t>(result, result + 512);
        std::memcpy(&copy[496], "COR", 3);
        if (page != 0) programSector(d, at, sector().data(), kSystemExtras);
        programSector(d, at + std::uint64_t(page) * flash.sectors, copy.data(), kSystemExtras);
        d.persistent().setUInt("C16_SORT_R", std::uint64_t(r) + 1);
    }
    value(d, "C16_RAN_OUT") = 1;
    d.raise(event::kJobEnded, "sort: record block " + std::to_string(r));
}

void finishSearch(SimDevice& d) {
    value(d, "C16_RAN_OUT") = 1;
    value(d, "C16_SEARCH_RETURN") = polls(d, "SEARCH_RETURN_POLLS", 1) + 1;
    d.raise(event::kJobEnded, "search");
}

void finishJob(SimDevice& d) {
    const std::uint64_t job = value(d, "C16_JOB");
    value(d, "C16_JOB") = kNoJob;
    switch (job) {
    case kEraseJob: finishErase(d); break;
    case kLlfJob: finishLlf(d); break;
    case kSortJob: finishSort(d); break;
    case kSearchJob: finishSearch(d); break;
    default: break;
    }
}

std::uint64_t busyPolls(SimDevice& d, std::uint64_t job) {
    switch (job) {
    case kEraseJob: return polls(d, "ERASE_BUSY_POLLS", 3);
    case kLlfJob: return polls(d, "LLF_BUSY_POLLS", 3);
    case kSortJob: return polls(d, "SORT_POLLS", 5);
    case kSearchJob: return polls(d, "SEARCH_READY_POLLS", 2);
    default: return 0;
    }
}

// One poll of the running job: true while it is still busy after this poll.
bool advance(SimDevice& d) {
    const std::uint64_t job = value(d, "C16_JOB");
    if (job == kNoJob) return false;
    std::uint64_t& done = value(d, "C16_JOB_POLLS");
    const std::uint64_t limit = busyPolls(d, job);
    if (limit == kForever || done < limit) {
        ++done;
        return true;
    }
    finishJob(d);
    return false;
}

// --- Boot ---

bool fdmValid(SimDevice& d, const Layout& l, std::uint32_t block) {
    const std::uint64_t at = std::uint64_t(block) * l.superPage * l.pagesPerBlock;
    std::vector<std::uint8_t> image(2048);
    std::uint8_t extras[4];
    for (int i = 0; i < 4; ++i)
        if (!readSector(d, at + std::uint64_t(i), image.data() + 512 * i, extras)) return false;
    if (std::memcmp(image.data(), "SIM:FDM", 7) != 0) return false;
    const std::uint32_t stored = le32(&image[352]);
    std::fill(image.begin() + 304, image.begin() + 512, 0);
    return stored == crc16Xmodem(image.data(), image.size());
}

void boot(SimDevice& d) {
    const Layout l = layout(d);
    if (!l.present) return;  // no LLF yet: the profile's initial state stands
    fillRegisterPages(d, l);
    const bool first = fdmValid(d, l, l.fdm1), second = fdmValid(d, l, l.fdm2);
    if (!first && !second) {
        if (d.storeFormatted()) d.setStoreFormatted(false, 0);
        d.raise(event::kNoValidFdm);
        return;
    }
    if (!first || !second) d.raise(event::kFdmCopyInvalid, first ? "second" : "first");
    const bool stale = d.persistent().getUInt("C16_STORE_STALE") != 0;
    if (stale || !d.storeFormatted() || d.store().capacity() != l.capacity()) d.setStoreFormatted(true, l.capacity());
    d.persistent().setUInt("C16_STORE_STALE", 0);
}

// --- Handlers ---

std::uint64_t tagOf(const std::vector<std::uint8_t>& image) {
    auto is = [&](const char* tag) {
        const std::size_t n = std::strlen(tag);
        return image.size() >= 16 && std::memcmp(image.data(), tag, n) == 0 &&
               std::all_of(image.begin() + std::ptrdiff_t(n), image.begin() + 16, [](std::uint8_t c) { return c == 0; });
    };
    if (is("SIM:ERASE")) return kEraseCode;
    if (is("SIM:SORT1")) return kSort1Code;
    if (is("SIM:SORT2")) return kSort2Code;
    if (is("SIM:SEARCH")) return kSearchCode;
    return kUnknownCode;
}

void codeMode(SimDevice& d, Exchange& ex) {
    std::uint64_t& mode = value(d, "C16_MODE");
    switch (ex.byte(5)) {
    case 1:
        if (value(d, "C16_JOB") != kNoJob) {
            if (knob(d, "LLF", "ABORT_ON_DF1", 0) != 0) {
                d.raise(event::kJobAborted, jobName(value(d, "C16_JOB")));
                value(d, "C16_JOB") = kNoJob;
            } else {
                finishJob(d);
            }
        }
        mode = kDownload;
        value(d, "C16_RAN_OUT") = 0;
        break;
    case 0:
        if (mode == kDownload) {
            auto it = d.state().blobs.find("RAM_CODE");
            if (it == d.state().blobs.end()) d.raise(event::kNoCodeRunning, "DF 0 without a RAM image");
            value(d, "C16_CODE") = it == d.state().blobs.end() ? kUnknownCode : tagOf(it->second);
            if (value(d, "C16_CODE") == kUnknownCode) d.raise(event::kNoCodeRunning, "unknown code image");
            mode = kCode;
            value(d, "C16_RAN_OUT") = 0;
        }
        break;
    default: d.raise(event::kUnknownCodeMode, "DF mode " + std::to_string(ex.byte(5))); break;
    }
}

void download(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::Out)) return;
    if (value(d, "C16_MODE") != kDownload) {
        if (d.profile().raw.getUInt("STRICT", "DE_OUTSIDE_DOWNLOAD", 0) != 0) {
            ex.invalidField(event::kDownloadOutsideMode);
            return;
        }
        d.raise(event::kDownloadOutsideMode);
    }
    d.state().blobs["RAM_CODE"].assign(ex.outData(), ex.outData() + ex.outLength());
    value(d, "C16_RAN_OUT") = 0;
}

bool runningCode(SimDevice& d) { return value(d, "C16_MODE") == kCode; }

void checkBlock(SimDevice& d, const std::vector<std::uint8_t>& b) {
    if (b.size() < 512) return;
    if (b[0x1FC] != 0xA5 || b[0x1FE] != 0x5A) d.raise(event::kParameterTrailer);
    const int ces = d.profile().ceCount();
    if (b[0x1FD] != secondChannel(d) || b[0x1FF] != ces)
        d.raise(event::kChipLayoutDiffers, "block says channel " + std::to_string(b[0x1FD]) + ", " + std::to_string(b[0x1FF]) +
                                               " CEs; the device has " + std::to_string(secondChannel(d)) + ", " +
                                               std::to_string(ces));
}

// C6: under the erase code the erase job with the block as flash parameter block; under the
// sort or search code the option block.
void loadOption(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::Out)) return;
    ex.noteLength(512);
    std::vector<std::uint8_t> block(ex.outData(), ex.outData() + ex.outLength());
    if (!runningCode(d)) {
        d.raise(event::kNoCodeRunning, "C6");
        return;
    }
    switch (value(d, "C16_CODE")) {
    case kEraseCode:
        checkBlock(d, block);
        d.state().blobs["LLF_BLOCK"] = std::move(block);
        startJob(d, kEraseJob);
        break;
    case kSort1Code:
    case kSort2Code:
    case kSearchCode: d.state().blobs["OPTION_BLOCK"] = std::move(block); break;
    default: d.raise(event::kNoJobForCode, "C6"); break;
    }
}

// C2: the LLF, sort or search job by the running code.
void llfCommand(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::Out)) return;
    ex.noteLength(512);
    std::vector<std::uint8_t> block(ex.outData(), ex.outData() + ex.outLength());
    if (!runningCode(d)) {
        d.raise(event::kNoCodeRunning, "C2");
        return;
    }
    const std::uint64_t code = value(d, "C16_CODE");
    if (code == kUnknownCode) {
        d.raise(event::kNoJobForCode, "C2");
        return;
    }
    checkBlock(d, block);
    d.state().blobs["LLF_BLOCK"] = std::move(block);
    startJob(d, code == kEraseCode ? kLlfJob : code == kSearchCode ? kSearchJob : kSortJob);
}

// F3: status of the sort or search job; not carried once the code has run out (or none runs).
void sortStatus(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::In)) return;
    const std::uint64_t job = value(d, "C16_JOB");
    if (!runningCode(d) || value(d, "C16_RAN_OUT") || (job != kSortJob && job != kSearchJob)) {
        ex.notCarried("the code has run out");
        return;
    }
    if (!advance(d)) {
        ex.notCarried("the code has run out");
        return;
    }
    std::uint8_t r[128] = {};
    const std::uint64_t done = value(d, "C16_JOB_POLLS"), limit = busyPolls(d, job);
    r[1] = std::uint8_t(limit == kForever ? std::min<std::uint64_t>(done, 99) : std::min<std::uint64_t>(100, done * 100 / limit));
    putBe16(r + 2, std::uint16_t(done));
    if (job == kSortJob) putBe16(r + 8, std::uint16_t(knob(d, "FAULT", "SORT_STATUS", 0)));
    ex.reply(r, sizeof r);
}

void llfResult(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::In)) return;
    std::uint8_t r[512] = {};
    putBe16(r, std::uint16_t(value(d, "LLF_RESULT")));
    ex.reply(r, sizeof r);
}

// CF: boots the user firmware from the FDM blocks.
void buildWindowHeader(SimDevice& d, Exchange&) {
    value(d, "C16_JOB") = kNoJob;
    value(d, "C16_MODE") = kUser;
    value(d, "C16_RAN_OUT") = 0;
    boot(d);
}

// The hooks of the oscillator: 0x3E0A := 7 starts a measurement, 0x3E0B reads ready after
// OSC_READY_POLLS reads, 0x3E0C/0x3E0D hold the count of the trim setting.
std::uint16_t oscCount(SimDevice& d) {
    const Profile& p = d.profile();
    if (p.raw.has("OSC", "COUNT")) return std::uint16_t(knob(d, "OSC", "COUNT", 0));
    std::uint8_t coarse = 0, fine = 0, v = 0;
    d.space0().peek(0x3D5A, &coarse, 1);
    d.space0().peek(0x3D5C, &fine, 1);
    d.space0().peek(0x3D2E, &v, 1);
    const double k = (coarse >> 3) & 7;
    const double nominal = double(knob(d, "OSC", "NOMINAL", 8650));
    const double kIdeal = double(knob(d, "OSC", "K_IDEAL", 3)), fIdeal = double(knob(d, "OSC", "F_IDEAL", 4)),
                 vIdeal = double(knob(d, "OSC", "V_IDEAL", 0x30));
    const double count = nominal * (1 + 0.03 * (k - kIdeal)) * (1 + 0.004 * (double(fine) - fIdeal)) *
                         (1 + 0.01 * (double(v) - vIdeal) / 16);
    return std::uint16_t(std::clamp(std::lround(count), 0L, 0xFFFFL));
}

void installOscillator(SimDevice& d) {
    AddressSpace& s = d.space0();
    s.addHooks(0x3E0A, 0x3E0A, {nullptr, [&d](std::uint32_t, std::size_t) {
                                    std::uint8_t v = 0;
                                    d.space0().peek(0x3E0A, &v, 1);
                                    value(d, "OSC_PENDING") = v == 7;
                                    value(d, "OSC_READS") = 0;
                                    const std::uint8_t zero = 0;
                                    d.space0().poke(0x3E0B, &zero, 1);
                                    if (v == 7) {
                                        std::uint8_t count[2];
                                        putBe16(count, oscCount(d));
                                        d.space0().poke(0x3E0C, count, 2);
                                    }
                                },
                                nullptr});
    s.addHooks(0x3E0B, 0x3E0B, {nullptr, nullptr, [&d](std::uint32_t addr, std::size_t) {
                                    if (addr != 0x3E0B || !value(d, "OSC_PENDING")) return;
                                    const std::uint64_t needed = polls(d, "OSC_READY_POLLS", 1);
                                    const std::uint64_t reads = ++value(d, "OSC_READS");
                                    const std::uint8_t ready = needed != kForever && reads >= needed ? 1 : 0;
                                    d.space0().poke(0x3E0B, &ready, 1);
                                }});
    s.addHooks(0x3800, 0x384F, {nullptr, [&d](std::uint32_t addr, std::size_t) {
                                    if (value(d, "C16_JOB") != kNoJob)
                                        d.raise(event::kCodeSwapDuringJob, "register " + std::to_string(addr));
                                },
                                nullptr});
}

}  // namespace

std::string makerSignature(const SimDevice& d) {
    std::string s = d.profile().raw.get("LLF", "MAKER_SIGNATURE");
    if (s.empty()) {
        std::error_code ec;
        const auto file = platform::programFolder() / "default.ini";
        if (std::filesystem::exists(file, ec)) s = platform::getProfileString("CONTROLLER", "MAKER_SIGNATURE", "", file);
    }
    // The engine's rule: seven upper-case letters, anything else is the default.
    const bool letters = s.size() == 7 && std::all_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    return letters ? s : "CORVANE";
}

bool flatAddress(SimDevice& dev, std::uint64_t a, NandAddress& at, int& sector) {
    const NandModel& n = dev.nand();
    const std::uint64_t spp = std::uint64_t(n.sectorsPerPage()), ppb = std::uint64_t(n.pagesPerBlock());
    sector = int(a % spp);
    const std::uint64_t page = a / spp;
    at.page = int(page % ppb);
    const BlockAddress b = nandBlock(dev, page / ppb);
    at.ce = b.ce;
    at.plane = b.plane;
    at.block = b.block;
    return n.valid(at);
}

bool readSector(SimDevice& d, std::uint64_t address, std::uint8_t* out, std::uint8_t extras[4]) {
    NandAddress at;
    int sector = 0;
    if (!flatAddress(d, address, at, sector)) return false;
    std::vector<std::uint8_t> spare(d.nand().spareBytesPerPage(), 0xFF);
    if (!d.nand().read(at, sector, 1, out, spare.data())) return false;
    const std::size_t slot = std::size_t(sector) * std::size_t(d.profile().spareBytesPerSector);
    if (slot + 4 <= spare.size()) std::memcpy(extras, &spare[slot], 4);
    else std::memset(extras, 0xFF, 4);
    return true;
}

NandModel::ProgramResult programSector(SimDevice& d, std::uint64_t address, const std::uint8_t* data,
                                       const std::uint8_t extras[4]) {
    NandAddress at;
    int sector = 0;
    if (!flatAddress(d, address, at, sector)) return {};
    // The page keeps one spare area: this sector's slot changes, the others stay.
    std::vector<std::uint8_t> page(std::size_t(d.nand().sectorsPerPage()) * 512), spare(d.nand().spareBytesPerPage(), 0xFF);
    if (!d.nand().read(at, 0, d.nand().sectorsPerPage(), page.data(), spare.data()) ||
        d.nand().blockClass({at.ce, at.plane, at.block}) != BlockClass::Good)
        std::fill(spare.begin(), spare.end(), 0xFF);
    const std::size_t slot = std::size_t(sector) * std::size_t(d.profile().spareBytesPerSector);
    if (slot + 4 <= spare.size()) std::memcpy(&spare[slot], extras, 4);
    auto r = d.nand().program(at, sector, 1, data, spare.data());
    if (r.overprogram) d.raise(event::kOverprogram, "sector address " + std::to_string(address));
    return r;
}

Layout layout(SimDevice& d) {
    const PersistentState& ps = d.persistent();
    Layout l;
    l.present = ps.getUInt("C16_LLF_DONE") != 0;
    if (!l.present) return l;
    l.superPage = std::uint32_t(ps.getUInt("C16_LLF_S"));
    l.pagesPerBlock = std::uint32_t(ps.getUInt("C16_LLF_PPB"));
    l.systemBlock = std::uint32_t(ps.getUInt("C16_LLF_B"));
    l.pBlock = std::uint32_t(ps.getUInt("C16_LLF_P"));
    l.fdm1 = std::uint32_t(ps.getUInt("C16_LLF_F1"));
    l.fdm2 = std::uint32_t(ps.getUInt("C16_LLF_F2"));
    l.usableBlocks = std::uint32_t(ps.getUInt("C16_LLF_U"));
    return l;
}

PresentedArea presentedArea(SimDevice& d) {
    const std::uint64_t capacity = d.store().capacity();
    const auto* block = d.persistent().blob("INFO.1");
    if (!block || block->size() < 512 || (*block)[0] != 0x05 || (*block)[1] != 0xFA) return {0, capacity};
    // A block without a LUN table (LUN0 public size 0) leaves the whole store presented.
    if (be32(block->data() + 65) == 0) return {0, capacity};
    const std::size_t at = d.state().view ? 74 : 61;
    const std::uint64_t first = be32(block->data() + at), count = be32(block->data() + at + 4);
    if (first >= capacity) return {capacity, 0};
    return {first, std::min(count, capacity - first)};
}

void install(CommandTable& t) {
    t.on(0xDF, codeMode);
    t.on(0xDE, download);
    t.on(0xC6, loadOption);
    t.on(0xC2, llfCommand);
    t.on(0xF3, sortStatus);
    t.on(0xD0, llfResult);
    t.on(0xCF, buildWindowHeader);
    // The capacity marker (READ CAPACITY with 512 bytes) is what the host polls a job with.
    const Handler* standard = t.find(0x25, 0);
    Handler readCapacity = standard ? *standard : Handler{};
    t.on(0x25, [readCapacity](SimDevice& d, Exchange& ex) {
        if (ex.transferLength() >= 512 && ex.direction() == DataDirection::In) {
            const std::uint64_t job = value(d, "C16_JOB");
            if ((job == kEraseJob || job == kLlfJob || job == kSortJob) && advance(d)) {
                std::uint8_t r[512] = {0x55, 0x55, 0x55, 0x55};
                ex.reply(r, sizeof r);
                return;
            }
        }
        // While the search code holds the device, and for a few polls after, last LBA 0.
        std::uint64_t& searchReturn = value(d, "C16_SEARCH_RETURN");
        if (value(d, "C16_JOB") == kSearchJob || searchReturn > 0) {
            if (!ex.expect(DataDirection::In)) return;
            if (searchReturn > 0 && --searchReturn == 0) {
                value(d, "C16_MODE") = kUser;
                boot(d);
            } else {
                std::uint8_t r[512] = {};
                putBe32(r + 4, 512);
                ex.reply(r, ex.transferLength() >= 512 ? 512 : 8);
                return;
            }
        }
        if (readCapacity) readCapacity(d, ex);
    });
}

void powerOn(SimDevice& d) {
    std::uint8_t mode = std::uint8_t(d.profile().interfaceMode);
    d.space0().poke(0x4098, &mode, 1);
    std::uint8_t reg2a = std::uint8_t(d.profile().raw.getUInt("SPACE1", "REG_2A", 0));
    d.space1().poke(0x2A, &reg2a, 1);
    d.regs().poke32(0xFCB004, 0);
    installOscillator(d);
    boot(d);
}

AuditResult audit(SimDevice& d) {
    AuditResult a;
    auto find = [&](const std::string& f) {
        a.clean = false;
        a.findings.push_back(f);
    };
    const Layout l = layout(d);
    if (!l.present) {
        find("no low-level format on the flash");
        return a;
    }
    const Step step{l.superPage, l.pagesPerBlock};
    const std::uint64_t N = step.blockSectors();
    std::uint8_t extras[4];
    auto sb = sector(), dbt = sector(), rbt = sector();
    if (!readSector(d, std::uint64_t(l.systemBlock) * N, sb.data(), extras) ||
        std::memcmp(&sb[227], makerSignature(d).data(), 7) != 0)
        find("the system block " + std::to_string(l.systemBlock) + " does not carry the maker signature");
    readSector(d, std::uint64_t(l.pBlock) * N + step.sectors, dbt.data(), extras);
    readSector(d, std::uint64_t(l.pBlock) * N + 2 * step.sectors, rbt.data(), extras);
    const std::uint64_t blocks = hostBlockCount(d, step);
    for (std::uint64_t k = 0; k < blocks; ++k) {
        if (!hostBlockBad(d, step, k)) continue;
        if (k < 256 && dbt[2 * k] != 0x7F) find("bad block " + std::to_string(k) + " is free in the DBT");
        if (k < 128 && be32(&rbt[4 * k]) != 0xFFFFFFFFu) find("bad block " + std::to_string(k) + " is mapped in the RBT");
    }
    const std::pair<const char*, std::uint64_t> structures[] = {
        {"system block", l.systemBlock}, {"PBlock", l.pBlock}, {"first FDM block", l.fdm1}, {"second FDM block", l.fdm2}};
    for (const auto& [what, k] : structures)
        if (hostBlockBad(d, step, k)) find(std::string("the ") + what + " " + std::to_string(k) + " lies on a bad block");
    if (std::uint64_t r = d.persistent().getUInt("C16_SORT_R")) {
        const Step flash{std::uint64_t(d.nand().sectorsPerPage()), std::uint64_t(d.nand().pagesPerBlock())};
        if (hostBlockBad(d, flash, r - 1)) find("the sort record block " + std::to_string(r - 1) + " lies on a bad block");
    }
    if (const auto* block = d.persistent().blob("INFO.1"); block && block->size() >= 512 && (*block)[0] == 0x05 &&
                                                          (*block)[1] == 0xFA) {
        const std::uint8_t* b = block->data();
        const std::uint64_t capacity = l.capacity();
        const std::uint64_t lun0End = std::uint64_t(be32(b + 61)) + be32(b + 65) + be32(b + 69);
        const std::uint64_t lun1End = std::uint64_t(be32(b + 74)) + be32(b + 78) + be32(b + 82);
        const std::uint64_t cdromEnd = std::uint64_t(be32(b + 87)) + be32(b + 91);
        if (lun0End > capacity) find("LUN0 ends at " + std::to_string(lun0End) + ", past the capacity " + std::to_string(capacity));
        if (lun1End > capacity) find("LUN1 ends at " + std::to_string(lun1End) + ", past the capacity " + std::to_string(capacity));
        if (cdromEnd > capacity) find("the CD-ROM area ends past the capacity");
        if (be32(b + 99) > capacity) find("the total sectors exceed the capacity");
    }
    return a;
}

}  // namespace c16
}  // namespace sim
