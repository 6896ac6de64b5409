// TScsiIo over the scripted device: CDBs, replies, the attempt policy, kept sense, drives.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "config/config_manager.h"
#include "controller/error_catalogue.h"
#include "controller/scsi_io.h"
#include "platform/program_folder.h"
#include "platform/scsi_test_device.h"

using platform::DataDirection;
using platform::ScsiTestDevice;
using platform::TransportStatus;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Pads a command with zeros to 12 bytes, the length in which the standard commands of TScsiIo are
// sent, even those whose own format has 6 or 10 bytes. Tests can then list just the leading bytes
// that matter.
Bytes cdb12(std::initializer_list<std::uint8_t> head) {
    Bytes cdb(head);
    cdb.resize(12, 0);
    return cdb;
}

// Byte i is i * 7 + 1 modulo 256, so the data starts 1, 8, 15. Neighbouring bytes differ and the
// sequence repeats after 256 bytes, which makes lost or shifted bytes show up in a comparison.
Bytes pattern(std::size_t n) {
    Bytes data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return data;
}

// Gives each test an open TScsiIo and the scripted device behind it. The test and the registry
// share the device, so replies pushed through the member reach io, and the commands io sends can
// be read back from the same object.
class ScsiIoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The running test's name keeps the registered devices of different tests apart.
        name = "scsi-io-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The device must be registered before the open, which looks it up by this name. If the
        // open fails, the ASSERT keeps the test body from running.
        platform::sim_registry::add(name, device);
        ASSERT_TRUE(io.openByPath("sim:" + name));
    }
    void TearDown() override {
        platform::sim_registry::remove(name);
        // The query is static and so shared by all TScsiIo objects; left in place, it would change
        // the control codes in later tests.
        TScsiIo::setDriverModeQuery(nullptr);
    }

    std::string name;
    std::shared_ptr<ScsiTestDevice> device = std::make_shared<ScsiTestDevice>();
    TScsiIo io;
};

}  // namespace

// ---- CDB encoding --------------------------------------------------------------------------

struct CdbCase {
    const char* what;
    std::function<bool(TScsiIo&, Bytes&)> call;  // the buffer is the data the call uses
    Bytes cdb;
    DataDirection direction;
    // Data length the device should see, in bytes. It can be more than the sector count in the CDB
    // covers.
    std::size_t length;
};

// Sector counts in the CDB are the byte length divided by 512 and rounded down, while the full
// length still goes with the command: 700 bytes count as 1 sector, 0xFFFF bytes as 0x7F. READ(12)
// has a 32-bit count, so 0x2000200 bytes fit as 0x10001 sectors. Commands without data are sent
// with direction In and length 0.
TEST_F(ScsiIoTest, EveryStandardCommandSendsItsCdb) {
    const std::vector<CdbCase> cases = {
        {"inquiry", [](TScsiIo& s, Bytes&) { return s.inquiry(nullptr, nullptr, nullptr, nullptr, nullptr); },
         cdb12({0x12, 0, 0, 0, 36}), DataDirection::In, 36},
        {"prevent", [](TScsiIo& s, Bytes&) { return s.preventAllowMediumRemoval(true); },
         cdb12({0x1E, 0, 0, 0, 1}), DataDirection::In, 0},
        {"allow", [](TScsiIo& s, Bytes&) { return s.preventAllowMediumRemoval(false); },
         cdb12({0x1E}), DataDirection::In, 0},
        {"read10 64 KiB", [](TScsiIo& s, Bytes& b) { b.resize(65536); return s.read10(0x01020304, b.data(), 65536); },
         cdb12({0x28, 0, 0x01, 0x02, 0x03, 0x04, 0, 0x00, 0x80}), DataDirection::In, 65536},
        {"read10 700 bytes", [](TScsiIo& s, Bytes& b) { b.resize(700); return s.read10(9, b.data(), 700); },
         cdb12({0x28, 0, 0, 0, 0, 9, 0, 0, 1}), DataDirection::In, 700},
        {"read10 65535 sectors in one command", [](TScsiIo& s, Bytes& b) { b.resize(0xFFFF * 512); return s.read10(0, b.data(), 0xFFFF * 512); },
         cdb12({0x28, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}), DataDirection::In, 0xFFFF * 512},
        {"read12", [](TScsiIo& s, Bytes& b) { b.resize(0x2000200); return s.read12(0xA1B2C3D4, b.data(), 0x2000200); },
         cdb12({0xA8, 0, 0xA1, 0xB2, 0xC3, 0xD4, 0x00, 0x01, 0x00, 0x01}), DataDirection::In, 0x2000200},
        {"readCapacity", [](TScsiIo& s, Bytes&) { return s.readCapacity(nullptr, nullptr); },
         cdb12({0x25}), DataDirection::In, 8},
        {"requestSense", [](TScsiIo& s, Bytes&) { return s.requestSense(nullptr, nullptr, nullptr, nullptr); },
         cdb12({0x03, 0, 0, 0, 18}), DataDirection::In, 18},
        {"rezeroUnit", [](TScsiIo& s, Bytes&) { return s.rezeroUnit(); }, cdb12({0x01}), DataDirection::In, 0},
        {"seek10", [](TScsiIo& s, Bytes&) { return s.seek10(0x11223344); },
         cdb12({0x2B, 0, 0x11, 0x22, 0x33, 0x44}), DataDirection::In, 0},
        {"startStopUnit", [](TScsiIo& s, Bytes&) { return s.startStopUnit(0x02); },
         cdb12({0x1B, 0, 0, 0, 0x02}), DataDirection::In, 0},
        {"testUnitReady", [](TScsiIo& s, Bytes&) { return s.testUnitReady(); }, cdb12({0x00}), DataDirection::In, 0},
        {"verify10", [](TScsiIo& s, Bytes&) { return s.verify10(0x10, 0x1234); },
         cdb12({0x2F, 0, 0, 0, 0, 0x10, 0, 0x12, 0x34}), DataDirection::In, 0},
        {"write10", [](TScsiIo& s, Bytes& b) { b = pattern(1536); return s.write10(5, b.data(), 1536); },
         cdb12({0x2A, 0, 0, 0, 0, 5, 0, 0, 3}), DataDirection::Out, 1536},
        {"write12", [](TScsiIo& s, Bytes& b) { b = pattern(1000); return s.write12(0x01000000, b.data(), 1000); },
         cdb12({0xAA, 0, 0x01, 0, 0, 0, 0, 0, 0, 1}), DataDirection::Out, 1000},
        {"writeAndVerify10", [](TScsiIo& s, Bytes& b) { b = pattern(0xFFFF); return s.writeAndVerify10(7, b.data(), 0xFFFF); },
         cdb12({0x2E, 0, 0, 0, 0, 7, 0, 0, 0x7F}), DataDirection::Out, 0xFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Old records are dropped so that the check for a single record also shows that the
        // command was neither split nor repeated.
        device->clearRecords();
        Bytes buffer;
        // Nothing is scripted here, so the device gives its default good answer. The call may
        // resize or fill buffer, which is compared with the data sent further down.
        EXPECT_TRUE(c.call(io, buffer));
        const auto records = device->records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].cdb, c.cdb);
        EXPECT_EQ(records[0].direction, c.direction);
        EXPECT_EQ(records[0].dataLength, c.length);
        EXPECT_EQ(records[0].timeoutMs, 5000u);
        if (c.direction == DataDirection::Out) {
            EXPECT_EQ(records[0].dataOut, buffer);
        }
    }
}

// These calls report failure by themselves; the attempt count of 0 shows that the device is not
// bothered.
TEST_F(ScsiIoTest, UnsupportedCommandsSendNothing) {
    EXPECT_FALSE(io.formatUnit());
    EXPECT_FALSE(io.modeSelect());
    EXPECT_FALSE(io.modeSense());
    EXPECT_FALSE(io.readFormatCapacities());
    EXPECT_FALSE(io.sendDiagnostic());
    EXPECT_EQ(device->attempts(), 0u);
}

TEST_F(ScsiIoTest, WrappersCarryDirectionLengthAndTimeOut) {
    // Six bytes are given and the rest are zero. The array has 16 bytes so that it can serve both
    // the 10-byte and the 16-byte commands.
    const std::uint8_t vendor[16] = {0xC0, 0x04, 0x00, 0xFC, 0x43, 0x5C};
    Bytes in(512), out = pattern(64);
    // The last argument is a time-out in seconds, while the device records milliseconds: 15
    // becomes 15000. Unlike the standard commands, these wrappers send the CDB at exactly the
    // given length, without padding to 12.
    EXPECT_TRUE(io.sendCommand(vendor, 10, 15));
    EXPECT_TRUE(io.sendCommandIn(vendor, 16, in.data(), 512));
    EXPECT_TRUE(io.sendCommandOut(vendor, 10, out.data(), 64, 25));
    const auto r = device->records();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].direction, DataDirection::None);
    EXPECT_EQ(r[0].cdb, Bytes(vendor, vendor + 10));
    EXPECT_EQ(r[0].timeoutMs, 15000u);
    EXPECT_EQ(r[1].direction, DataDirection::In);
    EXPECT_EQ(r[1].cdb, Bytes(vendor, vendor + 16));
    EXPECT_EQ(r[1].dataLength, 512u);
    EXPECT_EQ(r[2].direction, DataDirection::Out);
    EXPECT_EQ(r[2].dataOut, out);
    EXPECT_EQ(r[2].timeoutMs, 25000u);
}

// ---- reply decoding ------------------------------------------------------------------------

TEST_F(ScsiIoTest, InquiryReplyFields) {
    Bytes reply(36, 0);
    // In binary 0xAA is 10 101 010: the top two bits give ISO 2, the next three ECMA 5 and the low
    // three ANSI 2.
    reply[2] = 0xAA;  // ISO 2, ECMA 5, ANSI 2
    const char text[] = "CORVANE Flash Disk 3.0  1.00";
    // The 28 characters fill bytes 8 to 35: 8 for the vendor, 16 for the product and 4 for the
    // revision. Trailing spaces are part of the fields and are expected back.
    std::copy(text, text + 28, reply.begin() + 8);
    device->push(ScsiTestDevice::good(reply));

    std::uint8_t iso = 0xEE, ecma = 0xEE;
    std::string vendor, product, revision;
    ASSERT_TRUE(io.inquiry(&iso, &ecma, &vendor, &product, &revision));
    EXPECT_EQ(vendor, "CORVANE ");
    EXPECT_EQ(product, "Flash Disk 3.0  ");
    EXPECT_EQ(revision, "1.0");  // three characters, not four
    EXPECT_EQ(iso, 2);
    EXPECT_EQ(ecma, 5);

    // A NUL ends a field; ISO and ECMA are written only as a pair.
    reply[10] = 0;
    device->push(ScsiTestDevice::good(reply));
    iso = 0xEE;
    // Byte 10 is the third vendor character, so the NUL leaves "CO". As ecma is null here, iso
    // must keep its 0xEE although the command succeeds.
    ASSERT_TRUE(io.inquiry(&iso, nullptr, &vendor, nullptr, nullptr));
    EXPECT_EQ(vendor, "CO");
    EXPECT_EQ(iso, 0xEE);
}

TEST_F(ScsiIoTest, CapacityAndSenseReplies) {
    // Both numbers arrive with the high byte first: 00 3A FF FF is last block 0x003AFFFF, and 00
    // 00 02 00 is a block size of 512.
    device->push(ScsiTestDevice::good({0x00, 0x3A, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00}));
    std::uint32_t last = 0, block = 0;
    ASSERT_TRUE(io.readCapacity(&last, &block));
    EXPECT_EQ(last, 0x003AFFFFu);
    EXPECT_EQ(block, 512u);
    // The largest last block, 0xFFFFFFFF, is passed on unchanged and not taken for an error. A
    // null block size pointer is allowed.
    device->push(ScsiTestDevice::good({0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x10, 0x00}));
    ASSERT_TRUE(io.readCapacity(&last, nullptr));
    EXPECT_EQ(last, 0xFFFFFFFFu);

    Bytes sense = ScsiTestDevice::fixedSense(0x05, 0x24, 0x01, 0x12345678);
    // The sense byte becomes 0xE5, and the key is its low four bits, 5.
    sense[2] |= 0xE0;  // filemark, EOM and ILI bits are no part of the key
    device->push(ScsiTestDevice::good(sense));
    std::uint8_t key = 0, asc = 0, ascq = 0;
    std::uint32_t info = 0;
    ASSERT_TRUE(io.requestSense(&key, &info, &asc, &ascq));
    EXPECT_EQ(key, 0x05);
    EXPECT_EQ(info, 0x12345678u);
    EXPECT_EQ(asc, 0x24);
    EXPECT_EQ(ascq, 0x01);

    Bytes data(1024, 0);
    device->push(ScsiTestDevice::good(pattern(1024)));
    ASSERT_TRUE(io.read10(0, data.data(), 1024));
    EXPECT_EQ(data, pattern(1024));
}

TEST_F(ScsiIoTest, FailedCommandsLeaveOutputsUntouched) {
    // A count of -1 refuses every attempt until it is changed. Outputs may be written only after a
    // command succeeds, so the marker values set before each call must survive.
    device->refuseAttempts(-1);
    std::uint8_t iso = 7, ecma = 7;
    std::string vendor = "keep", product = "keep", revision = "keep";
    EXPECT_FALSE(io.inquiry(&iso, &ecma, &vendor, &product, &revision));
    EXPECT_EQ(vendor, "keep");
    EXPECT_EQ(product, "keep");
    EXPECT_EQ(revision, "keep");
    EXPECT_EQ(iso, 7);
    std::uint32_t last = 11, block = 12;
    EXPECT_FALSE(io.readCapacity(&last, &block));
    EXPECT_EQ(last, 11u);
    EXPECT_EQ(block, 12u);
    std::uint8_t key = 3;
    EXPECT_FALSE(io.requestSense(&key, nullptr, nullptr, nullptr));
    EXPECT_EQ(key, 3);
}

// ---- attempt policy ------------------------------------------------------------------------

TEST_F(ScsiIoTest, TransportFailuresAreRetriedUpToTenAttempts) {
    struct Case {
        int refused;
        bool result;
        std::size_t attempts;
    };
    // The boundary lies between 9 and 10 refusals: after 9 the tenth attempt still succeeds, after
    // 10 none is left. Error 90 is stored only for the final failure; a command that succeeds on a
    // retry leaves the last error at 0.
    for (const Case& c : {Case{0, true, 1}, Case{1, true, 2}, Case{9, true, 10}, Case{10, false, 10},
                          Case{11, false, 10}, Case{-1, false, 10}}) {
        SCOPED_TRACE(c.refused);
        device->clearRecords();
        device->refuseAttempts(c.refused);
        storeLastError(0);
        EXPECT_EQ(io.testUnitReady(), c.result);
        EXPECT_EQ(device->attempts(), c.attempts);
        EXPECT_EQ(lastError(), c.result ? 0 : 90);
        // With 11 refusals one is left over after ten attempts, and -1 never runs out, so the
        // device is reset before the next case.
        device->refuseAttempts(0);
    }
}

TEST_F(ScsiIoTest, EveryKindOfTransportFailureIsRetried) {
    for (auto status : {TransportStatus::TimedOut, TransportStatus::Gone, TransportStatus::PermissionDenied,
                        TransportStatus::Failed}) {
        device->clearRecords();
        ScsiTestDevice::Reply reply = ScsiTestDevice::refused(status);
        // The same text is used with each status, to show that the message of the device reaches
        // lastTransportError() whatever the kind of failure.
        reply.error = platform::permissionDeniedMessage("/dev/sg9");
        // One refusal for each of the ten attempts. With fewer, a later attempt would get the
        // default good answer and the command would succeed.
        for (int i = 0; i < 10; ++i) device->push(reply);
        EXPECT_FALSE(io.rezeroUnit());
        EXPECT_EQ(device->attempts(), 10u);
        EXPECT_EQ(io.lastTransportStatus(), status);
        EXPECT_NE(io.lastTransportError().find("CAP_SYS_RAWIO"), std::string::npos);
    }
}

// A thread's commands called off fail at once and are never sent, through every TScsiIo the
// thread uses; another thread's go on, and so do the thread's once the scope ends.
TEST_F(ScsiIoTest, CommandsCalledOffFailUnsent) {
    bool calledOff = false;
    {
        // The condition is asked again for later commands, not just when the scope begins: the
        // same scope lets the first command through and stops the next once calledOff is true.
        TScsiIo::CancelScope scope([&] { return calledOff; });
        EXPECT_TRUE(io.testUnitReady());
        calledOff = true;
        storeLastError(0);
        EXPECT_FALSE(io.testUnitReady());
        EXPECT_EQ(lastError(), 90);
        bool elsewhere = false;
        // The join comes before elsewhere is read, so the two threads do not touch it at the same
        // time. The new thread uses the same io object, which shows that the scope belongs to the
        // thread and not to the object.
        std::thread([&] { elsewhere = io.testUnitReady(); }).join();
        EXPECT_TRUE(elsewhere) << "another thread's commands go on";
    }
    EXPECT_TRUE(io.testUnitReady());
    // The three are the command before calling off, the one from the other thread, and the one
    // after the scope ended.
    EXPECT_EQ(device->attempts(), 3u) << "the command called off was never sent";
}

TEST_F(ScsiIoTest, ClosedObjectSendsNothing) {
    // An object that was never opened and one that was closed behave alike: the command fails with
    // error 90 and no attempt is made.
    TScsiIo fresh;
    storeLastError(0);
    const std::uint8_t cdb[12] = {0x00};
    EXPECT_FALSE(fresh.passThrough(TScsiIo::kDataIn, cdb, 12, nullptr, 0, 5));
    EXPECT_EQ(lastError(), 90);

    EXPECT_TRUE(io.close());
    // The second close has nothing to close and says so with false.
    EXPECT_FALSE(io.close());
    storeLastError(0);
    EXPECT_FALSE(io.testUnitReady());
    EXPECT_EQ(lastError(), 90);
    EXPECT_EQ(device->attempts(), 0u);
}

TEST_F(ScsiIoTest, MalformedRequestIsNeverSent) {
    // 17 bytes long, so that even the case with the excessive length points at real memory.
    const std::uint8_t cdb[17] = {0x00};
    Bytes buffer(8);
    struct Case {
        std::uint8_t direction;
        const std::uint8_t* cdb;
        std::uint8_t length;
        void* buffer;
        std::uint32_t bufferLength;
    };
    // In turn: a CDB longer than 16 bytes, an empty one, a null one, a direction that does not
    // exist, and a data length without a buffer.
    for (const Case& c : {Case{TScsiIo::kDataIn, cdb, 17, nullptr, 0}, Case{TScsiIo::kDataIn, cdb, 0, nullptr, 0},
                          Case{TScsiIo::kDataIn, nullptr, 12, nullptr, 0}, Case{3, cdb, 12, nullptr, 0},
                          Case{TScsiIo::kDataIn, cdb, 12, nullptr, 8}}) {
        storeLastError(0);
        EXPECT_FALSE(io.passThrough(c.direction, c.cdb, c.length, c.buffer, c.bufferLength, 5));
        EXPECT_EQ(lastError(), 90);
    }
    // 16 bytes is the longest CDB accepted. The single attempt counted afterwards is this one, so
    // none of the requests above reached the device.
    EXPECT_TRUE(io.passThrough(TScsiIo::kDataIn, cdb, 16, buffer.data(), 8, 5));
    EXPECT_EQ(device->attempts(), 1u);
}

// ---- sense after CHECK CONDITION -----------------------------------------------------------

TEST_F(ScsiIoTest, CheckConditionIsAcceptedAndItsSenseKept) {
    Bytes buffer(1024, 0x5A);
    // CHECK CONDITION is an answer of the device and not a transport failure, so the call returns
    // true and is not retried. A caller who needs to know whether the command worked must look at
    // the sense or at lastCommandGood().
    device->push(ScsiTestDevice::checkCondition(0x05, 0x21, 0x00, 0x1000));
    EXPECT_TRUE(io.read10(0x1000, buffer.data(), 1024));
    EXPECT_EQ(buffer, Bytes(1024, 0x5A));  // no data with a CHECK CONDITION
    // Bytes 12 and 13 of fixed-format sense hold ASC and ASCQ, so at least 14 bytes are needed
    // before index 12 is read.
    ASSERT_GE(io.keptSense().size(), 14u);
    EXPECT_EQ(io.keptSense()[12], 0x21);

    // A GOOD command in between leaves it; REQUEST SENSE answered with no sense (the kernel
    // fetched it already) gives the kept one, once.
    EXPECT_TRUE(io.testUnitReady());
    // ascq starts at 0xFF so that the expected 0x00 proves it was written.
    std::uint8_t key = 0, asc = 0, ascq = 0xFF;
    std::uint32_t info = 0;
    ASSERT_TRUE(io.requestSense(&key, &info, &asc, &ascq));
    EXPECT_EQ(key, 0x05);
    EXPECT_EQ(info, 0x1000u);
    EXPECT_EQ(asc, 0x21);
    EXPECT_EQ(ascq, 0x00);
    // The first request used up the kept sense, so this one reports what the device itself says:
    // no sense.
    ASSERT_TRUE(io.requestSense(&key, &info, &asc, &ascq));
    EXPECT_EQ(key, 0);
    EXPECT_EQ(asc, 0);

    // A device that still holds its sense answers for itself.
    device->push(ScsiTestDevice::checkCondition(0x03, 0x11, 0x00));
    EXPECT_TRUE(io.testUnitReady());
    // The command before left 03/11 as kept sense. The device now reports 02/3A, and that must win
    // over the kept one.
    device->push(ScsiTestDevice::good(ScsiTestDevice::fixedSense(0x02, 0x3A, 0x00)));
    ASSERT_TRUE(io.requestSense(&key, nullptr, &asc, nullptr));
    EXPECT_EQ(key, 0x02);
    EXPECT_EQ(asc, 0x3A);
}

// ---- control code choice -------------------------------------------------------------------

namespace {
// The query takes no arguments, so the test steers and watches it through these two variables.
std::atomic<bool> g_driverMode{false};
std::atomic<int> g_driverQueries{0};
bool driverModeQuery() {
    ++g_driverQueries;
    return g_driverMode.load();
}
}  // namespace

// With driver mode off, reads and writes share kPassThroughDirect. With it on, writes get a code
// of their own, while reads and commands without data share the other.
TEST_F(ScsiIoTest, DriverModePicksTheControlCodeByDirection) {
    Bytes data(512);
    struct Case {
        bool driverMode;
        std::function<bool()> call;
        std::uint32_t code;
    };
    const std::uint8_t vendor[10] = {0xC7};
    const std::vector<Case> cases = {
        {false, [&] { return io.write10(0, data.data(), 512); }, TScsiIo::kPassThroughDirect},
        {false, [&] { return io.read10(0, data.data(), 512); }, TScsiIo::kPassThroughDirect},
        {true, [&] { return io.write10(0, data.data(), 512); }, TScsiIo::kDriverCodeOut},
        {true, [&] { return io.read10(0, data.data(), 512); }, TScsiIo::kDriverCodeInOrNone},
        {true, [&] { return io.testUnitReady(); }, TScsiIo::kDriverCodeInOrNone},
        {true, [&] { return io.sendCommand(vendor, 10); }, TScsiIo::kDriverCodeInOrNone},
    };
    TScsiIo::setDriverModeQuery(driverModeQuery);
    for (const auto& c : cases) {
        // Set before the call, because the query runs while the command is being sent.
        g_driverMode = c.driverMode;
        EXPECT_TRUE(c.call());
        EXPECT_EQ(io.lastControlCode(), c.code);
    }
    // The flags are asked again on every attempt.
    g_driverQueries = 0;
    device->refuseAttempts(3);
    EXPECT_TRUE(io.testUnitReady());
    // Three refused attempts and the fourth that succeeds make four queries, so a mode that
    // changes between retries takes effect.
    EXPECT_EQ(g_driverQueries.load(), 4);
}

// The programs' query reads the flags of default.ini through the configuration manager.
TEST_F(ScsiIoTest, DriverModeFromDefaultIni) {
    namespace fs = std::filesystem;
    // The process id keeps test runs at the same time from sharing a folder.
    const fs::path folder = fs::temp_directory_path() / ("scsi-io-drv-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    // One flag is 0 and the other 1, and driver mode is expected to be on, so W2KOnTheFly is
    // enough without WXPOnTheFly.
    std::ofstream(folder / "default.ini") << "[DRV_INSTALL]\r\nWXPOnTheFly=0\r\nW2KOnTheFly=1\r\n";
    platform::setProgramFolder(folder);
    // Drops the shared configuration object, so that the one the query uses is created after the
    // program folder has been set.
    TConfigManager::deleteInstance();
    TScsiIo::setDriverModeQuery(&TScsiIo::driverModeFromConfig);

    Bytes data(512);
    EXPECT_TRUE(io.write10(0, data.data(), 512));
    EXPECT_EQ(io.lastControlCode(), TScsiIo::kDriverCodeOut);
    EXPECT_TRUE(io.testUnitReady());
    EXPECT_EQ(io.lastControlCode(), TScsiIo::kDriverCodeInOrNone);

    // Undone from the user inwards: first the query that reads the configuration, then the
    // configuration object, then the folder setting, and last the files.
    TScsiIo::setDriverModeQuery(nullptr);
    TConfigManager::deleteInstance();
    platform::setProgramFolder({});
    fs::remove_all(folder);
}

// ---- transfers beyond the 16-bit sector count ------------------------------------------------

TEST_F(ScsiIoTest, TransfersBeyondSixteenBitCountsGoAsSeveralCommands) {
    // 65,537 sectors and 100 bytes: more than one READ(10) / WRITE(10) can count.
    constexpr std::uint32_t kChunk = TScsiIo::kSplitSectors10 * 512;
    // That is 33,555,044 bytes. Two parts of 0x8000 sectors take 33,554,432 of them, and the
    // remaining 612 are one sector and the odd 100 bytes.
    const Bytes data = pattern(0x10001 * 512 + 100);
    struct Part {
        std::uint32_t lba;
        std::uint16_t sectors;
        std::size_t offset;
        std::size_t length;
    };
    // Each part starts where the one before ended: 0x100 + 0x8000 = 0x8100, and 0x8100 + 0x8000 =
    // 0x10100. The last part counts 1 sector but carries 612 bytes, as the count is rounded down
    // here too.
    const Part parts[] = {{0x100, 0x8000, 0, kChunk}, {0x8100, 0x8000, kChunk, kChunk},
                          {0x10100, 1, 2 * kChunk, 612}};
    // Shared by the write and the read, which must be split alike. The ASSERT inside leaves just
    // this lambda, so the test goes on after a wrong count.
    const auto expectParts = [&](std::uint8_t opcode) {
        const auto records = device->records();
        ASSERT_EQ(records.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            const Part& p = parts[i];
            EXPECT_EQ(records[i].cdb, cdb12({opcode, 0, std::uint8_t(p.lba >> 24), std::uint8_t(p.lba >> 16),
                                             std::uint8_t(p.lba >> 8), std::uint8_t(p.lba), 0,
                                             std::uint8_t(p.sectors >> 8), std::uint8_t(p.sectors)}));
            EXPECT_EQ(records[i].dataLength, p.length);
            if (opcode == 0x2A) {
                EXPECT_TRUE(records[i].dataOut == Bytes(data.begin() + p.offset, data.begin() + p.offset + p.length));
            }
        }
    };
    ASSERT_TRUE(io.write10(0x100, data.data(), data.size()));
    expectParts(0x2A);

    device->clearRecords();
    // Each part gets its own fill byte, so the checks on both sides of the first boundary and at
    // the very end show that every part landed at its own offset.
    device->push(ScsiTestDevice::good(Bytes(kChunk, 0xA1)));
    device->push(ScsiTestDevice::good(Bytes(kChunk, 0xB2)));
    device->push(ScsiTestDevice::good(Bytes(612, 0xC3)));
    Bytes in(data.size());
    ASSERT_TRUE(io.read10(0x100, in.data(), in.size()));
    EXPECT_TRUE(io.lastCommandGood());
    expectParts(0x28);
    EXPECT_EQ(in[kChunk - 1], 0xA1);
    EXPECT_EQ(in[kChunk], 0xB2);
    EXPECT_EQ(in.back(), 0xC3);

    // A part the device refuses ends the transfer, and its status is what the caller sees.
    device->clearRecords();
    device->push(ScsiTestDevice::good());
    device->push(ScsiTestDevice::checkCondition(0x03, 0x0C, 0x00));
    // The result is true because the device did answer; lastCommandGood() carries the refusal. Two
    // records instead of three show that the last part was held back.
    EXPECT_TRUE(io.write10(0x100, data.data(), data.size()));
    EXPECT_FALSE(io.lastCommandGood());
    EXPECT_EQ(device->records().size(), 2u);

    // A part that fails fails the transfer, and nothing after it is sent.
    device->clearRecords();
    // Just enough refusals for one command, so the first part uses them all. If the second part
    // were sent, it would get a good answer and show 0x81 in CDB byte 4, from its address 0x8100.
    device->refuseAttempts(TScsiIo::kAttempts);
    EXPECT_FALSE(io.read10(0x100, in.data(), in.size()));
    EXPECT_EQ(device->attempts(), static_cast<std::size_t>(TScsiIo::kAttempts));
    for (const auto& record : device->records()) EXPECT_EQ(record.cdb[4], 0x01) << "a later part was sent";

    // Block addresses past the last one are never reached by wrapping round to 0.
    device->clearRecords();
    // The first part alone would end exactly at block 0xFFFFFFFF, and the next would start at
    // 0xFFFF8000 + 0x8000, which wraps to 0 in 32 bits. The whole range is checked first, so not
    // even the part that fits is written.
    EXPECT_FALSE(io.write10(0xFFFF8000, data.data(), data.size()));
    EXPECT_EQ(device->attempts(), 0u);
}

// ---- opening and drives --------------------------------------------------------------------

TEST_F(ScsiIoTest, OpenCloseAndDrives) {
    EXPECT_EQ(io.getDevicePath(), "sim:" + name);
    EXPECT_EQ(lastError(), 0);
    // Opening by path does not fill in the drive. A successful findDriveLetter() both returns it
    // and stores it for getDriveLetter().
    EXPECT_EQ(io.getDriveLetter(), "");
    std::string drive;
    ASSERT_TRUE(io.findDriveLetter(drive));
    EXPECT_EQ(drive, name);
    EXPECT_EQ(io.getDriveLetter(), name);

    TScsiIo byName;
    ASSERT_TRUE(byName.openByDriveLetter(name));
    EXPECT_EQ(byName.getDriveLetter(), name);
    EXPECT_TRUE(byName.testUnitReady());

    // A failed open leaves the object closed, with the old handle gone.
    EXPECT_FALSE(byName.openByDriveLetter("../" + name));
    EXPECT_EQ(lastError(), 20);
    EXPECT_EQ(byName.lastTransportError(), "invalid drive name \"../" + name + "\"");
    EXPECT_FALSE(byName.isOpen());
    EXPECT_EQ(byName.getDriveLetter(), "");
    EXPECT_FALSE(byName.openByPath("sim:no-such-device"));
    EXPECT_EQ(lastError(), 20);
    // The path of the failed open is still reported, so getDevicePath() does not tell whether the
    // object is open; isOpen() does.
    EXPECT_EQ(byName.getDevicePath(), "sim:no-such-device");
    EXPECT_FALSE(byName.openByPath("sim:" + std::string(300, 'x')));
    EXPECT_EQ(lastError(), 20);
    // False, because the failed opens have already left nothing to close.
    EXPECT_FALSE(byName.close());

    // An unplugged device has no drive any more.
    platform::sim_registry::remove(name);
    // io was not closed and had found its drive earlier, yet the search looks again and does not
    // answer from memory. TearDown removes the same name once more, so removing an absent name has
    // to be harmless.
    EXPECT_FALSE(io.findDriveLetter(drive));
    TScsiIo closed;
    EXPECT_FALSE(closed.findDriveLetter(drive));
}

// ---- a real SCSI generic node (opt-in) ------------------------------------------------------

TEST(ScsiIoRealDevice, InquiryAndCapacityThroughSgIo) {
    // An unset or empty variable skips the test, so a normal run touches no hardware. The commands
    // used here only read.
    const char* node = std::getenv("CORVANE_TEST_SG");
    if (!node || !*node) GTEST_SKIP() << "set CORVANE_TEST_SG=/dev/sgN to read a real device";
    TScsiIo io;
    // A node that cannot be opened skips the test as well, with the transport's own message as the
    // reason; failures count only once the device is open.
    if (!io.openByPath(node)) {
        if (io.lastTransportStatus() == TransportStatus::PermissionDenied)
            GTEST_SKIP() << io.lastTransportError();
        GTEST_SKIP() << "cannot open " << node << ": " << io.lastTransportError();
    }
    std::string vendor, product, revision;
    ASSERT_TRUE(io.inquiry(nullptr, nullptr, &vendor, &product, &revision)) << io.lastTransportError();
    std::uint32_t last = 0, block = 0;
    ASSERT_TRUE(io.readCapacity(&last, &block)) << io.lastTransportError();
    std::string drive;
    const bool hasDrive = io.findDriveLetter(drive);
    std::printf("%s: \"%s\" \"%s\" \"%s\", last LBA %u, block %u, drive %s\n", node, vendor.c_str(),
                product.c_str(), revision.c_str(), last, block, hasDrive ? drive.c_str() : "(none)");
    // readCapacity() also returns true after a CHECK CONDITION, for instance from a reader without
    // a medium, and then block may still be 0. Kept sense marks that case, so the size is checked
    // only without it.
    if (io.keptSense().empty()) {
        EXPECT_GT(block, 0u);  // a medium is present
    }
}
