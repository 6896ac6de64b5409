// An exit while handler-started runs are inside the card library (the handler's exit command, or
// the bridge program's record 96), taken apart in the main window's order without widgets, so
// the sanitizer builds see every thread of it: the handler link shut down first (plug-in reader
// and start thread ended) while a run ends at that very moment, then every run asked to stop and
// every slot joined, the local link last. Nothing reaches the handler or the bridge program after
// the exit, and no run outlives its slot.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frame_test_support.h"
#include "handler/bridge/bridge_record_io.h"
#include "handler/bridge/main_window_bridge.h"
#include "handler/host/handler_link.h"
#include "handler/host/tests/host_test_support.h"
#include "handler/host/tests/link_test_support.h"
#include "platform/tests/link_owner.h"

using namespace frametest;
using platform::test_support::LinkOwner;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPlugin = "libTestHandlerA.so";

// The production page's side of the handler link over real slots: its slots tell it a run's
// end, which goes on to the link until the main window unlinks the two.
class SlotsPage : public IHandlerPage, public ISlotHost {
public:
    SlotsPage(TProgramFolder& folder, int count) {
        for (int i = 0; i < count; ++i) {
            m_slots.push_back(std::make_unique<TUsbSlot>(&folder.config()));
            m_slots.back()->setHost(this);
            m_slots.back()->setSlotIndex(i);
        }
    }
    TUsbSlot& slot(int n) { return *m_slots[std::size_t(n)]; }
    void link(THandlerLink* link) {
        std::lock_guard lock(m_mutex);
        m_link = link;
    }
    // The page's end: every run asked to stop at once, then each slot joins its worker.
    void shutDown() {
        for (auto& s : m_slots) s->stop();
        m_slots.clear();
    }
    bool waitEnded(int n) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 20s, [&] { return m_ended >= n; });
    }
    int ended() {
        std::lock_guard lock(m_mutex);
        return m_ended;
    }

    // IHandlerPage
    int slotCount() const override { return int(m_slots.size()); }
    bool slotSelectable(int) const override { return true; }
    bool slotHasDevice(int n) const override { return !m_slots[std::size_t(n)]->getDevicePath().empty(); }
    bool slotBusy(int n) const override { return m_slots[std::size_t(n)]->isBusy(); }
    int slotState(int n) const override { return m_slots[std::size_t(n)]->getState(); }
    std::uint32_t slotErrorCode(int n) const override { return m_slots[std::size_t(n)]->getErrorCode(); }
    void setHandlerStarted(int n, bool on) override { m_slots[std::size_t(n)]->setHandlerFlags(on, false); }
    bool startSlot(int n) override { return m_slots[std::size_t(n)]->start() == TStartResult::Started; }
    void ejectAll() override {}
    void handlerBatchStarted(const bool (&)[16]) override {}
    void handlerBatchReported() override {}

    // ISlotHost, from the slots' threads.
    std::string versionText() const override { return "Pressline"; }
    void showPartNumbers(const std::vector<std::string>&) override {}
    void setControllerText(const std::string&) override {}
    void setProductText(const std::string&) override {}
    void runStarted(int slot, bool) override {
        std::unique_lock lock(m_mutex);
        THandlerLink* link = m_link;
        lock.unlock();
        if (link) link->runStarted(slot);
    }
    void runEnded(int slot, bool, const THandlerSlotOutcome& outcome) override {
        std::unique_lock lock(m_mutex);
        THandlerLink* link = m_link;
        ++m_ended;
        m_changed.notify_all();
        lock.unlock();
        if (link) link->runEnded(slot, outcome);
    }
    void serialNumberCounterChanged() override {}

private:
    std::vector<std::unique_ptr<TUsbSlot>> m_slots;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    THandlerLink* m_link = nullptr;
    int m_ended = 0;
};

// The main window's end of the bridge link: the bridge program's start (48) goes to the handler
// link on the window's thread, its exit (96) is counted as the window's exit.
class BridgeWindow : public IBridgeWindow {
public:
    BridgeWindow(handler_test::FakeWindow& window, THandlerLink*& link) : m_window(window), m_link(link) {}
    int catalog() const override { return 4; }
    std::string handlerAddress() const override { return "127.0.0.1"; }
    std::uint16_t handlerPort() const override { return 7000; }
    bool loadConfigFile(const std::string&) override { return false; }
    void ejectAll() override {}
    void startByMask(const std::array<std::uint8_t, TBridgeRecord::kSlotCount>& mask,
                     const platform::LinkPeerRef&) override {
        m_window.call([&] { m_link->startBridgeBatch(mask); });
    }
    std::array<char, TBridgeRecord::kSlotCount> slotStatusChars() override { return {}; }
    void exitWithoutSaving() override { ++m_window.exits_; }
    void reportBadRecord(const std::string&) override {}
    void runLater(std::chrono::milliseconds, std::function<void()>) override {}
    void logLine(int, const std::string&) override {}

private:
    handler_test::FakeWindow& m_window;
    THandlerLink*& m_link;
};

void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Who ends the program while the runs are on.
enum class ExitBy { Handler, Bridge };

class ExitDuringRuns : public ::testing::TestWithParam<ExitBy> {};

TEST_P(ExitDuringRuns, EndsTheLinksThenStopsAndJoinsEveryRun) {
    TProgramFolder folder;
    TSimulatedLine line(folder, 4);
    const std::filesystem::path root = folder.path();
    std::filesystem::copy_file(std::filesystem::path(HANDLER_TEST_PLUGIN_DIR) / kPlugin, root / kPlugin);
    write(root / "dictionary.ini", handler_test::kTestDictionary);
    write(root / "handler.ini", "[DATA_SOURCE]\r\nAUTO_HANDLER_DICTIONARY=" + (root / "dictionary.ini").string() + "\r\n");
    write(root / "AutoHandler.xml", std::string("<AutoHandler><Plugin src=\"") + kPlugin + "\" id=\"1\"/></AutoHandler>");
    const std::string calls = (root / "plugin-calls.log").string();
    ::setenv("CORVANE_TEST_PLUGIN_LOG", calls.c_str(), 1);
    auto sent = [&] {
        std::vector<std::string> texts;
        std::ifstream in(calls);
        const std::string head = "TTestHandlerA send ";
        for (std::string l; std::getline(in, l);)
            if (l.rfind(head, 0) == 0) texts.push_back(l.substr(head.size()));
        return texts;
    };

    // Three runs block until they are asked to stop; the fourth ends when the test says so.
    for (int i = 0; i < 4; ++i)
        folder.arvolt().script(card_library::kOpenCardForUsb3, TSimulatedLine::path(i), i == 3 ? "2 gate=1 200" : "2 stop");
    SlotsPage page(folder, 4);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(page.slot(i).setDevicePath(TSimulatedLine::path(i))) << i;

    handler_test::FakeWindow window;
    THandlerLink::Options options;
    options.settleTime = 20ms;
    options.pluginList = (root / "AutoHandler.xml").string();
    options.defaultIni = (root / "handler.ini").string();
    auto link = std::make_unique<THandlerLink>(page, window, options);
    THandlerLink* linkView = link.get();
    page.link(link.get());
    window.call([&] { link->startUp(); });
    link->setDeviceCount(4);
    const std::string plugin = (root / kPlugin).string();
    auto receive = [&](const std::string& text) {
        ASSERT_TRUE(handler_test::injectInto(plugin, text, /*wait=*/true));
        window.call([] {});
    };

    // The window's local link with its end of the bridge link, and the bridge program's.
    BridgeWindow bridgeWindow(window, linkView);
    std::unique_ptr<TMainWindowBridge> bridge;
    LinkOwner windowLink([&](platform::LocalLink&, const platform::LinkMessage& m, const platform::LinkPeerRef& from,
                             int depth) -> std::int64_t { return bridge ? bridge->onCopyData(m, from, depth) : 0; });
    ASSERT_TRUE(windowLink.onOwner([&](platform::LocalLink& l) {
        bridge = std::make_unique<TMainWindowBridge>(l, bridgeWindow, [](int) { return std::filesystem::path(); });
        return l.listen("CORVANE");
    }));
    LinkOwner bridgeProgram([](platform::LocalLink&, const platform::LinkMessage&, const platform::LinkPeerRef&, int) -> std::int64_t {
        return 1;
    });
    const auto peer = bridgeProgram.onOwner([](platform::LocalLink& l) { return l.connectTo("CORVANE"); });
    ASSERT_TRUE(peer);
    auto sendRecord = [&](std::uint16_t command, std::uint8_t fill) {
        TBridgeRecord r{};
        r.setCommand(command);
        std::memset(r.slotBytes(), fill, 4);
        return bridgeProgram.onOwner([&](platform::LocalLink& l) { return l.send(peer, bridgeMessage(r)); });
    };

    if (GetParam() == ExitBy::Handler) receive("[ST 1111]");
    else ASSERT_EQ(sendRecord(kBridgeStartByMask, 1), 1);
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(waitForPanel(page.slot(i), [&](const TSlotPanelState& s) { return s.pos == 2; })) << i;
        EXPECT_EQ(folder.arvolt().calls(card_library::kOpenCardForUsb3, TSimulatedLine::path(i)), 1) << i;
    }
    if (GetParam() == ExitBy::Handler) receive("[EX]");
    else ASSERT_EQ(sendRecord(kBridgeExit, 0), 1);
    ASSERT_EQ(window.exits_, 1);

    // The window's shut-down: the handler link goes first, while the fourth run ends and reports
    // to it; then the runs are stopped and joined; the local link last.
    folder.arvolt().openGate(1);
    window.call([&] { link->shutDown(); });
    ASSERT_TRUE(page.waitEnded(1));
    page.link(nullptr);
    page.shutDown();
    EXPECT_EQ(page.ended(), 4) << "every run ended before its slot went";
    windowLink.onOwner([&](platform::LocalLink& l) {
        l.close();
        bridge.reset();
    });
    window.call([&] { link.reset(); });

    EXPECT_EQ(sent(), std::vector<std::string>{"[HELLO]"}) << "no answer after the exit";
    EXPECT_TRUE(window.records().empty()) << "no record to the bridge program after the exit";
    void* mapped = ::dlopen(plugin.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(mapped, nullptr) << "the plug-in was freed";
    if (mapped) ::dlclose(mapped);
    ::unsetenv("CORVANE_TEST_PLUGIN_LOG");
}

INSTANTIATE_TEST_SUITE_P(Table, ExitDuringRuns, ::testing::Values(ExitBy::Handler, ExitBy::Bridge),
                         [](const auto& info) { return info.param == ExitBy::Handler ? "HandlerExit" : "BridgeExit96"; });

}  // namespace
