// TCv2321: its command forms, the operations it lacks, and its two flash-ID reads on simulated
// C21 devices (fixed pad base for the text read, the variant choice for the re-read).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "controller/cv2321.h"
#include "controller/tests/controller_test_support.h"

using platform::DataDirection;
using platform::ScsiTestDevice;
using controller_test::Bytes;
using controller_test::cdb;

namespace {

// Gives the simulated drives of these tests their own prefix and leaves the profile as the one
// argument.
struct SimDrive : controller_test::SimDrive {
    explicit SimDrive(const sim::Profile& profile) : controller_test::SimDrive(profile, "cv2321-sim-") {}
};

// The variant must be in the profile before the drive is built from it, so the tests get a
// finished profile from here.
sim::Profile c21(const char* variant) {
    sim::Profile p = sim::Profile::forFamily(sim::Family::C21);
    p.variant = variant;
    return p;
}

std::uint8_t g_data[32768];

}  // namespace

TEST(Cv2321Test, SendsItsOwnForms) {
    struct Case {
        const char* what;
        std::function<bool(TCv2321&)> call;
        Bytes cdb;
        DataDirection direction;
        std::size_t length;
        unsigned timeoutMs;
    };
    // Register addresses go out as four bytes, high byte first. The read sends 0 in byte 1
    // although space 4 was passed, while the write does carry the 4 and puts its value 0x40 in the
    // last of four value bytes. D7 keeps both bytes of 0xBEEF. The DE length counts sectors:
    // 0x7000 / 512 = 56 = 0x38. Commands without data wait 15000 ms, the others here 5000.
    const Case cases[] = {
        {"readRegister", [](TCv2321& c) { return c.readRegister(0xF63000, 4, g_data, 512); },
         cdb({0xC0, 0, 0x00, 0xF6, 0x30, 0x00}), DataDirection::In, 512, 5000},
        {"writeRegister", [](TCv2321& c) { return c.writeRegister(0xF60808, 4, 0x40); },
         cdb({0xC1, 4, 0x00, 0xF6, 0x08, 0x08, 0, 0, 0, 0x40}), DataDirection::None, 0, 15000},
        {"commandD7", [](TCv2321& c) { return c.commandD7(0xBEEF, 1, 2); },
         cdb({0xD7, 0xBE, 0xEF, 1, 2}), DataDirection::Out, 0, 5000},
        {"downloadCode", [](TCv2321& c) { return c.downloadCode(0x12345678, g_data, 0x7000); },
         cdb({0xDE, 0, 0x12, 0x34, 0x56, 0x78, 0, 0x00, 0x38}), DataDirection::Out, 0x7000, 5000},
        {"writeMemoryCD", [](TCv2321& c) { return c.writeMemoryCD(0xF60000, g_data, 64); },
         cdb({0xCD, 0, 0x00, 0xF6, 0x00, 0x00}), DataDirection::Out, 64, 5000},
    };
    for (const Case& c : cases) {
        // Each case gets a new device, so its records start empty. The name in the registry is
        // reused, which is why it is removed again after the call.
        auto device = std::make_shared<ScsiTestDevice>();
        platform::sim_registry::add("cv2321-cdb", device);
        TCv2321 io;
        ASSERT_TRUE(io.openByPath("sim:cv2321-cdb"));
        EXPECT_TRUE(c.call(io)) << c.what;
        platform::sim_registry::remove("cv2321-cdb");
        // The records can still be read after the removal from the registry, because this shared
        // pointer keeps the device alive.
        auto r = device->records();
        ASSERT_EQ(r.size(), 1u) << c.what;
        EXPECT_EQ(r[0].cdb, c.cdb) << c.what;
        EXPECT_EQ(r[0].direction, c.direction) << c.what;
        EXPECT_EQ(r[0].dataLength, c.length) << c.what;
        EXPECT_EQ(r[0].timeoutMs, c.timeoutMs) << c.what;
    }
}

TEST(Cv2321Test, OperationsTheFamilyLacksAnswerWithoutIo) {
    auto device = std::make_shared<ScsiTestDevice>();
    platform::sim_registry::add("cv2321-lacks", device);
    TCv2321 io;
    ASSERT_TRUE(io.openByPath("sim:cv2321-lacks"));
    controller_test::expectLackedOperationsSendNothing(io, *device, false, false);
    platform::sim_registry::remove("cv2321-lacks");
}

TEST(Cv2321Test, FlashIdTextUsesTheFixedPadBaseAndNoVariantTest) {
    // Variant v1 would give pad base 0xF623B4 in readFlashId. Using it here shows that the text
    // read pays no heed to the variant.
    SimDrive drive(c21("v1"));
    TCv2321 io;
    ASSERT_TRUE(io.openByPath(drive.path()));
    std::string text;
    ASSERT_TRUE(io.readFlashIdText(text));
    EXPECT_EQ(text, "5AA531323334");
    EXPECT_EQ(drive.device->state().padWrites, 3u);  // 0xF60808, + 0x10, + 0x20
    // None of the probing commands may go out, and the stored pad base stays 0: the fixed base is
    // used without being remembered.
    EXPECT_EQ(drive.count(0xC0, 0x70200), 0u);
    EXPECT_EQ(drive.count(0xC0, 0x200), 0u);
    EXPECT_EQ(drive.count(0xDA), 0u);
    EXPECT_EQ(io.getPadBase(), 0u);
    // On this family the mirror starts at 0xF60004, and all twelve bytes must equal the profile's
    // flash ID, although the text shows just the first six.
    std::uint8_t mirror[12];
    drive.device->regs().peek(0xF60004, mirror, 12);
    EXPECT_EQ(Bytes(mirror, mirror + 12), drive.device->profile().flashId);
}

TEST(Cv2321Test, ReadFlashIdChoosesThePadBaseByVariantAndResetsTheFlash) {
    struct Case {
        const char* variant;
        std::uint32_t padBase;
    };
    // Each variant must lead to its own base, and an unrecognised one leaves the base at 0 while
    // the ID is still read correctly.
    for (const Case& c : {Case{"v2a", 0xF623D8}, Case{"v1", 0xF623B4}, Case{"none", 0}}) {
        sim::Profile p = c21(c.variant);
        p.raw.setUInt("FAULT", "UNKNOWN_FLASH", 1);
        SimDrive drive(p);
        TCv2321 io;
        ASSERT_TRUE(io.openByPath(drive.path()));
        std::string text;
        ASSERT_TRUE(io.readFlashId(text, 1)) << c.variant;
        EXPECT_EQ(text, "5AA531323334") << c.variant;
        EXPECT_EQ(io.getPadBase(), c.padBase) << c.variant;
        // One C7 command must match one flash reset in the device state, so the reset is neither
        // skipped nor repeated.
        EXPECT_EQ(drive.count(0xC7), 1u);
        EXPECT_EQ(drive.count(0xDA), 0u);  // DA 18 belongs to the U3 text read only
        EXPECT_EQ(drive.device->state().flashResets, 1u);
    }
}

TEST(Cv2321Test, EveryOtherCommandIsAnsweredByTheSimulatedC21) {
    SimDrive drive(c21("v2a"));
    TCv2321 io;
    ASSERT_TRUE(io.openByPath(drive.path()));
    Bytes block(512, 0x22);
    EXPECT_TRUE(io.sendLlfCommand(0, 0, block.data(), 512));
    EXPECT_TRUE(io.loadOption(0, 0, 0, block.data(), 512));
    EXPECT_TRUE(io.commandC5(1, 2, 3, 4));
    EXPECT_TRUE(io.commandC7());
    EXPECT_TRUE(io.commandD7(0x0102, 3, 4));
    EXPECT_TRUE(io.commandD80B());
    EXPECT_TRUE(io.setCodeMode(0));
    std::uint16_t word = 0xFFFF;
    ASSERT_TRUE(io.commandD0(&word));
    EXPECT_EQ(word, 0);
    // A bank of 0x7000 bytes sent to address 0 has to be kept whole under RAM_BANK.0.
    Bytes bank(0x7000, 0xB1);
    ASSERT_TRUE(io.downloadCode(0, bank.data(), std::uint32_t(bank.size())));
    EXPECT_EQ(drive.device->state().blobs["RAM_BANK.0"], bank);
    Bytes request(64, 0);
    request[1] = 0x77;
    ASSERT_TRUE(io.writeMemoryCD(0xF60000, request.data(), 64));
    // The register is read as a little-endian word, so the byte at offset 1 lands in bits 8 to 15:
    // 0x77 becomes 0x7700.
    EXPECT_EQ(drive.device->regs().peek32(0xF60000), 0x7700u);
    // C21 pages are reached through LLF requests only: the page commands are logged.
    Bytes page(512, 0);
    ASSERT_TRUE(io.writeFlashPage(0, 0, page.data(), 512));
    ASSERT_TRUE(io.readFlashPage(0, 0, page.data(), 512));
    // The buffer was all zeros when it was written, so the 0xFF read back shows that the page
    // write was accepted but stored nothing.
    EXPECT_EQ(page, Bytes(512, 0xFF));
    Bytes sectors(512, 0x3C), back(512);
    ASSERT_TRUE(io.writeMemory(7, 1, sectors.data(), 512));
    ASSERT_TRUE(io.readMemory(7, 1, back.data(), 512));
    EXPECT_EQ(back, sectors);
    EXPECT_EQ(drive.device->countEvents("unexpected command"), 0u);
}
