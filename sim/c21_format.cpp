// Family 0x4421: the LLF requests of the CV2321 format, the page buffers and the power-on.
#include "sim/c21_format.h"

#include <algorithm>
#include <cstring>

#include "sim/c21_firmware_view.h"
#include "sim/cmd_vendor.h"
#include "sim/families.h"
#include "sim/ini_file.h"
#include "sim/sim_device.h"

namespace sim {
namespace c21 {
namespace {
using platform::DataDirection;

constexpr std::uint32_t kSelect = 0xFC435C, kTag = 0xFC4160, kSeed = 0xFC4108, kSlcRegister = 0xFC43F4;
// Counted in requests: at 64 bytes each the log stops growing at 4 MiB, and later requests still
// run but leave no trace in it.
constexpr std::size_t kRequestLogLimit = 65536;

// Names of the volatile values and blocks of this family.
constexpr const char* kCode = "C21_CODE";  // 1 running, 2 unknown code started
// Counts the operation 1 requests that were carried out.
constexpr const char* kInterface = "C21_INTERFACE";
// Counts the flash steps that came before any known code was started; just the first one raises an
// event.
constexpr const char* kNoCodeNoted = "C21_NO_CODE_NOTED";
constexpr const char* kConfig = "C21_CONFIG";
constexpr const char* kConfigKind = "C21_CONFIG_KIND";
constexpr const char* kBadColumnTable = "C21_BAD_COLUMNS";
constexpr const char* kRequestLog = "C21_REQUESTS";

// An operation other than 1 and 0xFF is keyed by its step number alone, so an unknown operation
// also counts against the rules of that step.
std::string stepKey(std::uint8_t op, std::uint8_t step) {
    if (op == 1) return "op1";
    if (op == 0xFF) return "start";
    return std::to_string(step);
}

// The fault of the [FAULT] C21_REQUEST rules for this request, counted per rule; "" for none.
std::string requestFault(SimDevice& d, const std::string& key) {
    // Each rule keeps its own count under its position in the list. With 3:2:2:fail the second and
    // third program requests fail: seen must be at least 2 and below 2 + 2. When several rules
    // apply the first one wins, but the loop goes on so that the later ones keep counting. A rule
    // that does not parse is skipped without being counted.
    std::string action;
    const auto rules = splitList(d.profile().raw.get("FAULT", "C21_REQUEST"));
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const auto parts = splitList(trim(rules[i]), ':');
        if (parts.size() != 4 || trim(parts[0]) != key) continue;
        auto nth = parseUInt(trim(parts[1])), count = parseUInt(trim(parts[2]));
        if (!nth || !count) continue;
        std::uint64_t& seen = d.state().values["C21_FAULT_SEEN." + std::to_string(i)];
        ++seen;
        if (seen >= *nth && (*count == 0 || seen < *nth + *count) && action.empty()) action = trim(parts[3]);
    }
    return action;
}

// The chip enable the select register names (cleared bit 2c); -1 with an event for none,
// several or an absent one.
int selectedChipEnable(SimDevice& d) {
    // Each CE has two bits, of which the lower one is tested: 0xFFFFFFFB has bit 2 cleared and
    // selects CE 1.
    const std::uint32_t select = d.regs().peek32(kSelect);
    std::vector<int> chosen;
    for (int c = 0; c < 16; ++c)
        if (!(select & (1u << (2 * c)))) chosen.push_back(c);
    // A register of 0 has every select bit cleared, but it is taken as nothing selected rather
    // than as sixteen CEs.
    if (select == 0 || chosen.empty()) {
        d.raise(event::kNoChipEnable, "select 0x" + std::to_string(select));
        return -1;
    }
    if (chosen.size() > 1) {
        d.raise(event::kNoChipEnable, "several CEs selected");
        return -1;
    }
    if (!d.nand().hasCe(chosen[0])) {
        d.raise(event::kNoChipEnable, "absent CE " + std::to_string(chosen[0]) + " selected");
        return -1;
    }
    return chosen[0];
}

bool blockExists(SimDevice& d, int block) { return block >= 0 && block < d.nand().blocksPerPlane(); }

// Builds the spare from the registers as they stand at the moment of the program, so the tag and
// seed must be written before the request. A spare shorter than kSpareUsed is left as 0xFF and the
// page then carries no tag.
std::vector<std::uint8_t> spareFor(SimDevice& d, const std::uint8_t* r) {
    std::vector<std::uint8_t> spare(d.nand().spareBytesPerPage(), 0xFF);
    if (spare.size() < kSpareUsed) return spare;
    putLe32(&spare[kSpareTag], d.regs().peek32(kTag));
    // Six words from offset 4 end at byte 27, directly before the two SLC bytes, which come from
    // the request and not from a register.
    for (std::uint32_t k = 0; k < 6; ++k) putLe32(&spare[kSpareSeed + 4 * k], d.regs().peek32(kSeed + 4 * k));
    spare[kSpareSlc1] = r[24];
    spare[kSpareSlc2] = r[25];
    spare[kSpareSlcRegister] = std::uint8_t(d.regs().peek32(kSlcRegister) & 1);
    return spare;
}

void erase(SimDevice& d, int ce, const std::uint8_t* r) {
    // The run length is one byte, so a request covers at most 255 blocks. Length 0 erases nothing
    // but still drops the store below.
    const int first = le16(r + 16), run = r[32];
    for (int b = first; b < first + run; ++b) {
        if (!blockExists(d, b)) {
            d.raise(event::kOutOfRange, "erase of block " + std::to_string(b));
            // A missing block is reported and the rest of the run is still erased.
            continue;
        }
        d.nand().erase({ce, 0, b});
    }
    // Any erase leaves the drive without its logical store until a format boots again.
    if (d.storeFormatted()) d.setStoreFormatted(false, 0);
    // The mark is persistent, so it outlives a power cycle. powerOn reads it to tell a store that
    // must be rebuilt from one that can be kept.
    d.persistent().setUInt("C21_STORE_STALE", 1);
}

// The report is a list of little-endian block numbers on a 0xFF background, so the first 0xFFFF
// ends it. Blocks beyond the plane are listed like bad ones.
void runReport(SimDevice& d, int ce, const std::uint8_t* r, bool stray) {
    const int first = le16(r + 16), run = r[32];
    std::uint8_t report[512];
    std::memset(report, 0xFF, sizeof report);
    std::size_t n = 0;
    for (int b = first; b < first + run && n < 255; ++b)
        if (!blockExists(d, b) || d.nand().blockClass({ce, 0, b}) != BlockClass::Good) putLe16(&report[2 * n++], std::uint16_t(b));
    // The limit of 255 above leaves room for this entry, as 256 entries of two bytes fill the 512
    // exactly. For first 100 and run 10 the stray block is 117, outside 100 to 109.
    if (stray) putLe16(&report[2 * n++], std::uint16_t(first + run + 7));
    d.regs().poke(kRunReport, report, sizeof report);
}

void program(SimDevice& d, int ce, const std::uint8_t* r) {
    const int block = le16(r + 16), page = le16(r + 33), offset = r[35], count = r[23];
    const NandAddress at{ce, 0, block, page};
    // The whole range must lie inside the page, and nothing is written otherwise: with 32 sectors,
    // offset 30 and count 4 are refused. This also keeps the transfer inside page buffer 0, which
    // is larger than a page.
    if (!d.nand().valid(at) || count == 0 || offset + count > d.nand().sectorsPerPage()) {
        d.raise(event::kOutOfRange, "program of block " + std::to_string(block) + " page " + std::to_string(page) +
                                        " sectors " + std::to_string(offset) + "+" + std::to_string(count));
        return;
    }
    std::vector<std::uint8_t>& buffer = pageBuffer(d, 0);
    const auto spare = spareFor(d, r);
    // The data is taken from the start of the buffer whatever the sector offset is; the offset
    // only chooses the place in the page.
    auto result = d.nand().program(at, offset, count, buffer.data(), spare.data());
    if (result.overprogram)
        d.raise(event::kOverprogram, "CE " + std::to_string(ce) + " block " + std::to_string(block) + " page " + std::to_string(page));
    // Programming an info page makes the stored copy out of date. Without the blob, powerOn takes
    // the record from the flash again.
    if ((d.regs().peek32(kTag) & 0x7FFF) == 1020) d.persistent().removeBlob("UBLOCK_PAGE1");
    // The buffer holds what the page now holds, so the host's read-back sees a bad block.
    d.nand().read(at, offset, count, buffer.data(), nullptr);
}

// Keeps the first 1024 bytes and the layout kind, then compares the geometry fields with the
// profile. Differences are gathered into one event and the configuration stays loaded all the
// same.
void configLoad(SimDevice& d, const std::uint8_t* r) {
    const std::vector<std::uint8_t>& buffer = pageBuffer(d, 0);
    d.state().blobs[kConfig].assign(buffer.begin(), buffer.begin() + 1024);
    d.state().values[kConfigKind] = r[41];
    const std::uint8_t* image = buffer.data();
    const Profile& p = d.profile();
    const std::uint32_t g0 = le32(image + 20);
    std::string why;
    // The field is a shift: 5 matches a profile with 32 sectors per page.
    if ((1 << ((g0 >> 24) & 7)) != p.sectorsPerPage) why += " sector shift";
    if ((g0 & 3) != 0) why += " plane shift";
    if (int(le32(image + 28) & 0x1FFFFF) != p.blocksPerPlane()) why += " blocks per group";
    // Pages per block in the low half of word 400: the format puts its own value at 402.
    if (int(le16(image + 400)) != p.pagesPerBlock) why += " pages per block";
    if (!why.empty()) d.raise(event::kConfigDiffers, "layout kind " + std::to_string(r[41]) + ":" + why);
}

void scan(SimDevice& d, int ce, const std::uint8_t* r) {
    const std::size_t length = le16(r + 36);
    const int plane = r[31];
    std::vector<std::uint8_t>& buffer = pageBuffer(d, 0);
    if (length > buffer.size()) d.raise(event::kBufferOverflow, "scan of " + std::to_string(length) + " columns");
    const std::size_t n = std::min(length, buffer.size());
    // Each scanned column gets a status byte, 0xFE unless the profile lists it as bad. Bytes of
    // the buffer beyond the scanned length keep their old contents.
    std::fill(buffer.begin(), buffer.begin() + std::ptrdiff_t(n), 0xFE);
    for (const auto& item : splitList(d.profile().raw.get("BAD", "COLUMNS"))) {
        const auto f = splitList(trim(item), ':');
        if (f.size() != 3) continue;
        auto c = parseUInt(trim(f[0])), pl = parseUInt(trim(f[1])), col = parseUInt(trim(f[2]));
        // An entry counts only for the CE and plane being scanned. A column at or past n is
        // ignored, which keeps the write inside the buffer.
        if (c && pl && col && int(*c) == ce && int(*pl) == plane && *col < n) buffer[*col] = 0x00;
    }
}

void noteRequest(SimDevice& d, const std::uint8_t* r) {
    auto& log = d.state().blobs[kRequestLog];
    if (log.size() < kRequestLogLimit * kRequestSize) log.insert(log.end(), r, r + kRequestSize);
}

}  // namespace

std::vector<std::uint8_t>& pageBuffer(SimDevice& d, int selector) {
    auto& b = d.state().blobs["C21_PAGE_BUFFER." + std::to_string(selector)];
    // Made on first use and filled with zeros. For 32 sectors, buffer 0 has 32 * 512 + 1024 =
    // 17408 bytes; the extra 1024 also mean that configLoad can copy its image without a size
    // check.
    const std::size_t size = selector == 2 ? 2048 : std::size_t(d.nand().sectorsPerPage()) * 512 + 1024;
    if (b.size() != size) b.resize(size, 0);
    return b;
}

// The order matters: a failing request returns before it is logged or has any effect, while an
// ignored one is logged and checked first. Most malformed requests raise an event and are still
// answered with true, because only a fault rule makes the command not carried.
bool runRequest(SimDevice& d, const std::uint8_t* r, std::string* why) {
    const std::uint8_t op = r[48], step = r[46];
    const std::string fault = requestFault(d, stepKey(op, step));
    if (fault == "fail") {
        if (why) *why = "LLF request " + stepKey(op, step) + " failed (fault rule)";
        d.raise(event::kFaultInjected, *why);
        return false;
    }
    noteRequest(d, r);
    // A wrong byte 2 or flash ID is noted and the request runs on.
    if (r[2] != 1) d.raise(event::kLlfRequest, "byte 2 is not 1");
    const auto id = flashIdBytes(d.profile());
    if (std::memcmp(r + 4, id.data(), std::min<std::size_t>(12, id.size())) != 0) d.raise(event::kFlashIdDiffers);
    if (fault == "ignore") {
        d.raise(event::kFaultInjected, "LLF request " + stepKey(op, step) + " ignored");
        return true;
    }
    auto& values = d.state().values;
    if (op == 1) {
        ++values[kInterface];
        return true;
    }
    if (op == 0xFF) {
        const auto& common = d.state().blobs["RAM_BANK.1"];
        const auto& bank2 = d.state().blobs["RAM_BANK.0"];
        auto tagged = [](const std::vector<std::uint8_t>& image, const char* tag) {
            return image.size() >= std::strlen(tag) && std::memcmp(image.data(), tag, std::strlen(tag)) == 0;
        };
        // Both images must begin with their tags. Value 2 differs from never started, but the
        // flash steps below accept only 1.
        values[kCode] = tagged(common, kCommonTag) && tagged(bank2, kBank2Tag) ? 1 : 2;
        if (values[kCode] != 1) d.raise(event::kUnknownCode, "C21 code start");
        return true;
    }
    if (op != 0) {
        d.raise(event::kLlfRequest, "unknown operation " + std::to_string(op));
        return true;
    }
    if (values[kCode] != 1) {
        if (d.profile().raw.getUInt("STRICT", "CODE_BEFORE_REQUEST", 0) != 0) return true;  // nothing runs
        // The increment comes after the test, so the event is raised the first time and later
        // steps only count.
        if (!values[kNoCodeNoted]++) d.raise(event::kNoCodeRunning, "LLF step " + std::to_string(step));
    }
    // Steps 4 and 6 work on page buffers alone and return before a chip enable is looked up, so
    // they work with none selected.
    switch (step) {
    case 4: configLoad(d, r); return true;
    case 6: d.state().blobs[kBadColumnTable] = pageBuffer(d, 2); return true;
    case 0: case 2: case 3: case 5: break;
    default: d.raise(event::kLlfRequest, "unknown step " + std::to_string(step)); return true;
    }
    const int ce = selectedChipEnable(d);
    // selectedChipEnable has already raised the event; the request counts as carried although the
    // flash is untouched.
    if (ce < 0) return true;
    if (step == 0) erase(d, ce, r);
    if (step == 2) runReport(d, ce, r, fault == "stray");
    if (step == 3) program(d, ce, r);
    if (step == 5) scan(d, ce, r);
    return true;
}

// Brings the logical store into line with what the flash now holds. A store with no stale mark is
// kept even when no configuration is found.
void powerOn(SimDevice& d) {
    const FirmwareView view = findConfiguration(d);
    const bool stale = d.persistent().getUInt("C21_STORE_STALE") != 0;
    if (view.booted) {
        // The store is set up again only after an erase, when there was none, or when the capacity
        // changed; otherwise it is left alone across the power cycle.
        if (stale || !d.storeFormatted() || d.store().capacity() != view.capacity) d.setStoreFormatted(true, view.capacity);
        d.persistent().setUInt("C21_STORE_STALE", 0);
        // An existing blob takes precedence over the flash; program removes it when an info page
        // is rewritten.
        if (!d.persistent().blob("UBLOCK_PAGE1") && view.infoRecord.size() == 512)
            d.persistent().setBlob("UBLOCK_PAGE1", view.infoRecord);
    } else if (stale && d.storeFormatted()) {
        d.setStoreFormatted(false, 0);
    }
    powerOnUsb3Registers(d);
}

}  // namespace c21

namespace {
using platform::DataDirection;

// CD: a request written to the mailbox runs at once; other addresses are stored.
void memoryWrite(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::Out)) return;
    const std::uint32_t address = ex.be32(2);
    const std::uint8_t* data = ex.outData();
    // Only a write of at least 64 bytes starting with 0x5A counts as a request; anything else sent
    // to the mailbox is noted and stored as plain data.
    if (address == c21::kMailbox && ex.outLength() >= c21::kRequestSize && data[0] == 0x5A) {
        std::string why;
        if (!c21::runRequest(d, data, &why)) {
            ex.notCarried(why);
            // Leaving here skips the register write, so a request that was not carried does not
            // appear in the mailbox either.
            return;
        }
    } else if (address == c21::kMailbox) {
        d.raise(event::kLlfRequest, "mailbox write without the request marker");
    }
    if (ex.outLength()) d.regs().write(address, data, ex.outLength());
}

// E7: data into page buffer `selector` from its start.
void writePageBuffer(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::Out)) return;
    const int selector = ex.byte(2);
    if (selector != 0 && selector != 2) {
        d.raise(event::kUnexpectedCommand, "page buffer selector " + std::to_string(selector));
        return;
    }
    // Byte 1 counts sectors, and 0 means all the data sent. The asked length is noted before it is
    // cut to the data really there, so the copy below does not read past it.
    std::size_t n = ex.byte(1) ? std::size_t(ex.byte(1)) * 512 : ex.outLength();
    ex.noteLength(n);
    n = std::min(n, ex.outLength());
    auto& buffer = c21::pageBuffer(d, selector);
    if (n > buffer.size()) {
        d.raise(event::kBufferOverflow, std::to_string(n) + " bytes into buffer " + std::to_string(selector));
        // Data beyond the end of the buffer is dropped after the event.
        n = buffer.size();
    }
    std::memcpy(buffer.data(), ex.outData(), n);
}

// E6: page buffer `selector` from its start.
void readPageBuffer(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::In)) return;
    const int selector = ex.byte(2);
    if (selector != 0 && selector != 2) {
        d.raise(event::kUnexpectedCommand, "page buffer selector " + std::to_string(selector));
        return;
    }
    const std::size_t n = std::size_t(ex.byte(1)) * 512;
    ex.noteLength(n);
    // Works on a copy, so padding a long answer with zeros does not change the size of the buffer
    // itself: 8 sectors from buffer 2 give its 2048 bytes and then 2048 zeros.
    std::vector<std::uint8_t> bytes = c21::pageBuffer(d, selector);
    bytes.resize(std::max(bytes.size(), n), 0);
    ex.reply(bytes.data(), n);
}
}  // namespace

namespace groups {
void vendorC21(CommandTable& t) {
    t.on(0xCD, memoryWrite);
    t.on(0xE7, writePageBuffer);
    t.on(0xE6, readPageBuffer);
}
}  // namespace groups

}  // namespace sim
