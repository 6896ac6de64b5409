#pragma once
// The UDP transport: datagrams to and from the handler machine's address and port. One
// datagram is one block, read as it comes: a reader that looked only now and then would leave a
// burst beyond the socket's receive queue to the system to drop, the handler's datagrams among
// it. A datagram from anyone else (counted by sender), or longer than a block, is logged and
// dropped, and a refusal of the handler's port is logged with the datagram refused and reported
// to the owner (WM_HANDLER_UNDELIVERED); none of them is taken for data or ends the reader.
// Datagrams the system dropped because the socket's receive queue was full are logged with how
// many, at the tick that reads past them.
#include <asio/ip/udp.hpp>

#include "handler/plugins/network_action.h"

class TSocketUdp final : public TSocketAction<asio::ip::udp::socket> {
public:
    static constexpr const char* kClassName = "TSocketUdp";
    static constexpr std::size_t kBlockSize = 1024;
    // The receive queue asked for: room for a burst of a few thousand commands while the owner
    // has no room for them (the system may grant less, net.core.rmem_max).
    static constexpr int kReceiveQueue = 1 << 20;

    explicit TSocketUdp(TNetworkTiming timing = {});
    ~TSocketUdp() override;

    // The local port the transport sends from (0 while closed).
    std::uint16_t localPort() const;

protected:
    bool openConnection() override;
    Received receive(char* buffer, std::size_t& count) override;
    void tickRead() override;
    TSendQueue::Write writeSome(const char* data, std::size_t length, std::size_t& taken) override;
    void textFailed(const std::string& text) override;
    const char* kind() const override { return "UDP"; }

private:
    void drainErrors();

    asio::ip::udp::endpoint m_peer;
    int m_sendError = 0;  // of the last write that failed; under the send queue's lock
    std::uint32_t m_dropsLogged = 0;  // the socket's drop count last logged; reader thread only
};
