// TCv2311: its own command forms (CDB, direction, length, time-out), the operations it does
// not have, and its flash-ID reads on simulated U3 devices: variant choice, pad set-up, the
// interface-mode clearing loop, the reset sequence and the mirror registers.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controller/cv2311.h"
#include "controller/tests/controller_test_support.h"

using platform::DataDirection;
using platform::ScsiTestDevice;
using controller_test::Bytes;
using controller_test::cdb;

namespace {

// Fixes the registry prefix for this file. Declare the drive before the TCv2311 that opens it:
// locals are destroyed in reverse order, so the name then stays registered until the controller
// object is gone.
struct SimDrive : controller_test::SimDrive {
    explicit SimDrive(const sim::Profile& profile) : controller_test::SimDrive(profile, "cv2311-sim-") {}
};

// Returns the profile by value so that a test can add faults or change registers first. Such
// changes must come before the SimDrive is built, since its constructor creates the device from
// the profile.
sim::Profile u3(const char* variant) {
    sim::Profile p = sim::Profile::forFamily(sim::Family::U3);
    p.variant = variant;
    return p;
}

// Six ID bytes as upper-case hex without separators, two digits per byte: 5A A5 31 32 33 34. An ID
// of zeros therefore reads "000000000000".
const std::string kIdText = "5AA531323334";

struct CdbCase {
    const char* what;
    std::function<bool(TCv2311&)> call;
    Bytes cdb;
    DataDirection direction;
    std::size_t length;
    unsigned timeoutMs;
};
void PrintTo(const CdbCase& c, std::ostream* os) { *os << c.what; }

std::uint8_t g_data[65536];

// There is no shared fixture behind this suite, so the test body registers, opens and removes its
// own scripted device.
class Cv2311CdbTest : public ::testing::TestWithParam<CdbCase> {};

}  // namespace

TEST_P(Cv2311CdbTest, SendsItsOwnForm) {
    const CdbCase& c = GetParam();
    auto device = std::make_shared<ScsiTestDevice>();
    // The row's name becomes part of the registry name, so it has to be unique within the table.
    const std::string name = "cv2311-cdb-" + std::string(c.what);
    platform::sim_registry::add(name, device);
    TCv2311 io;
    ASSERT_TRUE(io.openByPath("sim:" + name));
    EXPECT_TRUE(c.call(io));
    // Done before the ASSERT below, which would otherwise leave the function with the name still
    // registered. The records stay readable because the local shared_ptr keeps the device alive.
    platform::sim_registry::remove(name);
    auto r = device->records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].cdb, c.cdb);
    EXPECT_EQ(r[0].direction, c.direction);
    EXPECT_EQ(r[0].dataLength, c.length);
    EXPECT_EQ(r[0].timeoutMs, c.timeoutMs);
}

// The register commands differ from the TCorvane forms: their CDBs have 10 bytes instead of 16,
// and C1 transfers no data, declares direction None and waits 15000 ms. Byte 1 of C1 is the width
// in bytes, 4 or 1. downloadCode sends its length in sectors, 32768 / 512 = 64 or 0x40, while
// writeMemoryCD puts no length in the CDB. commandDA18 places its second argument first and then
// the word with its low byte first, so 0x0F02 becomes 02 0F.
INSTANTIATE_TEST_SUITE_P(
    Forms, Cv2311CdbTest,
    ::testing::Values(
        CdbCase{"readRegister", [](TCv2311& c) { return c.readRegister(0xFC4098, 4, g_data, 4); },
                cdb({0xC0, 0, 0x00, 0xFC, 0x40, 0x98}), DataDirection::In, 4, 5000},
        CdbCase{"writeRegister32bit", [](TCv2311& c) { return c.writeRegister(0xFC4090, 4, 6); },
                cdb({0xC1, 4, 0x00, 0xFC, 0x40, 0x90, 0, 0, 0, 6}), DataDirection::None, 0, 15000},
        CdbCase{"writeRegister8bit", [](TCv2311& c) { return c.writeRegister(0xF60004, 1, 0x5A); },
                cdb({0xC1, 1, 0x00, 0xF6, 0x00, 0x04, 0, 0, 0, 0x5A}), DataDirection::None, 0, 15000},
        CdbCase{"commandD7", [](TCv2311& c) { return c.commandD7(0x1234, 0x56, 0x78); },
                cdb({0xD7, 0x12, 0x34, 0x56, 0x78}), DataDirection::Out, 0, 5000},
        CdbCase{"downloadCode", [](TCv2311& c) { return c.downloadCode(0x00F80000, g_data, 32768); },
                cdb({0xDE, 0, 0x00, 0xF8, 0x00, 0x00, 0, 0x00, 0x40}), DataDirection::Out, 32768, 5000},
        CdbCase{"writeMemoryCD", [](TCv2311& c) { return c.writeMemoryCD(0xF60000, g_data, 64); },
                cdb({0xCD, 0, 0x00, 0xF6, 0x00, 0x00}), DataDirection::Out, 64, 5000},
        CdbCase{"commandDA18", [](TCv2311& c) { return c.commandDA18(0x0F02, 4); },
                cdb({0xDA, 0x18, 0x04, 0x02, 0x0F}), DataDirection::None, 0, 15000},
        CdbCase{"setCodeMode", [](TCv2311& c) { return c.setCodeMode(1); },
                cdb({0xDF, 0, 0, 0, 0, 1}), DataDirection::In, 0, 5000}));

TEST(Cv2311Test, OperationsTheFamilyLacksAnswerWithoutIo) {
    auto device = std::make_shared<ScsiTestDevice>();
    platform::sim_registry::add("cv2311-lacks", device);
    TCv2311 io;
    ASSERT_TRUE(io.openByPath("sim:cv2311-lacks"));
    // The device is new, so the zero attempts checked in this helper cover openByPath as well. The
    // two flags become the second and third arguments of commandE3 and commandE4.
    controller_test::expectLackedOperationsSendNothing(io, *device, true, true);
    platform::sim_registry::remove("cv2311-lacks");
}

// ---- flash-ID reads on simulated devices -------------------------------------------------------

struct VariantCase {
    const char* variant;
    std::uint32_t padBase;  // 0: no variant matched
    // Whether register 0x200 is read at all. It is consulted only when the first variant register,
    // 0x70200, has not settled the choice.
    bool reads200;
    bool sendsDa18;
};
void PrintTo(const VariantCase& c, std::ostream* os) { *os << c.variant; }

class Cv2311VariantTest : public ::testing::TestWithParam<VariantCase> {};

// Runs the whole ID read for one variant and then compares what the class remembers, what it sent
// and what it left in the simulated registers.
TEST_P(Cv2311VariantTest, FlashIdTextChoosesThePadBaseAndMirrorsTheId) {
    const VariantCase& c = GetParam();
    SimDrive drive(u3(c.variant));
    TCv2311 io;
    ASSERT_TRUE(io.openByPath(drive.path()));
    std::string text;
    ASSERT_TRUE(io.readFlashIdText(text));
    EXPECT_EQ(text, kIdText);
    EXPECT_EQ(io.getPadBase(), c.padBase);
    EXPECT_EQ(drive.readsOf(0x200) > 0, c.reads200);
    EXPECT_EQ(drive.commands(0xDA) == 1, c.sendsDa18);
    // A matched variant gets three pad writes. Without a match the pad base stays 0 and none may
    // be sent, since there is no base to address.
    EXPECT_EQ(drive.device->state().padWrites, c.padBase ? 3u : 0u);
    // The twelve ID bytes sit in the mirror registers; the control register is back as it was.
    std::uint8_t mirror[12];
    drive.device->regs().peek(0xF60004, mirror, 12);
    EXPECT_EQ(Bytes(mirror, mirror + 12), drive.device->profile().flashId);
    EXPECT_EQ(drive.device->regs().peek32(0xFCB004), 0u);
    EXPECT_EQ(drive.device->countEvents("unexpected command"), 0u);
}

// v2a is settled by the first register; v2b reaches the same pad base through 0x200. When both
// would match, the first one wins and 0x200 is not read. With none the two checks find nothing,
// yet the ID must still be read. Only v1 sends the DA command.
INSTANTIATE_TEST_SUITE_P(Variants, Cv2311VariantTest,
                         ::testing::Values(VariantCase{"v2a", 0xF623D8, false, false},
                                           VariantCase{"v2b", 0xF623D8, true, false},
                                           VariantCase{"v1", 0xF623B4, true, true},
                                           VariantCase{"both", 0xF623D8, false, false},
                                           VariantCase{"none", 0, true, false}));

TEST(Cv2311Test, SkipRegisterInitLeavesOutOnlyThePadWrites) {
    SimDrive drive(u3("v2a"));
    TCv2311 io;
    io.skipRegisterInit = 1;
    ASSERT_TRUE(io.openByPath(drive.path()));
    std::string text;
    ASSERT_TRUE(io.readFlashIdText(text));
    EXPECT_EQ(text, kIdText);
    EXPECT_EQ(drive.device->state().padWrites, 0u);
    // A nonzero count makes readFlashId initialise again, so the flag has to hold on this second
    // path too.
    ASSERT_TRUE(io.readFlashId(text, 1));
    EXPECT_EQ(drive.device->state().padWrites, 0u);
}

TEST(Cv2311Test, InterfaceModeThatNeverClearsIsWrittenAtMost256Times) {
    sim::Profile p = u3("v2a");
    // The fault keeps register 0xFC4098 from clearing, so only the limit on tries can end the
    // loop. The read must then carry on and still deliver the ID.
    p.raw.setUInt("FAULT", "STUCK_4098", 1);
    SimDrive drive(p);
    TCv2311 io;
    ASSERT_TRUE(io.openByPath(drive.path()));
    std::string text;
    ASSERT_TRUE(io.readFlashIdText(text));
    EXPECT_EQ(text, kIdText);
    // 256 tries of the loop, and the table read's own clearing write before C8.
    EXPECT_EQ(drive.writesOf(0xFC4098, 0, true), 257u);
}

TEST(Cv2311Test, ZeroIdRunsExactlyOneResetSequenceAndReadsAgain) {
    sim::Profile p = u3("v2a");
    // With this fault the ID reads as zeros until the flash has been reset, which is what triggers
    // the sequence.
    p.raw.setUInt("FAULT", "UNKNOWN_FLASH", 1);
    SimDrive drive(p);
    TCv2311 io;
    ASSERT_TRUE(io.openByPath(drive.path()));
    std::string text;
    ASSERT_TRUE(io.readFlashIdText(text));
    EXPECT_EQ(text, kIdText);
    EXPECT_EQ(drive.commands(0xC7), 1u);
    // The first C8 returns the zero ID and the second follows the reset. Since the second one
    // succeeds, no further reset may be sent.
    EXPECT_EQ(drive.commands(0xC8), 2u);
    EXPECT_EQ(drive.device->state().flashResets, 1u);
    EXPECT_EQ(drive.writesOf(0xFC4090, 6), 1u);
    EXPECT_EQ(drive.device->regs().peek32(0xFC407C), 0u);  // remembered value written back
    // The reset sequence leaves this bit of 0xFCB000 set; unlike 0xFC407C, the register is not put
    // back.
    EXPECT_NE(drive.device->regs().peek32(0xFCB000) & 0x08000000u, 0u);
}

TEST(Cv2311Test, ReadFlashIdReinitialisesOnlyWithANonzeroCount) {
    sim::Profile p = u3("v2a");
    p.raw.setUInt("FAULT", "UNKNOWN_FLASH", 1);
    SimDrive drive(p);
    TCv2311 io;
    ASSERT_TRUE(io.openByPath(drive.path()));
    std::string text = "old";
    // A count of 0 sends no C8 and just reports the ID as it stands. Nothing has read the table of
    // this fresh drive yet, so the text is twelve zeros, and the call still succeeds.
    ASSERT_TRUE(io.readFlashId(text, 0));
    EXPECT_EQ(text, "000000000000");
    EXPECT_EQ(drive.commands(0xC8), 0u);

    // The count is a switch, not a number of repeats: 3 still gives one C7 and one C8. One C8 is
    // enough here because the reset comes before it, whereas readFlashIdText needs a second read
    // after finding zeros.
    ASSERT_TRUE(io.readFlashId(text, 3));
    EXPECT_EQ(text, kIdText);
    EXPECT_EQ(drive.commands(0xC7), 1u);
    EXPECT_EQ(drive.commands(0xC8), 1u);
    EXPECT_EQ(drive.device->state().flashResets, 1u);
}

// In 0x40 the low two bits are 0, so the register stays at the 0 it was cleared to. In 0x42 they
// are 2, and the full value 0x42 returns, not only those bits.
TEST(Cv2311Test, InterfaceModeIsWrittenBackOnlyWhenItsLowBitsWereTwo) {
    for (std::uint32_t mode : {0x40u, 0x42u}) {
        sim::Profile p = u3("v2a");
        p.interfaceMode = mode;
        SimDrive drive(p);
        TCv2311 io;
        ASSERT_TRUE(io.openByPath(drive.path()));
        std::string text;
        ASSERT_TRUE(io.readFlashIdText(text));
        EXPECT_EQ(drive.device->regs().peek32(0xFC4098), mode == 0x42 ? 0x42u : 0u) << mode;
    }
}

TEST(Cv2311Test, FailedVariantReadCountsAsNoVariantAndTheReadGoesOn) {
    SimDrive drive(u3("v1"));
    sim::FaultRule rule;
    rule.opcode = 0xC0;
    rule.nth = 1;
    rule.count = 10;  // the whole first C0 (0x70200) fails
    drive.device->addFault(rule);
    TCv2311 io;
    ASSERT_TRUE(io.openByPath(drive.path()));
    std::string text;
    ASSERT_TRUE(io.readFlashIdText(text));
    EXPECT_EQ(text, kIdText);
    // The result equals that of the undisturbed v1 row, because this variant is recognised from
    // 0x200 and loses nothing with the first register.
    EXPECT_EQ(io.getPadBase(), 0xF623B4u);  // 0x200 was read next
    EXPECT_EQ(drive.commands(0xDA), 1u);
}

TEST(Cv2311Test, UnreadableIdTableFailsTheReadAndWritesNoText) {
    SimDrive drive(u3("v2a"));
    sim::FaultRule rule;
    rule.opcode = 0xC8;
    rule.count = 0;  // every attempt
    drive.device->addFault(rule);
    TCv2311 io;
    ASSERT_TRUE(io.openByPath(drive.path()));
    // Both entry points must report the failure and leave the caller's string alone, rather than
    // format an ID of zeros.
    std::string text = "kept";
    EXPECT_FALSE(io.readFlashIdText(text));
    EXPECT_EQ(text, "kept");
    EXPECT_FALSE(io.readFlashId(text, 1));
    EXPECT_EQ(text, "kept");
}

TEST(Cv2311Test, EveryOtherCommandIsAnsweredByTheSimulatedU3) {
    SimDrive drive(u3("v2a"));
    TCv2311 io;
    ASSERT_TRUE(io.openByPath(drive.path()));
    Bytes block(512, 0x11);
    EXPECT_TRUE(io.sendLlfCommand(0, 0, block.data(), 512));
    EXPECT_TRUE(io.loadOption(0, 0, 0, block.data(), 512));
    EXPECT_TRUE(io.commandC5(1, 2, 3, 4));
    EXPECT_TRUE(io.commandD7(0x0102, 3, 4));
    EXPECT_TRUE(io.commandD80B());
    EXPECT_TRUE(io.commandD80D(1));
    EXPECT_TRUE(io.commandD80E());
    EXPECT_TRUE(io.commandD80F());
    EXPECT_TRUE(io.setCodeMode(1));
    EXPECT_TRUE(io.commandDA18(0x0F02, 4));
    // The start value differs from the expected 0, so the check proves that the output was
    // written. The flag below starts at 0 for the same reason.
    std::uint16_t word = 0xFFFF;
    ASSERT_TRUE(io.commandD0(&word));
    EXPECT_EQ(word, 0);
    std::uint8_t flag = 0;
    ASSERT_TRUE(io.readCapacityMarker(&flag));
    EXPECT_EQ(flag, 1);
    std::uint32_t chip = 0;
    ASSERT_TRUE(io.readFirmwareVersion(&chip));
    EXPECT_EQ(chip, drive.device->profile().chipId);

    // CD goes through the register file: the mailbox holds the descriptor, CE reads it back.
    Bytes descriptor(64);
    // The values 0x80 to 0xBF are all different, so a shifted or reordered readback shows. CE
    // returns only 18 bytes, hence the comparison with the first 18 of the 64.
    for (std::size_t i = 0; i < descriptor.size(); ++i) descriptor[i] = std::uint8_t(0x80 + i);
    ASSERT_TRUE(io.writeMemoryCD(0xF60010, descriptor.data(), 64));
    std::uint8_t ce[18] = {};
    ASSERT_TRUE(io.commandCE(0xF60010, 0, ce));
    EXPECT_EQ(Bytes(ce, ce + 18), Bytes(descriptor.begin(), descriptor.begin() + 18));

    Bytes diag(32768, 0xD1);
    ASSERT_TRUE(io.downloadCode(0, diag.data(), std::uint32_t(diag.size())));
    EXPECT_EQ(drive.device->state().blobs["DIAG_CODE"], diag);

    // Table-form flash pages on the first CE, plane 0.
    Bytes page(4 * 512);
    // Multiplying by 5 steps through all 256 byte values before repeating, so neighbouring bytes
    // never match.
    for (std::size_t i = 0; i < page.size(); ++i) page[i] = std::uint8_t(i * 5);
    // The address is 3 * 128 + 2 = 386 shifted left by three, or 0xC10, which leaves the low three
    // bits zero. The read below must use the same address and the same length of four sectors.
    ASSERT_TRUE(io.writeFlashPage((3 * 128 + 2) << 3, 0, page.data(), std::uint32_t(page.size())));
    Bytes back(page.size());
    ASSERT_TRUE(io.readFlashPage((3 * 128 + 2) << 3, 0, back.data(), std::uint32_t(back.size())));
    EXPECT_EQ(back, page);

    // Logical sectors and the view switch.
    Bytes sectors(3 * 512, 0x5A);
    // The sector count and the byte length are passed separately and must agree: 3 * 512 = 1536.
    ASSERT_TRUE(io.writeMemory(100, 3, sectors.data(), std::uint32_t(sectors.size())));
    Bytes sectorsBack(sectors.size());
    ASSERT_TRUE(io.readMemory(100, 3, sectorsBack.data(), std::uint32_t(sectorsBack.size())));
    EXPECT_EQ(sectorsBack, sectors);
    // 9 is neither expected result, so both outputs must really be written. rest needs exactly the
    // 14 bytes that readPasswordState fills.
    std::uint8_t lock = 9, view = 9, rest[14];
    ASSERT_TRUE(io.switchPublicPrivate());
    ASSERT_TRUE(io.readPasswordState(&lock, &view, rest));
    EXPECT_EQ(lock, 0);
    // One switch has moved the view to 1; the lock value is unaffected by it.
    EXPECT_EQ(view, 1);

    std::uint8_t info[512] = {};
    ASSERT_TRUE(io.readInfoBlock(16, info));
    // Keep this last: it covers the commands sent above, including those whose effect is not
    // checked on its own.
    EXPECT_EQ(drive.device->countEvents("unexpected command"), 0u);
}
