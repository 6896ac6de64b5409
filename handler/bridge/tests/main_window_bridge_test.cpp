// The main window's end of the bridge link: each command from the bridge program acts and
// echoes as its table says, and a record waits for the bridge program to be found.
#include <algorithm>
#include <cstring>
#include <future>
#include <optional>

#include "main_window_bridge_fixture.h"

using namespace bridge_test;

// All rows go through a single runPeer call, so the window's counts checked after the loop are
// totals over the whole table. A new row that loads, stops, starts or exits changes them too.
TEST_F(MainWindowBridgeTest, EachCommandFromAnotherProgramActsAndEchoesAsItsTableSays) {
    TBridgeRecord load = record(kBridgeLoadConfig, 1);
    std::strcpy(reinterpret_cast<char*>(load.body), "good.cfg");
    TBridgeRecord missing = record(kBridgeLoadConfig, 1);
    std::strcpy(reinterpret_cast<char*>(missing.body), "missing.cfg");
    TBridgeRecord escape = record(kBridgeLoadConfig, 1);
    std::strcpy(reinterpret_cast<char*>(escape.body), "../../etc/other.cfg");
    TBridgeRecord endless = record(kBridgeLoadConfig, 1);
    // No zero byte is left anywhere in the body, so the name has no end. Such a record is answered
    // 0 and not echoed, unlike a bad but readable name, which is answered 1 and echoed with 0.
    std::memset(endless.body, 'A', sizeof endless.body);
    TBridgeRecord start = record(kBridgeStartByMask, 0);
    start.slotBytes()[0] = 1;
    // A value other than 0 and 1 shows that the slot bytes reach the window as they are: 7 arrives
    // as 7, not as 1.
    start.slotBytes()[2] = 7;
    TBridgeRecord texts = record(kBridgeSetTexts, 0);
    std::strcpy(reinterpret_cast<char*>(texts.text(1)), "lot 42");
    // With no zero after the 32 characters, the reader has to stop at the field's length. Reading
    // on to the next zero could run into the following text.
    std::memset(texts.text(3), 'T', 32);  // fills its field to the end
    const TBridgeRecord noop = record(kBridgeNoOperation, 1);

    struct Case {
        const char* what;
        Step step;
        std::int64_t answer;
        // A value of 0 still means that a record came back, with 0 in its last byte. Only an empty
        // optional means that no echo is expected.
        std::optional<std::uint8_t> echoedAck;  // none: nothing comes back
    };
    // The order matters: the status check below picks its row by index 9, so a row put in before
    // "64 status" shifts it. The number in front of the data is sent as given, which lets "short
    // record" claim 516 with 515 bytes.
    const std::vector<Case> cases = {
        {"0 with echo", {516, bytesOf(record(kBridgeAcknowledge, 1))}, 1, 1},
        {"0 without echo", {516, bytesOf(record(kBridgeAcknowledge, 0))}, 1, std::nullopt},
        {"16 existing file", {516, bytesOf(load)}, 1, 1},
        {"16 missing file", {516, bytesOf(missing)}, 1, 0},
        {"16 path out of the folder", {516, bytesOf(escape)}, 1, 0},
        {"16 name without end", {516, bytesOf(endless)}, 0, std::nullopt},
        {"17 echoed unchanged", {516, bytesOf(noop)}, 1, 0},
        {"32 stop", {516, bytesOf(record(kBridgeStop, 1))}, 1, 1},
        {"48 start", {516, bytesOf(start)}, 1, std::nullopt},
        {"64 status", {516, bytesOf(record(kBridgeSlotStatus, 1))}, 1, 0},
        {"80 texts", {516, bytesOf(texts)}, 1, std::nullopt},
        {"unknown command", {516, bytesOf(record(200, 1))}, 0, std::nullopt},
        {"short record", {516, std::vector<std::uint8_t>(515, 0)}, 0, std::nullopt},
        {"other data kind", {1, bytesOf(record(kBridgeAcknowledge, 1))}, 0, std::nullopt},
        {"96 exit", {516, bytesOf(record(kBridgeExit, 0))}, 1, std::nullopt},
    };
    std::vector<Step> steps;
    for (const Case& c : cases) steps.push_back(c.step);
    const std::vector<Outcome> outcomes = runPeer(steps);
    // The loop and the lookup of row 9 index both lists alike, so a missing outcome has to end the
    // test here.
    ASSERT_EQ(outcomes.size(), cases.size());
    for (std::size_t n = 0; n < cases.size(); ++n) {
        SCOPED_TRACE(cases[n].what);
        EXPECT_EQ(outcomes[n].answer, cases[n].answer);
        if (!cases[n].echoedAck) {
            EXPECT_TRUE(outcomes[n].echoes.empty());
            continue;
        }
        ASSERT_EQ(outcomes[n].echoes.size(), 1u);
        ASSERT_EQ(outcomes[n].echoes[0].size(), TBridgeRecord::kSize);
        EXPECT_EQ(outcomes[n].echoes[0][515], *cases[n].echoedAck);
        // The command (bytes 0 and 1) and the echo flag (byte 2) must return as sent. The bytes
        // after them may differ, as the status row shows.
        EXPECT_EQ(std::vector<std::uint8_t>(outcomes[n].echoes[0].begin(), outcomes[n].echoes[0].begin() + 3),
                  std::vector<std::uint8_t>(cases[n].step.data.begin(), cases[n].step.data.begin() + 3));
    }
    // 64: the status characters came back in bytes 3 to 18.
    EXPECT_EQ(std::string(outcomes[9].echoes[0].begin() + 3, outcomes[9].echoes[0].begin() + 19), "2401222233333333");
    // The missing file does reach the window, and its failure to load gives the 0 in the echo. The
    // path out of the folder and the name without end are turned away before the window is asked.
    EXPECT_EQ(window_.loaded, (std::vector<std::string>{"good.cfg", "missing.cfg"}));
    EXPECT_EQ(window_.ejects, 1);
    ASSERT_EQ(window_.masks.size(), 1u);
    EXPECT_EQ(window_.masks[0][0], 1);
    EXPECT_EQ(window_.masks[0][1], 0);
    EXPECT_EQ(window_.masks[0][2], 7);
    EXPECT_EQ(window_.exits, 1);
    // Four rows are answered 0 but only three problems are reported, so an answer of 0 does not by
    // itself imply a report.
    EXPECT_EQ(window_.problems.size(), 3u);
    EXPECT_EQ(bridge_->bridgeTexts()[0], "");
    EXPECT_EQ(bridge_->bridgeTexts()[1], "lot 42");
    EXPECT_EQ(bridge_->bridgeTexts()[3], std::string(32, 'T'));
}

TEST_F(MainWindowBridgeTest, TheHandlerAddressRecordCarriesTheSettingsInTheirByteOrder) {
    struct Case {
        std::string address;
        std::uint16_t port;
        std::array<std::uint8_t, 4> octets;
    };
    // Text that is no address gives 255 in all four octets, and the port is still filled in.
    const Case cases[] = {
        {"10.1.2.3", 7000, {10, 1, 2, 3}},
        {"192.168.0.250", 0x1B58, {192, 168, 0, 250}},
        {"not an address", 1, {255, 255, 255, 255}},
        {"", 65535, {255, 255, 255, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // The settings change between calls on the same bridge, so each record has to be built
        // from the values of that moment.
        window_.address = c.address;
        window_.port = c.port;
        const TBridgeRecord r = bridge_->handlerAddressRecord();
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&r);
        EXPECT_EQ(r.command(), 112);
        EXPECT_EQ(bytes[2], 0) << "no echo asked";
        EXPECT_EQ(bytes[3], 0) << "address flag";
        EXPECT_EQ(std::vector<std::uint8_t>(bytes + 19, bytes + 23), std::vector<std::uint8_t>(c.octets.begin(), c.octets.end()));
        // The port goes high byte first: 7000 is 0x1B58, so byte 83 holds 0x1B and byte 84 holds
        // 0x58.
        EXPECT_EQ(bytes[83], c.port >> 8);
        EXPECT_EQ(bytes[84], c.port & 0xFF);
        std::size_t nonZero = 0;
        // Byte 0 is left out because it holds the command, 112. Byte 1, the command's high byte,
        // is counted and so must be zero.
        for (std::size_t n = 0; n < sizeof r; ++n) nonZero += (n != 0 && !(n >= 19 && n < 23) && n != 83 && n != 84 && bytes[n]);
        EXPECT_EQ(nonZero, 0u) << "every other byte is zero";
    }
}

// Time does not pass by itself here: the window keeps the timers it is asked for, and fireTimers
// runs them. The send makes the first try itself, so two timers make three tries. A false result
// means the record is not out yet, not that it is lost.
TEST_F(MainWindowBridgeTest, ARecordWaitsForTheBridgeProgramThreeTriesApartThenIsDropped) {
    // Nothing serves the bridge link: two more tries, 500 ms apart, then the records are dropped.
    EXPECT_FALSE(bridge_->sendBridgeRecord(record(kBridgeSlotStatus, 0)));
    EXPECT_FALSE(bridge_->sendBridgeRecord(record(kBridgeAnnounceAddress, 0))) << "waits behind the first";
    // The second record joins the search already going on and starts none of its own.
    EXPECT_EQ(finds_.size(), 1u);
    EXPECT_EQ(bridge_->waitingRecords(), 2u);
    window_.fireTimers();
    window_.fireTimers();
    EXPECT_EQ(finds_, (std::vector<int>{4, 4, 4}));
    EXPECT_EQ(window_.delays, (std::vector<std::chrono::milliseconds>{500ms, 500ms}));
    EXPECT_TRUE(window_.later.empty()) << "no fourth try";
    EXPECT_EQ(bridge_->waitingRecords(), 0u);
    EXPECT_EQ(window_.log, (std::vector<std::string>{"Bridge: record 64 not sent: no bridge program found",
                                                     "Bridge: record 112 not sent: no bridge program found"}));

    // The bridge program appears between two tries: the waiting records go out in order.
    window_.delays.clear();
    EXPECT_FALSE(bridge_->sendBridgeRecord(bridge_->handlerAddressRecord()));
    const fs::path out = temp_.path() / "served";
    const auto started = platform::startProcess(helper(), {"serve", runtime_.string(), "VELMAR", out.string(), "20"},
                                                platform::ProcessOptions::noWait(false));
    ASSERT_TRUE(started.started);
    // The next try must not come before the helper serves the link, or it would find nothing. This
    // waits up to 4000 times 5 ms, 20 s.
    for (int n = 0; n < 4000 && !platform::LocalLink::isServed("VELMAR"); ++n) std::this_thread::sleep_for(5ms);
    // The program can be reached by now, but an earlier record is still waiting, and sending this
    // one directly would overtake it.
    EXPECT_FALSE(bridge_->sendBridgeRecord(record(kBridgeSlotStatus, 0))) << "waits behind the first";
    window_.fireTimers();
    EXPECT_TRUE(dispatchUntil([&] { return bridge_->waitingRecords() == 0; }));
    // Records that went out ask for timers of their own to watch for confirmation, so only the
    // search's pauses are counted.
    EXPECT_EQ(std::count(window_.delays.begin(), window_.delays.end(), TMainWindowBridge::kFindPause), 1) << "one more try";
    EXPECT_TRUE(bridge_->sendBridgeRecord(record(kBridgeSlotStatus, 0))) << "the program found is kept";
    // The fake program is told to end; what it received is in its file.
    ASSERT_TRUE(bridge_->bridgeWindow());
    link_.send(bridge_->bridgeWindow(), {WM_CLOSE, 0, {}});
    // The file is read after the helper has ended, so that everything it wrote is there.
    int status = 0;
    ::waitpid(started.pid, &status, 0);
    std::ifstream in(out, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::uint16_t> commands;
    // Each entry is a 4-byte message, a 4-byte length and then the data, so a bridge record takes
    // 8 + 516 = 524 bytes. Entries of other kinds are stepped over by their length.
    for (std::size_t at = 0; at + 8 <= bytes.size();) {
        const std::uint32_t message = sim::le32(&bytes[at]);
        const std::uint32_t length = sim::le32(&bytes[at + 4]);
        at += 8;
        if (message == WM_COPYDATA && length == 516) commands.push_back(std::uint16_t(bytes[at] | bytes[at + 1] << 8));
        at += length;
    }
    // The address record queued first, the status that waited behind it, then the status sent
    // directly once the program was known.
    EXPECT_EQ(commands, (std::vector<std::uint16_t>{112, 64, 64}));
}

// The bridge program this program started is still coming up (its window not shown yet): the
// search goes on past the third try while it runs, drops the records at the first try after it
// ended, and ends after kStartingTries however long it runs.
TEST_F(MainWindowBridgeTest, ARecordWaitsLongerForABridgeProgramThatIsStillComingUp) {
    // The bridge's last callback reads this by reference, so a change takes effect at the next
    // try.
    bool starting = true;
    bridge_ = std::make_unique<TMainWindowBridge>(
        link_, window_,
        [this](int catalog) -> fs::path {
            finds_.push_back(catalog);
            return {};
        },
        [&] { return starting; });
    EXPECT_FALSE(bridge_->sendBridgeRecord(record(kBridgeAnnounceAddress, 0)));
    for (int n = 0; n < 5; ++n) window_.fireTimers();
    // One try by the send itself and five by the timers.
    EXPECT_EQ(finds_.size(), 6u);
    EXPECT_EQ(bridge_->waitingRecords(), 1u) << "still looked for past the third try";
    EXPECT_TRUE(window_.log.empty());
    starting = false;
    window_.fireTimers();
    EXPECT_EQ(bridge_->waitingRecords(), 0u);
    EXPECT_TRUE(window_.later.empty()) << "no try after the program ended";
    EXPECT_EQ(window_.log, (std::vector<std::string>{"Bridge: record 112 not sent: no bridge program found"}));

    // The first search has ended with nothing waiting, so the next send begins a new one with its
    // full number of tries.
    starting = true;
    finds_.clear();
    window_.log.clear();
    EXPECT_FALSE(bridge_->sendBridgeRecord(record(kBridgeSlotStatus, 0)));
    // Twice the limit bounds the loop, so a search that never gave up fails the count below
    // instead of running for ever.
    for (int n = 0; n < 2 * TMainWindowBridge::kStartingTries && !window_.later.empty(); ++n) window_.fireTimers();
    EXPECT_EQ(finds_.size(), std::size_t(TMainWindowBridge::kStartingTries));
    EXPECT_EQ(bridge_->waitingRecords(), 0u);
    EXPECT_EQ(window_.log, (std::vector<std::string>{"Bridge: record 64 not sent: no bridge program found"}));
}

TEST_F(MainWindowBridgeTest, ABridgeProgramThatWentAwayIsLookedForAgain) {
    // The sender of a record becomes the bridge program.
    platform::test_support::LinkOwner peer(
        [](platform::LocalLink&, const platform::LinkMessage&, const platform::LinkPeerRef&, int) -> std::int64_t { return 1; });
    const auto sent = peer.onOwner([](platform::LocalLink& link) {
        auto toMain = link.connectTo("CORVANE");
        return toMain ? std::optional<platform::LinkPeerRef>(toMain) : std::nullopt;
    });
    ASSERT_TRUE(sent);
    // The send waits for an answer that comes only when this thread dispatches the link, so it has
    // to run on another thread.
    auto answer = std::async(std::launch::async, [&] {
        return peer.onOwner([&](platform::LocalLink& link) { return link.send(*sent, bridgeMessage(record(kBridgeNoOperation, 0))); });
    });
    while (answer.wait_for(1ms) != std::future_status::ready) link_.dispatchPending();
    EXPECT_EQ(answer.get(), 1);
    ASSERT_TRUE(bridge_->bridgeWindow());
    // Kept so that the link's end can be watched after the bridge has let go of the program.
    const auto first = bridge_->bridgeWindow();

    // It closes: noticed, and the next send searches (nothing serves VELMAR here).
    peer.onOwner([&](platform::LocalLink& link) { link.close(); });
    // The link turns closed without any dispatch here, but the bridge forgets the program only
    // when the dispatch below delivers the news.
    for (int n = 0; n < 2000 && first->isOpen(); ++n) std::this_thread::sleep_for(1ms);
    link_.dispatchPending();
    EXPECT_FALSE(bridge_->bridgeWindow());
    // Cleared so that the count covers only the search started by the next send.
    finds_.clear();
    EXPECT_FALSE(bridge_->sendBridgeRecord(record(kBridgeSlotStatus, 0)));
    EXPECT_EQ(finds_.size(), 1u);
}
