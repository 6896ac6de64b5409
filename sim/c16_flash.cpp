// The C16 flash as the host addresses it: host blocks over the NAND, sectors with their extra
// bytes, the layout the LLF left, the presented area and the audit of a format.
#include <algorithm>
#include <cstring>

#include "platform/ini_profile.h"
#include "platform/program_folder.h"
#include "sim/bytes.h"
#include "sim/c16_detail.h"
#include "sim/c16_firmware.h"

namespace sim {
namespace c16 {
namespace detail {
namespace {

// Widening each factor before multiplying keeps the product in 64 bits. hostBlockCount divides
// this total by the size of a host block.
std::uint64_t nandSectors(SimDevice& d) {
    const NandModel& n = d.nand();
    return std::uint64_t(n.ces().size()) * std::uint64_t(n.planes()) * std::uint64_t(n.blocksPerPlane()) *
           std::uint64_t(n.pagesPerBlock()) * std::uint64_t(n.sectorsPerPage());
}

}  // namespace

// Returns 1 as soon as one group of the profile has an odd number. stepOf adds it to the shift, so
// a second channel doubles S.
int secondChannel(const SimDevice& d) {
    for (int g : d.profile().groups)
        if (g % 2 == 1) return 1;
    return 0;
}

// Without a parameter block the step is the flash's own page and block. Otherwise the shift is a
// sum of fields: with byte 2 = 2, byte 0x13 = 1, the others 0 and one channel it is 3, so S is 8
// sectors. The modulo keeps the shift at 31 or less. The page count is big-endian and may come out
// as 0, which callers have to handle. A given block must reach at least to byte 0x7B.
Step stepOf(SimDevice& d, const std::vector<std::uint8_t>* b) {
    if (!b) return {std::uint64_t(d.nand().sectorsPerPage()), std::uint64_t(d.nand().pagesPerBlock())};
    const auto& p = *b;
    unsigned shift = unsigned(secondChannel(d) + p[2] + p[0x13] + (p[0x15] & 3) + p[0x16]) % 32;
    return {std::uint64_t(1) << shift, std::uint64_t(p[0x7A]) << 8 | p[0x7B]};
}

// The linear index runs over blocks first, then planes, then chips. With 1024 blocks per plane and
// 2 planes, index 3077 is the second entry of ces(), plane 1, block 5. The chip number comes from
// the list, not from the quotient, and an index past the last chip gets ce -1.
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

// Both ends of the range are inclusive. With NAND blocks of 4096 sectors and host blocks of 8192,
// host block 3 starts at sector 24576 and covers NAND blocks 6 to 7. Host blocks smaller than a
// NAND block share one, so first equals last for them. The step must not be empty, or the
// subtraction of 1 wraps for block 0.
std::pair<std::uint64_t, std::uint64_t> nandBlocksOf(SimDevice& d, const Step& step, std::uint64_t hostBlock) {
    const std::uint64_t nandBlockSectors = std::uint64_t(d.nand().sectorsPerPage()) * std::uint64_t(d.nand().pagesPerBlock());
    const std::uint64_t first = hostBlock * step.blockSectors();
    return {first / nandBlockSectors, (first + step.blockSectors() - 1) / nandBlockSectors};
}

// One NAND block that is invalid or not Good makes the whole host block bad, so a host block
// reaching past the flash counts as bad too.
bool hostBlockBad(SimDevice& d, const Step& step, std::uint64_t hostBlock) {
    auto [first, last] = nandBlocksOf(d, step, hostBlock);
    for (std::uint64_t m = first; m <= last; ++m) {
        BlockAddress b = nandBlock(d, m);
        if (!d.nand().valid(b) || d.nand().blockClass(b) != BlockClass::Good) return true;
    }
    return false;
}

// The division rounds down: sectors at the end that do not fill a host block are not counted. An
// empty step gives 0 blocks instead of a division by zero.
std::uint64_t hostBlockCount(SimDevice& d, const Step& step) {
    return step.blockSectors() ? nandSectors(d) / step.blockSectors() : 0;
}

}  // namespace detail

using namespace detail;

std::string makerSignature(const SimDevice& d) {
    std::string s = d.profile().raw.get("LLF", "MAKER_SIGNATURE");
    // Only an empty profile entry falls through to the ini file. A profile value that breaks the
    // letter rule goes straight to the default, even if the ini file holds a usable one.
    if (s.empty()) {
        std::error_code ec;
        const auto file = platform::programFolder() / "default.ini";
        if (std::filesystem::exists(file, ec)) s = platform::getProfileString("CONTROLLER", "MAKER_SIGNATURE", "", file);
    }
    // The engine's rule: seven upper-case letters, anything else is the default.
    const bool letters = s.size() == 7 && std::all_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    return letters ? s : "CORVANE";
}

// With 16 sectors per page and 256 pages per block, address 70003 splits into sector 3 of page
// 4375, which is page 23 of NAND block 17. The outputs are written even when the result is false,
// so use them only after true.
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
    // The spare buffer covers the whole page, and each sector owns spareBytesPerSector bytes of
    // it. A slot that does not fit yields FF, the erased state. On a failed read extras stays
    // untouched.
    const std::size_t slot = std::size_t(sector) * std::size_t(d.profile().spareBytesPerSector);
    if (slot + 4 <= spare.size()) std::memcpy(extras, &spare[slot], 4);
    else std::memset(extras, 0xFF, 4);
    return true;
}

NandModel::ProgramResult programSector(SimDevice& d, std::uint64_t address, const std::uint8_t* data,
                                       const std::uint8_t extras[4]) {
    NandAddress at;
    int sector = 0;
    // An address outside the flash programs nothing and returns a default result, without an
    // event.
    if (!flatAddress(d, address, at, sector)) return {};
    // The page keeps one spare area: this sector's slot changes, the others stay.
    std::vector<std::uint8_t> page(std::size_t(d.nand().sectorsPerPage()) * 512), spare(d.nand().spareBytesPerPage(), 0xFF);
    // The current spare bytes are read first because program() below takes the whole spare area
    // along with the single sector. If the read fails or the block is not Good, they start as FF
    // so that leftover buffer contents are not carried into the page.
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
    // forgetProduction clears only this flag and leaves the other C16_LLF_ keys in place, so they
    // must not be read without it.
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

// Both views depend on the LUN0 size at byte 65, even when view selects LUN1 at byte 74. The start
// and size are then clipped to the store: with a capacity of 1000, a table entry of 900 and 200
// presents 100 sectors from 900.
PresentedArea presentedArea(SimDevice& d) {
    const std::uint64_t capacity = d.store().capacity();
    const auto* block = d.persistent().blob("INFO.1");
    if (!block || block->size() < 512 || (*block)[0] != 0x05 || (*block)[1] != 0xFA) return {0, capacity};
    // A block without a LUN table (LUN0 public size 0) leaves the whole store presented.
    if (be32(block->data() + 65) == 0) return {0, capacity};
    const std::size_t at = d.state().view ? 74 : 61;
    const std::uint64_t first = be32(block->data() + at), count = be32(block->data() + at + 4);
    // This test must come before the subtraction below, which would wrap for a start past the end.
    if (first >= capacity) return {capacity, 0};
    return {first, std::min(count, capacity - first)};
}

AuditResult audit(SimDevice& d) {
    AuditResult a;
    // Findings accumulate, so one audit reports all violations it meets. Only a missing layout
    // ends it early, since every later check needs the step and block numbers from there.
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
        // A DBT entry takes 2 bytes and an RBT entry 4, so one sector reaches 256 and 128 blocks.
        // Bad block 130 is therefore checked only in the DBT, at byte 260.
        if (k < 256 && dbt[2 * k] != 0x7F) find("bad block " + std::to_string(k) + " is free in the DBT");
        if (k < 128 && be32(&rbt[4 * k]) != 0xFFFFFFFFu) find("bad block " + std::to_string(k) + " is mapped in the RBT");
    }
    const std::pair<const char*, std::uint64_t> structures[] = {
        {"system block", l.systemBlock}, {"PBlock", l.pBlock}, {"first FDM block", l.fdm1}, {"second FDM block", l.fdm2}};
    for (const auto& [what, k] : structures)
        if (hostBlockBad(d, step, k)) find(std::string("the ") + what + " " + std::to_string(k) + " lies on a bad block");
    // The record block is stored plus one so that 0 can mean none: 2048 stands for block 2047.
    // finishSort counted it in the flash's own blocks, hence the separate step here instead of the
    // LLF's.
    if (std::uint64_t r = d.persistent().getUInt("C16_SORT_R")) {
        const Step flash{std::uint64_t(d.nand().sectorsPerPage()), std::uint64_t(d.nand().pagesPerBlock())};
        if (hostBlockBad(d, flash, r - 1)) find("the sort record block " + std::to_string(r - 1) + " lies on a bad block");
    }
    if (const auto* block = d.persistent().blob("INFO.1"); block && block->size() >= 512 && (*block)[0] == 0x05 &&
                                                          (*block)[1] == 0xFA) {
        const std::uint8_t* b = block->data();
        const std::uint64_t capacity = l.capacity();
        // The first operand is widened, so the sum of three 32-bit fields cannot wrap and pass as
        // a small end address.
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
