// Pressline on a simulated line (offscreen) with each handler plug-in selected in turn: a fake
// handler machine over TCP, UDP or a serial line greets, starts slots by mask and gets exactly
// one correct answer per batch; with the manual plug-in the operator produces the line and
// nothing is answered.
#include <gtest/gtest.h>

#include <QScreen>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "frame_test_support.h"
#include "handler/host/tests/link_test_support.h"
#include "handler_peers.h"
#include "mainwindow/line_watch.h"
#include "mainwindow/main_window.h"
#include "mainwindow/production_main_page.h"
#include "platform/usb_topology.h"
#include "pressline/app_pressline.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using frametest::Cards;
using frametest::TProgramFolder;
using frametest::TSimulatedLine;
using transport_test::Peer;
using transport_test::Transport;

constexpr int kDevices = 3;

// The program's settings name the current configuration for the plug-ins and the handler
// dictionary for the main window, both beside the program.
const char* const kDefaultIni =
    "CURRENT_FILE=test.cfg\r\nCONFIG_PATH=.\\\r\n"
    "[DATA_SOURCE]\r\nAUTO_HANDLER=1\r\nAUTO_HANDLER_DICTIONARY=dictionary.ini\r\n";

// A program folder with the plug-ins beside the program, listed in AutoHandler.xml as `list`,
// and a line of three drives; the second drive's run fails with 0x6001, the third's without a
// code of its library's.
class PresslineHandler {
public:
    explicit PresslineHandler(const std::string& list) {
        const fs::path& root = folder_.path();
        for (const char* library : {"libQuillon.so", "libRavelin.so", "libOstrel.so", "libSorrel.so"})
            fs::copy_file(fs::path(HANDLER_FAST_PLUGIN_DIR) / library, root / library);
        write("AutoHandler.xml", "<AutoHandler>" + list + "</AutoHandler>");
        write("dictionary.ini", handler_test::kTestDictionary);
        fs::create_directories(root / "dev");
        ::setenv("CORVANE_TEST_DEV_ROOT", (root / "dev").c_str(), 1);
        folder_.arvolt().script(card_library::kOpenCardForUsb3, TSimulatedLine::path(1), "2 err=6001 -5");
        folder_.arvolt().script(card_library::kOpenCardForUsb3, TSimulatedLine::path(2), "2 -5");
        options_.showSplash = false;
    }
    ~PresslineHandler() {
        app_.ExitInstance();
        platform::setUsbTopologySource(nullptr);
        ::unsetenv("CORVANE_TEST_DEV_ROOT");
    }

    // Starts the program with the handler of `catalog` reached by the keys `settings`, and waits
    // until the line is identified.
    bool start(int catalog, const std::string& settings) {
        std::ofstream(folder_.path() / "test.cfg", std::ios::app)
            << "[OTHERS]\r\nLOG_PATH=" << (folder_.path() / "log").string() << "\r\n[AUTO_HANDLER]\r\nCATALOG="
            << catalog << "\r\n" << settings;
        line_ = std::make_unique<TSimulatedLine>(folder_, kDevices);
        platform::setUsbTopologySource(line_->topology());
        if (!app_.InitInstance(options_)) return false;
        return QTest::qWaitFor([&] { return view().identified == kDevices; }, 20000);
    }

    IHandlerPage& page() { return app_.mainWindow()->page().handlerPage(); }
    TLineView view() { return viewLine(page()); }
    THandlerLink& link() { return app_.mainWindow()->handlerLink(); }
    // The runs the card library was asked for on the drive of `slot`.
    int runs(int slot) { return folder_.arvolt().calls(card_library::kOpenCardForUsb3, TSimulatedLine::path(slot)); }

    void write(const std::string& name, const std::string& text) {
        std::ofstream(folder_.path() / name, std::ios::binary) << text;
    }

    TProgramFolder folder_{Cards::Full, kDefaultIni};
    std::unique_ptr<TSimulatedLine> line_;
    TWinAppPressline::Options options_;
    TWinAppPressline app_;
};

const char* const kEveryTransport =
    "<Plugin src=\"libQuillon.so\" id=\"1\"/><Plugin src=\"libRavelin.so\" id=\"2\"/>"
    "<Plugin src=\"libOstrel.so\" id=\"3\"/><Plugin src=\"libSorrel.so\" id=\"4\"/>";

class PresslineHandlerTest : public ::testing::TestWithParam<Transport>, public PresslineHandler {
protected:
    PresslineHandlerTest() : PresslineHandler(kEveryTransport) {}

    // The handler's next reply of `length` bytes, read while the program's window goes on.
    std::string reply(std::size_t length) {
        auto next = std::async(std::launch::async, [&] { return peer_->reply(length); });
        EXPECT_TRUE(QTest::qWaitFor([&] { return next.wait_for(0s) == std::future_status::ready; }, 20000))
            << "no reply within 20 s";
        return next.get();
    }

    std::unique_ptr<Peer> peer_ = transport_test::makePeer(GetParam(), folder_.path() / "dev");
};

TEST_P(PresslineHandlerTest, TheHandlerDrivesAWholeBatchAndGetsOneAnswerPerBatch) {
    ASSERT_TRUE(start(peer_->catalog(), peer_->settings()));
    EXPECT_EQ(peer_->greeting(), "[HELLO]");
    EXPECT_EQ(link().transportNotOpened(), 0);
    EXPECT_EQ(app_.mainWindow()->startUpProblem().find("handler"), std::string::npos);
    // The line the page found is known to the link, so a start does not wait for devices.
    EXPECT_EQ(link().deviceCount(), kDevices);

    // Words that hold a command's word, and line noise, run nothing and are not answered: the
    // answers below are the first the handler gets.
    std::mt19937 random(76);
    std::string noise = "[NEXT][EXAMPLE][STATUS][";
    while (noise.size() < 900) {  // one datagram
        const char c = static_cast<char>(random() & 0xFF);
        if (c != '[' && c != ']') noise += c;
    }
    peer_->send(noise + "]");
    ASSERT_TRUE(QTest::qWaitFor([&] { return link().droppedTexts() == 4; }, 20000)) << link().droppedTexts();

    // Slots 1 to 3 hold drives, slot 4 is empty: one answer once the three runs have ended. The
    // failure without a code is no pass.
    peer_->send("[ST 1111]");
    EXPECT_EQ(reply(18), "[OK P 6001 7180 N]");
    for (int slot = 0; slot < kDevices; ++slot) EXPECT_EQ(runs(slot), 1) << slot;
    // The next reply answers the next text: no second answer went out for the batch.
    peer_->send("[?12]");
    EXPECT_EQ(reply(10), "[RSP 6001]");
    EXPECT_EQ(link().openBatches(), 0u);

    // A produced drive does not run again; the failed one does.
    peer_->send("[ST 11]");
    EXPECT_EQ(reply(11), "[OK P 6001]");
    EXPECT_EQ(runs(0), 1);
    EXPECT_EQ(runs(1), 2);

    // Stop: every drive is ejected, the text comes back unchanged.
    peer_->send("[SP 1]");
    EXPECT_EQ(reply(6), "[SP 1]");
}

INSTANTIATE_TEST_SUITE_P(Transports, PresslineHandlerTest,
                         ::testing::Values(Transport::Tcp, Transport::Udp, Transport::Serial),
                         [](const auto& info) { return transport_test::transportName(info.param); });

// The handler machine is still sending a query (a byte at a time, more often than the line's
// quiet time) when the answer of its start goes out on the serial line: the query is read whole
// and answered.
class PresslineSerialHandlerTest : public ::testing::Test, public PresslineHandler {
protected:
    PresslineSerialHandlerTest() : PresslineHandler(kEveryTransport) {}
    std::unique_ptr<Peer> peer_ = transport_test::makePeer(Transport::Serial, folder_.path() / "dev");
};

TEST_F(PresslineSerialHandlerTest, AQuerySentWhileAnAnswerGoesOutIsAnswered) {
    folder_.arvolt().script(card_library::kOpenCardForUsb3, TSimulatedLine::path(0), "2 gate=1 200");
    ASSERT_TRUE(start(peer_->catalog(), peer_->settings()));
    EXPECT_EQ(peer_->greeting(), "[HELLO]");
    peer_->send("[ST 1]");
    ASSERT_TRUE(QTest::qWaitFor([&] { return runs(0) == 1; }, 20000));

    peer_->send("[?1");
    std::atomic<bool> answered{false};
    std::thread sending([&] {
        while (!answered) {
            peer_->send(" ");
            std::this_thread::sleep_for(10ms);
        }
    });
    folder_.arvolt().openGate(1);
    auto next = std::async(std::launch::async, [&] { return peer_->reply(6); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return next.wait_for(0s) == std::future_status::ready; }, 20000));
    answered = true;
    sending.join();
    EXPECT_EQ(next.get(), "[OK P]");
    peer_->send("]");
    auto query = std::async(std::launch::async, [&] { return peer_->reply(5); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return query.wait_for(0s) == std::future_status::ready; }, 20000));
    EXPECT_EQ(query.get(), "[RSP]");
}

// The serial adapter pulled and put back: the window says the link is down while the port is
// being opened again, and the handler is answered again once it is back.
TEST_F(PresslineSerialHandlerTest, APulledAdapterIsSaidInTheWindowUntilItIsBackAndAnsweredAgain) {
    ASSERT_TRUE(start(peer_->catalog(), peer_->settings()));
    EXPECT_EQ(peer_->greeting(), "[HELLO]");
    EXPECT_EQ(app_.mainWindow()->handlerLinkDown(), "");
    peer_->goAway();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app_.mainWindow()->handlerLinkDown().empty(); }, 20000));
    EXPECT_NE(app_.mainWindow()->handlerLinkDown().find("Handler link down: the serial port COM33 hung up; opening it "
                                                        "again (try "),
              std::string::npos)
        << app_.mainWindow()->handlerLinkDown();
    static_cast<transport_test::SerialPeer&>(*peer_).comeBack();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app_.mainWindow()->handlerLinkDown().empty(); }, 20000));
    peer_->send("[?1]");
    auto query = std::async(std::launch::async, [&] { return peer_->reply(8); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return query.wait_for(0s) == std::future_status::ready; }, 20000));
    EXPECT_EQ(query.get(), "[RS0031]") << "slot 1's drive, not run";
}

// A dictionary cut short is refused whole and said at the start on stderr and in the window, with
// the key it lost and what to do; the handler machine gets nothing, not even the greeting.
TEST_F(PresslineSerialHandlerTest, ADictionaryCutShortIsSaidAtTheStartAndAnswersNothing) {
    const std::string whole = handler_test::kTestDictionary;
    write("dictionary.ini", whole.substr(0, whole.find("ACTION_CODE_00")));
    ::testing::internal::CaptureStderr();
    const bool started = start(peer_->catalog(), peer_->settings());
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started);
    const std::string expected = "Handler dictionary dictionary.ini is not loaded: [COMMAND] ACTION_CODE_00 is missing";
    EXPECT_NE(said.find("pressline: " + expected), std::string::npos) << said;
    EXPECT_NE(said.find("mend the file and start Pressline again"), std::string::npos) << said;
    EXPECT_NE(app_.mainWindow()->startUpProblem().find(expected), std::string::npos)
        << app_.mainWindow()->startUpProblem();
    peer_->send("[ST 1]");
    ASSERT_TRUE(QTest::qWaitFor([&] { return link().droppedTexts() == 1; }, 20000)) << link().droppedTexts();
    peer_->send("[?1]");
    ASSERT_TRUE(QTest::qWaitFor([&] { return link().droppedTexts() == 2; }, 20000)) << link().droppedTexts();
    EXPECT_TRUE(peer_->silent(100ms));
    EXPECT_EQ(runs(0), 0);
}

// A TCP handler machine that takes no connection when the program starts is said on stderr and in
// the window, with what to do: the link is not tried again.
class PresslineTcpRefusedTest : public ::testing::Test, public PresslineHandler {
protected:
    PresslineTcpRefusedTest() : PresslineHandler(kEveryTransport) {}
};

TEST_F(PresslineTcpRefusedTest, AHandlerNotListeningIsSaidWhereTheOperatorLooks) {
    // A port bound but not listening refuses every connection.
    const int bound = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(bound, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string where = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    ::testing::internal::CaptureStderr();
    const bool started = start(1, "IP=127.0.0.1\r\nPORT=" + std::to_string(ntohs(address.sin_port)) + "\r\n");
    const std::string said = ::testing::internal::GetCapturedStderr();
    ::close(bound);
    ASSERT_TRUE(started);
    const std::string expected = "the TCP handler machine at " + where + " took no connection";
    EXPECT_NE(said.find("pressline: " + expected), std::string::npos) << said;
    EXPECT_NE(said.find("start the handler listening on that address and port"), std::string::npos) << said;
    EXPECT_NE(app_.mainWindow()->startUpProblem().find(expected), std::string::npos)
        << app_.mainWindow()->startUpProblem();
    // The long text wraps: the window still fits the screen it is on.
    EXPECT_LE(app_.mainWindow()->minimumSizeHint().width(), app_.mainWindow()->screen()->availableGeometry().width());
    EXPECT_EQ(link().transportNotOpened(), -5001);
}

class PresslineManualHandlerTest : public ::testing::Test, public PresslineHandler {
protected:
    // The manual plug-in serves the catalog: the line has no handler machine.
    PresslineManualHandlerTest() : PresslineHandler("<Plugin src=\"libSorrel.so\" id=\"1\"/>") {}
};

TEST_F(PresslineManualHandlerTest, TheOperatorProducesTheLineAndNothingIsAnswered) {
    ASSERT_TRUE(start(1, ""));
    ASSERT_EQ(link().host().plugins().getCount(), 1);
    static_cast<TProductionMainPage&>(app_.mainWindow()->page()).production()->startAllSlots();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view().passed == 1 && view().failed == 2; }, 20000));
    for (int slot = 0; slot < kDevices; ++slot) EXPECT_EQ(runs(slot), 1) << slot;
    EXPECT_EQ(link().openBatches(), 0u) << "the operator's runs are no handler batch";
}

}  // namespace
