// The low-level format stage of CCV2321LLF: system blocks, block tables, format parameters and
// the page writes with their read-back.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engines/cv2321/bad_block_list.h"
#include "engines/cv2321/code_bank.h"
#include "engines/cv2321/cv2321_llf.h"
#include "platform/path_resolver.h"
#include "platform/byte_order.h"

namespace cv2321 {
namespace {
// The chip-enable mask is active low: a cleared bit turns a position on, so 0xFFFFFFFE enables the
// first one.
constexpr std::uint32_t kAllChipEnablesOff = 0xFFFFFFFF;
constexpr std::uint32_t kFirstPositionOn = 0xFFFFFFFE;
// Wider than a 16-bit page number, so it cannot be mistaken for an entry of the safe-page list.
constexpr std::uint32_t kNoPage = 0xFFFFFFFF;
constexpr std::size_t kUnit = 1024;
constexpr const char* kSentryFile = "SentryBLK_Page0.u3";

// Bit k of the 192-bit seed string is bit (k mod 10) of v.
std::array<std::uint32_t, 6> pageSeed(std::uint32_t v) {
    // The low ten bits of v repeat 19 times, and two more bits fill the rest. v = 1 sets bits 0,
    // 10, 20 and 30 of the first word (0x40100401) and bits 8, 18 and 28 of the second
    // (0x10040100).
    std::array<std::uint32_t, 6> words{};
    for (std::uint32_t k = 0; k < 192; ++k)
        if ((v >> (k % 10)) & 1) words[k / 32] |= 1u << (k % 32);
    return words;
}

// `n` bytes of `source` from `offset`, zero beyond its end.
std::vector<std::uint8_t> chunkOf(const std::uint8_t* source, std::size_t size, std::size_t offset, std::size_t n) {
    std::vector<std::uint8_t> out(n, 0);
    // The test comes first because size - offset would wrap for an offset past the end; such a
    // chunk stays zero.
    if (offset < size) std::memcpy(out.data(), source + offset, std::min(n, size - offset));
    return out;
}
}  // namespace

// Runs the format stage in a fixed order: choose blocks, build tables and parameters, then write
// the bad-block lists, the configuration area, the table blocks and the sentries. The bad-block
// lists and both configuration images must be loaded before. The first step that fails ends the
// run, and pages written up to then stay in the flash.
bool CCV2321LLF::WriteLowLevelFormat() {
    const TFlashGeometry& g = geometry_;
    request_.clear();
    request_.step = kStepPageProgram;
    request_.phase = kFormatPhase;
    request_.layoutKind = g.layoutKind;
    configBlock_ = TConfigBlock{};
    configBlock_.nextPage = 1;
    systemBlocks_.assign(std::size_t(g.ceCount()), -1);
    sentries_.clear();
    parameterBlock_ = buildFlashParameterBlock(partNumber_);
    // Both steps work in memory and on the host's files, so a flash without fitting blocks is
    // turned down before this function sends its first page.
    if (!chooseSystemBlocks() || !buildTables()) return false;

    if (!InitFlashInterface() || !StrobeControl()) return fail(kErrFormatWrite, "interface set-up not carried");
    // The bad-block lists and the configuration area are written with plane 0; the table writes
    // further down need the plane shift, because their requests span the sectors of the joined
    // planes.
    request_.plane = 0;
    if (!writeOdbtToFlash()) return false;
    if (!SetFlashTiming()) return fail(kErrFormatWrite, "timing set-up not carried");
    if (!writeConfigArea()) return false;
    // Comes after writeConfigArea, which completes the image with its tag, page numbers and sector
    // map.
    if (!SendFlashConfig()) return fail(kErrFormatWrite, "configuration load not carried");
    request_.plane = std::uint8_t(g.planeShift);
    // The six table blocks form three pairs, and both blocks of a pair get the same content:
    // tables in 0 and 1, code banks in 2 and 3, the info buffer in 4 and 5.
    const auto& t = tables_.tableBlocks;
    if (!writeTableBlock(t[0]) || !writeTableBlock(t[1]) || !writeCodeBanks(t[2]) || !writeCodeBanks(t[3]) ||
        !writeInfoBlock(t[4]) || !writeInfoBlock(t[5]))
        return false;
    // buildTables computes sentries for layout kind 0 alone; for other kinds the list stays empty.
    if (g.layoutKind == 0 && !writeSentryBlocks()) return false;
    // The slot shows a produced drive's capacity from the reports that follow.
    progress_.capacity = std::int32_t((g.layoutKind == 0 ? normal_ : eightLc_).u32(kCapacityAt));
    log("Low-level format written: configuration block " + std::to_string(configBlock_.block) + ", capacity " +
        std::to_string((g.layoutKind == 0 ? normal_ : eightLc_).u32(kCapacityAt)) + " sectors");
    return true;
}

// Picks the configuration block from the first chip enable's list and then one system block per
// chip enable from that chip enable's own list. The bad-block lists go to the system blocks, and
// both choices are inputs of buildTables, so this has to run first.
bool CCV2321LLF::chooseSystemBlocks() {
    const TFlashGeometry& g = geometry_;
    const std::uint32_t slc = slcBlockCount(g, eightLc_);
    // The configuration area is written on the first chip enable: its block must be good there.
    configBlock_ = findConfigBlock(g, configSearchLimit(g, slc), lists_[0]);
    // findConfigBlock has replaced the whole struct, so the default next page is put back when no
    // block was found.
    configBlock_.nextPage = configBlock_.block < 0 ? 1 : configBlock_.nextPage;
    if (configBlock_.block < 0) return fail(kErrNoConfigBlock, "no candidate block with a safe start page is good");
    // The size of group 0 in dense numbers, as the lists use them: 1024 blocks with a sub-plane
    // difference of 1 give 2048.
    const std::uint32_t group0 = (g.layoutKind == 0 ? g.blocksPerGroup : slc) << g.subPlaneDiff();
    for (int i = 0; i < g.ceCount(); ++i) {
        systemBlocks_[std::size_t(i)] = findSystemBlock(group0, lists_[std::size_t(i)]);
        if (systemBlocks_[std::size_t(i)] < 0)
            return fail(kErrNoSystemBlock, "CE " + std::to_string(g.ces[std::size_t(i)]) + " has no good block in group 0");
    }
    return true;
}

// Builds the block tables, then the sentries or SLC units, then the format parameters. The helpers
// return an empty string on success and otherwise the reason, which goes into the failure message
// unchanged. It needs the blocks chosen by chooseSystemBlocks.
bool CCV2321LLF::buildTables() {
    const TFlashGeometry& g = geometry_;
    const std::uint32_t slc = slcBlockCount(g, eightLc_);
    std::string why = buildBlockTables(g, {lists_, configBlock_.block, systemBlocks_, slc}, tables_);
    if (!why.empty()) return fail(kErrFormatParams, why);
    const std::filesystem::path folder = platform::findPath((folders_.program / "FlashConfig").string());
    // Copies for diagnosis on the host; their outcome is not tested here and does not decide the
    // result.
    writeDiagnostic(folder / ("DBT_" + slotSuffix()), tables_.dbtFile.data(), tables_.dbtFile.size());
    writeDiagnostic(folder / ("RBT_" + slotSuffix()), tables_.rbtFile.data(), tables_.rbtFile.size());
    if (g.layoutKind == 0) {
        why = computeSentryBlocks(tables_.usableBlocks, g.sentrySpacing, tables_.remap[0], normal_, sentries_);
        // Runs only after the step before succeeded, so `why` keeps the first reason.
        if (why.empty()) why = computeFormatParams(g, tables_.tableBlocks, configBlock_.block, normal_);
    } else {
        why = computeSlcUnits(tables_.usableBlocks, slc, eightLc_);
        if (why.empty()) why = computeFormatParams8Lc(g, tables_.tableBlocks, configBlock_.block, eightLc_);
    }
    if (!why.empty()) return fail(kErrFormatParams, why);
    // Kept last because it takes both images, which the parameter steps above are given to work
    // on.
    infoBuffer_ = buildInfoBuffer(g, normal_, eightLc_);
    return true;
}

// Sets the SLC command bytes of the next request. Table writes follow the geometry's slcWrite
// flag, other writes use SLC for any layout kind but 0. Both bytes are cleared first, so that
// nothing is left over from the page before. SLC kind 1 needs one prefix byte, kind 2 a command to
// enter and one to leave; with another kind both stay 0.
void CCV2321LLF::setSlcBytes(bool tableBlocks) {
    request_.slc1 = request_.slc2 = 0;
    const bool on = tableBlocks ? geometry_.slcWrite : geometry_.layoutKind != 0;
    if (!on) return;
    if (geometry_.slcKind == 1) request_.slc1 = kSlcPrefix;
    if (geometry_.slcKind == 2) {
        request_.slc1 = kSlcEnter;
        request_.slc2 = kSlcLeave;
    }
}

// The one path by which this stage programs a page. It fills the request, sets the tag and, if
// asked, the seed registers, loads the page buffer, sends the request and clears those registers
// again. Then it reads the buffer back and compares it. A transfer that fails gives
// kErrFormatWrite, differing data kErrVerify. The caller must have selected the chip enable and
// set the mask, plane and sub-plane shift.
bool CCV2321LLF::writePage(const PageWrite& w, const std::vector<std::uint8_t>& data) {
    const std::string where = "block " + std::to_string(w.block) + " page " + std::to_string(w.page);
    request_.block = std::uint16_t(w.block);
    request_.page = std::uint16_t(w.page);
    request_.sectorOffset = std::uint8_t(w.sectorOffset);
    request_.sectorCount = std::uint8_t(w.sectorCount);
    setSlcBytes(w.slcByTable);
    // SLC writes without an SLC command go through the controller's SLC register.
    const bool slcRegister = w.slcByTable && geometry_.slcWrite && geometry_.slcKind == 0;
    // The old register value is kept, so that bit 0 is set for this page and the other bits come
    // back as they were.
    std::uint32_t keptSlc = 0;
    if (slcRegister && (!ReadRegister(reg::kSlcWrite, keptSlc) || !WriteRegister(reg::kSlcWrite, keptSlc | 1)))
        return fail(kErrFormatWrite, "SLC register not carried at " + where);
    // x fills bits 15 to 22 and y starts at bit 23. x = 5 and y = 4 add 0x28000 and 0x2000000.
    // Without the cut to eight bits a larger x would run into y.
    const std::uint32_t tagWord = w.tag | (w.x & 0xFF) << 15 | w.y << 23;
    bool ok = WriteRegister(reg::kPageTag, tagWord);
    if (ok && w.seed) {
        // The callers' cursor already points behind the page being written, so the seed comes from
        // the safe page that follows it. Past the end of the list, kUnusedPage cut to ten bits
        // takes its place.
        const std::uint32_t v = (w.seedCursor < geometry_.safePages.size() ? geometry_.safePages[w.seedCursor] : kUnusedPage) & 0x3FF;
        const auto seed = pageSeed(v);
        for (std::size_t k = 0; k < seed.size() && ok; ++k) ok = WriteRegister(reg::kSeed + 4 * std::uint32_t(k), seed[k]);
    }
    // The && chain stops at the first failure. The tag goes back to 0 after the request, and so do
    // the seed words below, so that the next page does not inherit them.
    ok = ok && WritePageBuffer(data.data(), int(data.size()), 0) && SendLlfRequest() && WriteRegister(reg::kPageTag, 0);
    for (std::size_t k = 0; k < 6 && ok && w.seed; ++k) ok = WriteRegister(reg::kSeed + 4 * std::uint32_t(k), 0);
    if (ok && slcRegister) ok = WriteRegister(reg::kSlcWrite, keptSlc);
    std::vector<std::uint8_t> back(data.size(), 0);
    if (!ok || !ReadPageBuffer(back.data(), int(back.size()), 0)) return fail(kErrFormatWrite, "page write not carried at " + where);
    if (back != data) return fail(kErrVerify, "read-back differs at " + where);
    return true;
}

// Writes each chip enable's list file into its own system block. A page carries two 1 KB units, so
// the 16384 bytes take 8 safe pages per chip enable.
bool CCV2321LLF::writeOdbtToFlash() {
    const TFlashGeometry& g = geometry_;
    const std::uint8_t* m = g.sectorRow(0, 0);
    const std::uint32_t sectors = g.sectorsPerPage() - (g.fullPage ? 0 : 2);
    // Both units must end inside the written sectors. With units at sectors 0 and 2 and 14
    // sectors, 512 * 2 + 1024 = 2048 is within 7168. This check also keeps the copies below inside
    // the page vector.
    if (m[0] == kUnusedSector || m[1] == kUnusedSector || 512u * std::max(m[0], m[1]) + kUnit > sectors * 512u)
        return fail(kErrGeometry, "a page holds fewer than two data units");
    const std::size_t usable = std::min<std::size_t>(g.safePages.size(), g.safePageCountLimit);
    if (!WriteRegister(reg::kCeEnable, kFirstPositionOn)) return fail(kErrFormatWrite, "chip-enable mask not carried");
    // Applies to the list pages; writeConfigArea sets it back to 0.
    request_.subPlaneShift = std::uint8_t(g.subPlaneShift);
    for (int j = 0; j < g.ceCount(); ++j) {
        if (!selectChipEnable(j)) return fail(kErrFormatWrite, "chip-enable select not carried");
        const auto file = encodeListFile(lists_[std::size_t(j)]);
        // Starts again for each chip enable, as each list has a block of its own.
        std::size_t cursor = 0;
        for (std::size_t off = 0; off < file.size(); off += 2 * kUnit) {
            if (cursor >= usable)
                return fail(kErrSafePages, "the safe pages ran out writing the list of CE " + std::to_string(g.ces[std::size_t(j)]));
            std::vector<std::uint8_t> page(sectors * 512u, 0);
            std::memcpy(&page[512u * m[0]], &file[off], kUnit);
            std::memcpy(&page[512u * m[1]], &file[off + kUnit], kUnit);
            PageWrite w;
            w.block = std::uint32_t(systemBlocks_[std::size_t(j)]);
            w.page = g.safePages[cursor];
            w.sectorCount = sectors;
            w.tag = kTagOdbt;
            // The tag word links the pages: x names the next safe page, y the page itself. The
            // last entry of the list has no successor and gets kUnusedPage.
            w.x = cursor + 1 < g.safePages.size() ? g.safePages[cursor + 1] : kUnusedPage;
            w.y = w.page;
            if (!writePage(w, page)) return false;
            ++cursor;
        }
    }
    if (!WriteRegister(reg::kCeEnable, kAllChipEnablesOff) || !releaseChipEnable())
        return fail(kErrFormatWrite, "chip-enable mask not carried");
    return true;
}

// Hands out the safe page at the cursor and moves on. When the pages are used up it sets `page` to
// kNoPage. The callers here ignore the result and advance after each write, so running out right
// after the last needed page is no failure; writeCodeFilePages tests for kNoPage before it writes.
bool CCV2321LLF::nextSafePage(std::size_t& cursor, std::uint32_t& page) {
    const std::size_t usable = std::min<std::size_t>(geometry_.safePages.size(), geometry_.safePageCountLimit);
    if (cursor >= usable) {
        page = kNoPage;
        return false;
    }
    page = geometry_.safePages[cursor++];
    return true;
}

// Fills the configuration block on the first chip enable: the image on the start page, then on
// safe pages the bad-column table if there is one, common.bin.exp and bank0.bin.exp. The image's
// own fields must be set before it is copied into the page.
bool CCV2321LLF::writeConfigArea() {
    const TFlashGeometry& g = geometry_;
    const std::uint8_t* m = g.sectorRow(0, 0);
    const std::uint32_t sectors = g.sectorsPerPage() - (g.fullPage ? 0 : 2);
    // Three units are checked here because writeCodeFilePages uses the same three positions
    // without a test of its own.
    if (m[0] == kUnusedSector || m[1] == kUnusedSector || m[2] == kUnusedSector ||
        512u * std::max({m[0], m[1], m[2]}) + kUnit > sectors * 512u)
        return fail(kErrGeometry, "a page holds fewer than three data units");
    if (!WriteRegister(reg::kCeEnable, kFirstPositionOn) || !selectChipEnable(0))
        return fail(kErrFormatWrite, "chip-enable select not carried");
    request_.subPlaneShift = 0;

    // The configuration page: the image at the start of every 1 KB unit.
    TConfigImage& image = g.layoutKind == 0 ? normal_ : eightLc_;
    image.set16(244, kTagConfig);
    image.set16(246, configBlock_.startPage);
    image.set16(248, configBlock_.nextPage);
    // High byte 6, low byte the first unit's sector: m[0] = 0 gives 0x0600.
    image.set16(250, std::uint16_t(6 << 8 | m[0]));
    // Takes bytes 228 to 243 and so ends right before the tag at 244.
    std::memcpy(image.data() + 228, g.pageSectorMap.data(), 16);
    std::vector<std::uint8_t> page(sectors * 512u, 0);
    for (std::size_t at = 0; at + kUnit <= page.size(); at += kUnit) std::memcpy(&page[at], image.data(), image.size());
    PageWrite w;
    w.block = std::uint32_t(configBlock_.block);
    w.page = configBlock_.startPage;
    w.sectorCount = sectors;
    w.tag = kTagConfig;
    if (!writePage(w, page)) return false;
    // `next` is the page to write and `cursor` the list index of the one after it. Both move
    // together through nextSafePage, as the seed in writePage depends on that distance.
    std::uint32_t next = configBlock_.nextPage;
    std::size_t cursor = configBlock_.cursor;

    if (eightLc_.u32(img::kBadColumnPage) != 0) {
        std::vector<std::uint8_t> bc(sectors * 512u, 0);
        std::memcpy(&bc[512u * m[0]], badColumns_.data(), kUnit);
        // The 1920 bytes of the table split into 1024 in the first unit and 896 in the second; the
        // rest of the page stays zero.
        std::memcpy(&bc[512u * m[1]], badColumns_.data() + kUnit, kBadColumnTableSize - kUnit);
        w = PageWrite{};
        w.block = std::uint32_t(configBlock_.block);
        w.page = next;
        w.sectorCount = sectors;
        w.tag = kTagConfig;
        w.seed = true;
        w.seedCursor = cursor;
        if (!writePage(w, bc)) return false;
        nextSafePage(cursor, next);
    }
    // Page and cursor go by reference, so bank0 continues on the safe page after the last one of
    // the common file.
    if (!writeCodeFilePages("common.bin.exp", next, cursor) || !writeCodeFilePages("bank0.bin.exp", next, cursor)) return false;
    if (!WriteRegister(reg::kCeEnable, kAllChipEnablesOff) || !releaseChipEnable())
        return fail(kErrFormatWrite, "chip-enable mask not carried");
    return true;
}

// Writes one code file in steps of three units, 3072 bytes a page, and leaves page and cursor
// ready for the next file. A file of 7000 bytes takes three pages, the last holding 856 bytes in
// its first unit and zeros elsewhere. An empty file takes no page.
bool CCV2321LLF::writeCodeFilePages(const char* fileName, std::uint32_t& page, std::size_t& cursor) {
    const TFlashGeometry& g = geometry_;
    const std::uint8_t* m = g.sectorRow(0, 0);
    const std::uint32_t sectors = g.sectorsPerPage() - (g.fullPage ? 0 : 2);
    std::vector<std::uint8_t> file;
    const std::string stored = codeBankSub_ + "\\" + fileName;
    if (!readWholeFile(dataFile(folders_.codeBank, stored), file))
        return fail(kErrMissingFile, "no " + stored + " in " + folders_.codeBank.string());
    for (std::size_t off = 0; off < file.size(); off += 3 * kUnit) {
        if (page == kNoPage) return fail(kErrSafePages, "the safe pages ran out writing " + stored);
        std::vector<std::uint8_t> data(sectors * 512u, 0);
        for (std::size_t u = 0; u < 3 && off + u * kUnit < file.size(); ++u) {
            const std::size_t at = off + u * kUnit;
            std::memcpy(&data[512u * m[u]], &file[at], std::min(kUnit, file.size() - at));
        }
        PageWrite w;
        w.block = std::uint32_t(configBlock_.block);
        w.page = page;
        w.sectorCount = sectors;
        w.tag = kTagConfig;
        w.seed = true;
        w.seedCursor = cursor;
        if (!writePage(w, data)) return false;
        nextSafePage(cursor, page);
    }
    return true;
}

// Writes one page number across the chip-enable positions and group-A indexes, asking `chunk` for
// the bytes of position i and index j. With sectorShift 4, planeShift 1, ceShift 1 and groupShiftA
// 1 these are four writes of 32 sectors, 65536 bytes in total, at sector offsets 0 and 32 of each
// position. The caller sets the chip-enable mask before and turns it off afterwards.
template <class Chunk>
bool CCV2321LLF::writeAcrossPositions(std::int32_t block, std::uint32_t page, std::uint16_t tag, std::uint32_t x,
                                      std::uint32_t y, Chunk chunk) {
    const TFlashGeometry& g = geometry_;
    const std::uint32_t sectors = 1u << (g.sectorShift + g.planeShift);
    for (std::uint32_t i = 0; i < (1u << g.ceShift); ++i) {
        if (!selectChipEnable(int(i))) return fail(kErrFormatWrite, "chip-enable select not carried");
        for (std::uint32_t j = 0; j < (1u << g.groupShiftA); ++j) {
            PageWrite w;
            w.block = std::uint32_t(block);
            w.page = page;
            w.sectorOffset = sectors * j;
            w.sectorCount = sectors;
            w.tag = tag;
            w.x = x;
            w.y = y;
            w.slcByTable = true;
            if (!writePage(w, chunk(i, j, std::size_t(sectors) * 512u))) return false;
        }
    }
    return true;
}

// Chunk c of a page spread over the chip-enable positions and group-A indexes: position i,
// index j of page p take chunk (p * positions + i) * indexes + j.
bool CCV2321LLF::writeTableBlock(std::int32_t block) {
    // Page 0 takes the parameter block, pages 1 to tablePages - 1 the DBT and the pages from
    // tablePages on the RBT. With 4 table pages and 2 RBT pages, the DBT has pages 1 to 3 and the
    // RBT pages 4 and 5. DBT pages beyond the file's end are written as zeros, so the RBT start
    // does not depend on the DBT size.
    const TFlashGeometry& g = geometry_;
    const TConfigImage& image = g.layoutKind == 0 ? normal_ : eightLc_;
    const std::uint32_t tablePages = image.u16(392);
    const std::size_t chunk = std::size_t(1) << (g.sectorShift + g.planeShift + 9);
    const std::size_t perPage = std::size_t(1) << (g.ceShift + g.groupShiftA);
    const std::size_t pageBytes = chunk * perPage;
    const std::size_t dbtPages = (tables_.dbtFile.size() + pageBytes - 1) / pageBytes;
    const std::size_t rbtPages = (tables_.rbtFile.size() + pageBytes - 1) / pageBytes;
    // tablePages is tested for 0 first, as tablePages - 1 would wrap otherwise.
    if (tablePages < 1 || dbtPages > tablePages - 1 || tablePages + rbtPages > g.pagesPerBlock)
        return fail(kErrFormatParams, "the block tables do not fit the table pages (" + std::to_string(tablePages) + ")");
    auto index = [&](std::uint32_t i, std::uint32_t j) { return std::size_t(i) * (std::size_t(1) << g.groupShiftA) + j; };
    if (!WriteRegister(reg::kCeEnable, kFirstPositionOn)) return fail(kErrFormatWrite, "chip-enable mask not carried");
    bool ok = writeAcrossPositions(block, 0, kTagTables, 0, 0, [&](std::uint32_t i, std::uint32_t j, std::size_t n) {
        return chunkOf(parameterBlock_.data(), parameterBlock_.size(), index(i, j) * chunk, n);
    });
    for (std::uint32_t p = 1; ok && p < tablePages + rbtPages; ++p) {
        const bool dbt = p < tablePages;
        const std::vector<std::uint8_t>& file = dbt ? tables_.dbtFile : tables_.rbtFile;
        // Number of the page's first chunk within its own file: with 4 table pages and 4 chunks a
        // page, page 5 is the RBT's second page and starts at chunk 4.
        const std::size_t first = (dbt ? p - 1 : p - tablePages) * perPage;
        ok = writeAcrossPositions(block, p, kTagTables, 0, p, [&](std::uint32_t i, std::uint32_t j, std::size_t n) {
            return chunkOf(file.data(), file.size(), (first + index(i, j)) * chunk, n);
        });
    }
    if (!ok) return false;
    if (!WriteRegister(reg::kCeEnable, kAllChipEnablesOff) || !releaseChipEnable())
        return fail(kErrFormatWrite, "chip-enable mask not carried");
    return true;
}

// Writes the banks 0 to 5 one behind the other into one block, each from a fresh page. With 65536
// bytes a page, a bank of 70000 bytes takes 2 pages and the next bank begins on the third. A file
// is read when its turn comes, so a missing bank ends the run after the earlier ones were written.
bool CCV2321LLF::writeCodeBanks(std::int32_t block) {
    const TFlashGeometry& g = geometry_;
    const std::size_t chunk = std::size_t(1) << (g.sectorShift + g.planeShift + 9);
    const std::size_t perPage = std::size_t(1) << (g.ceShift + g.groupShiftA);
    auto index = [&](std::uint32_t i, std::uint32_t j) { return std::size_t(i) * (std::size_t(1) << g.groupShiftA) + j; };
    if (!WriteRegister(reg::kCeEnable, kFirstPositionOn)) return fail(kErrFormatWrite, "chip-enable mask not carried");
    std::uint32_t page = 0;
    for (int n = 0; n <= 5; ++n) {
        const std::string stored = codeBankSub_ + "\\bank" + std::to_string(n) + ".bin.exp";
        std::vector<std::uint8_t> file;
        if (!readWholeFile(dataFile(folders_.codeBank, stored), file))
            return fail(kErrMissingFile, "no " + stored + " in " + folders_.codeBank.string());
        const std::size_t pages = (file.size() + chunk * perPage - 1) / (chunk * perPage);
        // `fp` counts within the file and picks the chunk; `page` runs on through the block and
        // goes into the tag word as y, with its successor as x.
        for (std::size_t fp = 0; fp < pages; ++fp, ++page) {
            if (page >= g.pagesPerBlock) return fail(kErrFormatParams, "the code banks do not fit a block");
            const bool ok = writeAcrossPositions(block, page, kTagCodeBank, page + 1, page,
                                                 [&](std::uint32_t i, std::uint32_t j, std::size_t len) {
                                                     return chunkOf(file.data(), file.size(), (fp * perPage + index(i, j)) * chunk, len);
                                                 });
            if (!ok) return false;
        }
    }
    if (!WriteRegister(reg::kCeEnable, kAllChipEnablesOff) || !releaseChipEnable())
        return fail(kErrFormatWrite, "chip-enable mask not carried");
    return true;
}

// The info buffer takes page 0 alone. Its chunks follow the same order as the tables, index j
// fastest, and what the buffer does not fill is zero.
bool CCV2321LLF::writeInfoBlock(std::int32_t block) {
    const TFlashGeometry& g = geometry_;
    const std::size_t chunk = std::size_t(1) << (g.sectorShift + g.planeShift + 9);
    if (!WriteRegister(reg::kCeEnable, kFirstPositionOn)) return fail(kErrFormatWrite, "chip-enable mask not carried");
    const bool ok = writeAcrossPositions(block, 0, kTagInfo, 0, 0, [&](std::uint32_t i, std::uint32_t j, std::size_t n) {
        const std::size_t d = chunk * (j + (std::size_t(i) << g.groupShiftA));
        return chunkOf(infoBuffer_.data(), infoBuffer_.size(), d, n);
    });
    if (!ok) return false;
    if (!WriteRegister(reg::kCeEnable, kAllChipEnablesOff) || !releaseChipEnable())
        return fail(kErrFormatWrite, "chip-enable mask not carried");
    return true;
}

// Writes a marker page to each sentry block on the first chip enable, made from the first 1 KB of
// the sentry file. The blocks differ in two fields: for the third sentry at block 0x0123, byte 16
// is 2 and bytes 64 and 65 are 0x23 and 0x01.
bool CCV2321LLF::writeSentryBlocks() {
    const TFlashGeometry& g = geometry_;
    std::vector<std::uint8_t> file;
    if (!readFileChunk(dataFile(folders_.flashList, kSentryFile), 0, kUnit, file))
        return fail(kErrMissingFile, std::string("no ") + kSentryFile + " in " + folders_.flashList.string());
    if (!WriteRegister(reg::kCeEnable, kFirstPositionOn) || !selectChipEnable(0))
        return fail(kErrFormatWrite, "chip-enable select not carried");
    for (std::size_t i = 0; i < sentries_.size(); ++i) {
        std::vector<std::uint8_t> data(std::size_t(g.sectorsPerPage()) * 512u, 0);
        std::memcpy(data.data(), file.data(), kUnit);
        data[16] = std::uint8_t(i);
        platform::putLe16(&data[64], sentries_[i]);
        PageWrite w;
        w.block = sentries_[i];
        w.sectorCount = g.sectorsPerPage();
        w.tag = kTagSentry;
        w.slcByTable = true;
        if (!writePage(w, data)) return false;
    }
    if (!WriteRegister(reg::kCeEnable, kAllChipEnablesOff) || !releaseChipEnable())
        return fail(kErrFormatWrite, "chip-enable mask not carried");
    return true;
}

}  // namespace cv2321
