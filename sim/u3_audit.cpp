// The family 0x6000 boot audit: the remap table and the block status table of the first map
// block checked against the flash and the stored defect tables.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "sim/sim_device.h"
#include "sim/u3_detail.h"
#include "sim/u3_firmware.h"

namespace sim::u3 {

using namespace detail;

namespace {

// The sectors of one system-form page run, or nothing when a sector has no page.
bool readSystemSectors(SimDevice& d, std::uint32_t address, std::uint32_t count, std::vector<std::uint8_t>& out) {
    out.assign(std::size_t(count) * 512, 0xFF);
    for (std::uint32_t i = 0; i < count; ++i) {
        NandAddress at;
        int sector = 0;
        if (!decodeSystemForm(d, address + i, at, sector)) return false;
        d.nand().read(at, sector, 1, out.data() + std::size_t(i) * 512, nullptr);
    }
    return true;
}

// Pages first .. first + pages - 1 of the first map block, one after another, into `image`;
// false, with a finding naming `what`, when one cannot be read.
bool readMapPages(SimDevice& d, const std::vector<std::uint8_t>& r, std::uint32_t first, std::uint32_t pages,
                  const char* what, const std::function<void(const std::string&)>& finding, std::vector<std::uint8_t>& image) {
    const std::uint32_t ppb = word(r, 216), shift = word(r, 260), pageSectors = word(r, 264);
    const std::uint32_t block = half(r, 380);
    std::vector<std::uint8_t> page;
    for (std::uint32_t p = 0; p < pages; ++p) {
        if (!readSystemSectors(d, (block * ppb + first + p) << shift, pageSectors, page)) {
            finding(std::string(what) + ": page " + std::to_string(first + p) + " of map block " + std::to_string(block) +
                    " cannot be read");
            return false;
        }
        image.insert(image.end(), page.begin(), page.end());
    }
    return true;
}

// The remap table in the first map block: every row that maps somewhere maps to a good block
// that is no system block and no defect-table block, and no block serves two rows.
void auditRemap(SimDevice& d, const std::vector<std::uint8_t>& r, const std::function<void(const std::string&)>& finding) {
    NandModel& nand = d.nand();
    const std::uint32_t w12 = word(r, 12);
    const std::uint32_t b = w12 & 3, c = (w12 >> 8) & 3, dgs = (w12 >> 10) & 7, a = (w12 >> 16) & 7;
    const std::uint32_t l = word(r, 20) & 0x1FFFFF, planes = ((word(r, 44) >> 5) & 1) ? 2 : 1;
    const std::uint32_t ppb = word(r, 216), shift = word(r, 260), pageSectors = word(r, 264);
    const std::uint32_t n = std::uint32_t(nand.ces().size());
    if (ppb == 0 || l == 0 || pageSectors == 0 || shift > 24 || n == 0) return;
    const std::uint64_t rows = std::uint64_t(n >> a) * (std::uint64_t(l) << dgs);
    const std::uint64_t entries = rows << (a + c + b);
    const std::uint64_t bytes = entries * planes * 2;
    const std::uint32_t pages = std::uint32_t((bytes + pageSectors * 512 - 1) / (pageSectors * 512));
    std::vector<std::uint8_t> image;
    if (!readMapPages(d, r, word(r, 360), pages, "remap table", finding, image)) return;
    // The system blocks as the flash holds them: a row number alone names a block of group 0 only.
    std::set<std::pair<int, int>> systemBlocks;  // CE, block
    for (std::size_t at : {380u, 382u, 384u, 386u, 388u, 390u, 392u}) {
        NandAddress where;
        int sector = 0;
        if (decodeSystemForm(d, (std::uint32_t(half(r, at)) * ppb) << shift, where, sector))
            systemBlocks.insert({where.ce, where.block});
    }
    // The defect tables lie among the last ten blocks of each CE and plane.
    std::set<BlockAddress> tableBlocks;
    for (int ce : nand.ces())
        for (int plane = 0; plane < nand.planes(); ++plane)
            for (int blk = nand.blocksPerPlane() - 1; blk >= std::max(0, nand.blocksPerPlane() - 10); --blk)
                if ((spareTag(d, {ce, plane, blk, 0}) & 0x7FFF) == kTagDefect) tableBlocks.insert({ce, plane, blk});
    const std::uint32_t eraseUnit = (l << b) << dgs;
    std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>> used;  // group, die, plane, target
    int reported = 0;
    auto report = [&](const std::string& text) {
        if (reported++ < 8) finding(text);
    };
    for (std::uint64_t i = 0; i < rows; ++i)
        for (std::uint32_t j = 0; j < (1u << a); ++j)
            for (std::uint32_t k = 0; k < (1u << c); ++k)
                for (std::uint32_t t = 0; t < (1u << b); ++t)
                    for (std::uint32_t p = 0; p < planes; ++p) {
                        const std::uint64_t element = t + (1ull << b) * (k + (1ull << c) * (j + (1ull << a) * i));
                        const std::size_t at = std::size_t((element * planes + p) * 2);
                        const std::uint16_t v = le16(&image[at]);
                        if (v == 0xFFFF) continue;
                        const std::string row = "remap row " + std::to_string(i) + " (group " + std::to_string(j) +
                                                ", plane " + std::to_string(p) + ") -> " + std::to_string(v);
                        if (!used.insert({j, k, p * 4 + t, v}).second) report(row + " serves two rows");
                        const std::uint32_t fp = std::uint32_t(v) << b | t;
                        const std::uint32_t e = fp / eraseUnit, position = e * (1u << a) + j;
                        if (position >= n) {
                            report(row + " lies beyond the CEs");
                            continue;
                        }
                        const BlockAddress target{nand.ces()[position], int(p), int(k * eraseUnit + fp % eraseUnit)};
                        if (systemBlocks.count({target.ce, target.block})) report(row + " is a system block");
                        if (!nand.valid({target.ce, target.plane, target.block, 0})) {
                            report(row + " lies beyond the flash");
                        } else if (nand.blockClass(target) != BlockClass::Good) {
                            report(row + " is bad block " + std::to_string(target.block) + " of CE " +
                                   std::to_string(target.ce));
                        } else if (tableBlocks.count(target)) {
                            report(row + " is the defect table of CE " + std::to_string(target.ce));
                        }
                    }
    if (reported > 8) finding("remap table: " + std::to_string(reported - 8) + " findings more");
}

// A stored defect table: the block that holds it and its entries as written.
struct StoredTable {
    int block = -1;
    std::vector<std::uint16_t> entries;
};

// The table of one CE and plane: tag 1019 on page 0 of one of its last ten blocks (the highest
// wins), a big-endian count, then the block numbers, big-endian.
StoredTable readStoredTable(SimDevice& d, int ce, int plane) {
    NandModel& nand = d.nand();
    StoredTable out;
    for (int block = nand.blocksPerPlane() - 1; block >= std::max(0, nand.blocksPerPlane() - 10); --block) {
        if ((spareTag(d, {ce, plane, block, 0}) & 0x7FFF) != kTagDefect) continue;
        // The host may write fewer sectors than a page holds: each page gives the table its
        // sectors up to the first erased one.
        std::vector<std::uint8_t> table;
        std::vector<std::uint8_t> sector(512);
        for (int page = 0; page < 11 && page < nand.pagesPerBlock(); ++page)
            for (int s = 0; s < nand.sectorsPerPage(); ++s) {
                nand.read({ce, plane, block, page}, s, 1, sector.data(), nullptr);
                if (std::all_of(sector.begin(), sector.end(), [](std::uint8_t v) { return v == 0xFF; })) break;
                table.insert(table.end(), sector.begin(), sector.end());
            }
        if (table.size() < 2) continue;
        out.block = block;
        const std::size_t count = be16(table.data());
        for (std::size_t i = 0; i < count && 2 + 2 * i + 2 <= table.size(); ++i) out.entries.push_back(be16(&table[2 + 2 * i]));
        break;
    }
    return out;
}

// The block status table of the first map block against the stored tables: a block a table
// lists is never free in the map, and every block the map marks bad (0x7FFF) is listed by a
// table of its row, or holds a defect table or the system block.
void auditStatusTable(SimDevice& d, const std::vector<std::uint8_t>& r, const std::map<std::pair<int, int>, StoredTable>& tables,
                      const std::function<void(const std::string&)>& finding) {
    NandModel& nand = d.nand();
    const std::uint32_t w12 = word(r, 12);
    const std::uint32_t b = w12 & 3, dgs = (w12 >> 10) & 7, a = (w12 >> 16) & 7;
    const std::uint32_t l = word(r, 20) & 0x1FFFFF;
    const std::uint32_t ppb = word(r, 216), shift = word(r, 260), pageSectors = word(r, 264);
    const std::uint32_t n = std::uint32_t(nand.ces().size());
    if (ppb == 0 || l == 0 || pageSectors == 0 || shift > 24 || n == 0 || a > 4 || dgs > 4) return;
    const std::uint32_t perRow = l << dgs, unit = (l << b) << dgs;
    const std::uint64_t entries = std::uint64_t(perRow) * (n >> a);
    const std::uint32_t pages = std::uint32_t((entries * 2 + pageSectors * 512 - 1) / (pageSectors * 512));
    std::vector<std::uint8_t> image;
    if (!readMapPages(d, r, 1, pages, "status table", finding, image)) return;
    auto indexOf = [&](int position, std::uint32_t block) {
        while (block > unit) block -= unit;
        return std::uint64_t(block >> b) + std::uint64_t(std::uint32_t(position) >> a) * perRow;
    };
    auto status = [&](std::uint64_t index) { return le16(&image[std::size_t(index * 2)]); };
    std::set<std::uint64_t> explained;
    int reported = 0;
    auto report = [&](const std::string& text) {
        if (reported++ < 8) finding(text);
    };
    for (std::size_t position = 0; position < nand.ces().size(); ++position) {
        const int ce = nand.ces()[position];
        for (int plane = 0; plane < nand.planes(); ++plane) {
            const auto it = tables.find({ce, plane});
            if (it == tables.end()) continue;
            const auto explain = [&](std::uint32_t block) {
                const std::uint64_t index = indexOf(int(position), block);
                if (index < entries) explained.insert(index);
                return index;
            };
            if (it->second.block >= 0) explain(std::uint32_t(it->second.block));
            for (std::uint16_t block : it->second.entries) {
                const std::uint64_t index = explain(block);
                if (index < entries && status(index) == 0xFFFF)
                    report("defect table of CE " + std::to_string(ce) + " plane " + std::to_string(plane) + " lists block " +
                           std::to_string(block) + ", the map's status table gives it out");
            }
        }
    }
    // The system block lies on CE 0, plane 0.
    explained.insert(indexOf(0, half(r, 392)));
    for (std::uint64_t index = 0; index < entries; ++index)
        if (status(index) == 0x7FFF && !explained.count(index))
            report("the map's status table marks entry " + std::to_string(index) + " bad, no defect table lists it");
    if (reported > 8) finding("status table: " + std::to_string(reported - 8) + " findings more");
}

}  // namespace

AuditResult audit(SimDevice& d) {
    AuditResult out;
    auto finding = [&](const std::string& text) {
        out.clean = false;
        out.findings.push_back(text);
    };
    NandModel& nand = d.nand();
    const BootResult b = boot(d, false);
    if (!b.sound) finding("boot: " + b.why);
    // Stored defect tables: each bad block once, ascending.
    std::map<std::pair<int, int>, StoredTable> tables;
    std::set<BlockAddress> listed;
    for (int ce : nand.ces())
        for (int plane = 0; plane < nand.planes(); ++plane) {
            StoredTable table = readStoredTable(d, ce, plane);
            if (table.block < 0) continue;
            const std::string name = "defect table of CE " + std::to_string(ce) + " plane " + std::to_string(plane);
            for (std::size_t i = 1; i < table.entries.size(); ++i) {
                if (table.entries[i] == table.entries[i - 1])
                    finding(name + " lists block " + std::to_string(table.entries[i]) + " twice");
                else if (table.entries[i] < table.entries[i - 1])
                    finding(name + " lists block " + std::to_string(table.entries[i]) + " after block " +
                            std::to_string(table.entries[i - 1]));
            }
            for (std::uint16_t block : table.entries) listed.insert({ce, plane, int(block)});
            tables[{ce, plane}] = std::move(table);
        }
    for (const BlockAddress& bad : nand.badBlocks())
        if (!listed.count(bad))
            finding(std::string(nand.blockClass(bad) == BlockClass::FactoryBad ? "factory-bad" : "grown-bad") + " block CE " +
                    std::to_string(bad.ce) + " plane " + std::to_string(bad.plane) + " block " + std::to_string(bad.block) +
                    " is in no defect table");
    if (!b.sbLockFound) return out;
    const auto* r = activeRecord(d);
    if (!r) return out;
    for (std::size_t at : {380u, 382u, 384u, 386u, 388u, 390u}) {
        const std::uint32_t address = (std::uint32_t(half(*r, at)) * word(*r, 216)) << word(*r, 260);
        NandAddress where;
        int sector = 0;
        if (decodeSystemForm(d, address, where, sector) && nand.blockClass({where.ce, where.plane, where.block}) != BlockClass::Good)
            finding("system block " + std::to_string(half(*r, at)) + " lies on a bad block");
    }
    auditRemap(d, *r, finding);
    if (b.sound) auditStatusTable(d, *r, tables, finding);
    if (b.sound) {
        const std::uint64_t blockSectors = std::uint64_t(nand.pagesPerBlock()) * std::uint64_t(nand.sectorsPerPage());
        if (b.capacity > goodBlocks(d) * blockSectors) finding("capacity beyond the good blocks");
    }
    return out;
}

}  // namespace sim::u3
