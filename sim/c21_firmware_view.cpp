/*
 * The view is built by reading the simulated NAND the way a boot would, without writing to it.
 * findConfiguration walks two candidate sequences until a page tagged 1022 names itself, then
 * takes the capacity and the info record from it. auditFormat starts from that view and follows
 * the offsets in the 1024-byte image to the system, table, code-bank, info and sentry blocks,
 * adding a line to problems for each mismatch. Most checks run on after a failure, so one audit
 * can report several faults, but nothing is audited when no configuration is found.
 */
#include "sim/c21_firmware_view.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "sim/bytes.h"
#include "sim/c21_format.h"
#include "sim/sim_device.h"

namespace sim::c21 {
namespace {

// An unprogrammed, unreadable or too short page answers 0xFFFFFFFF. Callers mask with 0x7FFF,
// which turns that into 32767, a value equal to none of the tags they look for.
std::uint32_t tagOf(SimDevice& d, int ce, int block, int page) {
    std::vector<std::uint8_t> spare(d.nand().spareBytesPerPage());
    std::vector<std::uint8_t> sector(512);
    if (!d.nand().isProgrammed({ce, 0, block, page})) return 0xFFFFFFFF;
    if (!d.nand().read({ce, 0, block, page}, 0, 1, sector.data(), spare.data()) || spare.size() < 4) return 0xFFFFFFFF;
    return le32(&spare[kSpareTag]);
}

// The result of the read is not looked at: the buffer starts as 0xFF and callers judge the bytes
// they get. Its size is always count * 512, so they may index it without a check.
std::vector<std::uint8_t> readSectors(SimDevice& d, int ce, int block, int page, int first, int count) {
    std::vector<std::uint8_t> out(std::size_t(count) * 512, 0xFF);
    d.nand().read({ce, 0, block, page}, first, count, out.data(), nullptr);
    return out;
}

// Offsets past the end read as 0, so a short or empty image fails the later comparisons instead of
// being indexed out of range.
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) { return at + 2 <= b.size() ? le16(&b[at]) : 0; }
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) { return at + 4 <= b.size() ? le32(&b[at]) : 0; }

// A block number outside the plane counts as bad, so numbers taken straight from flash structures
// can be passed in unchecked.
bool isBad(SimDevice& d, int ce, int block) {
    return block < 0 || block >= d.nand().blocksPerPlane() || d.nand().blockClass({ce, 0, block}) != BlockClass::Good;
}

}  // namespace

std::string FirmwareView::report() const {
    std::string text = booted ? "" : "no configuration block\n";
    for (const std::string& p : problems) text += p + "\n";
    return text;
}

FirmwareView findConfiguration(SimDevice& d) {
    FirmwareView v;
    // Another family or a device without chip enables gives the default view, with booted false.
    if (d.profile().family != Family::C21 || d.nand().ces().empty()) return v;
    const int ce = d.nand().ces().front();
    const int blocks = d.nand().blocksPerPlane(), pages = d.nand().pagesPerBlock();
    for (int seq = 0; seq < 2 && !v.booted; ++seq) {
        for (std::uint32_t b = 0; !v.booted; ++b) {
            // The low 7 bits are set aside and the rest is the block. In sequence 0, b = 2 gives
            // 162, so block 1 (162 = 128 + 34), and b = 4 gives 324 | 32768 = 33092, so block 258.
            // In sequence 1, b = 1 gives 257, so block 2. The first block past the plane ends the
            // sequence.
            const std::uint32_t value = seq == 0 ? (81 * b) | ((b >> 2) << 15) : 257 * b;
            const int block = int(value >> 7);
            if (block >= blocks) break;
            // Every page of a candidate block is tried here, not just the one the candidate value
            // names. Whether the page is the right one is left to auditFormat.
            for (int page = 0; page < pages; ++page) {
                if ((tagOf(d, ce, block, page) & 0x7FFF) != 1022) continue;
                auto unit = readSectors(d, ce, block, page, 0, 2);
                // The tag in the spare is not enough: the data must repeat 1022 and carry its own
                // page number, so a copy lying in another page is passed over.
                if (u16(unit, 244) != 1022 || u16(unit, 246) != page) continue;
                v.booted = true;
                v.sequence = seq;
                v.configBlock = std::uint32_t(block);
                v.startPage = std::uint32_t(page);
                v.image = unit;
                v.capacity = u32(unit, 396);
                break;
            }
        }
    }
    if (!v.booted) return v;
    // The info record of the first info block (image offset 288).
    const int info = u16(v.image, 288);
    // Offset 288 is also entry 4 of the table block list that auditFormat reads from offset 280.
    // The record is the second sector of page 0; if the tag is not 1020 it stays empty, and the
    // audit reports that.
    if (info < blocks && (tagOf(d, ce, info, 0) & 0x7FFF) == 1020) {
        auto page = readSectors(d, ce, info, 0, 0, 2);
        v.infoRecord.assign(page.begin() + 512, page.begin() + 1024);
    }
    return v;
}

FirmwareView auditFormat(SimDevice& d, int layoutKind) {
    FirmwareView v = findConfiguration(d);
    if (!v.booted) return v;
    auto problem = [&v](const std::string& p) { v.problems.push_back(p); };
    const std::vector<int>& ces = d.nand().ces();
    const std::vector<std::uint8_t>& im = v.image;
    const int blocks = d.nand().blocksPerPlane(), pages = d.nand().pagesPerBlock(), spp = d.nand().sectorsPerPage();
    // The two candidate sequences share their first candidate (block 0, page 0).
    bool candidate = false;
    // Bits 16 to 19 of the word at 24 say how many low bits of a candidate value are the page.
    // With 7 the mask is 127, and value 162 means block 1, page 34.
    const std::uint32_t mask = (1u << ((u32(im, 24) >> 16) & 0xF)) - 1;
    for (std::uint32_t b = 0; !candidate; ++b) {
        const std::uint32_t value = layoutKind == 0 ? (81 * b) | ((b >> 2) << 15) : 257 * b;
        if ((value >> 7) >= std::uint32_t(blocks)) break;
        candidate = (value >> 7) == v.configBlock && (value & mask) == v.startPage;
    }
    if (!candidate) problem("configuration page is no candidate of layout kind " + std::to_string(layoutKind));
    if (v.capacity == 0) problem("capacity 0");

    const std::uint32_t g0 = u32(im, 20);
    // The word at 20 packs several small fields. S is the shift for sectors per page, so 5 stands
    // for 32 sectors. d0 stops at 0 when sub exceeds P, since the subtraction is unsigned.
    const std::uint32_t P = g0 & 3, sub = (g0 >> 4) & 0xF, A = (g0 >> 8) & 3, K = (g0 >> 16) & 3, S = (g0 >> 24) & 7;
    const std::uint32_t N = u32(im, 28) & 0x1FFFFF, d0 = P >= sub ? P - sub : 0;
    const std::uint32_t slc = layoutKind == 0 ? 0 : u16(im, 404);
    // m0 and m1 are the first sectors of two pieces within a page. 0xFF, also used when the image
    // is too short, means there is no such piece, and the reads that need it are skipped.
    const std::uint8_t m0 = im.size() > 228 ? im[228] : 0xFF, m1 = im.size() > 229 ? im[229] : 0xFF;
    if (P != 0 || A != 0 || (1 << S) != spp) problem("geometry words do not describe this flash");

    // System blocks: the highest good block of group 0, holding the CE's bad-block list.
    const std::uint32_t group0 = (layoutKind == 0 ? N : slc) << d0;
    for (std::size_t i = 0; i < ces.size(); ++i) {
        int sys = -1;
        // The search runs downwards from the end of the group. If no block is good, sys stays -1,
        // no page is read and the list is reported as incomplete.
        for (int b = int(group0) - 1; b >= 0 && sys < 0; --b)
            if (!isBad(d, ces[i], b)) sys = b;
        v.systemBlocks.push_back(sys);
        std::vector<std::uint8_t> file;
        // Each page tagged 1019 adds two sectors from m0 and two from m1, 2048 bytes in all, so
        // the 16384 bytes needed below take eight such pages.
        for (int page = 0; sys >= 0 && page < pages && m0 != 0xFF && m1 != 0xFF; ++page) {
            if ((tagOf(d, ces[i], sys, page) & 0x7FFF) != 1019) continue;
            auto a = readSectors(d, ces[i], sys, page, m0, 2), b = readSectors(d, ces[i], sys, page, m1, 2);
            file.insert(file.end(), a.begin(), a.end());
            file.insert(file.end(), b.begin(), b.end());
        }
        std::vector<std::uint16_t> list;
        if (file.size() < 16384) {
            problem("CE " + std::to_string(ces[i]) + ": bad-block list incomplete in system block " + std::to_string(sys));
        } else {
            // Unlike the image words, the list is big-endian: a count, then the block numbers. The
            // limit of 8191 fits the file exactly, as 2 + 2 * 8191 = 16384.
            const std::uint16_t count = be16(&file[0]);
            for (std::size_t k = 0; k < count && k < 8191; ++k) list.push_back(be16(&file[2 + 2 * k]));
        }
        std::vector<std::uint16_t> truth;
        for (int b = 0; b < int(N << d0) && b < blocks; ++b)
            if (isBad(d, ces[i], b)) truth.push_back(std::uint16_t(b));
        std::vector<std::uint16_t> sorted = list;
        std::sort(sorted.begin(), sorted.end());
        // Sorting makes the order of the list irrelevant, while a duplicate still counts as a
        // difference. An empty file was already reported as incomplete and is not reported twice.
        if (!file.empty() && sorted != truth)
            problem("CE " + std::to_string(ces[i]) + ": bad-block list holds " + std::to_string(list.size()) +
                    " blocks, the flash has " + std::to_string(truth.size()));
        v.lists.push_back(list);
    }

    // Table, code-bank and info blocks on the first CE.
    const std::uint16_t expectTag[6] = {1021, 1021, 1018, 1018, 1020, 1020};
    for (int t = 0; t < 6; ++t) {
        v.tableBlocks[std::size_t(t)] = u16(im, 280 + 2 * std::size_t(t));
        const int b = v.tableBlocks[std::size_t(t)];
        // The range and class check comes first, so the tag is read only from a block that exists
        // and is good.
        if (isBad(d, ces[0], b)) problem("table block " + std::to_string(t) + " (" + std::to_string(b) + ") is bad");
        else if ((tagOf(d, ces[0], b, 0) & 0x7FFF) != expectTag[t])
            problem("table block " + std::to_string(t) + " (" + std::to_string(b) + ") page 0 not tagged " + std::to_string(expectTag[t]));
    }
    // The size test must stay first: it keeps the big-endian read at byte 65 from indexing an
    // empty record.
    if (v.infoRecord.size() != 512 || u32(v.infoRecord, 0) != 0x1516AA55u || be32(&v.infoRecord[65]) != v.capacity)
        problem("info record missing or not matching the capacity");
    auto bank0 = readSectors(d, ces[0], v.tableBlocks[2], 0, 0, 1);
    if (std::memcmp(bank0.data(), "SIM:C21-BANK0", 13) != 0) problem("code-bank block does not start with bank 0");
    if (m0 != 0xFF) {
        bool common = false;
        for (int page = 0; page < pages && !common; ++page)
            if (page != int(v.startPage) && (tagOf(d, ces[0], int(v.configBlock), page) & 0x7FFF) == 1022)
                common = std::memcmp(readSectors(d, ces[0], int(v.configBlock), page, m0, 1).data(), kCommonTag,
                                     std::strlen(kCommonTag)) == 0;
        if (!common) problem("configuration block holds no common code");
    }

    // The remap tables: from page T of the first table block, interleaved per CE group.
    const std::uint32_t T = u16(im, 392), tables = 1u << (K + d0);
    const std::size_t entries = std::size_t(N) * tables;
    std::vector<std::uint8_t> rbt;
    // Each page number is read from every CE of the group before the next page, which restores the
    // interleaved order.
    for (int page = int(T); page < pages && rbt.size() < entries * 2; ++page)
        for (std::uint32_t i = 0; i < (1u << K) && i < ces.size(); ++i) {
            auto chunk = readSectors(d, ces[i], v.tableBlocks[0], page, 0, std::min(spp, 1 << (S + P)));
            rbt.insert(rbt.end(), chunk.begin(), chunk.end());
        }
    if (rbt.size() < entries * 2) {
        problem("remap table incomplete");
    } else {
        // One set for each table: a block number may recur in different tables but must not serve
        // two logical blocks in the same one.
        std::vector<std::set<std::uint16_t>> used(tables);
        for (std::size_t j = 0; j < N; ++j)
            for (std::uint32_t t = 0; t < tables; ++t) {
                const std::uint16_t e = le16(&rbt[2 * (j * tables + t)]);
                if (e == 0xFFFF) continue;
                ++v.servedBlocks;
                // 1 << d0 neighbouring tables belong to one CE. With d0 = 1, tables 0 and 1 are CE
                // position 0 and tables 2 and 3 position 1.
                const std::uint32_t position = t >> d0;
                if (position < ces.size() && isBad(d, ces[position], e))
                    problem("logical block " + std::to_string(j) + " of CE " + std::to_string(ces[position]) +
                            " is served by bad block " + std::to_string(e));
                if (!used[t].insert(e).second) problem("block " + std::to_string(e) + " serves two logical blocks");
            }
    }

    if (layoutKind == 0) {
        const std::uint32_t n = im.size() > 395 ? im[395] : 0, step = u16(im, 388);
        for (std::uint32_t i = 0; i < n && rbt.size() >= entries * 2; ++i) {
            // Sentries sit at every step-th logical block of table 0. With step 100 and two
            // tables, sentry 2 is logical block 200, whose entry starts at byte 800. Its page must
            // hold its own index at byte 16 and its block number at byte 64.
            const std::size_t j = std::size_t(i) * step;
            if (j >= N) break;
            const std::uint16_t block = le16(&rbt[2 * j * tables]);
            v.sentryBlocks.push_back(block);
            auto page = readSectors(d, ces[0], block, 0, 0, 1);
            if ((tagOf(d, ces[0], block, 0) & 0x7FFF) != 1014 || page[16] != i || le16(&page[64]) != block)
                problem("sentry block " + std::to_string(i) + " (" + std::to_string(block) + ") missing");
        }
        if (n == 0) problem("no sentry blocks");
    }
    return v;
}

}  // namespace sim::c21
