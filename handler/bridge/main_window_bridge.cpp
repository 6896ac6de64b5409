#include "handler/bridge/main_window_bridge.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

TMainWindowBridge::TMainWindowBridge(platform::LocalLink& link, IBridgeWindow& window, Finder finder)
    : m_link(link), m_window(window), m_finder(std::move(finder)), m_table(commandTable()) {}

std::vector<TBridgeCommandEntry> TMainWindowBridge::commandTable() {
    return {
        {kBridgeAcknowledge,
         [](TBridgeRecord& r) {
             r.acknowledge = 1;
             return true;
         }},
        {kBridgeLoadConfig,
         [this](TBridgeRecord& r) {
             const std::string name = r.fileName();
             // Only a file of the configuration folder: the peer names no path.
             const bool loaded = isPlainFileName(name) && m_window.loadConfigFile(name);
             if (!isPlainFileName(name)) m_window.logLine(3, "Bridge: configuration file refused: " + name);
             r.acknowledge = loaded ? 1 : 0;
             return true;
         }},
        {kBridgeNoOperation, [](TBridgeRecord&) { return true; }},
        {kBridgeStop,
         [this](TBridgeRecord& r) {
             m_window.ejectAll();
             r.acknowledge = 1;
             return true;
         }},
        {kBridgeStartByMask,
         [this](TBridgeRecord& r) {
             std::array<std::uint8_t, TBridgeRecord::kSlotCount> mask{};
             std::copy_n(r.slotBytes(), mask.size(), mask.begin());
             m_window.startByMask(mask, m_bridge);
             return true;
         }},
        {kBridgeSlotStatus,
         [this](TBridgeRecord& r) {
             const auto chars = m_window.slotStatusChars();
             std::copy(chars.begin(), chars.end(), r.slotBytes());
             return true;
         }},
        {kBridgeSetTexts,
         [this](TBridgeRecord& r) {
             for (std::size_t n = 0; n < m_texts.size(); ++n) m_texts[n] = bridgeText(r, n);
             return true;
         }},
        {kBridgeExit,
         [this](TBridgeRecord&) {
             m_window.exitWithoutSaving();
             return true;
         }},
    };
}

bool TMainWindowBridge::isPlainFileName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
}

std::int64_t TMainWindowBridge::onCopyData(const platform::LinkMessage& message, const platform::LinkPeerRef& from,
                                           int depth) {
    // Whoever sends a record is the bridge program from now on.
    m_bridge = from;
    std::string problem;
    auto record = readBridgeRecord(message, &problem);
    if (!record) {
        m_window.logLine(3, "Bridge: record refused: " + problem);
        m_window.reportBadRecord(problem);
        return 0;
    }
    const bool known = runBridgeCommands(m_table, *record, depth, [&](const TBridgeRecord& answered) {
        sendWithoutWaiting(from, answered, "record " + std::to_string(answered.command()) + " sent back");
    });
    return known ? 1 : 0;
}

void TMainWindowBridge::onPeerClosed(const platform::LinkPeerRef& peer) {
    if (peer != m_bridge) return;
    m_bridge.reset();
    m_window.logLine(1, "Bridge: the bridge program closed its link");
}

bool TMainWindowBridge::sendBridgeRecord(const TBridgeRecord& record) {
    m_waiting.push_back(record);
    if (m_searchPending) return false;
    m_tries = 0;
    flush();
    return m_waiting.empty();
}

void TMainWindowBridge::flush() {
    if (!m_bridge || !m_bridge->isOpen()) {
        m_bridge.reset();
        const std::filesystem::path path = m_finder ? m_finder(m_window.catalog()) : std::filesystem::path();
        if (!path.empty()) m_bridge = m_link.connect(path);
    }
    if (!m_bridge) {
        if (++m_tries < kFindTries) {
            m_searchPending = true;
            m_window.runLater(kFindPause, [this, alive = std::weak_ptr<int>(m_alive)] {
                if (!alive.lock()) return;
                m_searchPending = false;
                flush();
            });
        } else {
            m_window.logLine(1, "Bridge: no bridge program found; " + std::to_string(m_waiting.size()) +
                                    " record(s) dropped");
            m_waiting.clear();
            m_tries = 0;
        }
        return;
    }
    m_tries = 0;
    while (!m_waiting.empty()) {
        const TBridgeRecord record = m_waiting.front();
        m_waiting.pop_front();
        sendWithoutWaiting(m_bridge, record, "record " + std::to_string(record.command()));
    }
}

bool TMainWindowBridge::sendReport(const TBridgeRecord& record, const platform::LinkPeerRef& asker) {
    const std::string what = "record " + std::to_string(record.command());
    if (!asker || !asker->isOpen()) {
        m_window.logLine(1, "Bridge: the bridge program that asked for the batch has gone; " + what + " goes to no other");
        return false;
    }
    return sendWithoutWaiting(asker, record, what);
}

bool TMainWindowBridge::sendWithoutWaiting(const platform::LinkPeerRef& to, const TBridgeRecord& record,
                                           const std::string& what) {
    // Not waited for: a bridge program that hangs must not hold up this thread, and with it the
    // runs and answers of every slot. Its confirmation comes when it has handled the record.
    auto confirmed = std::make_shared<bool>(false);
    if (!m_link.sendAsync(to, bridgeMessage(record), [confirmed](std::int64_t) { *confirmed = true; })) {
        m_window.logLine(3, "Bridge: " + what + " not sent: the link to the bridge program failed");
        return false;
    }
    const pid_t pid = to->pid();
    m_window.runLater(kSendTimeout, [this, alive = std::weak_ptr<int>(m_alive), confirmed, what, pid] {
        if (!alive.lock() || *confirmed) return;
        m_window.logLine(3, "Bridge: " + what + " went to the bridge program (process " + std::to_string(pid) +
                                ") whole, but it has not confirmed it within " +
                                std::to_string(kSendTimeout.count()) + " ms");
    });
    return true;
}

TBridgeRecord TMainWindowBridge::handlerAddressRecord() const {
    TBridgeRecord record{};
    record.setCommand(kBridgeAnnounceAddress);
    // inet_addr's reading: a text it cannot read gives 255.255.255.255.
    const in_addr_t address = ::inet_addr(m_window.handlerAddress().c_str());
    std::memcpy(record.ipv4(), &address, 4);
    record.setPort(m_window.handlerPort());
    return record;
}

bool TMainWindowBridge::announceHandler() { return sendBridgeRecord(handlerAddressRecord()); }
