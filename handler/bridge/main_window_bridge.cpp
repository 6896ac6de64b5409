/*
 * Carries out the commands another program sends over the local link and sends records to it, all
 * on one thread and without waiting for that program. An incoming message passes through
 * onCopyData, which remembers the sender in m_bridge and runs the command table; echoes go
 * straight back to that sender. Records of this end's own queue in m_waiting until flush has an
 * open link, with connected and searchFailed driving the search through m_connecting and
 * m_searchPending. Once on the link, a record stays in m_unconfirmed under its send number until
 * confirmed, lost, givenUp or shutDown removes it.
 */
#include "handler/bridge/main_window_bridge.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

TMainWindowBridge::TMainWindowBridge(platform::LocalLink& link, IBridgeWindow& window, Finder finder, Starting starting)
    : m_link(link), m_window(window), m_finder(std::move(finder)), m_starting(std::move(starting)), m_table(commandTable()) {}

TMainWindowBridge::~TMainWindowBridge() { shutDown(); }

// Every handler here answers true, which only allows the echo. Whether a configuration file was
// loaded is told by acknowledge, so a refused name still goes back, with 0.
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
             // m_bridge is the sender of this very record, as onCopyData set it before running the
             // table; the batch's report later needs exactly that peer.
             m_window.startByMask(mask, m_bridge);
             return true;
         }},
        {kBridgeSlotStatus,
         [this](TBridgeRecord& r) {
             const auto chars = m_window.slotStatusChars();
             // The characters overwrite the slot bytes that came in, and only the echo carries
             // them back: a sender that set no echo request gets no status.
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
             // The table loop goes on and the echo is sent after this returns, so the window must
             // not destroy this object inside the call.
             m_window.exitWithoutSaving();
             return true;
         }},
    };
}

bool TMainWindowBridge::isPlainFileName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The cast keeps bytes from 0x80 up, as in UTF-8 names, out of the control range where char is
    // signed: 0xC3 would otherwise be -61, below 0x20.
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
    const std::string reason = peer->dropReason();
    if (reason.empty()) {
        m_window.logLine(1, "Bridge: the bridge program closed its link");
    } else {
        m_window.logLine(3, "Bridge: the link to the bridge program (process " + std::to_string(peer->pid()) +
                                ") was dropped: " + reason);
    }
}

std::string TMainWindowBridge::describe(const TBridgeRecord& record, const std::string& what) {
    return what.empty() ? "record " + std::to_string(record.command()) : what;
}

// Joins the queue before anything else, so records leave in the order they were given. A search or
// connection under way is left to finish, as its flush sends the whole queue; otherwise the count
// of tries starts afresh.
bool TMainWindowBridge::sendBridgeRecord(const TBridgeRecord& record, const std::string& what) {
    m_waiting.push_back({record, describe(record, what)});
    if (m_searchPending || m_connecting) return false;
    m_tries = 0;
    flush();
    return m_waiting.empty();
}

void TMainWindowBridge::flush() {
    if (m_bridge && !m_bridge->isOpen()) m_bridge.reset();
    if (!m_bridge) {
        // One search at a time, and none without a record to send: a timer that fires after
        // shutDown emptied the queue ends here.
        if (m_waiting.empty() || m_searchPending || m_connecting) return;
        const std::filesystem::path path = m_finder ? m_finder(m_window.catalog()) : std::filesystem::path();
        if (path.empty()) {
            searchFailed();
            return;
        }
        // Off this thread: a bridge program that hangs may take no connection for a while.
        m_connecting = true;
        // The result can come after this object is gone. The weak pointer then no longer locks and
        // the object is not touched; checking once is enough because callback and destruction
        // share the owner thread.
        m_link.connectAsync(path, [this, alive = std::weak_ptr<int>(m_alive)](const platform::LinkPeerRef& peer,
                                                                              const std::string& error) {
            if (alive.lock()) connected(peer, error);
        });
        return;
    }
    m_tries = 0;
    while (!m_waiting.empty()) {
        // Copied and taken off the queue before the send, so a record the link refuses is logged
        // and not tried again.
        const Waiting waiting = m_waiting.front();
        m_waiting.pop_front();
        sendWithoutWaiting(m_bridge, waiting.record, waiting.what);
    }
}

void TMainWindowBridge::connected(const platform::LinkPeerRef& peer, const std::string& error) {
    m_connecting = false;
    // A bridge program that sent a record meanwhile is the one.
    if (!m_bridge || !m_bridge->isOpen()) m_bridge = peer;
    if (!m_bridge) {
        m_window.logLine(1, "Bridge: no connection to the bridge program: " + error);
        searchFailed();
        return;
    }
    flush();
}

void TMainWindowBridge::searchFailed() {
    // Without a program starting up, the third failure drops the records, after two pauses (1 s).
    // While m_starting answers true, the 60th does, after 59 pauses (29.5 s), not counting time
    // spent connecting.
    ++m_tries;
    // The announcement follows the bridge program's start at once: dropping it because the
    // program has not shown its window yet would leave it without the handler's address.
    if (m_tries < kFindTries || (m_tries < kStartingTries && m_starting && m_starting())) {
        m_searchPending = true;
        m_window.runLater(kFindPause, [this, alive = std::weak_ptr<int>(m_alive)] {
            if (!alive.lock()) return;
            // Cleared before flush, which would otherwise return at its own check and leave the
            // records waiting.
            m_searchPending = false;
            flush();
        });
        return;
    }
    for (const Waiting& waiting : m_waiting) m_window.logLine(1, "Bridge: " + waiting.what + " not sent: no bridge program found");
    m_waiting.clear();
    m_tries = 0;
}

bool TMainWindowBridge::sendReport(const TBridgeRecord& record, const platform::LinkPeerRef& asker,
                                   const std::string& what) {
    const std::string described = describe(record, what);
    if (!asker || !asker->isOpen()) {
        m_window.logLine(1, "Bridge: the bridge program that asked for the batch has gone; " + described + " goes to no other");
        return false;
    }
    return sendWithoutWaiting(asker, record, described);
}

bool TMainWindowBridge::sendWithoutWaiting(const platform::LinkPeerRef& to, const TBridgeRecord& record,
                                           const std::string& what) {
    // Not waited for: a bridge program that hangs must not hold up this thread, and with it the
    // runs and answers of every slot. Its confirmation comes when it has handled the record.
    const std::uint64_t send = ++m_sends;
    const std::weak_ptr<int> alive = m_alive;
    const bool taken = m_link.sendAsync(
        to, bridgeMessage(record),
        [this, alive, send](std::int64_t) {
            if (alive.lock()) confirmed(send);
        },
        [this, alive, send](bool wentOut) {
            if (alive.lock()) lost(send, wentOut);
        },
        [this, alive, send](platform::LinkUnanswered why) {
            if (alive.lock()) givenUp(send, why);
        });
    if (!taken) {
        m_window.logLine(3, "Bridge: " + what + " not sent: the link to the bridge program failed" +
                                (to->dropReason().empty() ? "" : " (" + to->dropReason() + ")"));
        return false;
    }
    // Added only once the link took the record, which relies on the callbacks running after
    // sendAsync has returned: a confirmation inside that call would find nothing to erase, and the
    // entry would stay.
    m_unconfirmed[send] = {what, to->pid(), to};
    // Only a warning: the entry stays, so a confirmation after the 5000 ms still clears it, and a
    // later loss is logged as well.
    m_window.runLater(kSendTimeout, [this, alive, send] {
        if (!alive.lock()) return;
        const auto found = m_unconfirmed.find(send);
        if (found == m_unconfirmed.end()) return;
        m_window.logLine(3, "Bridge: the bridge program (process " + std::to_string(found->second.pid) +
                                ") has not confirmed " + found->second.what + " within " +
                                std::to_string(kSendTimeout.count()) + " ms");
    });
    return true;
}

void TMainWindowBridge::confirmed(std::uint64_t send) { m_unconfirmed.erase(send); }

void TMainWindowBridge::lost(std::uint64_t send, bool wentOut) {
    const auto found = m_unconfirmed.find(send);
    if (found == m_unconfirmed.end()) return;
    // A copy, since erase destroys the entry. The peer held in it still gives its drop reason
    // after m_bridge was reset or replaced.
    const Unconfirmed record = found->second;
    m_unconfirmed.erase(found);
    const std::string program = "the bridge program (process " + std::to_string(record.pid) + ")";
    const std::string reason = record.peer->dropReason();
    const std::string why = reason.empty() ? "its link closed" : "its link was dropped: " + reason;
    m_window.logLine(3, "Bridge: " + record.what +
                            (wentOut ? " went to " + program + ", but " + why + " before it confirmed it"
                                     : " not sent: " + why + " before " + program + " took it"));
}

void TMainWindowBridge::givenUp(std::uint64_t send, platform::LinkUnanswered why) {
    const auto found = m_unconfirmed.find(send);
    if (found == m_unconfirmed.end()) return;
    const Unconfirmed record = found->second;
    m_unconfirmed.erase(found);
    const std::string program = "the bridge program (process " + std::to_string(record.pid) + ")";
    m_window.logLine(3, "Bridge: " + record.what + " is no longer waited for: " + program +
                            (why == platform::LinkUnanswered::TimedOut
                                 ? " has not confirmed it within " + std::to_string(m_link.answerBound().count()) + " ms"
                                 : " has not confirmed it, and " + std::to_string(platform::LocalLink::kMaxUnanswered) +
                                       " records sent to it after it wait for confirmation"));
}

// Both lists are emptied once logged, so the destructor's call after an explicit one repeats
// nothing.
void TMainWindowBridge::shutDown() {
    for (const Waiting& waiting : m_waiting) {
        m_window.logLine(1, "Bridge: " + waiting.what + " not sent: the program closes before the bridge program was " +
                                (m_connecting ? "connected" : "found"));
    }
    m_waiting.clear();
    for (const auto& [send, record] : m_unconfirmed) {
        m_window.logLine(1, "Bridge: " + record.what + ": the program closes before the bridge program (process " +
                                std::to_string(record.pid) + ") confirmed it");
    }
    m_unconfirmed.clear();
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
