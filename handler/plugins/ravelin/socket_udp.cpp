/*
 * Exchanges datagrams with one IPv4 peer over an unconnected, non-blocking socket. openConnection
 * sets m_peer and the socket, on which receiving, sending and the drop count rely, so it has to
 * succeed first. receive takes one datagram per call and passes on only what comes from m_peer and
 * fits a block. A refusal by the network surfaces as an error of a later receive or send; both
 * then call drainErrors, which tells the owner which text was lost.
 */
#include "handler/plugins/ravelin/socket_udp.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

TSocketUdp::TSocketUdp(TNetworkTiming timing) : TSocketAction(timing, kBlockSize, Cadence::AsItComes) {}

// Called here because virtual calls no longer reach this class's overrides once its destructor has
// ended.
TSocketUdp::~TSocketUdp() { shutDown(); }

// The system picks the port at bind, so it can only be asked for afterwards; 0 means not open or
// not known.
std::uint16_t TSocketUdp::localPort() const {
    asio::error_code ec;
    if (!m_socket.is_open()) return 0;
    const auto local = m_socket.local_endpoint(ec);
    return ec ? 0 : local.port();
}

bool TSocketUdp::openConnection() {
    asio::error_code ec;
    const auto address = asio::ip::make_address_v4(getAddress(), ec);
    if (ec) {
        logTransport(3, "UDP handler link: \"" + getAddress() + "\" is no IPv4 address");
        return false;
    }
    m_peer = asio::ip::udp::endpoint(address, getPort());
    m_socket.open(asio::ip::udp::v4(), ec);
    // Port 0 lets the system choose a free local port. Each step runs only if the one before
    // succeeded, so ec keeps the first failure.
    if (!ec) m_socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (!ec) m_socket.non_blocking(true, ec);
    if (ec) {
        logTransport(3, "UDP handler link not opened: " + ec.message());
        return false;
    }
    // Refusals of the handler's port come back on the error queue, so they can be told apart.
    const int on = 1;
    ::setsockopt(m_socket.native_handle(), IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    // Datagrams wait here between ticks; what does not fit is dropped by the system.
    ::setsockopt(m_socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &kReceiveQueue, sizeof kReceiveQueue);
    int granted = 0;
    socklen_t length = sizeof granted;
    // The system reports twice what it grants: half of it is its own bookkeeping.
    if (::getsockopt(m_socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &granted, &length) == 0 && granted / 2 < kReceiveQueue)
        logTransport(1, "UDP handler link to " + peerName() + ": receive queue limited to " + std::to_string(granted / 2) +
                            " bytes by net.core.rmem_max (" + std::to_string(kReceiveQueue) + " asked for)");
    // The system counts drops per socket, so a new socket starts again from 0.
    m_dropsLogged = 0;
    return true;
}

void TSocketUdp::tickRead() {
    std::uint32_t memory[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof memory;
    // A system that fills in fewer values returns a shorter length; the drop count is used only if
    // it was really delivered.
    if (::getsockopt(m_socket.native_handle(), SOL_SOCKET, SO_MEMINFO, memory, &length) != 0 ||
        length <= SK_MEMINFO_DROPS * sizeof memory[0]) {
        return;
    }
    const std::uint32_t drops = memory[SK_MEMINFO_DROPS];
    if (drops == m_dropsLogged) return;
    // The system's count is a running total, so only the growth is added: 5 after a logged 3 adds
    // 2.
    tally([&](TReaderTally& t) { t.systemDrops += drops - m_dropsLogged; });
    m_dropsLogged = drops;
}

void TSocketUdp::drainErrors() {
    // The refused datagram comes back with its error: the owner learns which text did not arrive.
    char data[kBlockSize];
    char control[512];
    for (;;) {
        iovec io{data, sizeof data};
        // Built anew each round, since recvmsg overwrites the control length with what it used.
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t count = ::recvmsg(m_socket.native_handle(), &message, MSG_ERRQUEUE | MSG_DONTWAIT);
        // An empty queue ends the loop here; MSG_DONTWAIT keeps the call from blocking.
        if (count < 0) return;
        const std::string refused(data, static_cast<std::size_t>(count));
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
            sock_extended_err error{};
            std::memcpy(&error, CMSG_DATA(c), sizeof error);
            tally([](TReaderTally& t) { ++t.refused; });
            reportUndelivered(refused.data(), refused.size());
        }
    }
}

ANetworkAction::Received TSocketUdp::receive(char* buffer, std::size_t& count) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    // MSG_TRUNC answers the datagram's real length, so an oversize one is seen as such.
    const ssize_t n = ::recvfrom(m_socket.native_handle(), buffer, kBlockSize, MSG_TRUNC | MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return Received::Nothing;
        // These report the fate of a datagram sent earlier, not a failure of this socket, so
        // reading goes on.
        if (error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH || error == EHOSTDOWN) {
            drainErrors();
            return Received::Skipped;
        }
        logTransport(3, std::string("UDP handler link: receive failed: ") + std::strerror(error));
        return Received::End;
    }
    const std::uint16_t fromPort = ntohs(from.sin_port);
    const std::uint32_t fromAddress = ntohl(from.sin_addr.s_addr);
    // The socket is not connected, so the system lets any sender through and the filter is here.
    // Both sides are compared in host byte order.
    if (fromAddress != m_peer.address().to_v4().to_uint() || fromPort != m_peer.port()) {
        tally([&](TReaderTally& t) { t.stranger(fromAddress, fromPort, static_cast<std::uint64_t>(n)); });
        return Received::Skipped;
    }
    // With MSG_TRUNC n may exceed what was stored: at kBlockSize + 1 the last byte is missing, so
    // the datagram is dropped whole.
    if (static_cast<std::size_t>(n) > kBlockSize) {
        tally([](TReaderTally& t) { ++t.oversize; });
        return Received::Skipped;
    }
    count = static_cast<std::size_t>(n);
    return Received::Block;
}

TSendQueue::Write TSocketUdp::writeSome(const char* data, std::size_t length, std::size_t& taken) {
    taken = 0;
    const sockaddr_in to = [&] {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(m_peer.address().to_v4().to_uint());
        a.sin_port = htons(m_peer.port());
        return a;
    }();
    for (int attempt = 0; attempt < 2; ++attempt) {
        const ssize_t n = ::sendto(m_socket.native_handle(), data, length, MSG_NOSIGNAL | MSG_DONTWAIT,
                                   reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (n >= 0) {
            // A datagram goes out whole or not at all, so there is never a remainder to send.
            taken = length;
            return TSendQueue::Write::Done;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) return TSendQueue::Write::Wait;
        if (errno == EINTR) continue;
        // An earlier datagram was refused; this one is sent regardless.
        if (errno != ECONNREFUSED) break;
        // Reading the queued refusals first lets the second attempt start without them.
        drainErrors();
    }
    m_sendError = errno;
    return TSendQueue::Write::Failed;
}

void TSocketUdp::textFailed(const std::string& text) {
    logTransport(3, "UDP handler link: datagram \"" + text + "\" to " + peerName() + " not sent: " + std::strerror(m_sendError));
    reportUndelivered(text.data(), text.size());
}
