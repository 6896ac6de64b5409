// The bridge's dialog in this process between a fake handler machine on loopback and a fake main
// window on the local link: the handler's commands reach the main window as records and the
// replies go back; connection failures, a handler that hangs up, a main window that is missing or
// restarted, a bad record, a handler that reads no replies, and the buttons.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>

#include "handler/bridge/bridge_record_io.h"
#include "platform/program_folder.h"
#include "platform/tests/link_owner.h"
#include "platform/tests/temp_folder.h"
#include "platform/window_messages.h"
#include "velmar/dialog_velmar.h"
#include "velmar_test_support.h"

namespace {

using namespace std::chrono_literals;
using platform::LinkMessage;
using platform::LinkPeerRef;
using platform::LocalLink;

constexpr const char* kDictionary =
    "[STATUS]\r\nSTATUS_COUNT=5\r\nSTATUS_SPACE_EN=0\r\nSTATUS_00=N\r\nSTATUS_01=B\r\nSTATUS_02=P\r\n"
    "STATUS_03=S\r\nSTATUS_04=F\r\nHELLO=<HELLO>\r\n"
    "[COMMANDS]\r\nCOMMAND_COUNT=4\r\nCOMMAND_PREFIX=<\r\nCOMMAND_SUFFIX=>\r\n"
    "COMMAND_NAME_00=START\r\nCOMMAND_OP_00=2\r\nCOMMAND_RESPOND_00=START_OK\r\n"
    "COMMAND_NAME_01=STOP\r\nCOMMAND_OP_01=3\r\nCOMMAND_RESPOND_01=STOP_OK\r\n"
    "COMMAND_NAME_02=EXIT\r\nCOMMAND_OP_02=4\r\nCOMMAND_RESPOND_02=BYE\r\n"
    "COMMAND_NAME_03=PING\r\nCOMMAND_OP_03=1\r\nCOMMAND_RESPOND_03=PONG\r\n";

TBridgeRecord addressRecord(std::uint16_t command, std::uint16_t port) {
    TBridgeRecord r{};
    r.setCommand(command);
    const std::uint8_t loopback[4] = {127, 0, 0, 1};
    std::copy(loopback, loopback + 4, r.ipv4());
    r.setPort(port);
    return r;
}

// Pressline's main window as the bridge sees it: it keeps every record, confirms stops, answers
// a look at the slots with their states (setSlots), and sends records on the connection of the
// last record it got (else to the bridge's link). A start may be reported inside its own send, as
// a batch that starts no drive is.
class FakeMainWindow {
public:
    FakeMainWindow()
        : m_owner([this](LocalLink& link, const LinkMessage& m, const LinkPeerRef& from, int) -> std::int64_t {
              auto record = readBridgeRecord(m);
              if (!record) return 0;
              {
                  std::lock_guard lock(m_mutex);
                  m_records.push_back(*record);
                  m_from = from;
              }
              if (record->command() == kBridgeStop && record->echoRequest == 1) {
                  record->acknowledge = 1;
                  link.send(from, bridgeMessage(*record));
              }
              if (record->command() == kBridgeSlotStatus && record->echoRequest == 1) {
                  {
                      std::lock_guard lock(m_mutex);
                      std::copy(m_slots.begin(), m_slots.end(), record->slotBytes());
                  }
                  link.send(from, bridgeMessage(*record));
              }
              std::string inside;
              {
                  std::lock_guard lock(m_mutex);
                  if (record->command() == kBridgeStartByMask && !m_reportsInsideStart.empty()) {
                      inside = m_reportsInsideStart.front();
                      m_reportsInsideStart.pop_front();
                  }
              }
              if (!inside.empty()) link.send(from, bridgeMessage(statusRecord(inside)));
              return 1;
          }) {
        m_listening = m_owner.onOwner([](LocalLink& link) { return link.listen(TDialogVelmar::kMainWindowClass); });
    }

    bool listening() const { return m_listening; }
    bool post(const TBridgeRecord& record) {
        return m_owner.onOwner([&](LocalLink& link) {
            LinkPeerRef to;
            {
                std::lock_guard lock(m_mutex);
                to = m_from;
            }
            if (!to || !to->isOpen()) to = link.connectTo(TDialogVelmar::kWindowClass);
            return to && link.post(to, bridgeMessage(record));
        });
    }
    static TBridgeRecord statusRecord(const std::string& chars) {
        TBridgeRecord r{};
        r.setCommand(kBridgeSlotStatus);
        std::copy(chars.begin(), chars.end(), r.slotBytes());
        return r;
    }
    void slotsEnded(const std::string& chars) { post(statusRecord(chars)); }
    // The slots' states as they are now: 16 status characters.
    void setSlots(const std::string& chars) {
        std::lock_guard lock(m_mutex);
        m_slots = chars;
    }
    // The next starts are reported inside their sends with these states, one each.
    void reportInsideStarts(std::vector<std::string> states) {
        std::lock_guard lock(m_mutex);
        m_reportsInsideStart.assign(states.begin(), states.end());
    }
    std::vector<TBridgeRecord> records() const {
        std::lock_guard lock(m_mutex);
        return m_records;
    }
    bool waitRecords(std::size_t n) const {
        return QTest::qWaitFor([&] { return records().size() >= n; }, 20000);
    }

private:
    mutable std::mutex m_mutex;
    std::vector<TBridgeRecord> m_records;
    std::deque<std::string> m_reportsInsideStart;
    std::string m_slots = std::string(TBridgeRecord::kSlotCount, '0');
    LinkPeerRef m_from;
    platform::test_support::LinkOwner m_owner;
    bool m_listening = false;
};

class VelmarDialogTest : public ::testing::Test {
protected:
    VelmarDialogTest() {
        ::setenv("CORVANE_RUNTIME_DIR", (folder_.path() / "run").c_str(), 1);
        platform::setProgramFolder(folder_.path());
        std::ofstream(folder_.path() / "default.ini", std::ios::binary)
            << "[DATA_SOURCE]\r\nAUTO_HANDLER_DICTIONARY=dict.ini\r\n";
        std::ofstream(folder_.path() / "dict.ini", std::ios::binary) << kDictionary;
        TDialogVelmar::Options options;
        options.showBoxes = false;
        dialog_ = std::make_unique<TDialogVelmar>(options);
        dialog_->OnInitDialog();
        std::string error;
        EXPECT_TRUE(dialog_->listen(&error)) << error;
        dialog_->show();
    }
    ~VelmarDialogTest() override {
        dialog_.reset();
        platform::setProgramFolder({});
        ::unsetenv("CORVANE_RUNTIME_DIR");
    }

    bool hasNotice(const std::string& text) const {
        for (const auto& n : dialog_->notices())
            if (n.second == text) return true;
        return false;
    }
    bool hasReport(const std::string& part) const {
        for (const auto& r : dialog_->reports())
            if (r.find(part) != std::string::npos) return true;
        return false;
    }
    // The main window announces the handler; the bridge connects and greets.
    void announce(FakeMainWindow& main) {
        ASSERT_TRUE(main.post(addressRecord(kBridgeAnnounceAddress, handler_.port())));
        ASSERT_TRUE(handler_.waitFor("<HELLO>"));
        handler_.clearReceived();
    }

    platform::test_support::TempFolder folder_{"velmar-dialog"};
    TFakeHandler handler_;
    std::unique_ptr<TDialogVelmar> dialog_;
};

TEST_F(VelmarDialogTest, TheHandlersStartReachesTheMainWindowAndItsReplyCarriesTheSlotStates) {
    FakeMainWindow main;
    ASSERT_TRUE(main.listening());
    announce(main);
    EXPECT_EQ(dialog_->address(), "127.0.0.1");
    EXPECT_EQ(dialog_->itemText(TDialogVelmar::kPort), std::to_string(handler_.port()));

    // Split over two blocks: one record.
    handler_.send("<START 01");
    QTest::qWait(0);
    handler_.send("10>");
    ASSERT_TRUE(main.waitRecords(1));
    const TBridgeRecord start = main.records()[0];
    EXPECT_EQ(start.command(), kBridgeStartByMask);
    const std::uint8_t mask[16] = {0, 1, 1, 0};
    EXPECT_EQ(std::memcmp(start.slotBytes(), mask, 16), 0);

    handler_.send("<PING>");
    ASSERT_TRUE(handler_.waitFor("<PONG>")) << "other commands are taken while the start waits";
    main.slotsEnded("0223000000000000");
    ASSERT_TRUE(handler_.waitFor("<START_OK NPPSNNNNNNNNNNNN>"));
    EXPECT_EQ(handler_.received(), "<PONG><START_OK NPPSNNNNNNNNNNNN>");

    handler_.send("<STOP>");
    ASSERT_TRUE(handler_.waitFor("<STOP_OK>"));
    EXPECT_EQ(main.records().back().command(), kBridgeStop);
    EXPECT_TRUE(dialog_->receivedLines().contains("<STOP>"));
}

TEST_F(VelmarDialogTest, EveryStartIsAnsweredWithItsOwnBatchWhetherReportedInsideItsSendOrLater) {
    {
        // Each batch is reported inside the start's own send.
        FakeMainWindow main;
        announce(main);
        main.reportInsideStarts({"2000000000000000", "4000000000000000"});
        handler_.send("<START 1>");
        ASSERT_TRUE(handler_.waitFor("<START_OK PNNNNNNNNNNNNNNN>"));
        handler_.send("<START 1>");
        ASSERT_TRUE(handler_.waitFor("<START_OK FNNNNNNNNNNNNNNN>"));
        handler_.send("<START 0>");
        ASSERT_TRUE(handler_.waitFor("<START_OK NNNNNNNNNNNNNNNN>"));
        EXPECT_EQ(handler_.received(), "<START_OK PNNNNNNNNNNNNNNN><START_OK FNNNNNNNNNNNNNNN><START_OK NNNNNNNNNNNNNNNN>");
        EXPECT_EQ(dialog_->session().waitingStarts(), 0u);
    }
    handler_.clearReceived();
    // The first main window is gone; the next start looks for the new one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return hasReport("Pressline closed its link"); }, 20000));
    {
        // Two batches in flight, reported in their order; meanwhile a start of no slot, answered
        // at once with the slots as they are.
        FakeMainWindow main;
        handler_.send("<START 1>");
        ASSERT_TRUE(main.waitRecords(1));
        handler_.send("<START 01>");
        ASSERT_TRUE(main.waitRecords(2));
        main.setSlots("1100000000000000");
        handler_.send("<START 0>");
        ASSERT_TRUE(handler_.waitFor("<START_OK BBNNNNNNNNNNNNNN>")) << handler_.received();
        main.slotsEnded("2300000000000000");
        main.slotsEnded("3400000000000000");
        const std::string all = "<START_OK BBNNNNNNNNNNNNNN><START_OK PSNNNNNNNNNNNNNN><START_OK SFNNNNNNNNNNNNNN>";
        ASSERT_TRUE(handler_.waitFor(all)) << handler_.received();
        EXPECT_EQ(handler_.received(), all);
    }
}

TEST_F(VelmarDialogTest, ACommandLongerThanOneReceiveIsAnsweredOnceAndTwoInOneBlockInOrder) {
    FakeMainWindow main;
    announce(main);
    handler_.send("<PING " + std::string(1500, 'x') + "><STOP><PING>");
    ASSERT_TRUE(handler_.waitFor("<PONG><STOP_OK><PONG>"));
    EXPECT_EQ(handler_.received(), "<PONG><STOP_OK><PONG>");
    EXPECT_GE(dialog_->receivedLines().size(), 2) << "each received block is listed";
}

// Noise with a prefix and no suffix, then a command in the same send: the bridge reads 1024 bytes
// a block, so the block that takes the noise past the bound ends inside the command. The noise is
// dropped and reported, the command answered.
TEST_F(VelmarDialogTest, ACommandAfterAnOverlongUnfinishedTextInTheSameSendIsAnswered) {
    FakeMainWindow main;
    announce(main);
    handler_.send("<" + std::string(5116, 'A') + "<PING>");
    ASSERT_TRUE(handler_.waitFor("<PONG>"));
    EXPECT_EQ(handler_.received(), "<PONG>");
    EXPECT_TRUE(hasReport("Text of more than 4096 bytes"));
}

TEST_F(VelmarDialogTest, ExitReachesTheMainWindowAndClosesTheBridgeWithoutAReply) {
    FakeMainWindow main;
    announce(main);
    handler_.send("<EXIT>");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog_->isVisible(); }, 20000));
    ASSERT_TRUE(main.waitRecords(1));
    EXPECT_EQ(main.records().back().command(), kBridgeExit);
    EXPECT_EQ(handler_.received(), "");
}

TEST_F(VelmarDialogTest, AMissingMainWindowIsReportedAndARestartedOneIsFoundAgain) {
    dialog_->setPort(handler_.port());
    dialog_->setAddress("127.0.0.1");
    dialog_->OnBnClickedConnect();
    ASSERT_TRUE(handler_.waitConnected());
    handler_.send("<START 1>");
    ASSERT_TRUE(QTest::qWaitFor([&] { return hasNotice("Could not find Pressline"); }, 20000));

    auto main = std::make_unique<FakeMainWindow>();
    handler_.send("<START 1>");
    ASSERT_TRUE(main->waitRecords(1));
    // The main window goes away while the start waits: reported, no reply, no hang.
    main.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return hasReport("Pressline closed"); }, 20000));
    EXPECT_EQ(dialog_->session().waitingStarts(), 0u);

    main = std::make_unique<FakeMainWindow>();
    handler_.send("<START 11>");
    ASSERT_TRUE(main->waitRecords(1)) << "the new main window is looked for";
    main->slotsEnded("2200000000000000");
    ASSERT_TRUE(handler_.waitFor("<START_OK PPNNNNNNNNNNNNNN>"));
    EXPECT_EQ(handler_.received().find("START_OK"), handler_.received().rfind("START_OK")) << "one reply";
}

TEST_F(VelmarDialogTest, AConnectionThatCannotBeMadeShowsItsTextAndNothingReconnects) {
    // A port where nothing listens any more.
    std::uint16_t port = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    FakeMainWindow main;
    ASSERT_TRUE(main.post(addressRecord(17, port)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog_->notices().size() >= 2; }, 20000));
    EXPECT_EQ(dialog_->notices()[0].second, "The attempt to connect was forcefully rejected.\n");
    EXPECT_EQ(dialog_->notices()[1].second, "Please close the application");
    EXPECT_FALSE(dialog_->handlerConnected());
    EXPECT_EQ(handler_.connections(), 0);
}

TEST_F(VelmarDialogTest, AHandlerThatHangsUpIsReportedAndConnectOpensItAgain) {
    FakeMainWindow main;
    announce(main);
    handler_.dropConnection();
    ASSERT_TRUE(QTest::qWaitFor([&] { return hasReport("closed the connection"); }, 20000));
    EXPECT_FALSE(dialog_->handlerConnected());
    EXPECT_EQ(handler_.connections(), 1) << "nothing reconnects on its own";

    dialog_->OnBnClickedConnect();
    EXPECT_FALSE(dialog_->item(TDialogVelmar::kConnect)->isEnabled());
    EXPECT_TRUE(dialog_->item(TDialogVelmar::kSend)->isEnabled());
    ASSERT_TRUE(handler_.waitConnected());
    EXPECT_EQ(handler_.connections(), 2);
    EXPECT_EQ(handler_.received(), "") << "the greeting goes only with the main window's announcement";

    dialog_->itemAs<QLineEdit>(TDialogVelmar::kMessage)->setText("raw text");
    qobject_cast<QPushButton*>(dialog_->item(TDialogVelmar::kSend))->click();
    ASSERT_TRUE(handler_.waitFor("raw text"));
    EXPECT_EQ(handler_.received(), "raw text") << "sent unchanged, without an end";

    qobject_cast<QPushButton*>(dialog_->item(TDialogVelmar::kClose))->click();
    EXPECT_FALSE(dialog_->handlerConnected());
    EXPECT_TRUE(dialog_->item(TDialogVelmar::kConnect)->isEnabled());
    EXPECT_FALSE(dialog_->item(TDialogVelmar::kClose)->isEnabled());
}

TEST_F(VelmarDialogTest, ARecordOfTheWrongSizeIsRefusedAndWMCloseEndsTheBridge) {
    platform::test_support::LinkOwner peer(
        [](LocalLink&, const LinkMessage&, const LinkPeerRef&, int) -> std::int64_t { return 0; });
    const bool posted = peer.onOwner([](LocalLink& link) {
        const LinkPeerRef to = link.connectTo(TDialogVelmar::kWindowClass);
        LinkMessage bad;
        bad.message = WM_COPYDATA;
        bad.param = 516;
        bad.data.assign(100, 0);
        return to && link.post(to, bad);
    });
    ASSERT_TRUE(posted);
    ASSERT_TRUE(QTest::qWaitFor([&] { return hasNotice("Message format is error"); }, 20000));
    EXPECT_TRUE(dialog_->isVisible());

    peer.onOwner([](LocalLink& link) {
        const LinkPeerRef to = link.connectTo(TDialogVelmar::kWindowClass);
        LinkMessage close;
        close.message = WM_CLOSE;
        return to && link.post(to, close);
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog_->isVisible(); }, 20000));
}

}  // namespace

namespace {

// A handler machine that sends commands and reads none of the replies: the bridge reads no more
// while its replies wait (the handler's sends wait in the network), and once the handler reads
// again every reply comes, in order.
TEST_F(VelmarDialogTest, AHandlerThatReadsNoRepliesIsSlowedDownAndLosesNoCommand) {
    FakeMainWindow main;
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    ASSERT_TRUE(main.post(addressRecord(kBridgeAnnounceAddress, server.serverPort())));
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.hasPendingConnections(); }, 20000));
    QTcpSocket* handler = server.nextPendingConnection();
    handler->setReadBufferSize(1);
    std::string commands;
    std::string replies = "<HELLO>";
    for (int n = 0; n < 2000000; ++n) {
        commands += n % 1000 == 999 ? "<STOP>" : "<PING>";
        replies += n % 1000 == 999 ? "<STOP_OK>" : "<PONG>";
    }
    handler->write(commands.data(), qint64(commands.size()));
    qint64 unsent = 0;
    for (int look = 0; look < 30; ++look) {
        QTest::qWait(100);
        for (QTcpSocket* socket : dialog_->findChildren<QTcpSocket*>()) unsent = std::max(unsent, socket->bytesToWrite());
    }
    EXPECT_LT(unsent, 1 << 20) << "replies the handler does not read pile up in the bridge";

    handler->setReadBufferSize(0);
    QByteArray got = handler->readAll();
    ASSERT_TRUE(QTest::qWaitFor([&] {
        got += handler->readAll();
        return got.size() >= qsizetype(replies.size());
    }, 60000)) << got.size() << " of " << replies.size();
    const std::string all = got.toStdString();
    const auto differs = std::mismatch(all.begin(), all.end(), replies.begin(), replies.end()).first - all.begin();
    EXPECT_TRUE(all == replies) << "a reply lost or out of order at " << differs << ": " << all.substr(differs > 20 ? differs - 20 : 0, 80);
}

}  // namespace
