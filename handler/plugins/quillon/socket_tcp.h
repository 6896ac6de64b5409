#pragma once
// The TCP transport: a client of the handler machine's address and port. Bytes go out exactly
// as the host gives them and come in as the network delivers them, at most 260 per block.
// A connection the handler machine closed counts as closed from the moment its end arrives,
// whether or not the reader has seen it yet: every later send fails (and is logged) instead of
// going into a socket nobody reads. The transport never reconnects on its own.
#include <asio/ip/tcp.hpp>

#include <atomic>

#include "handler/plugins/network_action.h"

class TSocketTcp final : public TSocketAction<asio::ip::tcp::socket> {
public:
    static constexpr const char* kClassName = "TSocketTcp";
    static constexpr std::size_t kBlockSize = 260;

    explicit TSocketTcp(TNetworkTiming timing = {});
    ~TSocketTcp() override;

protected:
    bool openConnection() override;
    bool isOpen() const override;
    Received receive(char* buffer, std::size_t& count) override;
    bool sendBytes(const char* data, std::size_t length) override;
    const char* kind() const override { return "TCP"; }

private:
    int m_descriptor = -1;  // the connection's socket, for the look at its state
    mutable std::atomic<bool> m_peerClosed{false};
};
