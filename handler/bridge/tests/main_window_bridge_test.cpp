#include "handler/bridge/main_window_bridge.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_start.h"
#include "platform/runtime_folder.h"
#include "platform/tests/hung_endpoint.h"
#include "platform/tests/link_owner.h"
#include "platform/tests/temp_folder.h"
#include "platform/window_messages.h"
#include "sim/bytes.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class FakeWindow : public IBridgeWindow {
public:
    int catalog() const override { return catalogValue; }
    std::string handlerAddress() const override { return address; }
    std::uint16_t handlerPort() const override { return port; }
    bool loadConfigFile(const std::string& name) override {
        loaded.push_back(name);
        return name == "good.cfg";
    }
    void ejectAll() override { ++ejects; }
    void startByMask(const std::array<std::uint8_t, 16>& mask, const platform::LinkPeerRef& asker) override {
        masks.push_back(mask);
        askers.push_back(asker);
    }
    std::array<char, 16> slotStatusChars() override { return status; }
    void exitWithoutSaving() override { ++exits; }
    void reportBadRecord(const std::string& problem) override { problems.push_back(problem); }
    void runLater(std::chrono::milliseconds delay, std::function<void()> task) override {
        delays.push_back(delay);
        later.push_back(std::move(task));
    }
    void logLine(int, const std::string& text) override { log.push_back(text); }

    // Runs the tasks asked for so far (the timers firing).
    void fireTimers() {
        auto tasks = std::move(later);
        later.clear();
        for (auto& task : tasks) task();
    }

    int catalogValue = 4;
    std::string address = "10.1.2.3";
    std::uint16_t port = 7000;
    std::array<char, 16> status{'2', '4', '0', '1', '2', '2', '2', '2', '3', '3', '3', '3', '3', '3', '3', '3'};
    std::vector<std::string> loaded;
    int ejects = 0;
    std::vector<std::array<std::uint8_t, 16>> masks;
    std::vector<platform::LinkPeerRef> askers;
    int exits = 0;
    std::vector<std::string> problems;
    std::vector<std::chrono::milliseconds> delays;
    std::vector<std::function<void()>> later;
    std::vector<std::string> log;
};

TBridgeRecord record(std::uint16_t command, std::uint8_t echo) {
    TBridgeRecord r{};
    r.setCommand(command);
    r.echoRequest = echo;
    return r;
}

std::vector<std::uint8_t> bytesOf(const TBridgeRecord& r) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&r);
    return {p, p + sizeof r};
}

// One message of the fake peer's script and what came back for it.
struct Step {
    std::uint32_t kind = 516;
    std::vector<std::uint8_t> data;
};
struct Outcome {
    std::int64_t answer = 0;
    std::vector<std::vector<std::uint8_t>> echoes;
};

// A bridge program in this process that keeps every record its link's own thread takes.
class RecordingPeer {
public:
    explicit RecordingPeer(std::int64_t answer)
        : owner_([this, answer](platform::LocalLink&, const platform::LinkMessage& m, const platform::LinkPeerRef&,
                                int) -> std::int64_t {
              if (const auto r = readBridgeRecord(m)) {
                  std::lock_guard lock(mutex_);
                  records_.push_back(*r);
              }
              return answer;
          }) {}

    platform::test_support::LinkOwner& owner() { return owner_; }
    // Its link, for sends from another of its threads.
    platform::LocalLink& link() {
        return *owner_.onOwner([](platform::LocalLink& link) { return &link; });
    }
    platform::LinkPeerRef connectToMain() {
        return owner_.onOwner([](platform::LocalLink& link) { return link.connectTo("CORVANE"); });
    }
    std::vector<TBridgeRecord> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }
    bool waitRecords(std::size_t count) {
        for (int n = 0; n < 2000 && records().size() < count; ++n) std::this_thread::sleep_for(1ms);
        return records().size() >= count;
    }

private:
    std::mutex mutex_;
    std::vector<TBridgeRecord> records_;
    platform::test_support::LinkOwner owner_;
};

class MainWindowBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_ = temp_.path() / "run";
        ::setenv("CORVANE_RUNTIME_DIR", runtime_.c_str(), 1);
        bridge_ = std::make_unique<TMainWindowBridge>(link_, window_, [this](int catalog) -> fs::path {
            finds_.push_back(catalog);
            return platform::LocalLink::isServed("VELMAR") ? platform::LocalLink::pathFor("VELMAR") : fs::path();
        });
        link_.setClosedHandler([this](const platform::LinkPeerRef& peer) { bridge_->onPeerClosed(peer); });
        ASSERT_TRUE(link_.listen("CORVANE"));
    }
    void TearDown() override {
        bridge_.reset();
        link_.close();
        ::unsetenv("CORVANE_RUNTIME_DIR");
    }

    // Handles what the link received until `done`, within a bound.
    template <typename Done>
    bool dispatchUntil(Done done, std::chrono::milliseconds bound = 10s) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            link_.dispatchPending();
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    fs::path helper() const {
        return fs::read_symlink("/proc/self/exe").parent_path() / "handler_bridge_fake_peer_helper";
    }

    // Runs the steps from the fake peer process while this thread handles the link.
    std::vector<Outcome> runPeer(const std::vector<Step>& steps) {
        const fs::path script = temp_.path() / "script";
        const fs::path out = temp_.path() / "out";
        {
            std::ofstream s(script, std::ios::binary);
            for (const Step& step : steps) {
                std::uint8_t head[8];
                sim::putLe32(head, step.kind);
                sim::putLe32(head + 4, std::uint32_t(step.data.size()));
                s.write(reinterpret_cast<const char*>(head), 8);
                s.write(reinterpret_cast<const char*>(step.data.data()), std::streamsize(step.data.size()));
            }
        }
        const auto started = platform::startProcess(helper(), {"send", runtime_.string(), "CORVANE", script.string(), out.string()},
                                                    platform::ProcessOptions::noWait(false));
        EXPECT_TRUE(started.started) << started.error;
        // The peer's messages are handled here, on the link's owner thread.
        const auto end = std::chrono::steady_clock::now() + 20s;
        int status = -1;
        while (std::chrono::steady_clock::now() < end) {
            link_.dispatchPending();
            const pid_t done = ::waitpid(started.pid, &status, WNOHANG);
            if (done == started.pid) break;
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "fake peer failed";
        std::ifstream in(out, std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        std::vector<Outcome> outcomes;
        std::size_t at = 0;
        while (at + 12 <= bytes.size()) {
            Outcome o;
            o.answer = std::int64_t(sim::le64(&bytes[at]));
            const std::uint32_t count = sim::le32(&bytes[at + 8]);
            at += 12;
            for (std::uint32_t n = 0; n < count && at + 4 <= bytes.size(); ++n) {
                const std::uint32_t length = sim::le32(&bytes[at]);
                at += 4;
                o.echoes.emplace_back(bytes.begin() + long(at), bytes.begin() + long(at + length));
                at += length;
            }
            outcomes.push_back(std::move(o));
        }
        return outcomes;
    }

    platform::test_support::TempFolder temp_{"corvane-bridge"};
    fs::path runtime_;
    FakeWindow window_;
    std::atomic<int> arrivals_{0};  // messages and closes the link has queued for this thread
    platform::LocalLink link_{[this](const platform::LinkMessage& m, const platform::LinkPeerRef& from, int depth) {
                                  return m.message == WM_COPYDATA ? bridge_->onCopyData(m, from, depth) : 0;
                              },
                              [this] { ++arrivals_; }};
    std::unique_ptr<TMainWindowBridge> bridge_;
    std::vector<int> finds_;
};

}  // namespace

TEST_F(MainWindowBridgeTest, EachCommandFromAnotherProgramActsAndEchoesAsItsTableSays) {
    TBridgeRecord load = record(kBridgeLoadConfig, 1);
    std::strcpy(reinterpret_cast<char*>(load.body), "good.cfg");
    TBridgeRecord missing = record(kBridgeLoadConfig, 1);
    std::strcpy(reinterpret_cast<char*>(missing.body), "missing.cfg");
    TBridgeRecord escape = record(kBridgeLoadConfig, 1);
    std::strcpy(reinterpret_cast<char*>(escape.body), "../../etc/other.cfg");
    TBridgeRecord endless = record(kBridgeLoadConfig, 1);
    std::memset(endless.body, 'A', sizeof endless.body);
    TBridgeRecord start = record(kBridgeStartByMask, 0);
    start.slotBytes()[0] = 1;
    start.slotBytes()[2] = 7;
    TBridgeRecord texts = record(kBridgeSetTexts, 0);
    std::strcpy(reinterpret_cast<char*>(texts.text(1)), "lot 42");
    std::memset(texts.text(3), 'T', 32);  // fills its field to the end
    const TBridgeRecord noop = record(kBridgeNoOperation, 1);

    struct Case {
        const char* what;
        Step step;
        std::int64_t answer;
        std::optional<std::uint8_t> echoedAck;  // none: nothing comes back
    };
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
        EXPECT_EQ(std::vector<std::uint8_t>(outcomes[n].echoes[0].begin(), outcomes[n].echoes[0].begin() + 3),
                  std::vector<std::uint8_t>(cases[n].step.data.begin(), cases[n].step.data.begin() + 3));
    }
    // 64: the status characters came back in bytes 3 to 18.
    EXPECT_EQ(std::string(outcomes[9].echoes[0].begin() + 3, outcomes[9].echoes[0].begin() + 19), "2401222233333333");
    EXPECT_EQ(window_.loaded, (std::vector<std::string>{"good.cfg", "missing.cfg"}));
    EXPECT_EQ(window_.ejects, 1);
    ASSERT_EQ(window_.masks.size(), 1u);
    EXPECT_EQ(window_.masks[0][0], 1);
    EXPECT_EQ(window_.masks[0][1], 0);
    EXPECT_EQ(window_.masks[0][2], 7);
    EXPECT_EQ(window_.exits, 1);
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
    const Case cases[] = {
        {"10.1.2.3", 7000, {10, 1, 2, 3}},
        {"192.168.0.250", 0x1B58, {192, 168, 0, 250}},
        {"not an address", 1, {255, 255, 255, 255}},
        {"", 65535, {255, 255, 255, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        window_.address = c.address;
        window_.port = c.port;
        const TBridgeRecord r = bridge_->handlerAddressRecord();
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&r);
        EXPECT_EQ(r.command(), 112);
        EXPECT_EQ(bytes[2], 0) << "no echo asked";
        EXPECT_EQ(bytes[3], 0) << "address flag";
        EXPECT_EQ(std::vector<std::uint8_t>(bytes + 19, bytes + 23), std::vector<std::uint8_t>(c.octets.begin(), c.octets.end()));
        EXPECT_EQ(bytes[83], c.port >> 8);
        EXPECT_EQ(bytes[84], c.port & 0xFF);
        std::size_t nonZero = 0;
        for (std::size_t n = 0; n < sizeof r; ++n) nonZero += (n != 0 && !(n >= 19 && n < 23) && n != 83 && n != 84 && bytes[n]);
        EXPECT_EQ(nonZero, 0u) << "every other byte is zero";
    }
}

TEST_F(MainWindowBridgeTest, ARecordWaitsForTheBridgeProgramThreeTriesApartThenIsDropped) {
    // Nothing serves the bridge link: two more tries, 500 ms apart, then the records are dropped.
    EXPECT_FALSE(bridge_->sendBridgeRecord(record(kBridgeSlotStatus, 0)));
    EXPECT_FALSE(bridge_->sendBridgeRecord(record(kBridgeAnnounceAddress, 0))) << "waits behind the first";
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
    for (int n = 0; n < 4000 && !platform::LocalLink::isServed("VELMAR"); ++n) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(bridge_->sendBridgeRecord(record(kBridgeSlotStatus, 0))) << "waits behind the first";
    window_.fireTimers();
    EXPECT_TRUE(dispatchUntil([&] { return bridge_->waitingRecords() == 0; }));
    EXPECT_EQ(std::count(window_.delays.begin(), window_.delays.end(), TMainWindowBridge::kFindPause), 1) << "one more try";
    EXPECT_TRUE(bridge_->sendBridgeRecord(record(kBridgeSlotStatus, 0))) << "the program found is kept";
    // The fake program is told to end; what it received is in its file.
    ASSERT_TRUE(bridge_->bridgeWindow());
    link_.send(bridge_->bridgeWindow(), {WM_CLOSE, 0, {}});
    int status = 0;
    ::waitpid(started.pid, &status, 0);
    std::ifstream in(out, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::uint16_t> commands;
    for (std::size_t at = 0; at + 8 <= bytes.size();) {
        const std::uint32_t message = sim::le32(&bytes[at]);
        const std::uint32_t length = sim::le32(&bytes[at + 4]);
        at += 8;
        if (message == WM_COPYDATA && length == 516) commands.push_back(std::uint16_t(bytes[at] | bytes[at + 1] << 8));
        at += length;
    }
    EXPECT_EQ(commands, (std::vector<std::uint16_t>{112, 64, 64}));
}

// The bridge program this program started is still coming up (its window not shown yet): the
// search goes on past the third try while it runs, drops the records at the first try after it
// ended, and ends after kStartingTries however long it runs.
TEST_F(MainWindowBridgeTest, ARecordWaitsLongerForABridgeProgramThatIsStillComingUp) {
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
    EXPECT_EQ(finds_.size(), 6u);
    EXPECT_EQ(bridge_->waitingRecords(), 1u) << "still looked for past the third try";
    EXPECT_TRUE(window_.log.empty());
    starting = false;
    window_.fireTimers();
    EXPECT_EQ(bridge_->waitingRecords(), 0u);
    EXPECT_TRUE(window_.later.empty()) << "no try after the program ended";
    EXPECT_EQ(window_.log, (std::vector<std::string>{"Bridge: record 112 not sent: no bridge program found"}));

    starting = true;
    finds_.clear();
    window_.log.clear();
    EXPECT_FALSE(bridge_->sendBridgeRecord(record(kBridgeSlotStatus, 0)));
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
    auto answer = std::async(std::launch::async, [&] {
        return peer.onOwner([&](platform::LocalLink& link) { return link.send(*sent, bridgeMessage(record(kBridgeNoOperation, 0))); });
    });
    while (answer.wait_for(1ms) != std::future_status::ready) link_.dispatchPending();
    EXPECT_EQ(answer.get(), 1);
    ASSERT_TRUE(bridge_->bridgeWindow());
    const auto first = bridge_->bridgeWindow();

    // It closes: noticed, and the next send searches (nothing serves VELMAR here).
    peer.onOwner([&](platform::LocalLink& link) { link.close(); });
    for (int n = 0; n < 2000 && first->isOpen(); ++n) std::this_thread::sleep_for(1ms);
    link_.dispatchPending();
    EXPECT_FALSE(bridge_->bridgeWindow());
    finds_.clear();
    EXPECT_FALSE(bridge_->sendBridgeRecord(record(kBridgeSlotStatus, 0)));
    EXPECT_EQ(finds_.size(), 1u);
}

// Two bridge programs ask for batches (one killed and started again): each report goes back to
// the one that asked for its batch; once that one has gone, its report goes to no other.
TEST_F(MainWindowBridgeTest, AReportGoesBackToTheBridgeProgramThatAskedAndToNoOther) {
    std::atomic<int> reports[2] = {0, 0};
    std::vector<std::unique_ptr<platform::test_support::LinkOwner>> peers;
    std::vector<platform::LinkPeerRef> toMain;
    for (int n = 0; n < 2; ++n) {
        peers.push_back(std::make_unique<platform::test_support::LinkOwner>(
            [&reports, n](platform::LocalLink&, const platform::LinkMessage& m, const platform::LinkPeerRef&, int) -> std::int64_t {
                if (m.message == WM_COPYDATA) ++reports[n];
                return 1;
            }));
        toMain.push_back(peers.back()->onOwner([](platform::LocalLink& link) { return link.connectTo("CORVANE"); }));
        ASSERT_TRUE(toMain.back());
        TBridgeRecord start = record(kBridgeStartByMask, 0);
        start.slotBytes()[n] = 1;
        auto answer = std::async(std::launch::async, [&] {
            return peers.back()->onOwner([&](platform::LocalLink& link) { return link.send(toMain.back(), bridgeMessage(start)); });
        });
        while (answer.wait_for(1ms) != std::future_status::ready) link_.dispatchPending();
        ASSERT_EQ(answer.get(), 1);
    }
    ASSERT_EQ(window_.askers.size(), 2u);
    ASSERT_NE(window_.askers[0], window_.askers[1]);

    const auto waitReports = [&](int first, int second) {
        for (int n = 0; n < 2000 && (reports[0] != first || reports[1] != second); ++n) std::this_thread::sleep_for(1ms);
        return reports[0] == first && reports[1] == second;
    };
    EXPECT_TRUE(bridge_->sendReport(record(kBridgeSlotStatus, 0), window_.askers[1]));
    EXPECT_TRUE(waitReports(0, 1));
    EXPECT_TRUE(bridge_->sendReport(record(kBridgeSlotStatus, 0), window_.askers[0]));
    EXPECT_TRUE(waitReports(1, 1));

    // The first program goes away: its next report is sent to no one, the second gets none of it.
    const auto gone = window_.askers[0];
    peers[0]->onOwner([](platform::LocalLink& link) { link.close(); });
    for (int n = 0; n < 2000 && gone->isOpen(); ++n) std::this_thread::sleep_for(1ms);
    link_.dispatchPending();
    EXPECT_FALSE(bridge_->sendReport(record(kBridgeSlotStatus, 0), gone));
    EXPECT_FALSE(bridge_->sendReport(record(kBridgeSlotStatus, 0), nullptr));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(waitReports(1, 1));
    ASSERT_FALSE(window_.log.empty());
    EXPECT_NE(window_.log.back().find("goes to no other"), std::string::npos) << window_.log.back();
}

// The bridge program sends a second stop before the first one's confirmation is in: this end
// confirms both, in the order they were sent, so every stop is answered once.
TEST_F(MainWindowBridgeTest, AStopTakenWhileTheEchoOfAnEarlierOneGoesBackIsConfirmedToo) {
    RecordingPeer peer(0);
    platform::LocalLink& peerLink = peer.link();
    const auto toMain = peer.connectToMain();
    ASSERT_TRUE(toMain);
    TBridgeRecord stops[2] = {record(kBridgeStop, 1), record(kBridgeStop, 1)};
    stops[0].slotBytes()[0] = 1;
    stops[1].slotBytes()[0] = 2;
    const auto waitArrivals = [&](int count) {
        for (int n = 0; n < 2000 && arrivals_.load() < count; ++n) std::this_thread::sleep_for(1ms);
        return arrivals_.load() >= count;
    };
    // The first from the program's own thread, which waits there for the echo; the second from
    // another of its threads. Both wait here before this end takes either.
    auto first = std::async(std::launch::async, [&] {
        return peer.owner().onOwner([&](platform::LocalLink& link) { return link.send(toMain, bridgeMessage(stops[0]), 5s); });
    });
    ASSERT_TRUE(waitArrivals(1));
    auto second = std::async(std::launch::async, [&] { return peerLink.send(toMain, bridgeMessage(stops[1]), 5s); });
    ASSERT_TRUE(waitArrivals(2));
    while (first.wait_for(1ms) != std::future_status::ready || second.wait_for(0ms) != std::future_status::ready)
        link_.dispatchPending();
    EXPECT_EQ(first.get(), 1);
    EXPECT_EQ(second.get(), 1);
    EXPECT_EQ(window_.ejects, 2);
    // The second was sent from a thread that only waits: its echo is taken by the program's own
    // thread, which may come to it after that send has returned.
    ASSERT_TRUE(peer.waitRecords(2)) << "each stop confirmed";
    const std::vector<TBridgeRecord> echoes = peer.records();
    ASSERT_EQ(echoes.size(), 2u) << "each stop confirmed";
    for (int n = 0; n < 2; ++n) {
        EXPECT_EQ(echoes[n].command(), kBridgeStop);
        EXPECT_EQ(echoes[n].slotBytes()[0], n + 1) << "in the order they were sent";
        EXPECT_EQ(echoes[n].acknowledge, 1);
    }
}

// A batch's report to a bridge program that hangs holds nothing up here: it goes onto the link at
// once, the program takes it when it runs again, and a report it has not confirmed in time is
// logged as such. A report the program confirms in time is not.
TEST_F(MainWindowBridgeTest, AReportToABridgeProgramThatHangsHoldsNothingUpAndIsLoggedAsNotConfirmed) {
    std::atomic<int> reports{0};
    platform::test_support::LinkOwner peer(
        [&](platform::LocalLink&, const platform::LinkMessage& m, const platform::LinkPeerRef&, int) -> std::int64_t {
            if (const auto r = readBridgeRecord(m); r && r->command() == kBridgeSlotStatus) ++reports;
            return 1;
        });
    const auto toMain = peer.onOwner([](platform::LocalLink& link) { return link.connectTo("CORVANE"); });
    ASSERT_TRUE(toMain);
    auto asked = std::async(std::launch::async, [&] {
        return peer.onOwner([&](platform::LocalLink& link) { return link.send(toMain, bridgeMessage(record(kBridgeStartByMask, 0))); });
    });
    while (asked.wait_for(1ms) != std::future_status::ready) link_.dispatchPending();
    ASSERT_EQ(asked.get(), 1);
    ASSERT_EQ(window_.askers.size(), 1u);
    const platform::LinkPeerRef asker = window_.askers[0];
    const auto notConfirmed = [&] {
        return std::count_if(window_.log.begin(), window_.log.end(),
                             [](const std::string& line) { return line.find("has not confirmed record 64") != std::string::npos; });
    };

    peer.pause(true);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(bridge_->sendReport(record(kBridgeSlotStatus, 0), asker));
    EXPECT_TRUE(bridge_->sendReport(record(kBridgeSlotStatus, 0), asker));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "nothing waits for the program that hangs";
    window_.fireTimers();
    EXPECT_EQ(notConfirmed(), 2) << ::testing::PrintToString(window_.log);
    // Nothing came back while the program hung: each answer from here on is one arrival.
    const int hung = arrivals_.load();
    peer.pause(false);
    for (int n = 0; n < 2000 && reports.load() < 2; ++n) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(reports.load(), 2) << "both taken once it runs again";
    // The two late answers are in before the next report's answer is waited for.
    for (int n = 0; n < 2000 && arrivals_.load() < hung + 2; ++n) std::this_thread::sleep_for(1ms);
    link_.dispatchPending();

    const int arrived = hung + 2;
    EXPECT_TRUE(bridge_->sendReport(record(kBridgeSlotStatus, 0), asker));
    for (int n = 0; n < 2000 && arrivals_.load() < arrived + 1; ++n) std::this_thread::sleep_for(1ms);
    link_.dispatchPending();
    window_.fireTimers();
    EXPECT_EQ(reports.load(), 3);
    EXPECT_EQ(notConfirmed(), 2) << "confirmed in time";
}

// The bridge program hangs (its thread takes nothing) right after it sent a command from another of
// its threads: the command is carried out and answered, its echo and a record sent of this end's own
// accord go onto the link, and this end goes on without waiting for either to be handled. Each is
// logged as not confirmed once its time is up; the program takes both, in order, when it runs again.
TEST_F(MainWindowBridgeTest, ABridgeProgramThatHangsHoldsUpNeitherTheEchoOfItsCommandNorARecordSentToIt) {
    RecordingPeer peer(1);
    platform::LocalLink& peerLink = peer.link();
    const auto toMain = peer.connectToMain();
    ASSERT_TRUE(toMain);

    peer.owner().pause(true);
    auto command = std::async(std::launch::async, [&] {
        return peerLink.send(toMain, bridgeMessage(record(kBridgeAcknowledge, 1)), 30s);
    });
    while (command.wait_for(1ms) != std::future_status::ready) link_.dispatchPending();
    EXPECT_EQ(command.get(), 1) << "carried out and answered";
    EXPECT_TRUE(bridge_->sendBridgeRecord(bridge_->handlerAddressRecord())) << "onto the link at once";
    EXPECT_TRUE(peer.records().empty()) << "the program still hangs";
    EXPECT_TRUE(window_.log.empty()) << ::testing::PrintToString(window_.log);

    window_.fireTimers();
    ASSERT_EQ(window_.log.size(), 2u) << ::testing::PrintToString(window_.log);
    EXPECT_NE(window_.log[0].find("has not confirmed record 0 sent back within 5000 ms"), std::string::npos) << window_.log[0];
    EXPECT_NE(window_.log[1].find("has not confirmed record 112 within 5000 ms"), std::string::npos) << window_.log[1];

    peer.owner().pause(false);
    ASSERT_TRUE(peer.waitRecords(2));
    const std::vector<TBridgeRecord> taken = peer.records();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].command(), kBridgeAcknowledge);
    EXPECT_EQ(taken[0].acknowledge, 1) << "the echo carries what the command wrote";
    EXPECT_EQ(taken[1].command(), kBridgeAnnounceAddress);
}

// A bridge program that sends a start and then reads nothing (its socket's buffer fills): every
// report goes onto the link at once while it provably reads nothing, and none waits for it. Once
// it has taken nothing for the link's bound it is dropped, and each report it did not get is in
// the log with its batch and slots: whether it went out or never left this end.
TEST_F(MainWindowBridgeTest, ABridgeProgramThatReadsNothingHoldsUpNoReportAndEachItDidNotGetIsLoggedWithItsBatch) {
    const int program = platform::test_support::rawConnect(platform::LocalLink::pathFor("CORVANE"));
    ASSERT_GE(program, 0);
    TBridgeRecord start = record(kBridgeStartByMask, 0);
    start.slotBytes()[0] = 1;
    platform::LinkFrame frame;
    frame.sequence = 1;
    frame.message = WM_COPYDATA;
    frame.param = TBridgeRecord::kSize;
    frame.data = bytesOf(start);
    const auto bytes = platform::encodeLinkFrame(frame);
    ASSERT_EQ(::send(program, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    ASSERT_TRUE(dispatchUntil([&] { return window_.askers.size() == 1; }));
    const platform::LinkPeerRef asker = window_.askers[0];
    const auto batch = [](int n) { return "report of batch " + std::to_string(n) + " (slots 1)"; };

    int sent = 0;
    for (int behind = 0; sent < 5000 && behind < 20; ++sent) {
        ASSERT_TRUE(bridge_->sendReport(record(kBridgeSlotStatus, 0), asker, batch(sent))) << sent;
        ASSERT_TRUE(asker->isOpen()) << sent;
        if (asker->waitingBytes() > 0) ++behind;
    }
    ASSERT_GT(asker->waitingBytes(), 0u) << "its socket took all " << sent << " reports";
    EXPECT_TRUE(window_.log.empty()) << ::testing::PrintToString(window_.log);

    link_.setWriteBound(100ms);
    const auto dropped = [&] {
        return !window_.log.empty() && window_.log.back().find("was dropped: it took nothing for 100 ms") != std::string::npos;
    };
    ASSERT_TRUE(dispatchUntil(dropped)) << ::testing::PrintToString(window_.log);
    ASSERT_EQ(window_.log.size(), std::size_t(sent) + 1) << "one line a report, and the drop";
    const std::string program_ = "the bridge program (process " + std::to_string(::getpid()) + ")";
    int wentOut = 0;
    for (int n = 0; n < sent; ++n) {
        const std::string& line = window_.log[std::size_t(n)];
        SCOPED_TRACE(line);
        EXPECT_EQ(line.rfind("Bridge: " + batch(n) + " ", 0), 0u) << "in the order sent";
        if (line.find(" went to " + program_ + ", but its link was dropped") != std::string::npos) {
            EXPECT_EQ(wentOut++, n) << "those that went out are the first ones";
        } else {
            EXPECT_NE(line.find(" not sent: its link was dropped: it took nothing"), std::string::npos);
        }
    }
    EXPECT_GT(wentOut, 0);
    EXPECT_LT(wentOut, sent);
    ::close(program);
}

// A bridge program that reads every record and confirms none holds nothing here for long: a
// report is given up once the link's answer bound runs out, or at once when the link's cap of
// records waiting for that program is reached (the oldest first), and each one given up is in the
// log with what it was. Neither the link nor the bridge keeps any of them after that.
TEST_F(MainWindowBridgeTest, ABridgeProgramThatReadsEveryRecordAndConfirmsNoneHoldsNothingForLong) {
    struct Case {
        const char* what;
        std::chrono::milliseconds bound;
        int reports;
        int givenUp;
        std::string why;
    };
    const int cap = int(platform::LocalLink::kMaxUnanswered);
    const Case cases[] = {
        {"its answer bound", 100ms, 3, 3, "has not confirmed it within 100 ms"},
        {"too many wait", 60s, cap + 2, 2,
         "has not confirmed it, and " + std::to_string(cap) + " records sent to it after it wait for confirmation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        window_.log.clear();
        window_.askers.clear();
        link_.setAnswerBound(c.bound);
        const int program = platform::test_support::rawConnect(platform::LocalLink::pathFor("CORVANE"));
        ASSERT_GE(program, 0);
        platform::LinkFrame frame;
        frame.sequence = 1;
        frame.message = WM_COPYDATA;
        frame.param = TBridgeRecord::kSize;
        frame.data = bytesOf(record(kBridgeStartByMask, 0));
        const auto bytes = platform::encodeLinkFrame(frame);
        ASSERT_EQ(::send(program, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
        ASSERT_TRUE(dispatchUntil([&] { return window_.askers.size() == 1; }));
        const platform::LinkPeerRef asker = window_.askers[0];
        // The program reads every record: its answer to the start, then the reports.
        auto read = std::async(std::launch::async, [&] {
            return platform::test_support::readFrames(program, std::size_t(c.reports) + 1, 20s).size();
        });
        const auto batch = [](int n) { return "report of batch " + std::to_string(n) + " (slots 1)"; };
        for (int n = 0; n < c.reports; ++n) ASSERT_TRUE(bridge_->sendReport(record(kBridgeSlotStatus, 0), asker, batch(n))) << n;
        EXPECT_EQ(read.get(), std::size_t(c.reports) + 1) << "it read them all";
        ASSERT_TRUE(dispatchUntil([&] { return window_.log.size() >= std::size_t(c.givenUp); }))
            << ::testing::PrintToString(window_.log);
        const std::string program_ = "the bridge program (process " + std::to_string(::getpid()) + ")";
        ASSERT_EQ(window_.log.size(), std::size_t(c.givenUp)) << ::testing::PrintToString(window_.log);
        for (int n = 0; n < c.givenUp; ++n)
            EXPECT_EQ(window_.log[std::size_t(n)], "Bridge: " + batch(n) + " is no longer waited for: " + program_ + " " + c.why);
        EXPECT_EQ(bridge_->unconfirmedRecords(), std::size_t(c.reports - c.givenUp));
        EXPECT_EQ(link_.unansweredSends(), std::size_t(c.reports - c.givenUp));
        EXPECT_TRUE(asker->isOpen());
        ::close(program);
        ASSERT_TRUE(dispatchUntil([&] { return !bridge_->bridgeWindow() && bridge_->unconfirmedRecords() == 0; }));
        window_.later.clear();  // the records' confirmation timers
    }
}

// A bridge program that hangs with its queue of connections full when the first record goes to
// it: the connect waits off this thread and counts as no failed try; the record goes out once
// the program takes the connection. One that never takes it fails the try after the connect's
// bound, and is tried again 500 ms later.
TEST_F(MainWindowBridgeTest, ABridgeProgramThatTakesNoConnectionHoldsUpNothingAndGetsTheRecordOnceItDoes) {
    {
        platform::test_support::HungEndpoint hung(platform::LocalLink::pathFor("VELMAR"), 0);
        ASSERT_TRUE(hung.fillQueue());
        EXPECT_FALSE(bridge_->announceHandler());
        EXPECT_TRUE(window_.later.empty()) << "no try failed";
        EXPECT_EQ(bridge_->waitingRecords(), 1u);
        ASSERT_GE(hung.accept(), 0);
        const int taken = hung.accept();
        ASSERT_GE(taken, 0);
        ASSERT_TRUE(dispatchUntil([&] { return bridge_->waitingRecords() == 0; }));
        const auto frames = platform::test_support::readFrames(taken, 1, 5s);
        ASSERT_EQ(frames.size(), 1u);
        const auto sent = readBridgeRecord({frames[0].message, frames[0].param, frames[0].data});
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->command(), kBridgeAnnounceAddress);
        EXPECT_TRUE(window_.log.empty()) << ::testing::PrintToString(window_.log);
    }
    ASSERT_TRUE(dispatchUntil([&] { return !bridge_->bridgeWindow(); })) << "its end closed";
    window_.later.clear();  // the record's confirmation timer
    window_.delays.clear();
    window_.log.clear();

    platform::test_support::HungEndpoint hung(platform::LocalLink::pathFor("VELMAR"), 0);
    ASSERT_TRUE(hung.fillQueue());
    EXPECT_FALSE(bridge_->announceHandler());
    ASSERT_TRUE(dispatchUntil([&] { return !window_.later.empty(); }));
    EXPECT_EQ(window_.delays, std::vector<std::chrono::milliseconds>{TMainWindowBridge::kFindPause});
    EXPECT_EQ(bridge_->waitingRecords(), 1u);
    ASSERT_EQ(window_.log.size(), 1u);
    EXPECT_NE(window_.log.back().find("no connection to the bridge program: the link " +
                                      platform::LocalLink::pathFor("VELMAR").string() + " took no connection within 1000 ms"),
              std::string::npos)
        << window_.log.back();
}

// The program closes: a record still waiting for the bridge program to be found, and a report the
// bridge program (hung) has not confirmed, are each in the log with what they were.
TEST_F(MainWindowBridgeTest, WhatTheBridgeProgramHasNotGotWhenTheProgramClosesIsLoggedWithWhatItWas) {
    EXPECT_FALSE(bridge_->sendBridgeRecord(record(kBridgeSlotStatus, 0), "report of batch 7 (slots 2, 3)"));
    EXPECT_FALSE(bridge_->announceHandler());
    RecordingPeer peer(1);
    const auto toMain = peer.connectToMain();
    ASSERT_TRUE(toMain);
    auto asked = std::async(std::launch::async, [&] {
        return peer.owner().onOwner([&](platform::LocalLink& link) {
            return link.send(toMain, bridgeMessage(record(kBridgeStartByMask, 0)));
        });
    });
    while (asked.wait_for(1ms) != std::future_status::ready) link_.dispatchPending();
    ASSERT_EQ(asked.get(), 1);
    ASSERT_EQ(window_.askers.size(), 1u);
    peer.owner().pause(true);
    EXPECT_TRUE(bridge_->sendReport(record(kBridgeSlotStatus, 0), window_.askers[0], "report of batch 8 (slots 1)"));

    bridge_->shutDown();
    EXPECT_EQ(window_.log,
              (std::vector<std::string>{
                  "Bridge: report of batch 7 (slots 2, 3) not sent: the program closes before the bridge program was found",
                  "Bridge: record 112 not sent: the program closes before the bridge program was found",
                  "Bridge: report of batch 8 (slots 1): the program closes before the bridge program (process " +
                      std::to_string(::getpid()) + ") confirmed it"}));
    EXPECT_EQ(bridge_->waitingRecords(), 0u);
    window_.log.clear();
    bridge_.reset();
    EXPECT_TRUE(window_.log.empty()) << "each once";
}
