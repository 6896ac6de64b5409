// The RS-232 transport on a pseudo-terminal pair standing for the serial line.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <thread>
#include <utility>

#include "handler/host/tests/link_test_support.h"
#include "handler/plugins/ostrel/rs232.h"
#include "handler/plugins/ostrel/serial_line.h"
#include "platform/station_reach.h"
#include "transport_test_support.h"

namespace {

using namespace transport_test;

const TSerialTiming kFast{30ms, 1000ms};

class Rs232Test : public ProgramFolderTest {
protected:
    void SetUp() override {
        ProgramFolderTest::SetUp();
        std::filesystem::create_directories(devRoot());
        line_ = std::make_unique<PtyLine>(devRoot());
        ASSERT_TRUE(line_->ok());
    }
    std::string devRoot() const { return (folder_.path() / "dev").string(); }

    // Code 11 with the serial settings, then the owner.
    void configureLine(TRs232& serial, const std::string& keys) {
        writeHandlerSection(keys);
        char name[] = "default.ini";
        ASSERT_EQ(serial.SetParameter(IAction::kConfigFile, name, 11), 0);
        ASSERT_EQ(serial.SetParameter(IAction::kOwnerWindow, owner_.target(), 0), 0);
    }
    static std::string keys(int com, int baud, int byteSize = 8, int parity = 0, int stopBits = 0) {
        return "COM_PORT=" + std::to_string(com) + "\r\nBAUD_RATE=" + std::to_string(baud) + "\r\nBYTE_SIZE=" +
               std::to_string(byteSize) + "\r\nPARITY=" + std::to_string(parity) + "\r\nSTOP_BITS=" +
               std::to_string(stopBits) + "\r\n";
    }
    std::unique_ptr<PtyLine> line_;
};

TEST_F(Rs232Test, APortThatCannotBeOpenedOrSetStaysClosed) {
    struct Case {
        const char* what;
        std::string keys;
        int lastError;
    };
    const Case cases[] = {
        {"COM 0", keys(0, 9600), TRs232::kPortNotOpened},
        {"no such node", keys(34, 9600), TRs232::kPortNotOpened},
        {"COM number without a node name", keys(200, 9600), TRs232::kPortNotOpened},
        {"baud rate missing", "COM_PORT=33\r\nBYTE_SIZE=8\r\n", TRs232::kSettingsNotApplied},
        {"byte size 9", keys(33, 9600, 9), TRs232::kSettingsNotApplied},
        {"parity 5", keys(33, 9600, 8, 5), TRs232::kSettingsNotApplied},
        {"stop bits 3", keys(33, 9600, 8, 0, 3), TRs232::kSettingsNotApplied},
        {"a node that is no serial line", keys(35, 9600), TRs232::kTimeoutsNotSet},
    };
    std::ofstream(std::filesystem::path(devRoot()) / "ttyUSB2") << "not a line";  // COM35
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TRs232 serial(kFast, devRoot());
        configureLine(serial, c.keys);
        EXPECT_EQ(serial.Enable(1), kPluginSendFailed);
        EXPECT_EQ(serial.getLastError(), c.lastError);
        EXPECT_FALSE(serial.isOpen());
        EXPECT_EQ(send(serial, "[HI]"), kPluginSendFailed);
        EXPECT_EQ(serial.Enable(0), 0);
    }
}

// Root on a station whose settings its group writes opens the serial port they name only where
// that group may read and write it.
TEST_F(Rs232Test, RootOpensOnlyAPortTheGroupThatWritesTheSettingsMayUse) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, whose rights pass every file's mode";
    constexpr gid_t kGroup = 60150;
    ASSERT_EQ(::chmod(folder_.path().c_str(), 0755), 0) << "the program folder, which the group reads";
    const std::filesystem::path station = folder_.path() / "station";
    std::filesystem::create_directories(station);
    std::ofstream(station / "default.ini") << "[CONFIG_FILE]\n";
    ASSERT_EQ(::chown(station.c_str(), 0, kGroup), 0);
    ASSERT_EQ(::chmod(station.c_str(), 02770), 0);
    ASSERT_EQ(::chown((station / "default.ini").c_str(), 0, kGroup), 0);
    ASSERT_EQ(::chmod((station / "default.ini").c_str(), 0660), 0);
    platform::narrowStationReach(station / "default.ini");
    struct Reset {
        ~Reset() { platform::resetStationReach(); }
    } reset;
    const std::string port = std::filesystem::read_symlink(std::filesystem::path(devRoot()) / "ttyUSB0").string();
    for (const bool groups : {false, true}) {
        SCOPED_TRACE(groups ? "the group's port" : "a port of root's alone");
        ASSERT_EQ(::chown(port.c_str(), 0, groups ? kGroup : 0), 0);
        ASSERT_EQ(::chmod(port.c_str(), 0660), 0);
        TRs232 serial(kFast, devRoot());
        configureLine(serial, keys(PtyLine::kComPort, 9600));
        EXPECT_EQ(serial.Enable(1), groups ? 0 : kPluginSendFailed);
        EXPECT_EQ(serial.isOpen(), groups);
        if (!groups) {
            EXPECT_EQ(serial.getLastError(), TRs232::kPortNotOpened);
        }
        EXPECT_EQ(serial.Enable(0), 0);
    }
}

TEST(SerialLine, ByteSizeParityAndStopBitsInTheStoredCoding) {
    struct Case {
        int byteSize, parity, stopBits;
        tcflag_t flags;  // among CSIZE, PARENB, PARODD, CMSPAR, CSTOPB
    };
    const Case cases[] = {
        {8, 0, 0, CS8},
        {7, 1, 0, CS7 | PARENB | PARODD},
        {7, 2, 0, CS7 | PARENB},
        {8, 3, 0, CS8 | PARENB | PARODD | CMSPAR},  // mark
        {8, 4, 0, CS8 | PARENB | CMSPAR},           // space
        {8, 0, 1, CS8 | CSTOPB},                    // one and a half: two
        {5, 0, 2, CS5 | CSTOPB},
    };
    const tcflag_t mask = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.byteSize) + "/" + std::to_string(c.parity) + "/" + std::to_string(c.stopBits));
        // Flags held before (odd parity, two stop bits) do not survive.
        std::uint32_t cflag = CS6 | PARENB | PARODD | CSTOPB | B9600;
        ASSERT_TRUE(serialLineControlFlags({9600, c.byteSize, c.parity, c.stopBits}, cflag));
        EXPECT_EQ(cflag & mask, c.flags);
        EXPECT_EQ(cflag & CRTSCTS, tcflag_t(CRTSCTS)) << "RTS handshake";
        EXPECT_EQ(cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL));
        EXPECT_EQ(cflag & CBAUD, tcflag_t(B9600));
    }
    std::uint32_t cflag = 0;
    for (TSerialLineSettings bad : {TSerialLineSettings{9600, 4, 0, 0}, TSerialLineSettings{9600, 9, 0, 0},
                                    TSerialLineSettings{9600, 8, 5, 0}, TSerialLineSettings{9600, 8, -1, 0},
                                    TSerialLineSettings{9600, 8, 0, 3}}) {
        EXPECT_FALSE(serialLineControlFlags(bad, cflag));
    }
}

TEST_F(Rs232Test, EverySpeedOfTheSetupReachesThePort) {
    struct Case {
        int baud, stopBits, readStopBits;  // one and a half is two on Linux
    };
    const Case cases[] = {{110, 0, 0},    {9600, 0, 0},   {14400, 2, 2},  {56000, 1, 2},
                          {115200, 0, 0}, {128000, 2, 2}, {256000, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.baud) + "/" + std::to_string(c.stopBits));
        TRs232 serial(kFast, devRoot());
        configureLine(serial, keys(PtyLine::kComPort, c.baud, 8, 0, c.stopBits));
        ASSERT_EQ(serial.Enable(1), 0) << serial.getLastError();
        EXPECT_EQ(serial.Enable(1), 0);  // open already
        TSerialLineSettings held;
        TSerialFlowControl flow;
        ASSERT_TRUE(readSerialLine(line_->slave(), held, flow));
        EXPECT_EQ(held.baudRate, c.baud);
        EXPECT_EQ(held.stopBits, c.readStopBits);
        EXPECT_EQ(serial.Enable(0), 0);
        EXPECT_FALSE(serial.isOpen());
    }
}

TEST_F(Rs232Test, TheLineRunsWithTheRtsHandshakeAndWithoutXonXoffWhateverItHeldBefore) {
    // The line as another program left it: XON/XOFF both ways, no RTS handshake, reads that
    // wait for ten bytes.
    termios before{};
    ASSERT_EQ(::tcgetattr(line_->slave(), &before), 0);
    before.c_iflag |= IXON | IXOFF;
    before.c_cflag &= ~CRTSCTS;
    before.c_cc[VMIN] = 10;
    before.c_cc[VTIME] = 5;
    ASSERT_EQ(::tcsetattr(line_->slave(), TCSANOW, &before), 0);

    TRs232 serial(kFast, devRoot());
    configureLine(serial, keys(PtyLine::kComPort, 19200));
    ASSERT_EQ(serial.Enable(1), 0) << serial.getLastError();
    TSerialLineSettings held;
    TSerialFlowControl flow{false, true};
    ASSERT_TRUE(readSerialLine(line_->slave(), held, flow));
    EXPECT_TRUE(flow.rtsHandshake);
    EXPECT_FALSE(flow.xonXoff);
    termios after{};
    ASSERT_EQ(::tcgetattr(line_->slave(), &after), 0);
    EXPECT_EQ(after.c_cc[VMIN], 1) << "a read returns with the first byte";
    EXPECT_EQ(after.c_cc[VTIME], 0);
}

TEST_F(Rs232Test, ABlockEndsItsTimeAfterItsFirstByteOrWhenItIsFull) {
    TRs232 serial(kFast, devRoot());
    configureLine(serial, keys(PtyLine::kComPort, 9600));
    ASSERT_EQ(serial.Enable(1), 0);
    EXPECT_EQ(send(serial, "[HI]"), 0);
    EXPECT_EQ(line_->receive(4), "[HI]");

    line_->send("0123456789");
    ASSERT_TRUE(owner_.waitForBlocks(1));
    EXPECT_EQ(owner_.blocks(), std::vector<std::string>{"0123456789"});

    std::string stream;
    for (int i = 0; i < 3000; ++i) stream += static_cast<char>('A' + i % 26);
    line_->send(stream);
    ASSERT_TRUE(owner_.waitForBytes(10 + stream.size()));
    const auto blocks = owner_.blocks();
    for (const auto& block : blocks) EXPECT_LE(block.size(), TRs232::kBlockSize);
    EXPECT_EQ(owner_.joined(), "0123456789" + stream);
    EXPECT_EQ(owner_.unterminated(), 0);
}

// The handler machine is still sending a command when a reply goes out: the command reaches the
// owner whole, in one block with what follows it.
TEST_F(Rs232Test, AWriteKeepsWhatTheHandlerIsSending) {
    // A block time longer than the test, so a stalled machine cannot end the block before the reply
    // goes out; the block ends by filling up instead.
    TRs232 serial({kBound * 2, 1000ms}, devRoot());
    configureLine(serial, keys(PtyLine::kComPort, 9600));
    ASSERT_EQ(serial.Enable(1), 0);
    line_->send("[?1");  // the handler is still sending ...
    ASSERT_TRUE(serial.waitBytesRead(3, kBound));
    EXPECT_EQ(send(serial, "[OK P]"), 0);  // ... when a reply goes out
    EXPECT_EQ(line_->receive(6), "[OK P]");
    const std::string rest = "2]" + std::string(TRs232::kBlockSize - 5, ' ');
    line_->send(rest);
    ASSERT_TRUE(owner_.waitForBlocks(1));
    EXPECT_EQ(owner_.blocks(), std::vector<std::string>{"[?1" + rest});
}

// A handler machine that takes nothing off the line: the owner's writes never wait for it (a
// write time of a minute would hold each one that long). What the line cannot take waits, at
// most TSendQueue::kMaxTexts replies; later ones are refused at once; every reply taken reaches
// the handler whole and in order once it reads.
TEST_F(Rs232Test, ALineThatTakesNothingNeverHoldsTheOwnersWritesUp) {
    TRs232 serial({30ms, 60000ms}, devRoot());
    configureLine(serial, keys(PtyLine::kComPort, 115200));
    ASSERT_EQ(serial.Enable(1), 0);
    std::string taken;
    int refused = 0;
    ASSERT_NO_FATAL_FAILURE(sendUntilRefused(serial, 100000, 100, 200, taken, refused));
    ASSERT_EQ(refused, 100) << "the line and the queue hold it all";
    EXPECT_EQ(serial.repliesWaiting(), TSendQueue::kMaxTexts);
    EXPECT_EQ(line_->receive(taken.size()), taken) << "whole and in order";
    EXPECT_EQ(serial.Enable(0), 0);
}

TEST_F(Rs232Test, ReleaseWhileReadingEndsTheReaderFirst) {
    auto serial = std::make_unique<TRs232>(kFast, devRoot());
    configureLine(*serial, keys(PtyLine::kComPort, 115200));
    ASSERT_EQ(serial->Enable(1), 0);
    line_->send(std::string(1500, 'r'));
    ASSERT_TRUE(owner_.waitForBlocks(1));
    EXPECT_EQ(handler_plugin::releaseInstance<TRs232>(serial.release()), 0);
    const std::size_t delivered = owner_.blocks().size();
    line_->send("more");
    EXPECT_EQ(owner_.blocks().size(), delivered);
}

// A handler polling every 0.3 s never leaves the line quiet for a second: each of its queries
// reaches the owner about a second after it was sent all the same, while the handler goes on
// polling, not only once it stops.
TEST_F(Rs232Test, AHandlerPollingMoreOftenThanTheBlockTimeIsHeardWhileItPolls) {
    TRs232 serial({}, devRoot());  // blocks of the real 1000 ms
    configureLine(serial, keys(PtyLine::kComPort, 19200));
    ASSERT_EQ(serial.Enable(1), 0);
    const std::string query = "[?1111]";
    constexpr int kQueries = 8;
    std::vector<std::chrono::steady_clock::time_point> sent;
    for (int i = 0; i < kQueries; ++i) {
        if (i > 0) std::this_thread::sleep_until(sent.front() + i * 300ms);
        sent.push_back(std::chrono::steady_clock::now());
        line_->send(query);
    }
    ASSERT_TRUE(owner_.waitForBytes(std::size_t(kQueries) * query.size()));
    const std::vector<std::string> blocks = owner_.blocks();
    const auto arrivals = owner_.arrivals();
    std::string joined;
    std::size_t block = 0;
    for (int i = 0; i < kQueries; ++i) {
        // The block that brought the query's last byte.
        while (joined.size() < std::size_t(i + 1) * query.size()) joined += blocks[block++];
        const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(arrivals[block - 1] - sent[i]);
        EXPECT_LT(late, 2s) << "query " << i + 1 << " came " << late.count() << " ms after it was sent";
    }
    EXPECT_EQ(joined, [&] {
        std::string all;
        for (int i = 0; i < kQueries; ++i) all += query;
        return all;
    }());
    EXPECT_GT(blocks.size(), 1u) << "heard while it polls, not in one block once it stopped";
}

// The adapter pulled and put back. The hung-up port is closed at once, so replies are refused,
// not written to a dead line; it is tried again after a pause that doubles up to the longest,
// each try logged, the owner told the link is down; once a line is back at the node it is
// opened, the owner told it is up, and the handler is heard and answered on it.
TEST_F(Rs232Test, AHungUpPortIsClosedAndOpenedAgainOnceALineIsBackAtItsNode) {
    const auto logs = logToFolder();
    TRs232 serial({30ms, 1000ms, 5ms, 20ms, 1000}, devRoot());
    configureLine(serial, keys(PtyLine::kComPort, 9600));
    ASSERT_EQ(serial.Enable(1), 0);
    line_->send("[?1]");
    ASSERT_TRUE(owner_.waitForBytes(4));

    line_->unplug();
    ASSERT_TRUE(owner_.waitForLink(false, 4)) << "tried again, and again";
    EXPECT_FALSE(serial.isOpen()) << "the dead port is closed";
    EXPECT_EQ(send(serial, "[RS]"), kPluginSendFailed);
    EXPECT_EQ(serial.getLastError(), TRs232::kPortNotOpened);
    EXPECT_NE(owner_.links().front().second.find("the serial port COM33 hung up; opening it again (try 1 of 1000"),
              std::string::npos)
        << owner_.links().front().second;

    line_ = std::make_unique<PtyLine>(devRoot());
    ASSERT_TRUE(owner_.waitForLink(true));
    EXPECT_TRUE(serial.isOpen());
    line_->send("[?2]");
    ASSERT_TRUE(owner_.waitForBytes(8));
    EXPECT_EQ(owner_.joined(), "[?1][?2]");
    EXPECT_EQ(send(serial, "[RS]"), 0);
    EXPECT_EQ(line_->receive(4), "[RS]");
    EXPECT_EQ(serial.Enable(0), 0);

    restoreLog();
    const std::string log = handler_test::logText(logs);
    EXPECT_NE(log.find("RS-232 handler link on COM33 hung up: the port is closed and opened again, at most 1000 tries, "
                       "the first in 5 ms"),
              std::string::npos)
        << log;
    // A line a failed try, with the pause before the next: doubled up to the longest.
    const std::string gone = std::filesystem::path(devRoot()) / "ttyUSB0";
    for (const char* line : {"not opened again (try 1 of 1000): " , "; next try in 10 ms", "; next try in 20 ms"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_NE(log.find("(try 1 of 1000): " + gone + " not opened: No such file or directory"), std::string::npos) << log;
    EXPECT_EQ(log.find("next try in 40 ms"), std::string::npos) << "never past the longest pause";
    EXPECT_NE(log.find("RS-232 handler link on COM33 opened again (try "), std::string::npos) << log;
}

// A line that does not come back: the tries end after their number, the last said with what to
// do; the reader ends and the port stays closed. A disable during a pause ends the pause at once.
TEST_F(Rs232Test, APortThatDoesNotComeBackIsGivenUpAfterItsTriesAndADisableEndsTheWait) {
    const auto logs = logToFolder();
    {
        TRs232 serial({30ms, 1000ms, 1ms, 2ms, 3}, devRoot());
        configureLine(serial, keys(PtyLine::kComPort, 9600));
        ASSERT_EQ(serial.Enable(1), 0);
        line_->unplug();
        ASSERT_TRUE(serial.waitReaderEnded(kBound));
        EXPECT_FALSE(serial.isOpen());
        const auto links = owner_.links();
        ASSERT_EQ(links.size(), 4u) << "three tries and the end";
        EXPECT_FALSE(links.back().first);
        EXPECT_NE(links.back().second.find("the serial port COM33 hung up and did not open again in 3 tries: "),
                  std::string::npos)
            << links.back().second;
        EXPECT_NE(links.back().second.find("the link stays down; put its adapter back, then start the program again"),
                  std::string::npos);
    }
    restoreLog();
    const std::string log = handler_test::logText(logs);
    for (const char* line : {"(try 1 of 3)", "(try 2 of 3)", "(try 3 of 3)", "did not open again in 3 tries"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;

    line_ = std::make_unique<PtyLine>(devRoot());
    TRs232 waiting({30ms, 1000ms, 1h, 1h, 3}, devRoot());
    configureLine(waiting, keys(PtyLine::kComPort, 9600));
    ASSERT_EQ(waiting.Enable(1), 0);
    line_->unplug();
    ASSERT_TRUE(owner_.waitForLink(false, 5));
    EXPECT_EQ(waiting.Enable(0), 0);
    EXPECT_TRUE(waiting.waitReaderEnded(0ms)) << "the disable waited for no pause";
}

// A line that hangs up again right after it was opened again (an adapter with a loose plug) goes
// on with the same tries and the doubled pause: it is never tried again and again at the first.
TEST_F(Rs232Test, ALineThatKeepsHangingUpSpendsTheSameTries) {
    TRs232 serial({30ms, 1000ms, 5ms, 1h, 1000}, devRoot());
    configureLine(serial, keys(PtyLine::kComPort, 9600));
    ASSERT_EQ(serial.Enable(1), 0);
    for (std::size_t n = 1; n <= 3; ++n) {
        // Another line is at the node before this one hangs up: the first try after it opens.
        line_->removeNode();
        auto gone = std::exchange(line_, std::make_unique<PtyLine>(devRoot()));
        gone->closeMaster();
        ASSERT_TRUE(owner_.waitForLink(true, n));
    }
    std::vector<std::string> downs;
    for (const auto& [up, words] : owner_.links())
        if (!up) downs.push_back(words);
    ASSERT_EQ(downs.size(), 3u);
    EXPECT_NE(downs[0].find("(try 1 of 1000 in 5 ms)"), std::string::npos) << downs[0];
    EXPECT_NE(downs[1].find("(try 2 of 1000 in 10 ms)"), std::string::npos) << downs[1];
    EXPECT_NE(downs[2].find("(try 3 of 1000 in 20 ms)"), std::string::npos) << downs[2];
    line_->send("[?1]");
    ASSERT_TRUE(owner_.waitForBytes(4));
    EXPECT_EQ(serial.Enable(0), 0);
}

}  // namespace
