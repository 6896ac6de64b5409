#include "handler/plugins/quillon/socket_tcp.h"

#include <poll.h>

#include <asio/connect.hpp>

TSocketTcp::TSocketTcp(TNetworkTiming timing) : TSocketAction(timing, kBlockSize) {}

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
        logTransport(3, "TCP handler link to " + getAddress() + ":" + std::to_string(getPort()) +
                            " not opened: " + result.message());
        return false;
    }
    m_socket.non_blocking(true, ec);
    m_descriptor = m_socket.native_handle();
    m_peerClosed = false;
    return !ec;
}

bool TSocketTcp::isOpen() const {
    if (!m_socket.is_open() || m_peerClosed.load()) return false;
    // The peer's end (or a reset) may be here before the reader looks; a write would still be
    // taken then, though nobody reads it.
    pollfd p{m_descriptor, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) m_peerClosed = true;
    return !m_peerClosed.load();
}

ANetworkAction::Received TSocketTcp::receive(char* buffer, std::size_t& count) {
    asio::error_code ec;
    count = m_socket.receive(asio::buffer(buffer, kBlockSize), 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted)
        return Received::Nothing;
    if (ec || count == 0) {
        // The handler machine closed the connection; the transport does not reconnect.
        m_peerClosed = true;
        logTransport(1, "TCP handler link closed: " + (ec ? ec.message() : std::string("end of stream")));
        return Received::End;
    }
    return Received::Block;
}

bool TSocketTcp::sendBytes(const char* data, std::size_t length) {
    return writeAllWithin(m_socket.native_handle(), data, length, m_timing.sendTimeout);
}
