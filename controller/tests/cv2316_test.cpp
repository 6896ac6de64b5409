// TCv2316: the 16-bit register layout (also inside the flash-ID table read), the byte-form D7,
// the plain code download, the large write, and every command of the class against a
// simulated C16 device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controller/cv2316.h"
#include "controller/tests/controller_test_support.h"

using platform::DataDirection;
using platform::ScsiTestDevice;
using controller_test::Bytes;
using controller_test::cdb;

namespace {

// Tests here work with the inherited io and device: a test scripts the device's replies with push
// or setDefault, calls a method on io, then reads records() to see the exact commands that went
// out.
class Cv2316ScriptedTest : public controller_test::ScriptedDeviceTest<TCv2316> {
protected:
    Cv2316ScriptedTest() : ScriptedDeviceTest("cv2316-") {}
};

// Hides the shared SimDrive inside this namespace and fills in its second argument, so a test
// passes just a profile.
struct SimDrive : controller_test::SimDrive {
    explicit SimDrive(const sim::Profile& profile) : controller_test::SimDrive(profile, "cv2316-sim-") {}
};

// Sized for the largest transfer here, the 196608-byte write (3 * 65536). It is also the target of
// the read cases, so no test may rely on its contents; the checks look at commands and lengths.
std::uint8_t g_data[196608];

}  // namespace

TEST_F(Cv2316ScriptedTest, SendsItsOwnForms) {
    struct Case {
        const char* what;
        // The call is stored as a lambda on the class itself, so commands with different argument
        // lists fit one table and one loop.
        std::function<bool(TCv2316&)> call;
        Bytes cdb;
        DataDirection direction;
        // Bytes in the data phase. Direction and length are checked separately because a register
        // write here is marked Out and yet carries 0 bytes: its value travels inside the command.
        std::size_t length;
    };
    // Several arguments are chosen so that cut-off bits show. Register 0xFC4098 must go out as 40
    // 98, value 0x1FE as FE, and the first D7 argument 0x1234 as 34. The address 0x12345678 must
    // leave no trace in the DE command, while C4 carries it high byte first, followed by the
    // sector count 512 / 512 = 1.
    const Case cases[] = {
        {"readRegister", [](TCv2316& c) { return c.readRegister(0x1750, 0, g_data, 512); },
         cdb({0xC0, 0x00, 0x17, 0x50, 0x00}), DataDirection::In, 512},
        {"readRegister keeps the low 16 bits", [](TCv2316& c) { return c.readRegister(0xFC4098, 4, g_data, 4); },
         cdb({0xC0, 0x00, 0x40, 0x98, 0x04}), DataDirection::In, 4},
        {"writeRegister", [](TCv2316& c) { return c.writeRegister(0x3804, 0, 0xFF); },
         cdb({0xC1, 0x00, 0x38, 0x04, 0xFF, 0x00}), DataDirection::Out, 0},
        {"writeRegister space 1", [](TCv2316& c) { return c.writeRegister(0x26, 1, 0x1FE); },
         cdb({0xC1, 0x00, 0x00, 0x26, 0xFE, 0x01}), DataDirection::Out, 0},
        {"commandD7", [](TCv2316& c) { return c.commandD7(0x1234, 0x56, 0x78); },
         cdb({0xD7, 0, 0x34, 0x56, 0x78}), DataDirection::Out, 0},
        {"downloadCode", [](TCv2316& c) { return c.downloadCode(0x12345678, g_data, 40960); },
         cdb({0xDE}), DataDirection::Out, 40960},
        {"readFlashPage", [](TCv2316& c) { return c.readFlashPage(0x12345678, 0, g_data, 512); },
         cdb({0xC4, 0, 0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x01}), DataDirection::In, 512},
    };
    for (const Case& c : cases) {
        // Without this the records of earlier cases would pile up and the check for exactly one
        // command would fail from the second case on.
        device->clearRecords();
        EXPECT_TRUE(c.call(io)) << c.what;
        auto r = device->records();
        // An ASSERT, not an EXPECT, because the lines below index r[0], which does not exist if
        // the call sent nothing.
        ASSERT_EQ(r.size(), 1u) << c.what;
        EXPECT_EQ(r[0].cdb, c.cdb) << c.what;
        EXPECT_EQ(r[0].direction, c.direction) << c.what;
        EXPECT_EQ(r[0].dataLength, c.length) << c.what;
        EXPECT_EQ(r[0].timeoutMs, 5000u) << c.what;
    }
    EXPECT_TRUE(io.extensionHook());
}

// Replies are handed out in the order they are queued, so the pushes below must follow the order
// of the commands. Five are queued for 19 commands; the mirror and restoring writes that follow
// get the device's default reply.
TEST_F(Cv2316ScriptedTest, FlashIdTableSendsOnlyTheLow16BitsOfItsRegisterAddresses) {
    device->push(ScsiTestDevice::good({0, 0, 0, 0}));        // 0xFCB004
    device->push(ScsiTestDevice::good());                    // its write
    // A nonzero value, so that the test can tell restoring from clearing: this 0x40 has to come
    // back in r[17] after register 0x4098 was set to 0 for the C8 read.
    device->push(ScsiTestDevice::good({0x40, 0, 0, 0}));     // 0x4098 reads 0x40
    device->push(ScsiTestDevice::good());                    // 0x4098 := 0
    Bytes id(512, 0xFF);
    // Five ID bytes, A0 to A4, with 0xFF behind them. The text must end after the fifth, but the
    // mirror takes twelve bytes regardless, so r[10] to r[16] carry 0xFF.
    for (std::size_t i = 0; i < 5; ++i) id[i] = std::uint8_t(0xA0 + i);
    device->push(ScsiTestDevice::good(id));
    std::string text;
    ASSERT_TRUE(io.readFlashIdText(text));
    EXPECT_EQ(text, "A0A1A2A3A4");
    auto r = device->records();
    // Two commands for 0xFCB004, two for 0x4098, the C8 read, twelve mirror writes and two
    // restoring writes make 19. The fixed indexes below depend on this order.
    ASSERT_EQ(r.size(), 2u + 2u + 1u + 12u + 2u);
    EXPECT_EQ(r[2].cdb, cdb({0xC0, 0x00, 0x40, 0x98, 0x04}));
    EXPECT_EQ(r[3].cdb, cdb({0xC1, 0x00, 0x40, 0x98, 0x00, 0x04}));
    EXPECT_EQ(r[4].cdb, cdb({0xC8}));
    // ID byte i goes to register 0x04 + i of space 1, so the twelve writes cover 0x04 to 0x0F.
    for (std::size_t i = 0; i < 12; ++i)
        EXPECT_EQ(r[5 + i].cdb, cdb({0xC1, 0x00, 0x00, std::uint8_t(0x04 + i), id[i], 0x01})) << i;
    EXPECT_EQ(r[17].cdb, cdb({0xC1, 0x00, 0x40, 0x98, 0x40, 0x04}));
    // The closing write is checked by opcode and size alone. Its 16 bytes set it apart from the
    // class's own register write, which is 10 bytes long.
    EXPECT_EQ(r[18].cdb[0], 0xC1);
    EXPECT_EQ(r[18].cdb.size(), 16u);
}

// The mirror normally takes twelve bytes. With a 5-byte buffer the loop has to stop at the
// buffer's length, or it would read past the end of small.
TEST_F(Cv2316ScriptedTest, ShortTableBufferMirrorsOnlyTheBytesItHolds) {
    std::uint8_t small[5] = {1, 2, 3, 4, 5};
    device->setDefault(ScsiTestDevice::good());
    EXPECT_TRUE(io.readFlashIdTable(small, sizeof small));
    auto r = device->records();
    // Picks out the mirror writes among all the C1 commands: the 10-byte size drops the long
    // control writes, and space 1 in byte 5 drops the writes to 0x4098, which go to space 4.
    std::size_t mirrorWrites = std::count_if(r.begin(), r.end(), [](const ScsiTestDevice::Record& e) {
        return e.cdb.size() == 10 && e.cdb[0] == 0xC1 && e.cdb[5] == 0x01;
    });
    EXPECT_EQ(mirrorWrites, 5u);
}

TEST_F(Cv2316ScriptedTest, LargeWriteSplitsIntoChunksOf128Sectors) {
    struct Case {
        std::uint32_t length;
        std::vector<std::pair<std::uint32_t, std::size_t>> writes;  // LBA offset, bytes
    };
    // 128 sectors of 512 bytes are 65536 bytes. So 66048 bytes leave one sector for a second write
    // 128 blocks further on, and 1000 bytes, though no whole number of sectors, go out unrounded
    // in a single write.
    const Case cases[] = {
        {196608, {{0, 65536}, {128, 65536}, {256, 65536}}},
        {66048, {{0, 65536}, {128, 512}}},
        {1000, {{0, 1000}}},
    };
    for (const Case& c : cases) {
        device->clearRecords();
        EXPECT_TRUE(io.writeLarge(1000, g_data, c.length)) << c.length;
        auto r = device->records();
        ASSERT_EQ(r.size(), c.writes.size()) << c.length;
        for (std::size_t i = 0; i < r.size(); ++i) {
            EXPECT_EQ(r[i].cdb[0], 0x2A);
            // The block address sits high byte first in bytes 2 to 5. The first byte is widened to
            // unsigned before the shift by 24, since a promoted int could run into its sign bit.
            // The third chunk of the first case gives 1000 + 256 = 1256.
            const std::uint32_t lba = std::uint32_t(r[i].cdb[2]) << 24 | r[i].cdb[3] << 16 | r[i].cdb[4] << 8 | r[i].cdb[5];
            EXPECT_EQ(lba, 1000 + c.writes[i].first) << c.length << " #" << i;
            EXPECT_EQ(r[i].dataLength, c.writes[i].second) << c.length << " #" << i;
        }
    }
}

TEST_F(Cv2316ScriptedTest, LargeWriteStopsAtAFailedChunkAndRefusesLessThanASector) {
    device->push(ScsiTestDevice::good());
    device->push(ScsiTestDevice::refused());
    // Once the two queued replies are used up, every further attempt is refused too, so the
    // retries of the second chunk cannot succeed.
    device->setDefault(ScsiTestDevice::refused());
    EXPECT_FALSE(io.writeLarge(0, g_data, 196608));
    auto r = device->records();
    ASSERT_EQ(r.size(), 11u);  // first chunk, then ten attempts of the second
    // The last attempt still addresses block 128. Had the write moved on to the third chunk at
    // block 256, this low address byte would be 0.
    EXPECT_EQ(r[10].cdb[5], 128);

    device->clearRecords();
    EXPECT_FALSE(io.writeLarge(0, g_data, 511));
    EXPECT_EQ(device->attempts(), 0u);
}

// ---- against the simulated C16 device ----------------------------------------------------------

TEST(Cv2316SimTest, FlashIdTextAndTheSpaceOneMirror) {
    SimDrive drive(sim::Profile::forFamily(sim::Family::C16));
    TCv2316 io;
    ASSERT_TRUE(io.openByPath(drive.path()));
    std::string text;
    ASSERT_TRUE(io.readFlashIdText(text));
    EXPECT_EQ(text, "5AC3162601");
    // peek looks into the simulated registers directly, without sending a command, so the check
    // does not depend on the register read of the class under test.
    std::uint8_t mirror[12];
    drive.device->space1().peek(0x04, mirror, 12);
    EXPECT_EQ(Bytes(mirror, mirror + 5), drive.device->profile().flashId);
    EXPECT_EQ(Bytes(mirror + 5, mirror + 12), Bytes(7, 0xFF));  // group 1 is empty
    std::uint8_t mode = 0;
    drive.device->space0().peek(0x4098, &mode, 1);
    EXPECT_EQ(mode, 0x40);  // restored after C8
    EXPECT_EQ(drive.device->countEvents("unexpected command"), 0u);
}

TEST(Cv2316SimTest, RegistersInfoBlockAndDeviceString) {
    SimDrive drive(sim::Profile::forFamily(sim::Family::C16));
    TCv2316 io;
    ASSERT_TRUE(io.openByPath(drive.path()));
    ASSERT_TRUE(io.writeRegister(0x3E00, 0, 3));
    std::uint8_t page[512] = {};
    ASSERT_TRUE(io.readRegister(0x3E00, 0, page, sizeof page));
    EXPECT_EQ(page[0], 3);
    ASSERT_TRUE(io.writeRegister(0x26, 1, 0x5A));
    // Reads space 1 from register 0, so the value written to register 0x26 must turn up at offset
    // 0x26 of the page.
    ASSERT_TRUE(io.readRegister(0x0000, 1, page, sizeof page));
    EXPECT_EQ(page[0x26], 0x5A);

    EXPECT_FALSE(io.hasInfoBlock());  // never written: 0xFF
    // The bytes after the first three are zero, so the comparison of the full 512 bytes below has
    // a defined content throughout.
    std::uint8_t block[512] = {0x05, 0xFA, 0x01};
    ASSERT_TRUE(io.writeInfoBlock(1, block));
    EXPECT_TRUE(io.hasInfoBlock());
    std::uint8_t back[512] = {};
    ASSERT_TRUE(io.readInfoBlock(1, back));
    EXPECT_EQ(std::memcmp(back, block, 512), 0);

    std::string s;
    ASSERT_TRUE(io.readDeviceString(s));
    EXPECT_EQ(s, "CORVANE SIM CV4416AA");
}

TEST(Cv2316SimTest, CodeDownloadBracketedByCodeModes) {
    SimDrive drive(sim::Profile::forFamily(sim::Family::C16));
    TCv2316 io;
    ASSERT_TRUE(io.openByPath(drive.path()));
    // A sorting code image: the device knows its code by the image's tag.
    Bytes image(40960, 0x3C);
    // Clears 16 bytes before the 9-character tag is copied in, so zeros follow the tag instead of
    // the 0x3C filling.
    std::fill(image.begin(), image.begin() + 16, 0);
    std::memcpy(image.data(), "SIM:SORT1", 9);
    ASSERT_TRUE(io.setCodeMode(1));
    ASSERT_TRUE(io.downloadCode(0, image.data(), std::uint32_t(image.size())));
    ASSERT_TRUE(io.setCodeMode(0));
    EXPECT_EQ(drive.device->state().blobs["RAM_CODE"], image);
    EXPECT_EQ(drive.device->state().values["C16_MODE"], 2u);
    Bytes block(512, 0x11);
    // Both this command and the next one count on the code downloaded above; the event count below
    // shows that the device had code running when they came.
    ASSERT_TRUE(io.loadOption(0, 0, 0, block.data(), 512));
    ASSERT_TRUE(io.sendLlfCommand(1, 2, block.data(), 512));
    EXPECT_EQ(drive.device->state().blobs["OPTION_BLOCK"], block);
    EXPECT_EQ(drive.device->countEvents("no code running"), 0u);
    // Preset to a value other than the expected 0, so that a call which returns true without
    // storing a result is caught. The flag below is preset to 1 for the same reason.
    std::uint16_t word = 0xFFFF;
    ASSERT_TRUE(io.commandD0(&word));
    EXPECT_EQ(word, 0);  // no LLF job yet
    std::uint8_t flag = 1;
    ASSERT_TRUE(io.readCapacityMarker(&flag));
    EXPECT_EQ(flag, 0) << "the sort job the C2 started is busy";

    // A download outside the download mode is kept but reported.
    ASSERT_TRUE(io.downloadCode(0, image.data(), 512));
    EXPECT_EQ(drive.device->countEvents("download outside download mode"), 1u);
}

TEST(Cv2316SimTest, FlashPagesKeepDataAndTheExtraBytes) {
    SimDrive drive(sim::Profile::forFamily(sim::Family::C16));
    TCv2316 io;
    ASSERT_TRUE(io.openByPath(drive.path()));
    // Puts the extra bytes 00 00 03 FA into registers 0x39E8 to 0x39EB before the program, which
    // stores them along with the 32 sectors.
    for (std::uint16_t r = 0; r < 4; ++r) ASSERT_TRUE(io.writeRegister(0x39E8 + r, 0, r == 2 ? 0x03 : r == 3 ? 0xFA : 0));
    Bytes data(32 * 512);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 13);
    ASSERT_TRUE(io.writeFlashPage(4096, 1, data.data(), std::uint32_t(data.size())));
    // Overwrites the four registers, so the values found after the read can come only from the
    // flash page and not from the setup above.
    for (std::uint16_t r = 0; r < 4; ++r) ASSERT_TRUE(io.writeRegister(0x39E8 + r, 0, 0x77));
    Bytes back(data.size());
    ASSERT_TRUE(io.readFlashPage(4096, 1, back.data(), std::uint32_t(back.size())));
    EXPECT_EQ(back, data);
    std::uint8_t extra[4];
    drive.device->space0().peek(0x39E8, extra, 4);
    EXPECT_EQ(Bytes(extra, extra + 4), (Bytes{0x00, 0x00, 0x03, 0xFA}));

    // A second program of the same sectors is an overprogram.
    ASSERT_TRUE(io.writeFlashPage(4096, 1, data.data(), 512));
    EXPECT_EQ(drive.device->countEvents("overprogram"), 1u);
}

TEST(Cv2316SimTest, ShapeOnlyCommandsAreAnswered) {
    SimDrive drive(sim::Profile::forFamily(sim::Family::C16));
    TCv2316 io;
    ASSERT_TRUE(io.openByPath(drive.path()));
    EXPECT_TRUE(io.commandC5(1, 2, 3, 4));
    EXPECT_TRUE(io.commandC7());
    EXPECT_TRUE(io.commandD7(1, 2, 3));
    EXPECT_TRUE(io.commandDA());
    EXPECT_TRUE(io.commandD80B());
    EXPECT_TRUE(io.commandD80D(1));
    EXPECT_TRUE(io.commandD80E());
    EXPECT_TRUE(io.commandD80F());
    // E3 and E4 are checked as a pair through the device state: the first sets ONFI to 4 and the
    // second must bring it back to 0.
    EXPECT_TRUE(io.commandE3(true, false, false));
    EXPECT_EQ(drive.device->state().values["ONFI"], 4u);
    EXPECT_TRUE(io.commandE4(true, false, false));
    EXPECT_EQ(drive.device->state().values["ONFI"], 0u);

    std::uint8_t block[512];
    std::memset(block, 0x42, sizeof block);
    ASSERT_TRUE(io.commandD1(0x00F10000, 0, 0, block));
    std::uint8_t ce[18] = {};
    // Reads 18 bytes at the address the D1 block was just written to, so the 0x42 filling must
    // come back.
    ASSERT_TRUE(io.commandCE(0x00F10000, 0, ce));
    EXPECT_EQ(Bytes(ce, ce + 18), Bytes(18, 0x42));

    std::uint32_t erases = 1, programs = 1;
    ASSERT_TRUE(io.readCounterPair(&erases, &programs));
    EXPECT_EQ(erases, 0u);
    EXPECT_EQ(programs, 0u);
    std::uint8_t s1 = 9, s2 = 9;
    ASSERT_TRUE(io.readStatusPair(&s1, &s2));
    EXPECT_EQ(s1, 0);
    EXPECT_EQ(s2, 0);

    std::uint8_t lock = 9, view = 9, rest[14];
    ASSERT_TRUE(io.readPasswordState(&lock, &view, rest));
    EXPECT_EQ(view, 0);
    // The view is read before and after the switch, 0 and then 1, so the change is known to come
    // from this command.
    ASSERT_TRUE(io.switchPublicPrivate());
    ASSERT_TRUE(io.readPasswordState(&lock, &view, rest));
    EXPECT_EQ(view, 1);

    Bytes sectors(2 * 512, 0x5A);
    ASSERT_TRUE(io.writeMemory(10, 2, sectors.data(), std::uint32_t(sectors.size())));
    Bytes back(sectors.size());
    ASSERT_TRUE(io.readMemory(10, 2, back.data(), std::uint32_t(back.size())));
    EXPECT_EQ(back, sectors);
    EXPECT_EQ(drive.device->countEvents("unexpected command"), 0u);
}
