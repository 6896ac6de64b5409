#pragma once
// The TCP transport: a client of the handler machine's address and port. Bytes go out exactly
// as the host gives them and come in as the network delivers them, at most 260 per block.
#include <asio/ip/tcp.hpp>

#include "handler/plugins/network_action.h"

class TSocketTcp final : public TSocketAction<asio::ip::tcp::socket> {
public:
    static constexpr const char* kClassName = "TSocketTcp";
    static constexpr std::size_t kBlockSize = 260;

    explicit TSocketTcp(TNetworkTiming timing = {});
    ~TSocketTcp() override;

protected:
    bool openConnection() override;
    Received receive(char* buffer, std::size_t& count) override;
    bool sendBytes(const char* data, std::size_t length) override;
    const char* kind() const override { return "TCP"; }
};
