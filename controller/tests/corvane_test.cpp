// The vendor command set of TCorvane: the CDB, direction, length and time-out of every base
// operation, the decoding of their replies (also from devices that answer short, with a CHECK
// CONDITION or not at all) and the register sequence around the flash-ID table.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controller/corvane.h"
#include "controller/tests/controller_test_support.h"

using platform::DataDirection;
using platform::ScsiTestDevice;
using controller_test::Bytes;
using controller_test::cdb;

namespace {

// The base class alone: the family operations answer without I/O.
class TPlainCorvane : public TCorvane {
public:
    // These overrides return false without touching the device, so each command a test finds in
    // the record came from TCorvane itself. hasInfoBlock() answers false here, yet the table below
    // expects readInfoBlock and writeInfoBlock to send their commands: the base operations do not
    // consult it.
    bool readFlashIdText(std::string&) override { return false; }
    bool hasInfoBlock() override { return false; }
    bool commandD7(std::uint16_t, std::uint8_t, std::uint8_t) override { return false; }
    bool downloadCode(std::uint32_t, const void*, std::uint32_t) override { return false; }
    bool extensionHook() override { return false; }
    bool writeLarge(std::uint32_t, const void*, std::uint32_t) override { return false; }
};

// Builds a sparse reply: zeros everywhere except at the given positions, so reply({{0, 0x80}, {1,
// 0x01}}) is 0x80, 0x01 and 510 zeros. The default 512 bytes is the amount most reading operations
// ask for.
Bytes reply(std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes, std::size_t length = 512) {
    Bytes r(length, 0);
    // Positions are not checked against length, so each must stay below it. When a position is
    // given twice, the later value wins.
    for (auto [at, v] : bytes) r[at] = v;
    return r;
}

class CorvaneTest : public controller_test::ScriptedDeviceTest<TPlainCorvane> {
protected:
    // The fixture appends the test name to this prefix. For a parameterised test that name ends in
    // the row index, so each row opens its own registered device.
    CorvaneTest() : ScriptedDeviceTest("corvane-") {}
};

// One row of the table: the operation to run and what the single command it sends must look like.
// length counts data bytes and is 0 for a command without data, which may still be declared In or
// Out.
struct CdbCase {
    const char* what;
    std::function<bool(TCorvane&)> call;
    Bytes cdb;
    DataDirection direction;
    std::size_t length;
    unsigned timeoutMs;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of CdbCase.
// Without it a failing row would be shown as the raw bytes of the struct instead of by its name.
void PrintTo(const CdbCase& c, std::ostream* os) { *os << c.what; }

// Shared data buffer for the table rows. It has static storage, so the lambdas can use it without
// a capture, and its size must cover the largest transfer there, 70000 bytes. Reads may overwrite
// it, so no row may depend on its content.
std::uint8_t g_block[70000];

}  // namespace

// ---- one command each ----------------------------------------------------------------------

class CorvaneCdbTest : public CorvaneTest, public ::testing::WithParamInterface<CdbCase> {};

// No reply is queued, so each operation has to succeed on the device's unscripted answer. Only the
// form of the command is compared here; decoding is tested further down.
TEST_P(CorvaneCdbTest, SendsItsCdbDirectionLengthAndTimeout) {
    const CdbCase& c = GetParam();
    EXPECT_TRUE(c.call(io));
    auto records = device->records();
    // Exactly one record also rules out retries and extra commands. It has to be an ASSERT,
    // because the lines below index records[0].
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].cdb, c.cdb);
    EXPECT_EQ(records[0].direction, c.direction);
    EXPECT_EQ(records[0].dataLength, c.length);
    EXPECT_EQ(records[0].timeoutMs, c.timeoutMs);
}

// CDBs are 10 bytes long except for the register commands C0 and C1, which are 16. Where C3 and C4
// carry a sector count it is the byte length divided by 512, rounded down: 70000 / 512 gives 136,
// or 0x88, while the data length stays 70000. D8 07 and D8 08 carry the count passed by the caller
// instead. The three flags of E3 and E4 become bits 0, 1 and 2 of byte 2, so true, false, true is
// 0x05 and false, true, false is 0x02.
INSTANTIATE_TEST_SUITE_P(
    BaseOperations, CorvaneCdbTest,
    ::testing::Values(
        CdbCase{"readRegister32", [](TCorvane& c) { std::uint32_t v; return c.readRegister32(0xFCB004, &v); },
                cdb({0xC0, 0, 0x00, 0xFC, 0xB0, 0x04}, 16), DataDirection::In, 4, 5000},
        CdbCase{"writeRegister32", [](TCorvane& c) { return c.writeRegister32(0xFCB004, 0x00100010); },
                cdb({0xC1, 4, 0x00, 0xFC, 0xB0, 0x04, 0x00, 0x10, 0x00, 0x10}, 16), DataDirection::Out, 0, 5000},
        CdbCase{"sendLlfCommand", [](TCorvane& c) { return c.sendLlfCommand(0x01, 0x02, g_block, 512); },
                cdb({0xC2, 0, 0x01, 0x02}), DataDirection::Out, 512, 5000},
        CdbCase{"writeFlashPage 70000 bytes", [](TCorvane& c) { return c.writeFlashPage(0x12345678, 0x81, g_block, 70000); },
                cdb({0xC3, 0, 0x12, 0x34, 0x56, 0x78, 0x81, 0x00, 0x88}), DataDirection::Out, 70000, 5000},
        CdbCase{"readFlashPage", [](TCorvane& c) { return c.readFlashPage(0x12345678, 0, g_block, 512); },
                cdb({0xC4, 0, 0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x01}), DataDirection::In, 512, 5000},
        CdbCase{"commandC5", [](TCorvane& c) { return c.commandC5(0x11, 0x2233, 0x44, 0x55); },
                cdb({0xC5, 0x11, 0, 0, 0x22, 0x33, 0x44, 0, 0x55}), DataDirection::Out, 0, 5000},
        CdbCase{"loadOption", [](TCorvane& c) { return c.loadOption(0xFF, 0x02, 0x03, g_block, 512); },
                cdb({0xC6, 0, 0xFF, 0x02, 0, 0x03}), DataDirection::Out, 512, 5000},
        CdbCase{"readCapacityMarker", [](TCorvane& c) { std::uint8_t f; return c.readCapacityMarker(&f); },
                cdb({0x25}), DataDirection::In, 512, 5000},
        CdbCase{"commandC7", [](TCorvane& c) { return c.commandC7(); }, cdb({0xC7}), DataDirection::In, 0, 5000},
        CdbCase{"readFlashId base", [](TCorvane& c) { std::string s; return c.readFlashId(s, 1); },
                cdb({0xC8}), DataDirection::In, 12, 5000},
        CdbCase{"readFirmwareVersion", [](TCorvane& c) { std::uint32_t v; return c.readFirmwareVersion(&v); },
                cdb({0xCA}), DataDirection::In, 512, 5000},
        CdbCase{"readHardwareVersion", [](TCorvane& c) { std::uint8_t v; return c.readHardwareVersion(&v); },
                cdb({0xCB}), DataDirection::In, 512, 5000},
        CdbCase{"commandCE", [](TCorvane& c) { std::uint8_t o[18]; return c.commandCE(0xF60000, 0x03, o); },
                cdb({0xCE, 0x03, 0x00, 0xF6, 0x00, 0x00}), DataDirection::In, 512, 5000},
        CdbCase{"commandD0", [](TCorvane& c) { std::uint16_t v; return c.commandD0(&v); },
                cdb({0xD0}), DataDirection::In, 512, 5000},
        CdbCase{"commandD1", [](TCorvane& c) { return c.commandD1(0x01020304, 0x05, 0x06, g_block); },
                cdb({0xD1, 0x05, 0x01, 0x02, 0x03, 0x04, 0, 0, 0x06}), DataDirection::Out, 512, 5000},
        CdbCase{"writeInfoBlock", [](TCorvane& c) { return c.writeInfoBlock(16, g_block); },
                cdb({0xD3, 0, 0, 0, 0, 16}), DataDirection::Out, 512, 5000},
        CdbCase{"readInfoBlock", [](TCorvane& c) { return c.readInfoBlock(1, g_block); },
                cdb({0xD4, 0, 0, 0, 0, 1}), DataDirection::In, 512, 5000},
        CdbCase{"readDeviceString", [](TCorvane& c) { std::string s; return c.readDeviceString(s); },
                cdb({0xD8, 0x01}), DataDirection::In, 512, 5000},
        CdbCase{"readPasswordState", [](TCorvane& c) { std::uint8_t a, b, r[14]; return c.readPasswordState(&a, &b, r); },
                cdb({0xD8, 0x02}), DataDirection::In, 512, 5000},
        CdbCase{"switchPublicPrivate", [](TCorvane& c) { return c.switchPublicPrivate(); },
                cdb({0xD8, 0x04}), DataDirection::Out, 512, 5000},
        CdbCase{"readMemory", [](TCorvane& c) { return c.readMemory(0x00ABCDEF, 128, g_block, 65536); },
                cdb({0xD8, 0x07, 0x00, 0xAB, 0xCD, 0xEF, 0, 0x00, 0x80}), DataDirection::In, 65536, 5000},
        CdbCase{"writeMemory", [](TCorvane& c) { return c.writeMemory(0x10, 44, g_block, 44 * 512); },
                cdb({0xD8, 0x08, 0, 0, 0, 0x10, 0, 0x00, 44}), DataDirection::Out, 44 * 512, 5000},
        CdbCase{"readCounterPair", [](TCorvane& c) { std::uint32_t a, b; return c.readCounterPair(&a, &b); },
                cdb({0xD8, 0x09}), DataDirection::In, 512, 5000},
        CdbCase{"commandD80B", [](TCorvane& c) { return c.commandD80B(); }, cdb({0xD8, 0x0B}), DataDirection::Out, 0, 5000},
        CdbCase{"readStatusPair", [](TCorvane& c) { std::uint8_t a, b; return c.readStatusPair(&a, &b); },
                cdb({0xD8, 0x0C}), DataDirection::In, 512, 5000},
        CdbCase{"commandD80D", [](TCorvane& c) { return c.commandD80D(0x7E); }, cdb({0xD8, 0x0D, 0x7E}), DataDirection::Out, 0, 5000},
        CdbCase{"commandD80E", [](TCorvane& c) { return c.commandD80E(); }, cdb({0xD8, 0x0E}), DataDirection::Out, 0, 5000},
        CdbCase{"commandD80F", [](TCorvane& c) { return c.commandD80F(); }, cdb({0xD8, 0x0F}), DataDirection::Out, 0, 5000},
        CdbCase{"commandDA", [](TCorvane& c) { return c.commandDA(); }, cdb({0xDA}), DataDirection::Out, 0, 5000},
        CdbCase{"setCodeMode", [](TCorvane& c) { return c.setCodeMode(1); }, cdb({0xDF, 0, 0, 0, 0, 1}), DataDirection::In, 0, 5000},
        CdbCase{"commandE3 true false true", [](TCorvane& c) { return c.commandE3(true, false, true); },
                cdb({0xE3, 0, 0x05}), DataDirection::Out, 0, 5000},
        CdbCase{"commandE4 false true false", [](TCorvane& c) { return c.commandE4(false, true, false); },
                cdb({0xE4, 0, 0x02}), DataDirection::Out, 0, 5000}));

// ---- replies -------------------------------------------------------------------------------

TEST_F(CorvaneTest, DecodesEachReplyTheWayItsCallersReadIt) {
    // Replies are used in the order they are pushed, one per command, so each push must stay
    // directly paired with the call that follows it.
    device->push(ScsiTestDevice::good({0x78, 0x56, 0x34, 0x12}));
    std::uint32_t reg = 0;
    ASSERT_TRUE(io.readRegister32(0x200, &reg));
    EXPECT_EQ(reg, 0x12345678u);  // register contents are little-endian

    // Unlike register contents, the version is big-endian: 0x23, 0x11, 0x07, 0x82 give 0x23110782.
    // The 0xEE in byte 4 would show up if the decoding were shifted by one byte.
    device->push(ScsiTestDevice::good(reply({{0, 0x23}, {1, 0x11}, {2, 0x07}, {3, 0x82}, {4, 0xEE}})));
    std::uint32_t chip = 0;
    ASSERT_TRUE(io.readFirmwareVersion(&chip));
    EXPECT_EQ(chip, 0x23110782u);

    // The result combines the first two bytes: 0x80 and 0x01 make 0x81, so reading either byte
    // alone cannot pass.
    device->push(ScsiTestDevice::good(reply({{0, 0x80}, {1, 0x01}})));
    std::uint8_t revision = 0;
    ASSERT_TRUE(io.readHardwareVersion(&revision));
    EXPECT_EQ(revision, 0x81);

    device->push(ScsiTestDevice::good(reply({{0, 0x65}, {1, 0x67}})));
    std::uint16_t word = 0;
    ASSERT_TRUE(io.commandD0(&word));
    EXPECT_EQ(word, 0x6567);

    // Bytes 0 to 19 hold 1 to 20, so each copied byte tells which position it came from. The
    // output has one byte more than the operation may fill; a copy of 19 bytes would put 19 over
    // the 0xAA there.
    Bytes ce = reply({});
    for (std::size_t i = 0; i < 20; ++i) ce[i] = std::uint8_t(i + 1);
    device->push(ScsiTestDevice::good(ce));
    std::uint8_t ceOut[19];
    std::memset(ceOut, 0xAA, sizeof ceOut);
    ASSERT_TRUE(io.commandCE(0, 0, ceOut));
    EXPECT_EQ(ceOut[0], 1);
    EXPECT_EQ(ceOut[17], 18);
    EXPECT_EQ(ceOut[18], 0xAA);  // exactly 18 bytes copied

    // Reply bytes 0 and 1 go to the first two outputs and bytes 2 to 15 to the 14 bytes of rest.
    // Byte 16 holds 0x44 to expose a copy that runs one too far, which would replace the 0xAA in
    // rest[14].
    Bytes pw = reply({{0, 0x01}, {1, 0x01}, {2, 0x22}, {15, 0x33}, {16, 0x44}});
    device->push(ScsiTestDevice::good(pw));
    std::uint8_t first = 0, second = 0, rest[15];
    std::memset(rest, 0xAA, sizeof rest);
    ASSERT_TRUE(io.readPasswordState(&first, &second, rest));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(rest[0], 0x22);
    EXPECT_EQ(rest[13], 0x33);
    EXPECT_EQ(rest[14], 0xAA);

    // Two big-endian 32-bit values lie back to back, in bytes 0 to 3 and 4 to 7. Setting only the
    // outer bytes of each pins down both the byte order and the boundary between them.
    device->push(ScsiTestDevice::good(reply({{0, 0x01}, {3, 0x02}, {4, 0xAB}, {7, 0xCD}})));
    std::uint32_t a = 0, b = 0;
    ASSERT_TRUE(io.readCounterPair(&a, &b));
    EXPECT_EQ(a, 0x01000002u);
    EXPECT_EQ(b, 0xAB0000CDu);

    device->push(ScsiTestDevice::good(reply({{0, 0x09}, {1, 0x0A}})));
    std::uint8_t s1 = 0, s2 = 0;
    ASSERT_TRUE(io.readStatusPair(&s1, &s2));
    EXPECT_EQ(s1, 0x09);
    EXPECT_EQ(s2, 0x0A);
}

TEST_F(CorvaneTest, CapacityMarkerIsBusyOnlyWhileTheReplyStartsWithFourFiftyFives) {
    struct Case {
        Bytes head;
        std::uint8_t flag;
    };
    // The second row differs from the marker only in its last bit, so all four bytes must be
    // compared to get it right. Flag 0 means the marker is present, 1 that it is not.
    for (const Case& c : {Case{{0x55, 0x55, 0x55, 0x55}, 0}, Case{{0x55, 0x55, 0x55, 0x54}, 1},
                          Case{{0x00, 0x00, 0x10, 0x00}, 1}}) {
        Bytes r(512, 0);
        std::copy(c.head.begin(), c.head.end(), r.begin());
        device->push(ScsiTestDevice::good(r));
        // 0xEE is neither of the two results, so a flag that was never written cannot pass.
        std::uint8_t flag = 0xEE;
        ASSERT_TRUE(io.readCapacityMarker(&flag));
        EXPECT_EQ(flag, c.flag);
    }
}

TEST_F(CorvaneTest, DeviceStringStopsAtTheFirstNulAndNeverPassesTheReply) {
    Bytes text = reply({});
    // The 16 bytes are seven letters, the NUL and the eight letters of "trailing". The text after
    // the NUL must not reach the result.
    std::memcpy(text.data(), "CORVANE\0trailing", 16);
    device->push(ScsiTestDevice::good(text));
    // The old content must be replaced, not appended to.
    std::string s = "old";
    ASSERT_TRUE(io.readDeviceString(s));
    EXPECT_EQ(s, "CORVANE");

    // With no NUL in the reply the string ends with the 512 bytes asked for; the other 88 bytes of
    // the 600 are dropped.
    device->push(ScsiTestDevice::good(Bytes(600, 'x')));  // no terminator, longer than asked
    ASSERT_TRUE(io.readDeviceString(s));
    EXPECT_EQ(s, std::string(512, 'x'));
}

TEST_F(CorvaneTest, ShortOrCheckConditionRepliesDecodeFromZeroedBuffers) {
    // A device that answers two bytes of four: the rest reads as zero, not as stale memory.
    device->push(ScsiTestDevice::good({0x17, 0x64}));
    // Starting from all ones would expose bytes the decoder left alone. The reply 0x17, 0x64 is
    // completed with two zeros and read as little-endian, which gives 0x00006417.
    std::uint32_t reg = 0xFFFFFFFF;
    ASSERT_TRUE(io.readRegister32(0x70200, &reg));
    EXPECT_EQ(reg, 0x6417u);

    // A CHECK CONDITION is carried: the operation succeeds with what no data means.
    device->push(ScsiTestDevice::checkCondition(0x05, 0x20, 0x00));
    std::uint32_t chip = 0xFFFFFFFF;
    ASSERT_TRUE(io.readFirmwareVersion(&chip));
    EXPECT_EQ(chip, 0u);

    // Two marker bytes followed by zeros are not the four-byte marker, so a truncated reply yields
    // 1.
    device->push(ScsiTestDevice::good({0x55, 0x55}));
    std::uint8_t flag = 0xEE;
    ASSERT_TRUE(io.readCapacityMarker(&flag));
    EXPECT_EQ(flag, 1);
}

TEST_F(CorvaneTest, FailedCommandsLeaveEveryOutputUntouched) {
    // With -1 the device goes on refusing for the whole test, so each call below fails however
    // often it retries.
    device->refuseAttempts(-1);
    // The variables are passed to several calls in turn and compared only at the end, so a write
    // by any one of those calls is caught.
    std::uint32_t u32 = 0xA5A5A5A5, u32b = 0xA5A5A5A5;
    std::uint16_t u16 = 0xA5A5;
    std::uint8_t u8 = 0xA5, u8b = 0xA5, bytes[18];
    std::memset(bytes, 0xA5, sizeof bytes);
    std::string text = "kept";
    EXPECT_FALSE(io.readRegister32(0, &u32));
    EXPECT_FALSE(io.readFirmwareVersion(&u32));
    EXPECT_FALSE(io.readHardwareVersion(&u8));
    EXPECT_FALSE(io.readCapacityMarker(&u8));
    EXPECT_FALSE(io.commandD0(&u16));
    EXPECT_FALSE(io.commandCE(0, 0, bytes));
    EXPECT_FALSE(io.readDeviceString(text));
    EXPECT_FALSE(io.readFlashId(text, 0));
    EXPECT_FALSE(io.readPasswordState(&u8, &u8b, bytes));
    EXPECT_FALSE(io.readCounterPair(&u32, &u32b));
    EXPECT_FALSE(io.readStatusPair(&u8, &u8b));
    EXPECT_EQ(u32, 0xA5A5A5A5u);
    EXPECT_EQ(u32b, 0xA5A5A5A5u);
    EXPECT_EQ(u16, 0xA5A5);
    EXPECT_EQ(u8, 0xA5);
    EXPECT_EQ(u8b, 0xA5);
    EXPECT_EQ(bytes[0], 0xA5);
    EXPECT_EQ(text, "kept");
}

// The null buffer has to be noticed before a command is issued: zero attempts means that not even
// a refused one was made.
TEST_F(CorvaneTest, BlockOperationsWithoutABufferSendNothing) {
    EXPECT_FALSE(io.readInfoBlock(1, nullptr));
    EXPECT_FALSE(io.writeInfoBlock(1, nullptr));
    EXPECT_FALSE(io.commandD1(0, 0, 0, nullptr));
    EXPECT_EQ(device->attempts(), 0u);
}

// ---- the flash-ID table read -----------------------------------------------------------------

TEST_F(CorvaneTest, FlashIdTableWithoutAddressedRegistersSendsTheControlPairAndC8) {
    device->push(ScsiTestDevice::good({0x00, 0x00, 0x00, 0x01}));  // 0xFCB004 = 0x01000000
    // The queue must match the command order: register read, register write, then C8 with the ID.
    // The final write that restores the register has no scripted reply.
    Bytes id = reply({{0, 0x98}, {1, 0xD7}, {2, 0x84}});
    device->push(ScsiTestDevice::good());  // write of 0xFCB004
    device->push(ScsiTestDevice::good(id));
    std::uint8_t table[512] = {};
    ASSERT_TRUE(io.readFlashIdTable(table, sizeof table));
    EXPECT_EQ(table[0], 0x98);
    auto r = device->records();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].cdb, cdb({0xC0, 0, 0x00, 0xFC, 0xB0, 0x04}, 16));
    // The value written is the one read with 0x00100010 set over it: 0x01000000 becomes
    // 0x01100010. The register reply is little-endian, but the CDB carries the value big-endian.
    EXPECT_EQ(r[1].cdb, cdb({0xC1, 4, 0x00, 0xFC, 0xB0, 0x04, 0x01, 0x10, 0x00, 0x10}, 16));
    EXPECT_EQ(r[2].cdb, cdb({0xC8}));
    // The table read asks for 512 bytes with C8, where the base readFlashId asks for 12 with the
    // same CDB.
    EXPECT_EQ(r[2].dataLength, 512u);
    // The value read at the start is written back after C8, so the added bits are set only while
    // the table is read.
    EXPECT_EQ(r[3].cdb, cdb({0xC1, 4, 0x00, 0xFC, 0xB0, 0x04, 0x01, 0x00, 0x00, 0x00}, 16));
}

TEST_F(CorvaneTest, FlashIdTableNeverWritesAControlRegisterItCouldNotRead) {
    // A command is tried ten times before it fails, so ten refusals use up the register read
    // exactly and C8 meets a device that answers again.
    device->refuseAttempts(10);  // the read of 0xFCB004 fails
    std::uint8_t table[512] = {};
    // The lost register read is not an error for the caller, because the table itself still
    // arrives.
    EXPECT_TRUE(io.readFlashIdTable(table, sizeof table));
    auto r = device->records();
    // Ten refused attempts, then C8 alone: no bits set over the unknown value, nothing restored.
    ASSERT_EQ(r.size(), 11u);
    EXPECT_EQ(r[10].cdb[0], 0xC8);
    for (const auto& record : r) EXPECT_NE(record.cdb[0], 0xC1);
}
