// The engine's vendor commands as they leave the host: every byte of the 16-byte blocks, the
// direction, the data length and the 5-second time-out; and a command the device does not carry,
// or answers with a CHECK CONDITION, counts as failed.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "controller/scsi_io.h"
#include "engines/cv2321/cv2321_llf.h"
#include "platform/scsi_test_device.h"

using platform::DataDirection;
using platform::ScsiTestDevice;

namespace {
// The head names only the bytes that matter and zeros fill the rest, so comparing a whole block
// also proves that the unnamed bytes stay 0. A head of C7 becomes C7 followed by fifteen zeros.
std::vector<std::uint8_t> block(std::initializer_list<std::uint8_t> head) {
    std::vector<std::uint8_t> b(head);
    b.resize(16, 0);
    return b;
}

// Every test starts with its own simulated device, registered under a name, opened by path and
// bound to the engine. Unless a test pushes another reply, the device answers good with 0x8000
// zero bytes, more than the longest read here (8192).
struct Engine : ::testing::Test {
    void SetUp() override {
        device->setDefault(ScsiTestDevice::good(std::vector<std::uint8_t>(0x8000, 0)));
        platform::sim_registry::add("cv2321-commands", device);
        ASSERT_TRUE(io.openByPath("sim:cv2321-commands"));
        engine.setDevice(&io);
    }
    // The registry outlives the fixture, so the name is freed for the next test's SetUp.
    void TearDown() override { platform::sim_registry::remove("cv2321-commands"); }
    std::shared_ptr<ScsiTestDevice> device = std::make_shared<ScsiTestDevice>();
    TScsiIo io;
    cv2321::CCV2321LLF engine;
};

// Large enough for the longest transfer, the 0x7000-byte code download; the contents are not
// compared.
std::uint8_t g_data[0x7000];
}  // namespace

TEST_F(Engine, CommandBlocks) {
    struct Case {
        const char* what;
        std::function<bool(cv2321::CCV2321LLF&)> call;
        std::vector<std::uint8_t> cdb;
        DataDirection direction;
        std::size_t length;
    };
    // Byte 1 of the page-buffer commands counts 512-byte units: 2048 gives 4 and 8192 gives 16.
    // Addresses stand big-endian from byte 2, so 0xF63000 appears as 00 F6 30 00.
    const Case cases[] = {
        {"register write", [](auto& e) { return e.WriteRegister(0xFC4018, 0xFFFFFFFE); },
         block({0xC1, 0x04, 0x00, 0xFC, 0x40, 0x18, 0xFF, 0xFF, 0xFF, 0xFE}), DataDirection::Out, 0},
        {"memory read", [](auto& e) { return e.ReadMemory(0xF63000, g_data, 512); },
         block({0xC0, 0, 0x00, 0xF6, 0x30, 0x00}), DataDirection::In, 512},
        {"flash reset", [](auto& e) { return e.ResetFlash(); }, block({0xC7}), DataDirection::In, 0},
        {"flash-ID table", [](auto& e) { return e.ReadFlashIdTable(g_data, 512); }, block({0xC8}), DataDirection::In, 512},
        {"page buffer write", [](auto& e) { return e.WritePageBuffer(g_data, 2048, 2); }, block({0xE7, 4, 2}),
         DataDirection::Out, 2048},
        {"page buffer read", [](auto& e) { return e.ReadPageBuffer(g_data, 8192, 0); }, block({0xE6, 16, 0}),
         DataDirection::In, 8192},
        {"64-byte write", [](auto& e) { return e.WriteBlock64(g_data, 0xF60000); }, block({0xCD, 0, 0x00, 0xF6, 0x00, 0x00}),
         DataDirection::Out, 64},
        {"code download", [](auto& e) { return e.DownloadCode(g_data, 0x7000, 1); }, block({0xDE, 1}), DataDirection::Out,
         0x7000},
    };
    for (const Case& c : cases) {
        // Starting from an empty list lets the size check prove that one call sends exactly one
        // command.
        device->clearRecords();
        EXPECT_TRUE(c.call(engine)) << c.what;
        auto records = device->records();
        ASSERT_EQ(records.size(), 1u) << c.what;
        EXPECT_EQ(records[0].cdb, c.cdb) << c.what;
        // Without data the direction is left unchecked, as for the register write and the flash
        // reset.
        if (c.length) {
            EXPECT_EQ(records[0].direction, c.direction) << c.what;
        }
        EXPECT_EQ(records[0].dataLength, c.length) << c.what;
        EXPECT_EQ(records[0].timeoutMs, 5000u) << c.what;
    }
}

TEST_F(Engine, RegisterReadIsLittleEndian) {
    device->push(ScsiTestDevice::good({0x78, 0x56, 0x34, 0x12}));
    std::uint32_t v = 0;
    ASSERT_TRUE(engine.ReadRegister(0xFCB000, v));
    EXPECT_EQ(v, 0x12345678u);
    EXPECT_EQ(device->records()[0].dataLength, 4u);
}

TEST_F(Engine, UncarriedRefusedOrShortCommandsFail) {
    // Ten refusals outlast the attempts made for one command, while the nine below leave one that
    // succeeds.
    device->refuseAttempts(10);
    EXPECT_FALSE(engine.WriteRegister(0xFC3030, 1));
    device->push(ScsiTestDevice::checkCondition(0x05, 0x24, 0x00));
    EXPECT_FALSE(engine.StrobeControl()) << "a CHECK CONDITION is the device's refusal";
    device->refuseAttempts(9);
    EXPECT_TRUE(engine.WriteRegister(0xFC3030, 1)) << "the pass-through's own attempts hide nine failures";
    // A good status does not help when fewer bytes arrive than the register holds.
    device->push(ScsiTestDevice::good({1, 2}));
    std::uint32_t v = 0;
    EXPECT_FALSE(engine.ReadRegister(0xFC3030, v)) << "two bytes of four";
}

TEST_F(Engine, RequestCarriesTheFlashIdOfTheTable) {
    // The request is edited in place, so SendLlfRequest sends these values: block 32 arrives as 20
    // 00 at bytes 16 and 17, and the run length 16 at byte 32.
    cv2321::TLlfRequest& r = engine.request();
    r.step = cv2321::kStepErase;
    r.block = 32;
    r.runLength = 16;
    ASSERT_TRUE(engine.SendLlfRequest());
    auto rec = device->records().back();
    ASSERT_EQ(rec.dataOut.size(), 64u);
    EXPECT_EQ(rec.dataOut[0], 0x5A);
    EXPECT_EQ(rec.dataOut[16], 0x20);
    EXPECT_EQ(rec.dataOut[17], 0x00);
    EXPECT_EQ(rec.dataOut[32], 16);
}
