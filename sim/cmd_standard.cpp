// Standard SCSI commands over the presented area of the logical store.
#include <algorithm>
#include <cstring>
#include <vector>

#include "sim/command_table.h"
#include "sim/sim_device.h"

namespace sim {
namespace {
using platform::DataDirection;

void notReady(Exchange& ex) { ex.checkCondition(0x02, 0x3A, 0x00); }

// A family with its own hook decides which part of the store the host sees; without one the area
// starts at sector 0 and spans the whole capacity.
PresentedArea area(SimDevice& d) {
    if (auto presented = frontEnd(d.family()).presented) return presented(d);
    return {0, d.store().capacity()};
}

// OP-66: the texts of the settings block once a produced drive has one, else the model's own.
void inquiryTexts(SimDevice& d, char vendor[8], char product[16], char revision[4]) {
    std::memcpy(vendor, "CORVANE ", 8);
    std::string p = "SIM " + d.profile().modelName();
    // Pads a short name with blanks and cuts a long one, so the 16-byte copy below stays inside
    // the string.
    p.resize(16, ' ');
    std::memcpy(product, p.data(), 16);
    std::memcpy(revision, "1.00", 4);
    // Bytes outside printable ASCII become blanks, so an unset or binary field still gives a
    // well-formed INQUIRY text.
    auto copyText = [](char* dst, const std::uint8_t* src, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) dst[i] = (src[i] >= 0x20 && src[i] < 0x7F) ? char(src[i]) : ' ';
    };
    if (d.family() == Family::U3 || d.family() == Family::C21) {
        const auto* page1 = d.persistent().blob("UBLOCK_PAGE1");
        // The size test comes before the signature bytes are indexed, and it also covers the fixed
        // offsets below. If any test fails, the default texts stay.
        if (page1 && page1->size() == 512 && (*page1)[0] == 0x55 && (*page1)[1] == 0xAA && d.mediaReady()) {
            copyText(vendor, page1->data() + 6, 8);
            copyText(product, page1->data() + 43, 16);
            copyText(revision, page1->data() + 14, 4);
        }
    } else if (d.family() == Family::C16) {
        const auto* block1 = d.persistent().blob("INFO.1");
        if (block1 && block1->size() == 512 && (*block1)[0] == 0x05 && (*block1)[1] == 0xFA) {
            copyText(vendor, block1->data() + 284, 8);
            copyText(product, block1->data() + 292, 8);
            // This block supplies only 8 product bytes, so the second half is blanked; otherwise
            // the tail of the default model name would show through.
            std::memset(product + 8, ' ', 8);
            copyText(revision, block1->data() + 14, 4);
        }
    }
}

void inquiry(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::In)) return;
    std::uint8_t r[36] = {};
    r[1] = 0x80;
    r[2] = 0x02;
    r[3] = 0x02;
    // Additional length: the bytes that follow this one, 36 - 5 = 31.
    r[4] = 31;
    inquiryTexts(d, reinterpret_cast<char*>(r + 8), reinterpret_cast<char*>(r + 16), reinterpret_cast<char*>(r + 32));
    ex.reply(r, std::min<std::size_t>(sizeof r, ex.byte(4)));
}

void requestSense(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::In)) return;
    // The pending sense is copied before it is cleared, so it is reported once; with nothing
    // pending, a default SenseData is sent. An allocation length of 0 yields the full sense here.
    SenseData s = d.state().pendingSense.value_or(SenseData{});
    d.state().pendingSense.reset();
    auto b = s.bytes();
    ex.reply(b.data(), std::min<std::size_t>(b.size(), ex.byte(4) ? ex.byte(4) : b.size()));
}

void testUnitReady(SimDevice& d, Exchange& ex) {
    if (!d.mediaReady()) notReady(ex);
}

void good(SimDevice&, Exchange&) {}

// READ CAPACITY (8 bytes) and the capacity marker (512 bytes, same first 8), by data length.
void readCapacity(SimDevice& d, Exchange& ex) {
    if (!ex.expect(DataDirection::In)) return;
    std::uint8_t r[512] = {};
    if (d.mediaReady()) {
        const std::uint64_t count = area(d).count;
        // The reply holds the last LBA, not the count: 1000 sectors give 999. An empty area gives
        // 0 instead of wrapping, and larger values are capped at 32 bits.
        putBe32(r, std::uint32_t(std::min<std::uint64_t>(count ? count - 1 : 0, 0xFFFFFFFF)));
    } else if (d.family() != Family::C16) {
        // A C16 controller reports last LBA 0 while unformatted; the others are not ready.
        notReady(ex);
        return;
    }
    putBe32(r + 4, 512);
    ex.reply(r, ex.transferLength() >= 512 ? 512 : 8);
}

struct Range {
    std::uint64_t lba;
    std::uint64_t count;
};

// Range and readiness checks shared by the data commands; false when answered already. On
// success the range is moved into the store (the presented area may start inside it).
bool checkRange(SimDevice& d, Exchange& ex, Range& r) {
    if (!d.mediaReady()) {
        notReady(ex);
        return false;
    }
    const PresentedArea a = area(d);
    // Comparing against the remaining sectors avoids overflow in lba + count. With 100 sectors,
    // LBA 98 and count 3, 3 > 2 fails and the sense carries LBA 100, the first one outside.
    if (r.lba > a.count || r.count > a.count - r.lba) {
        std::uint64_t firstBad = std::max<std::uint64_t>(r.lba, a.count);
        d.raise(event::kOutOfRange, "LBA " + std::to_string(r.lba) + " count " + std::to_string(r.count));
        ex.checkCondition(0x05, 0x21, 0x00, std::uint32_t(firstBad));
        return false;
    }
    // Call this once per range: a second pass would add the offset again and test a store sector
    // against the presented count.
    r.lba += a.first;
    return true;
}

Range range10(const Exchange& ex) { return {ex.be32(2), ex.be16(7)}; }
Range range12(const Exchange& ex) { return {ex.be32(2), ex.be32(6)}; }

// The whole requested range must be valid even if the host buffer is smaller; clamping comes
// afterwards. A 5-sector read into 1300 bytes delivers 2 sectors, 1024 bytes.
void readData(SimDevice& d, Exchange& ex, Range r) {
    if (!ex.expect(DataDirection::In) || !checkRange(d, ex, r)) return;
    ex.noteLength(r.count * 512);
    // Only whole sectors that fit the host buffer are delivered.
    std::uint64_t sectors = std::min<std::uint64_t>(r.count, ex.transferLength() / 512);
    if (sectors == 0) return;
    if (std::uint8_t* out = ex.replyBuffer()) {
        d.store().read(r.lba, sectors, out);
        ex.delivered(std::size_t(sectors * 512));
    }
}

// The range is passed by reference so that the caller gets it back in store sectors. True means
// the command was accepted, even when less than one sector of data arrived and nothing was
// written.
bool writeData(SimDevice& d, Exchange& ex, Range& r) {
    if (!ex.expect(DataDirection::Out) || !checkRange(d, ex, r)) return false;
    ex.noteLength(r.count * 512);
    std::uint64_t sectors = std::min<std::uint64_t>(r.count, ex.outLength() / 512);
    if (sectors) d.store().write(r.lba, sectors, ex.outData());
    return true;
}

void writeAndVerify(SimDevice& d, Exchange& ex) {
    Range r = range10(ex);
    if (!writeData(d, ex, r)) return;  // r is now in store sectors
    // Same clamp as in writeData, so only sectors that were really written are compared.
    std::uint64_t sectors = std::min<std::uint64_t>(r.count, ex.outLength() / 512);
    std::vector<std::uint8_t> back(std::size_t(sectors * 512));
    d.store().read(r.lba, sectors, back.data());
    // Sense key 0x0E is MISCOMPARE.
    if (!back.empty() && std::memcmp(back.data(), ex.outData(), back.size()) != 0) ex.checkCondition(0x0E, 0x1D, 0x00);
}

// Checks readiness and range only; no stored data is read.
void verify(SimDevice& d, Exchange& ex) {
    Range r = range10(ex);
    checkRange(d, ex, r);
}
void seek(SimDevice& d, Exchange& ex) {
    // With count 0 only the start address can fail the range check.
    Range r{ex.be32(2), 0};
    checkRange(d, ex, r);
}

}  // namespace

namespace groups {
void standardScsi(CommandTable& t) {
    t.on(0x00, testUnitReady);
    t.on(0x01, good);
    t.on(0x03, requestSense);
    t.on(0x12, inquiry);
    t.on(0x1B, good);
    t.on(0x1E, good);
    t.on(0x25, readCapacity);
    t.on(0x28, [](SimDevice& d, Exchange& ex) { readData(d, ex, range10(ex)); });
    t.on(0xA8, [](SimDevice& d, Exchange& ex) { readData(d, ex, range12(ex)); });
    t.on(0x2A, [](SimDevice& d, Exchange& ex) {
        // writeData changes its range, so it needs a named variable here, while readData takes a
        // copy.
        Range r = range10(ex);
        writeData(d, ex, r);
    });
    t.on(0xAA, [](SimDevice& d, Exchange& ex) {
        Range r = range12(ex);
        writeData(d, ex, r);
    });
    t.on(0x2B, seek);
    t.on(0x2E, writeAndVerify);
    t.on(0x2F, verify);
}
}  // namespace groups

}  // namespace sim
