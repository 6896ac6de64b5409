// The U3 sorter: register bit commands (DA 01 / 02), page program and page status (DA 04 / 05)
// with the ECC and read-retry model, the read-retry table (DA 13) and the retry row (DA 15).
//
// A sorter program keeps no page bytes: the page gets a note of the pattern it was programmed
// with (a sort of a whole card would otherwise fill the NAND image with test data). The note
// still counts as a program for the overprogram rule, and an erase clears it.
#include <cstdio>
#include <string>

#include "sim/bytes.h"
#include "sim/cmd_vendor.h"
#include "sim/sim_device.h"

namespace sim {
namespace {
using platform::DataDirection;

constexpr std::uint32_t kSelect = 0xFC435C;
constexpr std::uint32_t kSortControl = 0xFC60D0;
constexpr std::uint32_t kPatternCode = 0xFC60D4;
constexpr std::uint32_t kEccLevel = 0xFC60DC;
constexpr std::uint32_t kSeedA = 0xFC60E0;
constexpr std::uint32_t kSeedB = 0xFC60E4;

constexpr std::uint64_t kNoteProgrammed = 1ull << 63;
constexpr std::uint64_t kNoteFailed = 1ull << 62;  // the program did not take (bad block, program-fail page)

constexpr const char* kRetryRow = "SORT_RETRY_ROW";
constexpr const char* kRetryTableBlob = "SORT_RETRY_TABLE";
constexpr std::size_t kRetryTableBytes = 1024;
constexpr unsigned kRetryRows = 40;

std::string hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%X", v);
    return b;
}

// DA 01 / DA 02: read-modify-write of a 32-bit register through the write hooks.
void registerBits(SimDevice& d, Exchange& ex) {
    const std::uint32_t address = ex.be32(2), mask = ex.be32(6);
    const std::uint32_t old = d.regs().peek32(address);
    d.regs().write32(address, ex.subCode() == 0x01 ? (old | mask) : (old & ~mask));
}

// The page a DA 04 / 05 addresses: the CE whose bit 0x100 << c is set in the sort control, the
// plane from the select register (its first clear bit: even = plane 0, odd = plane 1).
bool sorterPage(SimDevice& d, Exchange& ex, NandAddress& at) {
    const std::uint32_t ceBits = (d.regs().peek32(kSortControl) >> 8) & 0xFF;
    if (ceBits == 0 || (ceBits & (ceBits - 1)) != 0) {
        d.raise(event::kSorterSelect, "sort control " + hex(d.regs().peek32(kSortControl)));
        ex.checkCondition(0x05, 0x24, 0x00);
        return false;
    }
    at.ce = 0;
    while (!(ceBits & (1u << at.ce))) ++at.ce;
    const std::uint32_t select = d.regs().peek32(kSelect);
    at.plane = 0;
    for (int bit = 0; bit < 32; ++bit)
        if (!(select & (1u << bit))) {
            at.plane = bit % 2;
            break;
        }
    at.block = ex.be16(3);
    at.page = ex.be16(5);
    if (!d.nand().valid(at)) {
        d.raise(event::kOutOfRange, "sorter page " + std::to_string(at.ce) + ":" + std::to_string(at.plane) + ":" +
                                        std::to_string(at.block) + ":" + std::to_string(at.page));
        ex.checkCondition(0x05, 0x21, 0x00);
        return false;
    }
    if (ex.byte(9) != std::uint8_t(d.nand().sectorsPerPage()))
        d.raise(event::kLengthMismatch, "sorter sectors per page " + std::to_string(ex.byte(9)));
    return true;
}

void programPage(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::None)) return;
    NandAddress at;
    if (!sorterPage(d, ex, at)) return;
    NandModel& nand = d.nand();
    if (nand.isProgrammed(at) || nand.pageNote(at) != 0)
        d.raise(event::kOverprogram, "sorter page " + std::to_string(at.block) + ":" + std::to_string(at.page));
    const std::uint32_t seeds = d.regs().peek32(kSeedA) ^ ((d.regs().peek32(kSeedB) << 16) | (d.regs().peek32(kSeedB) >> 16));
    std::uint64_t note = kNoteProgrammed | (std::uint64_t(d.regs().peek32(kPatternCode) & 0xFF) << 32) | seeds;
    if (nand.blockClass({at.ce, at.plane, at.block}) != BlockClass::Good || nand.programFails(at)) note |= kNoteFailed;
    nand.setPageNote(at, note);
}

bool sorterProgrammed(const NandModel& nand, NandAddress at) {
    for (at.page = 0; at.page < nand.pagesPerBlock(); ++at.page)
        if (nand.pageNote(at) & kNoteProgrammed) return true;
    return false;
}

// The row the ECC model reads with: the selected row, when a retry table is loaded.
unsigned retryRow(SimDevice& d) {
    const auto& values = d.state().values;
    const auto row = values.find(kRetryRow);
    if (row == values.end() || row->second == 0) return 0;
    const auto& blobs = d.state().blobs;
    return blobs.count(kRetryTableBlob) ? unsigned(row->second) : 0;
}

void pageStatus(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::In)) return;
    NandAddress at;
    if (!sorterPage(d, ex, at)) return;
    NandModel& nand = d.nand();
    const std::uint64_t note = nand.pageNote(at);
    const unsigned level = d.regs().peek32(kEccLevel);
    std::uint8_t reply[512] = {};
    bool fail = false;
    if (note == 0 && !nand.isProgrammed(at)) {
        // The host stops programming a block at its first failing page and reads on: only a
        // block the sorter did not program at all is a fault of the host.
        if (!sorterProgrammed(nand, at))
            d.raise(event::kUnprogrammedStatus, std::to_string(at.block) + ":" + std::to_string(at.page));
        reply[0] = 0xFF;
        fail = true;
    } else if ((note & kNoteFailed) || nand.blockClass({at.ce, at.plane, at.block}) != BlockClass::Good) {
        reply[0] = 0xFF;
        fail = true;
    } else {
        const unsigned ecc = nand.eccCount(at, retryRow(d), level);
        reply[0] = std::uint8_t(ecc > 0xFF ? 0xFF : ecc);
        fail = ecc > level || nand.consumeTransientFailure(at);
    }
    reply[1] = fail ? 1 : 0;
    ex.reply(reply, sizeof reply);
}

// DA 13: half of the 1024-byte retry table, at 4 x the word offset.
void retryTable(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::Out)) return;
    const std::size_t at = std::size_t(ex.be16(3)) * 4, words = ex.byte(5);
    if ((at != 0 && at != 512) || words != 128 || ex.outLength() != 512) {
        d.raise(event::kRetryTable, "table write at word " + std::to_string(ex.be16(3)) + ", " + std::to_string(words) +
                                        " words, " + std::to_string(ex.outLength()) + " bytes");
        ex.checkCondition(0x05, 0x24, 0x00);
        return;
    }
    auto& table = d.state().blobs[kRetryTableBlob];
    table.resize(kRetryTableBytes, 0);
    std::copy_n(ex.outData(), 512, table.begin() + std::ptrdiff_t(at));
}

// DA 15: mode 0 row 0, mode 1 row (offset - 32) / 16 of 1 to 40; bytes 7-8 the table end
// (672) and byte 9 the registers a row (12).
void retryLevel(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::None)) return;
    const unsigned mode = ex.byte(2), offset = ex.be16(5);
    const bool shape = ex.be16(7) == 672 && ex.byte(9) == 12;
    unsigned row = 0;
    bool ok = shape;
    if (mode == 0) ok = ok && offset == 32;
    else if (mode == 1) {
        ok = ok && offset >= 48 && (offset - 32) % 16 == 0 && (offset - 32) / 16 <= kRetryRows;
        row = ok ? (offset - 32) / 16 : 0;
    } else ok = false;
    if (!ok) {
        d.raise(event::kRetryTable, "retry level mode " + std::to_string(mode) + " offset " + std::to_string(offset));
        ex.checkCondition(0x05, 0x24, 0x00);
        return;
    }
    if (row != 0 && !d.state().blobs.count(kRetryTableBlob)) d.raise(event::kRetryTable, "retry row without a table");
    d.state().values[kRetryRow] = row;
}

}  // namespace

namespace groups {
void sorterU3(CommandTable& t) {
    t.onSub(0xDA, 0x01, registerBits);
    t.onSub(0xDA, 0x02, registerBits);
    t.onSub(0xDA, 0x04, programPage);
    t.onSub(0xDA, 0x05, pageStatus);
    t.onSub(0xDA, 0x13, retryTable);
    t.onSub(0xDA, 0x15, retryLevel);
}
}  // namespace groups

}  // namespace sim
