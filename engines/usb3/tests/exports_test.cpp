// The short exports against a simulated drive: controller name, serial number into U-block
// page 1 and the ODBT counters.
#include <gtest/gtest.h>

#include <cstring>

#include "controller/scsi_io.h"
#include "engines/usb3/bad_block_sorting.h"
#include "engines/usb3/card_exports.h"
#include "sim/bytes.h"
#include "usb3_test_support.h"

namespace {

using namespace usb3;
using usb3test::Bytes;

// Each test gets a fresh program folder and drive profile, since gtest builds a new fixture for
// every test. Within one test the profile is shared, so a case table that edits it must set each
// field it varies in every round. Engine files are not written here; SerialTest adds that step for
// the exports that need them.
class ExportsTest : public ::testing::Test {
protected:
    usb3test::ProgramFolder folder;
    sim::Profile profile = usb3test::tinyProfile();
    // The exports take a mutable char*, so the path is copied into pathText and its buffer handed
    // out. The pointer holds only until the next call, which reassigns the string.
    char* path(usb3test::Drive& drive) {
        pathText = drive.path();
        return pathText.data();
    }
    std::string pathText;
};

TEST_F(ExportsTest, ControllerNameAndVariantByRegisters) {
    struct Case {
        const char* variant;
        bool cv4411;
        int result;
        // The name is expected even where the result is 0: it follows cv4411 alone, while the
        // result is 1 only for v2a and v2b.
        const char* name;
    } cases[] = {
        {"v2a", true, 1, "CV4411"}, {"v2b", false, 1, "CV4412"}, {"v1", true, 0, "CV4411"},
        {"both", false, 0, "CV4412"},  // 0x70200 says version 2, register 0x200 decides
        {"none", false, 0, "CV4412"},
    };
    for (const Case& c : cases) {
        profile.variant = c.variant;
        profile.cv4411 = c.cv4411;
        // The drive takes the profile at construction, so variant and cv4411 must be set before
        // this line.
        usb3test::Drive drive(profile);
        usb3test::Slot slot;
        EXPECT_EQ(GetControllerId(1, 0, path(drive), &slot.info), c.result) << c.variant;
        EXPECT_STREQ(slot.info.controllerName, c.name) << c.variant;
        EXPECT_EQ(drive.commands(0xC1).size(), 0u) << "no register is written";
    }
}

TEST_F(ExportsTest, ControllerNameOfADeviceThatDoesNotAnswer) {
    usb3test::Drive drive(profile);
    drive.device->addFault(sim::FaultRule{0xCA, -1, 1, 0});
    usb3test::Slot slot;
    std::strcpy(slot.info.controllerName, "CV4411");  // left from another device
    // A silent device gives -1, distinct from the 0 of an unrecognised variant. The old name is
    // cleared, so a caller cannot mistake it for this device's, and no error code is set, unlike
    // UpdateSn2Ublk under the same fault.
    EXPECT_EQ(GetControllerId(1, 0, path(drive), &slot.info), -1);
    EXPECT_STREQ(slot.info.controllerName, "");
    EXPECT_EQ(slot.info.errorCode, 0u);
}

class SerialTest : public ExportsTest {
protected:
    // Runs before the test body, so a test that edits the profile later still has files written
    // for the unedited one.
    void SetUp() override { folder.writeEngineFiles(profile); }
    // Returns a copy, or an empty vector when the page was never stored; check the size before
    // indexing.
    Bytes page1(usb3test::Drive& drive) {
        auto* stored = drive.device->persistent().blob("UBLOCK_PAGE1");
        return stored ? *stored : Bytes();
    }
    // Bits 31 of control + 8 and 13 of control + 12: the page-1 write enable.
    bool writeEnableOn(usb3test::Drive& drive) {
        const std::uint32_t control = drive.device->diskControlAddress();
        // Either bit counts as on, so expecting false demands that both are clear.
        return (drive.device->regs().peek32(control + 8) & 0x80000000u) ||
               (drive.device->regs().peek32(control + 12) & 0x2000u);
    }
};

TEST_F(SerialTest, WrittenIntoPage1AndReadBack) {
    usb3test::Drive drive(profile);
    usb3test::Slot slot;
    slot.setSerial("CV2026000123");
    ASSERT_EQ(UpdateSn2Ublk(1, 0, path(drive), &slot.info), 1);
    EXPECT_EQ(slot.info.errorCode, 0u);
    const Bytes page = page1(drive);
    ASSERT_EQ(page.size(), 512u);
    // The 12 characters fill bytes 31 to 42, and byte 435 holds the matching 12.
    EXPECT_EQ(std::string(page.begin() + 31, page.begin() + 43), "CV2026000123");
    EXPECT_EQ(page[435], 12);
    EXPECT_FALSE(writeEnableOn(drive));
    EXPECT_EQ(drive.device->countEvents(sim::event::kPage1WithoutEnable), 0u);
    // The diagnostic code went out before the restart trigger.
    EXPECT_EQ(drive.commands(0xDE).size(), 1u);
}

TEST_F(SerialTest, FailuresAreReportedAsFailuresWithTheirCode) {
    struct Case {
        const char* what;
        std::string serial;
        // Null means the serial alone must cause the failure. Calling an empty std::function
        // throws, hence the test before the call below.
        std::function<void(sim::SimDevice&)> fault;
        std::uint32_t code;
    } cases[] = {
        {"26 characters", std::string(26, '7'), nullptr, kErrSerialWrite},
        {"empty serial", "", nullptr, kErrSerialWrite},
        {"read-back differs", "SN01",
         [](sim::SimDevice& d) {
             sim::FaultRule r{0xD4, -1, 2, 1, sim::FaultAction::Check};
             d.addFault(r);
         },
         kErrSerialCheck},
        {"no answer to the identification", "SN01", [](sim::SimDevice& d) { d.addFault(sim::FaultRule{0xCA, -1, 1, 0}); },
         kErrIdCommand},
        {"restart never ends", "SN01",
         [](sim::SimDevice& d) { d.addFault(sim::FaultRule{0xDE, -1, 1, 0}); }, kErrQcFirstRestart},
    };
    for (const Case& c : cases) {
        // A new drive for each case keeps an injected fault from reaching the next one.
        usb3test::Drive drive(profile);
            if (c.fault) c.fault(*drive.device);
        usb3test::Slot slot;
        slot.setSerial(c.serial);
        EXPECT_EQ(UpdateSn2Ublk(1, 0, path(drive), &slot.info), 0) << c.what;
        EXPECT_EQ(slot.info.errorCode, c.code) << c.what;
        // Wherever the sequence stopped, early or after the page was written, the write enable
        // must not stay on.
        EXPECT_FALSE(writeEnableOn(drive)) << c.what;
    }
}

TEST_F(SerialTest, AnUnknownVariantWritesNoRegister) {
    profile.variant = "none";
    usb3test::Drive drive(profile);
    usb3test::Slot slot;
    slot.setSerial("SN01");
    EXPECT_EQ(UpdateSn2Ublk(1, 0, path(drive), &slot.info), 0);
    EXPECT_EQ(slot.info.errorCode, kErrUnknownVariant);
    EXPECT_EQ(drive.commands(0xC1).size(), 0u);
    EXPECT_EQ(drive.commands(0xD3).size(), 0u);
}

// Adds nothing but a suite name; the engine files come from SerialTest's SetUp.
class OdbtTest : public SerialTest {};

TEST_F(OdbtTest, CountersOfTheStoredTables) {
    usb3test::Drive drive(profile);
    {
        // Plant the defect table of CE 0 plane 0 in the last block, tagged 1019.
        TScsiIo io;
        ASSERT_TRUE(io.openByPath(drive.path()));
        CBadBlockSorting e;
        e.setScsiIo(&io);
        Bytes table(4 * 512, 0xFF);
        // A big-endian count of 3, then three entries; the rest of the 2048 bytes stays 0xFF.
        sim::putBe16(&table[0], 3);
        sim::putBe16(&table[2], 0x10);
        sim::putBe16(&table[4], 0x20);
        sim::putBe16(&table[6], 0x30);
        // Only bit 0 is clear, which picks CE 0. Selection and tag must both be set before the
        // write, and the selection goes back to 0 before the export runs.
        ASSERT_TRUE(e.writeReg32(reg::kSelect, 0xFFFFFFFE));
        ASSERT_TRUE(e.writeReg32(reg::kPageTag, 1019));
        // Block 255 at 128 x 8 = 1024 a block gives address 261120; the 4 matches the table's 4 x
        // 512 bytes.
        ASSERT_TRUE(e.writeFlashPages(255u * 128 * 8, 4, table.data(), 0));
        ASSERT_TRUE(e.writeReg32(reg::kSelect, 0));
    }
    usb3test::Slot slot;
    std::strcpy(slot.info.partName, profile.partName.c_str());
    std::uint8_t low[8], high[8];
    // The 0xAA fill tells bytes the export wrote from bytes it left alone.
    std::memset(low, 0xAA, 8);
    std::memset(high, 0xAA, 8);
    ASSERT_EQ(getCountOfODBT(1, 0, path(drive), &slot.info, low, high), 1);
    // Stored big-endian as 00 03, the count comes back little-endian as 03 00. Counters with no
    // table read 0xFF, not the 0xAA fill.
    EXPECT_EQ(sim::le16(low), 3);
    EXPECT_EQ(low[2], 0xFF);
    EXPECT_EQ(high[0], 0xFF);  // one plane: no plane-1 table
    // The data files stay as they were.
    EXPECT_TRUE(folder.read("CodeBank/2311/V2/Normal/bank0.bin.exp") == Bytes(1000, 0));
}

TEST_F(OdbtTest, NoCountersWithoutTablesOrWithTheDiskDisabled) {
    struct Case {
        const char* what;
        const char* initial;
        // Having no stored tables is still a success, yet the buffers keep their 0xAA. A result of
        // 1 therefore does not prove that counters were filled in, and callers should preset them.
        int result;
    } cases[] = {{"no stored tables", "formatted", 1}, {"disk disabled", "blank", 0}};
    for (const Case& c : cases) {
        profile.initialState = c.initial;
        usb3test::Drive drive(profile);
        usb3test::Slot slot;
        std::strcpy(slot.info.partName, profile.partName.c_str());
        std::uint8_t low[8], high[8];
        std::memset(low, 0xAA, 8);
        std::memset(high, 0xAA, 8);
        EXPECT_EQ(getCountOfODBT(1, 0, path(drive), &slot.info, low, high), c.result) << c.what;
        EXPECT_EQ(low[0], 0xAA) << c.what;
        EXPECT_EQ(high[7], 0xAA) << c.what;
    }
}

}  // namespace

namespace {

TEST_F(ExportsTest, SignatureIsAProgramFolderSetting) {
    struct Case {
        const char* setting;
        // Seven characters are taken as text and fourteen hex digits as seven bytes; a missing
        // setting or one of another length, like the 18 characters below, gives the default
        // CVSIG01.
        std::array<std::uint8_t, 7> bytes;
    } cases[] = {
        {"", {'C', 'V', 'S', 'I', 'G', '0', '1'}},
        {"[CONTROLLER]\nID_SIGNATURE=SIG-XYZ\n", {'S', 'I', 'G', '-', 'X', 'Y', 'Z'}},
        {"[CONTROLLER]\nID_SIGNATURE=00ff10203040a5\n", {0x00, 0xFF, 0x10, 0x20, 0x30, 0x40, 0xA5}},
        {"[CONTROLLER]\nID_SIGNATURE=too long to be one\n", {'C', 'V', 'S', 'I', 'G', '0', '1'}},
    };
    for (const Case& c : cases) {
        // Each case overwrites default.ini before the call, so the setting must be read anew each
        // time and not kept from the first.
        folder.write("default.ini", c.setting);
        usb3test::Drive drive(profile);
        usb3test::Slot slot;
        // The result is ignored because only the command sent matters here.
        GetControllerId(1, 0, path(drive), &slot.info);
        auto ids = drive.commands(0xCA);
        ASSERT_EQ(ids.size(), 1u) << c.setting;
        EXPECT_EQ(ids[0].cdbLength, 10);
        // The signature fills CDB bytes 1 to 7, between the opcode and the 0x01 in byte 8.
        EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), ids[0].cdb.begin() + 1)) << c.setting;
        EXPECT_EQ(ids[0].cdb[8], 0x01);
    }
}

}  // namespace
