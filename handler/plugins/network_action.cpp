/*
 * Runs a network link between a handler machine and the owner, leaving the socket calls to derived
 * classes. Enable opens the connection, then starts the sender and the reader thread. Texts go out
 * through SetParameter into the send queue; incoming blocks go from receive to deliver, as far as
 * the owner has room. Dropped datagrams are counted in a tally under its own lock, which the
 * reader turns into a log line. Closing runs in the opposite direction: reader, sender, then
 * socket.
 */
#include "handler/plugins/network_action.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <mutex>

#include "base/system_logger.h"
#include "base/utilities.h"
#include "handler/plugins/plugin_config.h"

// One byte more than a block, because deliver writes a terminating zero behind the received bytes.
ANetworkAction::ANetworkAction(TNetworkTiming timing, std::size_t blockSize, Cadence cadence)
    : m_timing(timing), m_blockSize(blockSize), m_cadence(cadence), m_buffer(blockSize + 1) {}

void ANetworkAction::shutDown() { Enable(0); }

int ANetworkAction::SetParameter(int code, void* data, int length) {
    AAction::SetParameter(code, data, length);
    if (code == kConfigFile) {
        // Only stores the new address and port; a connection that is already open is not reopened
        // for them.
        const handler_plugin::TNetworkSettings settings =
            handler_plugin::loadNetworkSettings(static_cast<const char*>(data));
        m_address = settings.ip;
        m_port = settings.port;
        return 0;
    }
    if (code == kSendText) {
        // A transport that is not the handler's refuses without a word; the handler's says why.
        if (!m_enabled || (data == nullptr && length > 0) || length < 0) return kPluginSendFailed;
        if (!isOpen()) {
            // Once a connection: the host says each answer it could not send.
            if (!m_notConnectedSaid)
                logTransport(3, std::string(kind()) + " handler link to " + peerName() + ": " + std::to_string(length) +
                                    " bytes not sent (not connected); nothing is sent until the link opens again");
            m_notConnectedSaid = true;
            return kPluginSendFailed;
        }
        switch (m_sender.push(static_cast<const char*>(data), static_cast<std::size_t>(length))) {
        case TSendQueue::Taken::Sent:
        case TSendQueue::Taken::Queued: return 0;
        case TSendQueue::Taken::Refused: return kPluginSendFailed;  // said once, when the handler stalled
        case TSendQueue::Taken::Failed: break;
        }
        logTransport(3, std::string(kind()) + " handler link to " + peerName() + ": " + std::to_string(length) +
                            " bytes not sent (the network did not take them)");
        return kPluginSendFailed;
    }
    return 0;
}

int ANetworkAction::Enable(int on) {
    const bool enable = on != 0;
    // This also holds after a failed opening, which leaves the action enabled: another Enable(1)
    // answers 0 without trying again, and only Enable(0) followed by Enable(1) makes a new
    // attempt.
    if (enable == m_enabled) return 0;
    m_enabled = enable;
    if (!enable) {
        // Both threads work on the socket's handle, so they are stopped before it is closed;
        // otherwise they could use a closed descriptor, or one the system has since given to
        // something else.
        m_reader.stop();
        stopSending();
        closeConnection();
        return 0;
    }
    if (m_address.empty() || m_port == 0) {
        logTransport(3, "handler link: no address or port configured");
        return kPluginConnectFailed;
    }
    if (!openConnection()) {
        // Drops whatever a failed attempt left open, so that isOpen answers false and later sends
        // are refused as not connected.
        closeConnection();
        return kPluginConnectFailed;
    }
    m_notConnectedSaid = false;
    TSendQueue::Line line;
    // The callbacks hold a bare this, so the sender must be stopped while the object still exists;
    // shutDown sees to that through Enable(0).
    line.write = [this](const char* data, std::size_t length, std::size_t& taken) { return writeSome(data, length, taken); };
    line.written = [this](const std::string& text) { textWritten(text); };
    line.failed = [this](const std::string& text) { textFailed(text); };
    line.stalled = [this](bool stalled, std::size_t waiting) {
        const std::string link = std::string(kind()) + " handler link to " + peerName();
        if (stalled)
            logTransport(3, link + ": the handler machine has read nothing for " +
                                std::to_string(m_timing.sendTimeout.count()) + " ms; " + std::to_string(waiting) +
                                " answers wait for it, and further ones are not sent until it reads (at most " +
                                std::to_string(TSendQueue::kMaxTexts) + " wait)");
        else
            logTransport(1, link + ": the handler machine reads again");
    };
    m_sender.start(nativeHandle(), std::move(line));
    m_reader.start([this] { readerLoop(); });
    return 0;
}

void ANetworkAction::stopSending() {
    const std::vector<std::string> left = m_sender.stop();
    if (left.empty()) return;
    logTransport(3, std::string(kind()) + " handler link to " + peerName() + ": " + std::to_string(left.size()) +
                        " answers still waiting for the handler machine not sent: the link closed");
}

void TReaderTally::stranger(std::uint32_t address, std::uint16_t port, std::uint64_t bytes) {
    // Starts at the shared entry and moves to a named one if the sender is known or a place is
    // free. With four names taken, a fifth sender's datagrams land in otherStrangers. That entry
    // therefore fills only when strangers is not empty, which is why empty() need not look at it.
    Sender* sender = &otherStrangers;
    const auto named = std::find_if(strangers.begin(), strangers.end(),
                                    [&](const Sender& s) { return s.address == address && s.port == port; });
    if (named != strangers.end()) {
        sender = &*named;
    } else if (strangers.size() < kSendersNamed) {
        sender = &strangers.emplace_back();
        sender->address = address;
        sender->port = port;
    }
    ++sender->datagrams;
    sender->bytes += bytes;
}

namespace {

std::string senderName(const TReaderTally::Sender& sender) {
    in_addr address{};
    address.s_addr = htonl(sender.address);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return std::string(text) + ":" + std::to_string(sender.port);
}

}  // namespace

std::string TReaderTally::words() const {
    std::uint64_t fromStrangers = otherStrangers.datagrams;
    std::string senders;
    const auto add = [&](const Sender& sender, const std::string& from) {
        if (sender.datagrams == 0) return;
        senders += (senders.empty() ? ": " : ", ") + std::to_string(sender.datagrams) + " (" +
                   std::to_string(sender.bytes) + " bytes) from " + from;
    };
    for (const Sender& sender : strangers) {
        fromStrangers += sender.datagrams;
        add(sender, senderName(sender));
    }
    add(otherStrangers, "other senders");
    return joinCounts({
        {fromStrangers, "datagrams not from the handler dropped" + senders,
         "datagram not from the handler dropped" + senders},
        {oversize, "datagrams longer than a block dropped", "datagram longer than a block dropped"},
        {refused, "datagrams refused by the handler's port", "datagram refused by the handler's port"},
        {systemDrops, "datagrams dropped by the system before they were read (the receive queue was full)",
         "datagram dropped by the system before it was read (the receive queue was full)"},
    });
}

void ANetworkAction::sayTally(bool now) {
    TReaderTally said;
    std::chrono::milliseconds span{};
    {
        // The lock covers only taking the tally; the line is written after it is released, so a
        // thread that counts does not wait for the log.
        std::lock_guard<std::mutex> guard(m_tallyLock);
        if (m_tally.empty()) return;
        const auto at = std::chrono::steady_clock::now();
        if (!now && at < m_tallyFrom + m_timing.tallyInterval) return;
        span = std::chrono::duration_cast<std::chrono::milliseconds>(at - m_tallyFrom);
        said = std::move(m_tally);
        // Moving copies the plain counters without clearing them, so without this reset they would
        // be said again in the next line.
        m_tally = {};
    }
    logTransport(3, std::string(kind()) + " handler link to " + peerName() + ", in " + std::to_string(span.count()) +
                        " ms: " + said.words());
}

std::chrono::milliseconds ANetworkAction::untilTallyDue() {
    std::lock_guard<std::mutex> guard(m_tallyLock);
    if (m_tally.empty()) return std::chrono::milliseconds(-1);
    // Rounded up: with 0.4 ms left, rounding down would give a wait of 0 and the reader would spin
    // until the tally is due.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_tallyFrom + m_timing.tallyInterval -
                                                                   std::chrono::steady_clock::now());
    // An overdue tally gives 0, because a negative value means that nothing is counted.
    return std::max(left, std::chrono::milliseconds(0));
}

void ANetworkAction::readerLoop() {
    for (;;) {
        if (m_cadence == Cadence::Polled && !m_reader.pause(m_timing.pollInterval)) break;
        // Waits no longer than the tally's interval: what was dropped is said though nothing more comes.
        const TReaderControl::Wait waited = m_reader.waitReadable(nativeHandle(), untilTallyDue());
        if (waited == TReaderControl::Wait::Stopped) break;
        if (waited == TReaderControl::Wait::Ready) {
            if (!readTick(std::chrono::steady_clock::now() + m_timing.tickReading)) break;
            ++m_ticksRead;
            tickRead();
        }
        // Reached after a wait that timed out as well as after a tick, so a tally is said even
        // when the link has gone quiet.
        sayTally(false);
    }
    // Says what is still counted when the loop ends, whatever the interval, since no later round
    // would.
    sayTally(true);
}

bool ANetworkAction::readTick(std::chrono::steady_clock::time_point until) {
    // Everything waiting is read at each tick: one read a tick would leave a handler that sends
    // faster than the tick further behind with every command, and a bound in bytes would leave
    // one that sent megabytes of noise unheard for a minute.
    for (;;) {
        // No room has two causes: at the deadline this returns true and the loop goes on to its
        // next tick; on a stop it returns false and the reader ends.
        if (!waitForRoom(until)) return !m_reader.stopRequested();
        std::size_t count = 0;
        const Received received = receive(m_buffer.data(), count);
        if (received == Received::Nothing) return true;
        if (received == Received::End) {
            // Said before readerEnded, which may wait until the reader is told to stop and would
            // hold the line back that long.
            sayTally(true);
            m_reader.markReadingEnded();
            readerEnded();
            return false;
        }
        if (received == Received::Block) deliver(m_buffer.data(), count);
        if (m_reader.stopRequested()) return false;
        // Checked after the receive and also for skipped datagrams, so a flood of strangers ends
        // the tick too, while a tick that finds room reads at least once.
        if (std::chrono::steady_clock::now() >= until) return true;
    }
}

bool ANetworkAction::waitForRoom(std::chrono::steady_clock::time_point until) {
    // Room for a whole block is required, because the size of the next one is unknown until it is
    // read. With blocks of 4096 bytes and room for 1000, nothing is read and the owner is asked
    // again after kRoomPause. An owner that names no limit gives kNoBound and passes at once.
    while (ownerRoom() < m_blockSize) {
        if (std::chrono::steady_clock::now() >= until || !m_reader.pause(kRoomPause)) return false;
    }
    return true;
}

bool ANetworkAction::waitConnectionBroken() {
    return m_reader.waitHangUp(nativeHandle()) == TReaderControl::Wait::Ready;
}

TSystemLogger& transportLogger() {
    // The library's own logger of the process's system log, gone with the library: a plug-in is
    // unloaded while the program runs on, so nothing of it may outlive the unload.
    static TSystemLogger logger(TLogFolder::Process);
    return logger;
}

// The function name and line number are taken here and so are the same for every transport
// message; the text itself has to name the link.
void logTransport(int level, const std::string& text) { transportLogger().log(level, __func__, __LINE__, text.c_str()); }
