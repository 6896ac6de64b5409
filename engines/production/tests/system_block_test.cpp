// Raw flash access of the CV4416A phases on a simulated device: the page step, the system
// block's maker signature after a low-level format, and the register save and restore against
// the command log, with a read failing at each step.
#include "engines/production/system_block.h"

#include <gtest/gtest.h>

#include "production_test_support.h"
#include "sim/faults.h"

namespace {

using production_test::C16Line;
using Cmd = C16Line::RegisterCommand;

// A count of 0 keeps every later attempt failing as well, so a retry cannot get past the fault.
void failFrom(C16Line& line, std::uint8_t opcode, std::uint64_t nth) {
    production_test::addFault(line.device(), opcode, nth, 0);
}

// Each expected count is a power of two. With bytes 19, 21 and 22 at zero, byte 2 alone decides: 1
// << 3 is 8. The next two cases expect shifts of 4 and 7 in total. The last starts from 31 and
// expects 1 sector, which is a shift of 0.
TEST(PageStepTest, ShiftOfTheParameterBytes) {
    C16Line line;
    struct Case {
        std::uint8_t b2, b19, b21, b22;
        std::uint32_t sectors;
    } cases[] = {{3, 0, 0, 0, 8}, {2, 1, 0x05, 0, 16}, {3, 1, 0xFE, 1, 128}, {31, 1, 0, 0, 1}};
    for (const auto& c : cases) {
        // A fresh block for each case, so no byte set by the case before carries over.
        auto block = line.parameters();
        block[2] = c.b2;
        block[19] = c.b19;
        block[21] = c.b21;
        block[22] = c.b22;
        EXPECT_EQ(production::superPageSectorCount(line.session(), block.data()), c.sectors) << int(c.b2);
    }
    EXPECT_EQ(production::superPageSectorCount(line.session(), nullptr), 0u);
    // An unreadable flash-ID table gives no step at all, not a halved one.
    failFrom(line, 0xC8, 1);
    // The same parameters gave a step before the fault, so the zero comes from the failed table
    // read.
    EXPECT_EQ(production::superPageSectorCount(line.session(), line.parameters().data()), 0u);
}

TEST(SystemBlockSignatureTest, FoundAfterAFormatAndOnlyWithTheSignature) {
    C16Line line;
    const auto block = line.parameters();
    // Has to run before format(), which writes the signature that the later checks find.
    EXPECT_FALSE(production::checkSystemBlockSignature(line.session(), block.data(), "CORVANE")) << "no format yet";
    line.format();
    EXPECT_EQ(production::checkSystemBlockSignature(line.session(), block.data(), "CORVANE"), 8u);
    // Differs from the real signature in its last character only, so a comparison that stops early
    // would fail here.
    EXPECT_FALSE(production::checkSystemBlockSignature(line.session(), block.data(), "CORVANF"));
    EXPECT_FALSE(production::checkSystemBlockSignature(line.session(), nullptr, "CORVANE"));
    // The signature is still on the device at this point; only the page read stands in the way.
    failFrom(line, 0xC4, 1);
    EXPECT_FALSE(production::checkSystemBlockSignature(line.session(), block.data(), "CORVANE")) << "page read fails";
}

// Initial values that show each write's arithmetic.
void seed(C16Line& line) {
    TCorvane& c = line.controller();
    // The ten seeds all differ, so a value restored to the wrong register shows. They also make
    // single bits visible: 0x3923 goes from 0x13 to 0x07, with bit 4 cleared and bit 2 set, and
    // 0x3919 goes from 0x0F to 0x0D.
    const std::pair<std::uint16_t, std::uint8_t> space0[] = {{0x3945, 0x11}, {0x3923, 0x13}, {0x3937, 0x20}, {0x3F02, 0x01},
                                                             {0x3F03, 0x02}, {0x3F04, 0x03}, {0x3919, 0x0F}};
    for (const auto& [a, v] : space0) ASSERT_TRUE(c.writeRegister(a, 0, v));
    for (const auto& [a, v] : {std::pair<std::uint16_t, std::uint8_t>{0x26, 0x0C}, {0x28, 0xC5}, {0x2A, 0x07}})
        ASSERT_TRUE(c.writeRegister(a, 1, v));
}

std::uint8_t value(C16Line& line, std::uint16_t address, std::uint8_t space) {
    std::uint8_t reply[512] = {};
    line.controller().readRegister(address, space, reply, sizeof reply);
    // A space 0 reply has the register in its first byte. For the other space the reply is indexed
    // by the address, so 0x26 is found at byte 0x26 and the address must stay below 512.
    return reply[space == 0 ? 0 : address];
}

TEST(RegisterSaveTest, SaveSetsRawAccessAndRestoreBringsBackWhatWasRead) {
    C16Line line;
    seed(line);
    // Taken after seeding, so the seed writes stay out of the compared commands.
    const std::size_t start = line.logSize();
    production::FlashAccessRegisterSave save;
    ASSERT_TRUE(production::saveFlashAccessRegisters(line.controller(), save));
    const std::vector<Cmd> expected = {
        {0xC0, 0x3945, 0, 0}, {0xC1, 0x3945, 0x00, 0}, {0xC0, 0x3923, 0, 0}, {0xC1, 0x3923, 0x07, 0},
        {0xC0, 0x3937, 0, 0}, {0xC1, 0x3937, 0x21, 0}, {0xC0, 0x3F02, 0, 0}, {0xC1, 0x3F02, 0x55, 0},
        {0xC0, 0x3F03, 0, 0}, {0xC1, 0x3F03, 0xAA, 0}, {0xC0, 0x3F04, 0, 0}, {0xC1, 0x3F03, 0x00, 0},
        {0xC0, 0x3919, 0, 0}, {0xC1, 0x3919, 0x0D, 0}, {0xC0, 0x0026, 1, 0}, {0xC1, 0x0026, 0x08, 1},
        {0xC0, 0x0028, 1, 0}, {0xC1, 0x0026, 0x85, 1}, {0xC0, 0x002A, 1, 0}, {0xC0, 0x002A, 1, 0},
    };
    // Compared before value() is used, because its reads are logged too and would add commands
    // here and displace E3 as the last entry.
    EXPECT_EQ(line.registerCommands(start), expected);
    EXPECT_EQ(line.device().log().back().opcode(), 0xE3) << "0x2A bits 2 and 1 send E3";
    EXPECT_EQ(value(line, 0x3F03, 0), 0);
    // 0x85 is the 0xC5 read from 0x28 with bit 6 cleared, written to 0x26. Register 0x28 itself is
    // read but not written by the save.
    EXPECT_EQ(value(line, 0x26, 1), 0x85);

    ASSERT_TRUE(production::restoreFlashAccessRegisters(line.controller(), save));
    const std::pair<std::uint16_t, std::uint8_t> space0[] = {{0x3945, 0x11}, {0x3923, 0x13}, {0x3937, 0x20}, {0x3F02, 0x01},
                                                             {0x3F03, 0x02}, {0x3F04, 0x03}, {0x3919, 0x0F}};
    for (const auto& [a, v] : space0) EXPECT_EQ(value(line, a, 0), v) << std::hex << a;
    EXPECT_EQ(value(line, 0x26, 1), 0x0C);
    EXPECT_EQ(value(line, 0x28, 1), 0xC5);
}

// With the 6th read failing, five reads and five writes get through. The write of zero to 0x3F03
// waits for the read of 0x3F04, so it is not sent, and the restore then writes five registers
// back.
TEST(RegisterSaveTest, AFailedReadWritesNothingUnreadAndRestoresOnlyWhatWasSaved) {
    // The save reads ten registers (0x2A twice); fail the nth read and every one after it.
    for (std::uint64_t failing = 1; failing <= 10; ++failing) {
        C16Line line;
        seed(line);
        const std::size_t start = line.logSize();
        failFrom(line, 0xC0, failing);
        production::FlashAccessRegisterSave save;
        EXPECT_FALSE(production::saveFlashAccessRegisters(line.controller(), save)) << failing;
        const auto saveCommands = line.registerCommands(start);
        const std::size_t reads = std::size_t(std::count_if(saveCommands.begin(), saveCommands.end(),
                                                            [](const Cmd& c) { return c.opcode == 0xC0; }));
        const std::size_t writes = saveCommands.size() - reads;
        EXPECT_EQ(reads, failing - 1) << failing;
        EXPECT_EQ(writes, std::min<std::size_t>(failing - 1, 9)) << "one write per register read, " << failing;
        // The mask has one bit for each register read, which is how the restore knows what it may
        // write.
        EXPECT_EQ(std::size_t(__builtin_popcount(save.saved)), std::min<std::size_t>(failing - 1, 10)) << failing;

        const std::size_t mid = line.logSize();
        // Reads are still failing here, so the restore has to work from the saved values alone.
        production::restoreFlashAccessRegisters(line.controller(), save);
        const auto restore = line.registerCommands(mid);
        const std::size_t restored = std::size_t(std::count_if(restore.begin(), restore.end(),
                                                               [](const Cmd& c) { return c.opcode == 0xC1; }));
        EXPECT_EQ(restored, std::min<std::size_t>(failing - 1, 9)) << failing;
    }
}

}  // namespace
