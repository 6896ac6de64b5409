// TCv4426A: its command forms and replies, the operations it lacks (register commands
// included, so its flash-ID table read sends only the control pair and C8), and the
// production sequence of code modes, downloads and banks against a simulated CV4426A.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controller/cv4426a.h"
#include "controller/tests/controller_test_support.h"

using platform::DataDirection;
using platform::ScsiTestDevice;
using controller_test::Bytes;
using controller_test::cdb;

namespace {

// Binds the scripted device to TCv4426A. Queued or default replies decide what io sees, and the
// device's records and attempt count show what io did.
class Cv4426aScriptedTest : public controller_test::ScriptedDeviceTest<TCv4426A> {
protected:
    Cv4426aScriptedTest() : ScriptedDeviceTest("cv4426a-") {}
};

struct SimDrive : controller_test::SimDrive {
    explicit SimDrive(const sim::Profile& profile) : controller_test::SimDrive(profile, "cv4426a-sim-") {}
};

// Large enough for the 64 KiB download, the longest transfer in the table below.
std::uint8_t g_data[65536];

}  // namespace

TEST_F(Cv4426aScriptedTest, SendsItsOwnForms) {
    struct Case {
        const char* what;
        std::function<bool(TCv4426A&)> call;
        Bytes cdb;
        DataDirection direction;
        std::size_t length;
        unsigned timeoutMs;
    };
    // Bytes 7 and 8 count sectors: 65536 / 512 = 128 = 0x80, and 40960 / 512 = 80 = 0x50. The
    // address arguments 0x1234 and 0x5678 must not appear in the commands. setCodeModeHigh sets
    // the top bit, so 1 goes out as 0x81 and 0x80 stays as it is. Version and flag are both taken
    // from a 512-byte CA reply.
    const Case cases[] = {
        {"downloadCode 64 KiB", [](TCv4426A& c) { return c.downloadCode(0x1234, g_data, 65536); },
         cdb({0xDE, 0, 0, 0, 0, 0, 0, 0x00, 0x80}), DataDirection::Out, 65536, 5000},
        {"downloadCode 40 KiB", [](TCv4426A& c) { return c.downloadCode(0x1234, g_data, 40960); },
         cdb({0xDE, 0, 0, 0, 0, 0, 0, 0x00, 0x50}), DataDirection::Out, 40960, 5000},
        {"setCodeMode", [](TCv4426A& c) { return c.setCodeMode(2); }, cdb({0xDF, 2}), DataDirection::None, 0, 15000},
        {"setCodeModeHigh", [](TCv4426A& c) { return c.setCodeModeHigh(0x80); },
         cdb({0xDF, 0x80}), DataDirection::None, 0, 15000},
        {"setCodeModeHigh 1", [](TCv4426A& c) { return c.setCodeModeHigh(1); },
         cdb({0xDF, 0x81}), DataDirection::None, 0, 15000},
        {"readCodeBank", [](TCv4426A& c) { return c.readCodeBank(8, g_data, 1024); },
         cdb({0xDB, 8, 0, 0, 0, 0, 0, 0x00, 0x02}), DataDirection::In, 1024, 5000},
        {"writeCodeBank", [](TCv4426A& c) { return c.writeCodeBank(12, g_data, 2048); },
         cdb({0xDC, 12, 0, 0, 0, 0, 0, 0x00, 0x04}), DataDirection::Out, 2048, 5000},
        {"uploadCode", [](TCv4426A& c) { return c.uploadCode(0x5678, g_data, 512); },
         cdb({0xDD, 0, 0, 0, 0, 0, 0, 0x00, 0x01}), DataDirection::In, 512, 5000},
        {"readFirmwareVersion2", [](TCv4426A& c) { std::uint32_t v; return c.readFirmwareVersion2(&v); },
         cdb({0xCA}), DataDirection::In, 512, 5000},
        {"readProducedFlag", [](TCv4426A& c) { std::uint8_t v; return c.readProducedFlag(&v); },
         cdb({0xCA}), DataDirection::In, 512, 5000},
    };
    for (const Case& c : cases) {
        device->clearRecords();
        EXPECT_TRUE(c.call(io)) << c.what;
        auto r = device->records();
        ASSERT_EQ(r.size(), 1u) << c.what;
        EXPECT_EQ(r[0].cdb, c.cdb) << c.what;
        EXPECT_EQ(r[0].direction, c.direction) << c.what;
        EXPECT_EQ(r[0].dataLength, c.length) << c.what;
        EXPECT_EQ(r[0].timeoutMs, c.timeoutMs) << c.what;
    }
}

TEST_F(Cv4426aScriptedTest, DecodesVersionAndProducedFlag) {
    Bytes r(512, 0);
    // The version is the four bytes at offset 16, high byte first: 01 00 00 02 gives 0x01000002.
    // Offset 128 holds the byte the produced flag is taken from.
    r[16] = 0x01;
    r[19] = 0x02;
    r[128] = 0x80;
    // Set as the default and not queued, because the two calls below each send their own CA and
    // need the same reply.
    device->setDefault(ScsiTestDevice::good(r));
    std::uint32_t version = 0;
    ASSERT_TRUE(io.readFirmwareVersion2(&version));
    EXPECT_EQ(version, 0x01000002u);
    std::uint8_t flag = 0;
    ASSERT_TRUE(io.readProducedFlag(&flag));
    EXPECT_EQ(flag, TCv4426A::kProducedFlag);

    device->setDefault(ScsiTestDevice::refused());
    // Presets both results, so the checks below can show that a refused read leaves the caller's
    // values as they were.
    version = 7;
    flag = 7;
    EXPECT_FALSE(io.readFirmwareVersion2(&version));
    EXPECT_FALSE(io.readProducedFlag(&flag));
    EXPECT_EQ(version, 7u);
    EXPECT_EQ(flag, 7);
}

TEST_F(Cv4426aScriptedTest, OperationsTheFamilyLacksSendNothing) {
    std::string s;
    std::uint8_t buffer[512];
    EXPECT_FALSE(io.readRegister(0xFC4098, 4, buffer, 4));
    EXPECT_FALSE(io.writeRegister(0xFC4098, 4, 0));
    EXPECT_FALSE(io.hasInfoBlock());
    EXPECT_FALSE(io.commandD7(1, 2, 3));
    EXPECT_FALSE(io.extensionHook());
    EXPECT_FALSE(io.writeLarge(0, buffer, 512));
    EXPECT_FALSE(io.writeMemoryCD(0xF60000, buffer, 64));
    // The attempt count covers all the calls above at once: each has to answer false by itself,
    // without reaching the device.
    EXPECT_EQ(device->attempts(), 0u);
}

TEST_F(Cv4426aScriptedTest, FlashIdTableSendsOnlyTheControlPairAndC8) {
    device->setDefault(ScsiTestDevice::good());
    std::string text;
    ASSERT_TRUE(io.readFlashIdText(text));
    EXPECT_EQ(text, "0000000000");
    auto r = device->records();
    // TCv2316 sends 19 commands for the same read. The 15 that are absent here are the pair for
    // 0x4098, its restoring write and the twelve mirror writes, which need the register commands
    // this class lacks.
    ASSERT_EQ(r.size(), 4u);
    // The control register 0xFCB004 is reached with 16-byte commands, so the expected length is
    // passed explicitly. It is read first, then set for the C8 read, and written with zeros at the
    // end.
    EXPECT_EQ(r[0].cdb, cdb({0xC0, 0, 0x00, 0xFC, 0xB0, 0x04}, 16));
    EXPECT_EQ(r[1].cdb, cdb({0xC1, 4, 0x00, 0xFC, 0xB0, 0x04, 0x00, 0x10, 0x00, 0x10}, 16));
    EXPECT_EQ(r[2].cdb, cdb({0xC8}));
    EXPECT_EQ(r[3].cdb, cdb({0xC1, 4, 0x00, 0xFC, 0xB0, 0x04}, 16));
}

// ---- against the simulated CV4426A -------------------------------------------------------------

TEST(Cv4426aSimTest, ProductionSequenceMarksTheDeviceProduced) {
    SimDrive drive(sim::Profile::forFamily(sim::Family::C26));
    TCv4426A io;
    ASSERT_TRUE(io.openByPath(drive.path()));
    std::string text;
    ASSERT_TRUE(io.readFlashIdText(text));
    EXPECT_EQ(text, "5AC3162601");

    // Starts from a value the device should not return, so the 0 below must have been stored by
    // the read.
    std::uint8_t flag = 0xEE;
    ASSERT_TRUE(io.readProducedFlag(&flag));
    EXPECT_EQ(flag, 0);
    std::uint32_t version = 0;
    ASSERT_TRUE(io.readFirmwareVersion2(&version));
    EXPECT_EQ(version, 0x00010000u);

    // Three different fillings, so that a bank or RAM read that returned the wrong part would
    // show.
    Bytes swap(65536, 0x21), erase(4096, 0x08), fdm(2048, 0x0C);
    // Mode 2 has to come before the download and the bank writes. The test of the refused mode
    // below shows that without it a bank write fails.
    ASSERT_TRUE(io.setCodeMode(2));
    ASSERT_TRUE(io.downloadCode(0, swap.data(), std::uint32_t(swap.size())));
    ASSERT_TRUE(io.writeCodeBank(8, erase.data(), std::uint32_t(erase.size())));
    ASSERT_TRUE(io.writeCodeBank(12, fdm.data(), std::uint32_t(fdm.size())));
    ASSERT_TRUE(io.setCodeModeHigh(0x80));
    ASSERT_TRUE(io.setCodeMode(1));
    // The flag was 0 before the sequence, so its new value proves that the steps above, ended by
    // mode 1, marked the device.
    ASSERT_TRUE(io.readProducedFlag(&flag));
    EXPECT_EQ(flag, TCv4426A::kProducedFlag);

    // The banks and the RAM code read back; beyond a bank's length the device gives 0xFF.
    Bytes bank(8192);
    // Asks for 8192 bytes of a bank that was filled with 4096, to cover the end of the bank: the
    // first half must be the code, the second 0xFF.
    ASSERT_TRUE(io.readCodeBank(8, bank.data(), std::uint32_t(bank.size())));
    EXPECT_EQ(Bytes(bank.begin(), bank.begin() + 4096), erase);
    EXPECT_EQ(Bytes(bank.begin() + 4096, bank.end()), Bytes(4096, 0xFF));
    Bytes ram(512);
    ASSERT_TRUE(io.uploadCode(0, ram.data(), std::uint32_t(ram.size())));
    EXPECT_EQ(ram, Bytes(512, 0x21));
    // The 64 KiB download counts its 128 sectors: nothing for the device to note.
    EXPECT_EQ(drive.device->countEvents("length mismatch"), 0u);
    EXPECT_EQ(drive.device->countEvents("unexpected command"), 0u);
}

TEST(Cv4426aSimTest, RefusedCodeModeLeavesDownloadsUncarried) {
    sim::Profile p = sim::Profile::forFamily(sim::Family::C26);
    // Has to be set before the drive is built, since the profile is handed over in the
    // constructor.
    p.refuseMode2 = true;
    SimDrive drive(p);
    TCv4426A io;
    ASSERT_TRUE(io.openByPath(drive.path()));
    EXPECT_FALSE(io.setCodeMode(2));
    Bytes image(1024, 1);
    EXPECT_FALSE(io.writeCodeBank(8, image.data(), std::uint32_t(image.size())));
    // Mode 1 is still accepted, yet it must not mark the device as produced when no download was
    // carried out before it.
    ASSERT_TRUE(io.setCodeMode(1));
    std::uint8_t flag = 0xEE;
    ASSERT_TRUE(io.readProducedFlag(&flag));
    EXPECT_EQ(flag, 0);
}
