// The engine's vendor commands on the wire, the serial number in U-block page 1 and the
// controller restart.
#include <gtest/gtest.h>

#include "controller/scsi_io.h"
#include "engines/usb3/bad_block_sorting.h"
#include "sim/bytes.h"
#include "usb3_test_support.h"

namespace {

using namespace usb3;
using platform::ScsiTestDevice;
using usb3test::Bytes;
using usb3test::cdb16;

// The engine is declared last and so destroyed first, while the io and info objects whose
// addresses it was given still exist. A failed assertion in SetUp keeps the test body from
// running.
class EngineCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(io.openByPath(device.path()));
        engine.setScsiIo(&io);
        engine.setInfo(&info);
    }
    // Returns a copy, so a saved result does not change when later commands are sent or the
    // device's list is cleared.
    std::vector<ScsiTestDevice::Record> records() const { return device.device->records(); }
    usb3test::ProgramFolder folder;
    usb3test::Scripted device;
    TScsiIo io;
    mpInfoStruct info;
    CBadBlockSorting engine;
};

TEST_F(EngineCommandsTest, CommandBlocksOnTheWire) {
    std::uint8_t page[1024] = {};
    std::uint32_t value = 0;
    // Register commands carry the address big-endian in bytes 2 to 5 and a written value in bytes
    // 6 to 9, so a write has no data phase. For flash pages, bytes 2 to 5 hold the address, byte 6
    // the last argument and bytes 7 and 8 the sector count: two sectors give 00 02 and 1024 data
    // bytes.
    struct Case {
        const char* what;
        std::function<bool()> send;
        Bytes cdb;
        platform::DataDirection direction;
        std::size_t length;
    } cases[] = {
        {"writeReg8", [&] { return engine.writeReg8(0xF60003, 1); },
         cdb16({0xC1, 0x01, 0x00, 0xF6, 0x00, 0x03, 0, 0, 0, 0x01}), platform::DataDirection::Out, 0},
        {"writeReg32", [&] { return engine.writeReg32(0xFC435C, 0xFFFFFFFE); },
         cdb16({0xC1, 0x04, 0x00, 0xFC, 0x43, 0x5C, 0xFF, 0xFF, 0xFF, 0xFE}), platform::DataDirection::Out, 0},
        {"readReg32", [&] { return engine.readReg32(0xF62224, value); },
         cdb16({0xC0, 0x00, 0x00, 0xF6, 0x22, 0x24}), platform::DataDirection::In, 4},
        {"sendLlfConfig", [&] { return engine.sendLlfConfig(page, 1024, 0); },
         cdb16({0xE7, 0x02}), platform::DataDirection::Out, 1024},
        {"erase list", [&] { return engine.sendLlfConfig(page, 512, 0); },
         cdb16({0xE7, 0x01}), platform::DataDirection::Out, 512},
        {"writeFlashPages", [&] { return engine.writeFlashPages(0x12345678, 2, page, 0x81); },
         cdb16({0xC3, 0x00, 0x12, 0x34, 0x56, 0x78, 0x81, 0x00, 0x02}), platform::DataDirection::Out, 1024},
        {"readFlashPages", [&] { return engine.readFlashPages(0x100, 1, page, 0); },
         cdb16({0xC4, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01}), platform::DataDirection::In, 512},
        {"writeInfoPage", [&] { return engine.writeInfoPage(1, page); },
         cdb16({0xD3, 0, 0, 0, 0, 0x01}), platform::DataDirection::Out, 512},
        {"readInfoPage16", [&] { return engine.readInfoPage16(); },
         cdb16({0xD4, 0, 0, 0, 0, 0x10}), platform::DataDirection::In, 512},
        {"commandC7", [&] { return engine.commandC7(); }, cdb16({0xC7}), platform::DataDirection::In, 0},
    };
    for (const Case& c : cases) {
        // Clearing first lets the size check prove that one call sends exactly one command. That
        // check is fatal because r[0] is read right after it.
        device.device->clearRecords();
        ASSERT_TRUE(c.send()) << c.what;
        auto r = records();
        ASSERT_EQ(r.size(), 1u) << c.what;
        EXPECT_EQ(r[0].cdb, c.cdb) << c.what;
        EXPECT_EQ(r[0].direction, c.direction) << c.what;
        EXPECT_EQ(r[0].dataLength, c.length) << c.what;
        EXPECT_EQ(r[0].timeoutMs, 5000u) << c.what;
    }
}

TEST_F(EngineCommandsTest, RegisterReadsAreLittleEndianAndUntouchedOnFailure) {
    device.device->push(ScsiTestDevice::good({0x78, 0x56, 0x34, 0x12}));
    std::uint32_t value = 0;
    ASSERT_TRUE(engine.readReg32(0x200, value));
    EXPECT_EQ(value, 0x12345678u);
    // Ten refusals outlast the repeats of a read. The variable still holds the earlier result, so
    // a failed read that cleared or partly filled it would show.
    device.device->refuseAttempts(10);
    EXPECT_FALSE(engine.readReg32(0x200, value));
    EXPECT_EQ(value, 0x12345678u);
}

TEST_F(EngineCommandsTest, MemoryTransfersSplitIntoChunksOf128Sectors) {
    Bytes data(300 * 512, 0x5A);
    ASSERT_TRUE(engine.writeMemory(data.data(), 1000, 300));
    auto r = records();
    ASSERT_EQ(r.size(), 3u);
    // 300 sectors split into 128 + 128 + 44, and each address advances by the sectors already
    // sent: 1000, 1128, 1256.
    const std::pair<std::uint32_t, std::uint8_t> expected[] = {{1000, 128}, {1128, 128}, {1256, 44}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r[i].cdb[0], 0xD8);
        EXPECT_EQ(r[i].cdb[1], 0x08);
        EXPECT_EQ(sim::be32(&r[i].cdb[2]), expected[i].first);
        EXPECT_EQ(r[i].cdb[7], 0);
        EXPECT_EQ(r[i].cdb[8], expected[i].second);
        // The unsigned constant widens the byte-sized count before multiplying, so 128 sectors
        // compare as 65536 bytes.
        EXPECT_EQ(r[i].dataLength, expected[i].second * 512u);
    }
    device.device->clearRecords();
    // A transfer of zero sectors succeeds without sending a command.
    EXPECT_TRUE(engine.readMemory(data.data(), 0, 0));
    EXPECT_TRUE(records().empty());
    // The first failed chunk ends the transfer.
    device.device->push(ScsiTestDevice::good());
    device.device->refuseAttempts(-1);
    EXPECT_FALSE(engine.readMemory(data.data(), 0, 300));
}

TEST_F(EngineCommandsTest, APageProgramIsNeverSentTwice) {
    // The transport loses the answer: the device may have programmed the page, so the engine
    // reports the failure instead of programming it again.
    device.device->refuseAttempts(1);
    std::uint8_t page[512] = {};
    EXPECT_FALSE(engine.writeFlashPages(0, 1, page, 0));
    EXPECT_EQ(device.device->attempts(), 1u);
    // A read is repeated as the pass-through does.
    device.device->clearRecords();
    device.device->refuseAttempts(3);
    EXPECT_TRUE(engine.readFlashPages(0, 1, page, 0));
    // Three refused attempts and the one that succeeds make 4. The earlier page program is not
    // included, because clearing the records also resets the attempt count.
    EXPECT_EQ(device.device->attempts(), 4u);
}

Bytes page1With(std::uint8_t fill) { return Bytes(512, fill); }

// The field is bytes 18 to 42. Twelve characters start at 43 - 12 = 31, and the length goes to
// byte 435. The page is read first and written back changed, so the 0xEE filler must survive in
// front of and behind the text.
TEST_F(EngineCommandsTest, SerialNumberRightAlignedEndingAtByte42) {
    engine.setUsbSerial("ABCDEFGHIJKL");
    device.device->push(ScsiTestDevice::good(page1With(0xEE)));
    ASSERT_TRUE(engine.writeUsbSerial());
    auto r = records();
    ASSERT_EQ(r.size(), 2u);
    const Bytes& written = r[1].dataOut;
    ASSERT_EQ(written.size(), 512u);
    for (std::size_t i = 18; i < 31; ++i) EXPECT_EQ(written[i], 0xEE) << i;
    EXPECT_EQ(std::string(written.begin() + 31, written.begin() + 43), "ABCDEFGHIJKL");
    EXPECT_EQ(written[43], 0xEE);
    EXPECT_EQ(written[435], 12);

    device.device->push(ScsiTestDevice::good(written));
    EXPECT_TRUE(engine.checkUsbSerial());
    Bytes other = written;
    // Byte 40 is the tenth character, the J, so one differing character is enough for the check to
    // fail.
    other[40] = 'x';
    device.device->push(ScsiTestDevice::good(other));
    EXPECT_FALSE(engine.checkUsbSerial());
}

TEST_F(EngineCommandsTest, SerialNumbersOverTheFieldAreRefused) {
    // The setter takes the long text and the write refuses it, before even the page read is sent.
    // 26 characters are one more than the field holds; 25 fill it from byte 18 with no gap.
    engine.setUsbSerial(std::string(26, 'S').c_str());
    EXPECT_FALSE(engine.writeUsbSerial());
    EXPECT_TRUE(records().empty());
    engine.setUsbSerial(std::string(25, 'S').c_str());
    device.device->push(ScsiTestDevice::good(page1With(0)));
    ASSERT_TRUE(engine.writeUsbSerial());
    // This has to be a copy: the record list is a temporary that is gone after the statement.
    const Bytes written = records().at(1).dataOut;
    EXPECT_EQ(std::string(written.begin() + 18, written.begin() + 43), std::string(25, 'S'));
}

// A script with 10 busy answers needs 11 reads, since the read that finds the status clear counts
// too.
struct RestartScript {
    int busyReads;
    bool expected;
    std::size_t statusReads;
};

TEST_F(EngineCommandsTest, RestartPollsTheStatusUntilItsTopByteClears) {
    folder.writeBytes("CodeBank/2311/V2/normal/bank1.bin.exp", Bytes(20000, 0x42));
    Bytes id(512, 0);
    id[0] = 0x23;
    id[1] = 0x11;
    device.device->push(ScsiTestDevice::good(id));
    ASSERT_TRUE(engine.BuildConfigPaths());
    engine.setVariant({true, true, 0xF623D8, 0xF6206C, 0xF62224, 0});
    // The rows fix two limits. Polling stops after 50 reads at the latest, and the status must
    // clear by read 45 for success: 44 busy answers pass, while 45 end the polling at read 46 but
    // still report failure.
    const RestartScript scripts[] = {{0, true, 1}, {10, true, 11}, {44, true, 45}, {45, false, 46}, {60, false, 50}};
    for (const RestartScript& s : scripts) {
        std::size_t statusReads = 0;
        // The status register answers busy `busyReads` times; every other command is GOOD.
        struct Responder : platform::ScsiTarget {
            int busy;
            std::size_t* reads;
            std::vector<Bytes> cdbs;
            std::vector<Bytes> downloads;
            platform::ScsiResult execute(const platform::ScsiCommand& c) override {
                // The command and its data are copied, as the pointers belong to the caller and
                // the checks run after the restart has returned.
                cdbs.emplace_back(c.cdb, c.cdb + c.cdbLength);
                if (c.cdb[0] == 0xDE) downloads.emplace_back(c.data, c.data + c.dataLength);
                platform::ScsiResult r;
                r.status = platform::TransportStatus::Accepted;
                if (c.cdb[0] == 0xC0 && sim::be32(c.cdb + 2) == 0xF60000) {
                    ++*reads;
                    // The value is little-endian, so the last byte is the top one and busy reads
                    // as 0x80000000. The post-decrement gives exactly `busy` such answers and
                    // zeros from then on.
                    std::uint8_t v[4] = {0, 0, 0, std::uint8_t(busy-- > 0 ? 0x80 : 0)};
                    std::memcpy(c.data, v, std::min<std::size_t>(4, c.dataLength));
                }
                return r;
            }
        };
        // A new responder for each script starts with empty lists, so the counts below belong to
        // one restart. They are checked for failing scripts as well: a restart that times out has
        // still sent the whole sequence.
        auto responder = std::make_shared<Responder>();
        responder->busy = s.busyReads;
        responder->reads = &statusReads;
        const std::string name = device.name + "r";
        platform::sim_registry::add(name, responder);
        TScsiIo io2;
        ASSERT_TRUE(io2.openByPath("sim:" + name));
        engine.setScsiIo(&io2);
        EXPECT_EQ(engine.restartController(), s.expected) << s.busyReads;
        EXPECT_EQ(statusReads, s.statusReads) << s.busyReads;
        // The diagnostic code goes out as 32768 bytes, zeros past the file.
        ASSERT_EQ(responder->downloads.size(), 1u);
        EXPECT_EQ(responder->downloads[0].size(), 32768u);
        // Index 19999 is the last byte of the file and 20000 the first of the 12,768 filler bytes.
        EXPECT_EQ(responder->downloads[0][19999], 0x42);
        EXPECT_EQ(responder->downloads[0][20000], 0x00);
        // Thirty-two restart table writes, the trigger after the code and the defaults task.
        std::size_t tableWrites = 0, triggerAt = 0, taskAt = 0;
        for (std::size_t i = 0; i < responder->cdbs.size(); ++i) {
            const Bytes& c = responder->cdbs[i];
            // The opcode is tested first, so the bytes at 2 and 6 are read only from register
            // writes, which carry an address and a value there. The address range is half-open.
            if (c[0] == 0xC1 && sim::be32(&c[2]) >= 0xFCA010 && sim::be32(&c[2]) < 0xFCA110 && sim::be32(&c[6]) == 0x7FFFE)
                ++tableWrites;
            if (c[0] == 0xC1 && c[1] == 0x01 && sim::be32(&c[2]) == 0xF60003) triggerAt = i;
            if (c[0] == 0xCD) taskAt = i;
        }
        EXPECT_EQ(tableWrites, 32u);
        // Both positions keep the last match. A trigger that was never sent stays at 0 and fails
        // this check.
        EXPECT_GT(triggerAt, taskAt);
        // The engine must get the fixture's io back before io2 goes out of scope at the end of the
        // pass, or it would keep a dangling pointer.
        engine.setScsiIo(&io);
        platform::sim_registry::remove(name);
    }
}

}  // namespace
