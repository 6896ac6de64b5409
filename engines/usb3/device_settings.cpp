/*
 * Turns configuration values into a 1024-byte settings area whose second half carries the data.
 * The area is first filled with defaults, then overwritten with power and LED values, texts,
 * partition records and passwords, so the order of the steps matters. The partition step splits
 * the capacity into an optional CD-ROM, one or two LUNs and a hidden remainder, and can refuse the
 * input with a reason. Nothing is kept between calls; the results go into the caller's area and
 * layout.
 */
#include "engines/usb3/device_settings.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/utilities.h"
#include "platform/byte_order.h"

namespace usb3 {
namespace {

struct LedRow {
    std::uint8_t a, b, c, d;
};
// The row is chosen by LED strength, 0 to 3. Columns a to d go to offsets 123, 386, 125 and 387 of
// the settings block.
constexpr LedRow kLedRows[] = {{0x14, 0x32, 0x32, 0x32}, {0x04, 0x0A, 0x32, 0x32}, {0x02, 0x04, 0x32, 0x3C}, {0x01, 0x01, 0x32, 0x32}};

// A decimal percentage text from 0 to 100.
bool percentage(const std::string& text, double& value) {
    const char* begin = text.c_str();
    char* end = nullptr;
    value = std::strtod(begin, &end);
    while (end && *end == ' ') ++end;
    // Trailing spaces are allowed but other trailing characters are not: "50 " passes and "50%"
    // fails. An empty text fails, and isfinite rejects "nan" and "inf", which strtod accepts.
    return end != begin && end && *end == '\0' && std::isfinite(value) && value >= 0 && value <= 100;
}

// Copies a text into a field: at most `width` bytes, up to and including its terminating zero
// when it is shorter; an empty text gives one space.
void putText(std::uint8_t* field, std::size_t width, const std::string& text, bool withZero) {
    const std::string t = text.empty() ? std::string(" ") : text;
    const std::size_t n = std::min(width, t.size());
    std::memcpy(field, t.data(), n);
    // Bytes after the zero keep their earlier content. "ABC" in an 8-byte field prefilled with
    // spaces becomes ABC, a zero and four spaces. A text that fills the field gets no zero.
    if (withZero && n < width) field[n] = 0;
}

// The whole field is rewritten, with spaces after a short text and no terminating zero.
void putPadded(std::uint8_t* field, std::size_t width, const std::string& text) {
    std::memset(field, 0x20, width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

void putZeroPadded(std::uint8_t* field, std::size_t width, const std::string& text) {
    std::memset(field, 0, width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

}  // namespace

// Sizes are in sectors, 2048 to the megabyte, and are summed in 64 bits before being narrowed for
// the records. On a false return the layout may be partly filled; why may be null.
bool layoutPartitions(const SettingsInput& in, PartitionLayout& layout, std::string* why) {
    auto fail = [why](const std::string& text) {
        if (why) *why = text;
        return false;
    };
    layout = PartitionLayout{};
    const std::uint64_t c = in.capacity;
    const std::uint64_t megabytes = c / 2048;
    std::uint64_t hidden = 0;
    if (in.hidden != 0) {
        // This is the number of sectors per hidden unit. A capacity of 15728640 sectors is 7680
        // megabytes, so 100 units take 800 sectors, or 6400 with cluster32k.
        std::uint64_t s = megabytes < 512 ? 0xFF : megabytes <= 8191 ? 8 : megabytes <= 16383 ? 16 : megabytes <= 32767 ? 32 : 64;
        if (in.cluster32k) s = 64;
        if (in.hidden < 0) return fail("HIDDEN is negative");
        hidden = std::uint64_t(in.hidden) * s;
    }
    if (hidden > c) return fail("hidden area of " + std::to_string(hidden) + " sectors exceeds the capacity");
    std::uint64_t cdrom = 0;
    if (in.cdrom) {
        if (in.cdromOnly) cdrom = c - hidden;
        else if (in.cdromSize < 0) return fail("CDROM_SIZE is negative");
        else cdrom = std::uint64_t(in.cdromSize);
        // Together with the hidden-area check above, this keeps the unsigned subtraction for rest
        // from wrapping.
        if (cdrom + hidden > c) return fail("CD-ROM of " + std::to_string(cdrom) + " sectors exceeds the capacity");
        layout.records[0] = {kPartitionCdrom, 0, {}, 0, std::uint32_t(cdrom), 0};
        layout.count = 1;
    }
    const std::uint64_t rest = c - cdrom - hidden;
    if (rest != 0) {
        double p = 0;
        // A write-protected LUN 0 is sized from the precopy data instead of the configured ratio.
        // The added 1 makes up for the integer division: 250000 of 1000000 sectors gives 26
        // percent, or 260000 sectors.
        if (in.lun0WriteProtect != 0) p = std::min<double>(100.0, double(std::uint64_t(in.precopySectors) * 100 / rest + 1));
        else if (!percentage(in.lun01Ration, p)) return fail("LUN01_RATION \"" + in.lun01Ration + "\" is no percentage");
        double q0 = 0, q1 = 0;
        if (!percentage(in.lun0PrivateRation, q0)) return fail("LUN0_PRIVATE_RATION is no percentage");
        if (!percentage(in.lun1PrivateRation, q1)) return fail("LUN1_PRIVATE_RATION is no percentage");
        const std::uint64_t lun0 = std::min<std::uint64_t>(rest, std::uint64_t(double(rest) * p / 100.0));
        const std::uint64_t private0 = std::min<std::uint64_t>(lun0, std::uint64_t(double(lun0) * q0 / 100.0));
        layout.records[layout.count] = {std::uint8_t(in.lun0Type * 32), std::uint8_t(in.lun0WriteProtect), {}, 0,
                                        std::uint32_t(lun0 - private0), std::uint32_t(private0)};
        ++layout.count;
        if (p != 100.0) {
            // LUN 1 takes what LUN 0 left, so rounding loses no sector: 1001 sectors at 50 percent
            // split into 500 and 501.
            const std::uint64_t lun1 = rest - lun0;
            const std::uint64_t private1 = std::min<std::uint64_t>(lun1, std::uint64_t(double(lun1) * q1 / 100.0));
            layout.records[layout.count] = {std::uint8_t(in.lun1Type * 32), 0, {}, 0, std::uint32_t(lun1 - private1),
                                            std::uint32_t(private1)};
            ++layout.count;
            layout.hasLun1 = true;
        }
    }
    std::uint64_t next = 0;
    for (std::size_t j = 0; j < layout.count; ++j) {
        PartitionRecord& r = layout.records[j];
        r.start = std::uint32_t(next);
        // Each partition starts where the public and private parts of the one before it end. The
        // hidden area is counted after the last.
        next += std::uint64_t(r.publicSize) + r.privateSize;
        if (next + hidden > c) return fail("partition " + std::to_string(j) + " ends past the capacity");
    }
    layout.hidden = std::uint32_t(hidden);
    return true;
}

// On a false return the first half holds an unfinished block and the second half is zero, so the
// area must not be used.
bool buildDeviceSettings(const SettingsInput& in, std::array<std::uint8_t, 1024>& area, PartitionLayout& layout,
                         std::string* why) {
    area.fill(0);
    std::uint8_t* b = area.data();
    b[0] = 0x55;
    b[1] = 0xAA;
    std::memset(b + 6, 0x20, 8);
    std::memcpy(b + 14, "1.00", 4);
    std::memset(b + 18, 0x30, 25);
    std::memset(b + 43, 0x20, 16);
    b[59] = 1;
    platform::putBe32(b + 65, in.capacity);
    b[103] = 0xFF;
    b[121] = (in.enableWp & 1) && in.variantA ? 1 : 0;
    // 500 is stored as 250; the byte can hold settings up to 511.
    b[122] = std::uint8_t(in.u2Power / 2);
    // Strengths above the table take its last row.
    const LedRow& led = kLedRows[std::min<std::uint16_t>(in.ledStrength, 3)];
    b[123] = led.a;
    b[386] = led.b;
    b[125] = in.ledIdle == 0 ? 0x64 : led.c;
    b[387] = led.d;
    b[124] = 0x32;
    b[126] = 0x32;
    // Bit 14 of word204 counts only while bit 13 of word204, bit 31 of word200 and bit 22 of
    // word192 are all clear; otherwise the byte is 0.
    b[269] = ((in.word204 >> 13) & 1) || ((in.word200 >> 31) & 1) || ((in.word192 >> 22) & 1) ? 0 : (in.word204 >> 14) & 1;
    b[270] = 0;
    b[271] = 1;
    std::memset(b + 284, 0x20, 24);
    const std::uint8_t fixed[12] = {0x02, 0x10, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x72};
    std::memcpy(b + 308, fixed, sizeof fixed);
    b[320] = in.ledIdle == 0 ? 1 : 0;
    b[321] = std::uint8_t(in.u3Power / 8);
    putZeroPadded(b + 388, 32, in.partName.substr(0, 32));

    // Texts.
    platform::putLe16(b + 2, std::uint16_t(parseNumberInBase(in.usbVid.c_str(), 3)));
    platform::putLe16(b + 4, std::uint16_t(parseNumberInBase(in.usbPid.c_str(), 3)));
    putText(b + 6, 8, in.inquiryVendor, true);
    putPadded(b + 14, 4, in.inquiryRevision.empty() ? std::string(" ") : in.inquiryRevision);
    putText(b + 43, 16, in.inquiryProduct, true);
    // Vendor and product are stored twice: zero-terminated when short at offsets 6 and 43, and
    // padded with spaces here.
    putPadded(b + 284, 8, in.inquiryVendor.empty() ? std::string(" ") : in.inquiryVendor);
    putPadded(b + 292, 16, in.inquiryProduct.empty() ? std::string(" ") : in.inquiryProduct);
    putText(b + 326, 30, in.usbManufacture, true);
    putText(b + 356, 30, in.usbProduct, true);

    // Partitions.
    if (!layoutPartitions(in, layout, why)) return false;
    b[59] = layout.count;
    for (std::size_t j = 0; j < layout.count; ++j) {
        const PartitionRecord& r = layout.records[j];
        // Records are 13 bytes long. The layout yields at most three, at offsets 60, 73 and 86,
        // ending just before the write-protect bytes at 99.
        std::uint8_t* e = b + 60 + 13 * j;
        e[0] = r.type;
        platform::putBe32(e + 1, r.start);
        platform::putBe32(e + 5, r.publicSize);
        platform::putBe32(e + 9, r.privateSize);
        b[99 + j] = r.writeProtect;
    }
    putZeroPadded(b + 129, 16, in.lun0Password.substr(0, 16));
    putZeroPadded(b + 145, 32, in.lun0Hint.substr(0, 32));
    if (layout.hasLun1) {
        putZeroPadded(b + 177, 16, in.lun1Password.substr(0, 16));
        putZeroPadded(b + 193, 32, in.lun1Hint.substr(0, 32));
    }
    platform::putBe32(b + 322, layout.hidden);
    platform::putLe32(b + 420, in.creationTime);
    std::memcpy(b + 425, in.configName.data(), std::min<std::size_t>(10, in.configName.size()));

    // The finished block moves to the second half and the first half is cleared, so offset 60 ends
    // up at 572. This must stay last, because a later write through b would land in the cleared
    // half.
    std::memcpy(b + 512, b, 512);
    std::memset(b, 0, 512);
    return true;
}

}  // namespace usb3
