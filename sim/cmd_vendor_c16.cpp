// Vendor commands of the C16 class (family 0x2300) beyond identification, registers and
// information blocks: code modes (DF byte 5), the RAM image (DE), the option and LLF blocks
// (C6, C2), the LLF result word (D0), flash pages over a flat sector map (C3, C4) and the
// ONFI switches (E3, E4).
//
// State: "C16_MODE" 0 user firmware, 1 download, 2 RAM code running. The controller jobs that
// C6 and C2 start under a running code belong to the production model; here they keep their
// blocks, and D0 answers the result word "LLF_RESULT" (0 until a job sets it).
#include <algorithm>
#include <cstring>
#include <vector>

#include "sim/cmd_vendor.h"
#include "sim/sim_device.h"

namespace sim {
namespace {
using platform::DataDirection;

constexpr std::uint64_t kUser = 0, kDownload = 1, kCodeRunning = 2;
constexpr std::uint16_t kExtraBytes = 0x39E8;
constexpr std::uint16_t kExtraGate = 0x3F04;

std::uint64_t& mode(SimDevice& d) { return d.state().values["C16_MODE"]; }

void codeMode(SimDevice& d, Exchange& ex) {
    switch (ex.byte(5)) {
    case 1: mode(d) = kDownload; break;
    case 0:
        if (mode(d) == kDownload) {
            if (!d.state().blobs.count("RAM_CODE")) d.raise(event::kNoCodeRunning, "DF 0 without a RAM image");
            mode(d) = kCodeRunning;
        }
        break;
    default: d.raise(event::kUnknownCodeMode, "DF mode " + std::to_string(ex.byte(5))); break;
    }
}

void download(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::Out)) return;
    if (mode(d) != kDownload) {
        if (d.profile().raw.getUInt("STRICT", "DE_OUTSIDE_DOWNLOAD", 0) != 0) {
            ex.invalidField(event::kDownloadOutsideMode);
            return;
        }
        d.raise(event::kDownloadOutsideMode);
    }
    d.state().blobs["RAM_CODE"].assign(ex.outData(), ex.outData() + ex.outLength());
}

void keepUnderCode(SimDevice& d, Exchange& ex, const char* name) {
    if (!ex.expect(DataDirection::Out)) return;
    ex.noteLength(512);
    if (mode(d) != kCodeRunning) d.raise(event::kNoCodeRunning, name);
    d.state().blobs[name].assign(ex.outData(), ex.outData() + ex.outLength());
}

void llfResult(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::In)) return;
    std::uint8_t r[512] = {};
    putBe16(r, std::uint16_t(d.state().values["LLF_RESULT"]));
    ex.reply(r, sizeof r);
}

// The host addresses C16 pages by sector address and never splits it: a flat map, laid over
// the NAND model in the profile's geometry (sector, page, block, plane, CE in that order).
bool flatAddress(SimDevice& d, std::uint64_t a, NandAddress& at, int& sector) {
    const NandModel& n = d.nand();
    const std::uint64_t spp = std::uint64_t(n.sectorsPerPage()), ppb = std::uint64_t(n.pagesPerBlock());
    const std::uint64_t bpp = std::uint64_t(n.blocksPerPlane()), planes = std::uint64_t(n.planes());
    sector = int(a % spp);
    std::uint64_t page = a / spp;
    at.page = int(page % ppb);
    std::uint64_t block = page / ppb;
    at.block = int(block % bpp);
    at.plane = int((block / bpp) % planes);
    std::uint64_t ce = block / bpp / planes;
    if (ce >= n.ces().size()) return false;
    at.ce = n.ces()[std::size_t(ce)];
    return n.valid(at);
}

void flashPage(SimDevice& d, Exchange& ex) {
    const bool read = ex.opcode() == 0xC4;
    if (!ex.expect(read ? DataDirection::In : DataDirection::Out)) return;
    std::uint32_t count = ex.be16(7);
    ex.noteLength(std::size_t(count) * 512);
    count = std::min<std::uint32_t>(count, std::uint32_t(ex.transferLength() / 512));
    const std::uint64_t address = ex.be32(2);
    std::uint8_t gate = 0;
    d.space0().peek(kExtraGate, &gate, 1);
    const bool extras = (gate & 1) == 0;
    const std::size_t perSector = std::size_t(d.profile().spareBytesPerSector);
    for (std::uint32_t i = 0; i < count; ++i) {
        NandAddress at;
        int sector = 0;
        if (!flatAddress(d, address + i, at, sector)) {
            d.raise(event::kOutOfRange, "sector address " + std::to_string(address + i));
            ex.checkCondition(0x05, 0x21, 0x00, std::uint32_t(address + i));
            return;
        }
        std::vector<std::uint8_t> spare(d.nand().spareBytesPerPage(), 0xFF);
        const std::size_t slot = std::size_t(sector) * perSector;
        if (read) {
            d.nand().read(at, sector, 1, ex.replyBuffer() + std::size_t(i) * 512, spare.data());
            if (i == 0 && extras && slot + 4 <= spare.size()) d.space0().poke(kExtraBytes, &spare[slot], 4);
        } else {
            std::vector<std::uint8_t> pageData(std::size_t(d.nand().sectorsPerPage()) * 512);
            if (!d.nand().read(at, 0, d.nand().sectorsPerPage(), pageData.data(), spare.data()))
                std::fill(spare.begin(), spare.end(), 0xFF);
            if (slot + 4 <= spare.size()) {
                if (extras) d.space0().peek(kExtraBytes, &spare[slot], 4);
                else std::memset(&spare[slot], 0xFF, 4);
            }
            auto r = d.nand().program(at, sector, 1, ex.outData() + std::size_t(i) * 512, spare.data());
            if (r.overprogram) d.raise(event::kOverprogram, "sector address " + std::to_string(address + i));
        }
    }
    if (read) ex.delivered(std::size_t(count) * 512);
}

void onfi(SimDevice& d, Exchange& ex) {
    ex.expect(DataDirection::Out);
    d.state().values["ONFI"] = ex.opcode() == 0xE3 ? ex.byte(2) : 0;
}

}  // namespace

namespace groups {
void vendorC16(CommandTable& t) {
    vendor::installShared(t, Family::C16);
    vendor::installC16C26(t);
    t.on(0xDF, codeMode);
    t.on(0xDE, download);
    t.on(0xC6, [](SimDevice& d, Exchange& ex) { keepUnderCode(d, ex, "OPTION_BLOCK"); });
    t.on(0xC2, [](SimDevice& d, Exchange& ex) { keepUnderCode(d, ex, "LLF_BLOCK"); });
    t.on(0xD0, llfResult);
    t.on(0xC3, flashPage);
    t.on(0xC4, flashPage);
    t.on(0xD7, vendor::logOnly);  // byte form
    t.on(0xE3, onfi);
    t.on(0xE4, onfi);
}
}  // namespace groups

}  // namespace sim
