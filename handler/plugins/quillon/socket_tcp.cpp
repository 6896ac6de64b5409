#include "handler/plugins/quillon/socket_tcp.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <vector>

#include <asio/connect.hpp>

TSocketTcp::TSocketTcp(TNetworkTiming timing) : TSocketAction(timing, kBlockSize, Cadence::Polled) {}

TSocketTcp::~TSocketTcp() { shutDown(); }

bool TSocketTcp::openConnection() {
    asio::error_code ec;
    const auto address = asio::ip::make_address_v4(getAddress(), ec);
    if (ec) {
        logTransport(3, "TCP handler link: \"" + getAddress() + "\" is no IPv4 address");
        return false;
    }
    const asio::ip::tcp::endpoint peer(address, getPort());
    asio::error_code result = asio::error::would_block;
    m_socket.async_connect(peer, [&result](const asio::error_code& e) { result = e; });
    m_io.restart();
    m_io.run_for(m_timing.connectTimeout);
    if (result == asio::error::would_block) {
        // No answer in time: cancel, and let the handler run before `result` goes.
        m_socket.close(ec);
        m_io.restart();
        m_io.run();
        result = asio::error::timed_out;
    }
    if (result) {
        logTransport(3, "TCP handler link to " + peerName() + " not opened: " + result.message());
        return false;
    }
    m_socket.non_blocking(true, ec);
    m_descriptor = m_socket.native_handle();
    std::lock_guard<std::mutex> guard(m_sentLock);
    m_unacknowledged.clear();
    m_written = 0;
    m_lostReported = false;
    m_endOfStream = false;
    return !ec;
}

bool TSocketTcp::isOpen() { return m_socket.is_open() && !broken(); }

bool TSocketTcp::broken() {
    // The handler machine's end of its stream is no break: it may still read.
    pollfd p{m_descriptor, 0, 0};
    if (::poll(&p, 1, 0) != 1 || (p.revents & (POLLERR | POLLHUP)) == 0) return false;
    reportLost();
    return true;
}

std::uint64_t TSocketTcp::acknowledged() const {
    int queued = 0;
    // Written and not acknowledged: the network counts it on, also once the connection broke.
    const std::uint64_t unacknowledged =
        ::ioctl(m_descriptor, SIOCOUTQ, &queued) == 0 && queued >= 0 ? static_cast<std::uint64_t>(queued) : m_written;
    return m_written - std::min(m_written, unacknowledged);
}

void TSocketTcp::dropAcknowledged() {
    const std::uint64_t done = acknowledged();
    while (!m_unacknowledged.empty() &&
           (m_unacknowledged.front().end <= done || m_unacknowledged.size() > kUnacknowledgedMax))
        m_unacknowledged.pop_front();
}

void TSocketTcp::reportLost() {
    std::vector<std::string> lost;
    {
        std::lock_guard<std::mutex> guard(m_sentLock);
        if (m_lostReported) return;
        m_lostReported = true;
        dropAcknowledged();
        for (Sent& sent : m_unacknowledged) lost.push_back(std::move(sent.bytes));
        m_unacknowledged.clear();
    }
    for (const std::string& bytes : lost) reportLost(bytes);
}

void TSocketTcp::reportLost(const std::string& bytes) {
    logTransport(3, "TCP handler link to " + peerName() + ": \"" + bytes +
                        "\" went out but did not reach the handler machine: the connection broke");
    reportUndelivered(bytes.data(), bytes.size());
}

ANetworkAction::Received TSocketTcp::receive(char* buffer, std::size_t& count) {
    asio::error_code ec;
    count = m_socket.receive(asio::buffer(buffer, kBlockSize), 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted)
        return Received::Nothing;
    if (ec && ec != asio::error::eof) {
        logTransport(1, "TCP handler link to " + peerName() + " closed: " + ec.message());
        return Received::End;
    }
    if (count == 0) {
        // Nothing more comes, but a handler that only ended its sending still reads its answers.
        m_endOfStream = true;
        logTransport(1, "TCP handler link to " + peerName() + ": the handler machine ended its sending; answers still go to it");
        return Received::End;
    }
    return Received::Block;
}

void TSocketTcp::readerEnded() {
    if (m_endOfStream) {
        if (!waitConnectionBroken()) return;  // disabled
        logTransport(1, "TCP handler link to " + peerName() + " closed: the handler machine refused what was sent");
    }
    reportLost();
}

TSendQueue::Write TSocketTcp::writeSome(const char* data, std::size_t length, std::size_t& taken) {
    // Held across the write: a break seen meanwhile counts these bytes as written.
    std::lock_guard<std::mutex> guard(m_sentLock);
    const TSendQueue::Write result = TSendQueue::writeNow(m_descriptor, data, length, taken);
    m_written += taken;
    return result;
}

void TSocketTcp::textWritten(const std::string& text) {
    bool lost = false;
    {
        std::lock_guard<std::mutex> guard(m_sentLock);
        if (!m_lostReported) {
            m_unacknowledged.push_back({text, m_written});
            dropAcknowledged();
        } else {
            // The break was seen between its write and now: its loss was not counted then.
            lost = acknowledged() < m_written;
        }
    }
    if (lost) reportLost(text);
}

void TSocketTcp::textFailed(const std::string& text) {
    // Taken for sending earlier: the owner learns it did not go, and logs it by what it was.
    reportUndelivered(text.data(), text.size());
    broken();
}
