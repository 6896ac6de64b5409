// The device settings block: fixed bytes, texts, LED rows and the partition layout.
#include "engines/usb3/device_settings.h"

#include <gtest/gtest.h>

#include "sim/bytes.h"

namespace {

using namespace usb3;

// Sizes count 512-byte sectors, 2048 to the M, so this is 32,768,000 sectors. It divides by 4
// without a remainder, and so does the rest after a 2048-sector CD-ROM by 2, which keeps rounding
// out of the expected sizes.
constexpr std::uint32_t k16GB = 16000u * 2048;  // M between 8192 and 16383

// Tests start from this valid input and change single fields. Several texts miss their field size:
// the manufacturer has 40 characters for 30 bytes, the product is empty, and the configuration
// name is longer than the ten characters kept.
SettingsInput base() {
    SettingsInput in;
    in.capacity = k16GB;
    in.usbVid = "13FE";
    in.usbPid = "6300";
    in.inquiryVendor = "ABC";
    in.inquiryRevision = "PMAP";
    in.inquiryProduct = "Flash Disk";
    in.usbManufacture = std::string(40, 'M');
    in.usbProduct = "";
    in.u2Power = 500;
    in.u3Power = 896;
    in.ledStrength = 1;
    in.ledIdle = 1;
    in.partName = "H27UCG8T2ATR";
    in.configName = "LINE1_0001_EXTRA";
    in.creationTime = 0x12345678;
    return in;
}

// The settings block is the second 512 bytes of the area. The pointer refers into the caller's
// array, so the array must outlive it.
const std::uint8_t* block(const std::array<std::uint8_t, 1024>& area) { return area.data() + 512; }

TEST(DeviceSettings, FixedBytesTextsAndLed) {
    std::array<std::uint8_t, 1024> area;
    PartitionLayout layout;
    ASSERT_TRUE(buildDeviceSettings(base(), area, layout));
    const std::uint8_t* b = block(area);
    // The array starts uninitialised, so the builder itself has to clear the first half. The fatal
    // assertion stops at the first wrong byte and prints its index.
    for (std::size_t i = 0; i < 512; ++i) ASSERT_EQ(area[i], 0) << i;
    EXPECT_EQ(b[0], 0x55);
    EXPECT_EQ(b[1], 0xAA);
    EXPECT_EQ(sim::le16(b + 2), 0x13FE);
    EXPECT_EQ(sim::le16(b + 4), 0x6300);
    // The explicit length 4 keeps the trailing zero in the comparison. The same vendor text is
    // filled up with a zero here but with spaces in its eight-byte field at 284.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 6), 4), std::string("ABC\0", 4));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 10), 4), "    ");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 14), 4), "PMAP");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 18), 25), std::string(25, '0'));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 284), 8), "ABC     ");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 292), 16), "Flash Disk      ");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 326), 30), std::string(30, 'M'));  // no terminator
    EXPECT_EQ(b[356], 0x20);  // an empty text gives one space
    EXPECT_EQ(b[357], 0);
    // Power values are scaled to fit one byte: 500 is stored halved as 250, and 896 divided by
    // eight as 112.
    EXPECT_EQ(b[122], 250);
    EXPECT_EQ(b[321], 112);
    EXPECT_EQ(b[123], 0x04);
    EXPECT_EQ(b[386], 0x0A);
    EXPECT_EQ(b[125], 0x32);
    EXPECT_EQ(b[387], 0x32);
    EXPECT_EQ(b[320], 0);
    EXPECT_EQ(b[103], 0xFF);
    EXPECT_EQ(b[271], 1);
    EXPECT_EQ(b[319], 0x72);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 388), 12), "H27UCG8T2ATR");
    EXPECT_EQ(sim::le32(b + 420), 0x12345678u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 425), 10), "LINE1_0001");
    EXPECT_EQ(b[435], 0);

    // Byte 320 is the inverse of ledIdle: 1 gave 0 above, and 0 gives 1 here. The area is reused,
    // so the bytes checked must be overwritten.
    SettingsInput idle = base();
    idle.ledIdle = 0;
    idle.ledStrength = 9;  // beyond the table: its last row
    ASSERT_TRUE(buildDeviceSettings(idle, area, layout));
    EXPECT_EQ(block(area)[125], 0x64);
    EXPECT_EQ(block(area)[320], 1);
    EXPECT_EQ(block(area)[123], 0x01);
}

struct LayoutCase {
    const char* what;
    void (*set)(SettingsInput&);
    std::uint8_t count;
    std::uint32_t hidden;
    // Values are in sectors. Rows a case leaves out are zero, and only the first `count` rows are
    // compared.
    std::uint32_t sizes[3][3];  // start, public, private
};

TEST(DeviceSettings, PartitionLayoutTable) {
    const std::uint32_t c = k16GB;
    // A hidden value of 2 takes 2 x 16 = 32 sectors here, and 2 x 64 = 128 with 32K clusters. For
    // the CD-ROM with two LUNs, 2048 sectors come off first and the halves are 16,382,976 each, so
    // the second LUN starts at 16,385,024 and ends exactly at the capacity.
    const LayoutCase cases[] = {
        {"one LUN", [](SettingsInput&) {}, 1, 0, {{0, c, 0}}},
        {"hidden 2 on 16 GB", [](SettingsInput& in) { in.hidden = 2; }, 1, 32, {{0, c - 32, 0}}},
        {"hidden 2 with 32K clusters", [](SettingsInput& in) { in.hidden = 2, in.cluster32k = 1; }, 1, 128, {{0, c - 128, 0}}},
        {"CD-ROM only", [](SettingsInput& in) { in.cdrom = true, in.cdromOnly = true; }, 1, 0, {{0, c, 0}}},
        {"CD-ROM and two LUNs", [](SettingsInput& in) { in.cdrom = true, in.cdromSize = 2048, in.lun01Ration = "50"; },
         3, 0, {{0, 2048, 0}, {2048, (c - 2048) / 2, 0}, {2048 + (c - 2048) / 2, (c - 2048) / 2, 0}}},
        {"private part of LUN0", [](SettingsInput& in) { in.lun0PrivateRation = "25"; }, 1, 0, {{0, c - c / 4, c / 4}}},
    };
    for (const LayoutCase& t : cases) {
        SettingsInput in = base();
        t.set(in);
        std::array<std::uint8_t, 1024> area;
        PartitionLayout layout;
        ASSERT_TRUE(buildDeviceSettings(in, area, layout)) << t.what;
        const std::uint8_t* b = block(area);
        EXPECT_EQ(b[59], t.count) << t.what;
        EXPECT_EQ(sim::be32(b + 322), t.hidden) << t.what;
        for (std::size_t j = 0; j < t.count; ++j) {
            // Partition entries are 13 bytes apart, at 61, 74 and 87, with three big-endian
            // numbers each, unlike the little-endian IDs and creation time.
            EXPECT_EQ(sim::be32(b + 61 + 13 * j), t.sizes[j][0]) << t.what << " " << j;
            EXPECT_EQ(sim::be32(b + 65 + 13 * j), t.sizes[j][1]) << t.what << " " << j;
            EXPECT_EQ(sim::be32(b + 69 + 13 * j), t.sizes[j][2]) << t.what << " " << j;
            EXPECT_EQ(layout.records[j].start, t.sizes[j][0]) << t.what;
        }
        std::uint64_t end = 0;
        // Each pass overwrites `end`, so the last record's end is what remains; this relies on
        // records in ascending order. The 64-bit sum cannot wrap as a 32-bit one could.
        for (std::size_t j = 0; j < layout.count; ++j)
            end = layout.records[j].start + std::uint64_t(layout.records[j].publicSize) + layout.records[j].privateSize;
        EXPECT_LE(end + layout.hidden, c) << t.what;
    }
}

TEST(DeviceSettings, LayoutsPastTheCapacityAreRefused) {
    const std::pair<const char*, void (*)(SettingsInput&)> cases[] = {
        {"CD-ROM larger than the drive", [](SettingsInput& in) { in.cdrom = true, in.cdromSize = 0x7FFFFFFF; }},
        {"hidden area larger than the drive", [](SettingsInput& in) { in.capacity = 100, in.hidden = 1; }},
        {"ratio above 100", [](SettingsInput& in) { in.lun01Ration = "150"; }},
        {"ratio no number", [](SettingsInput& in) { in.lun01Ration = "half"; }},
        {"negative CD-ROM size", [](SettingsInput& in) { in.cdrom = true, in.cdromSize = -5; }},
    };
    for (auto [what, set] : cases) {
        SettingsInput in = base();
        set(in);
        std::array<std::uint8_t, 1024> area;
        PartitionLayout layout;
        std::string why;
        // A refusal must also give a reason. The pointer for it is optional, as the other tests
        // call without one.
        EXPECT_FALSE(buildDeviceSettings(in, area, layout, &why)) << what;
        EXPECT_FALSE(why.empty()) << what;
    }
}

TEST(DeviceSettings, NoPartitionKeepsTheCapacity) {
    SettingsInput in = base();
    in.cdrom = true;
    in.cdromSize = 0;
    in.lun01Ration = "100";
    // With no sectors at all, a requested CD-ROM still gets its entry, while the LUNs get none.
    // Taking the CD-ROM away leaves a count of 0, which is a success and not a refusal.
    in.capacity = 0;
    std::array<std::uint8_t, 1024> area;
    PartitionLayout layout;
    ASSERT_TRUE(buildDeviceSettings(in, area, layout));
    EXPECT_EQ(block(area)[59], 1);  // the CD-ROM entry alone
    in.cdrom = false;
    ASSERT_TRUE(buildDeviceSettings(in, area, layout));
    EXPECT_EQ(block(area)[59], 0);
}

}  // namespace
