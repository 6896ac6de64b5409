#pragma once
// The TCP transport: a client of the handler machine's address and port. Bytes go out exactly
// as the host gives them and come in as the network delivers them, at most 260 per block. An
// answer the handler machine has no room for waits in the send queue, whole and in order.
//
// The handler machine's end of its stream ends the reader, not the connection: a handler that
// shut down only its sending side still reads, and gets every later answer. Sends fail (and are
// logged) once the network reports the connection broken: a reset, or a handler that closed the
// connection altogether refusing what it is sent. A text the network took but the handler
// machine had not acknowledged when the connection broke did not reach it: it is logged and
// reported to the owner (WM_HANDLER_UNDELIVERED); so is the first answer to a handler that
// closed, refused only once it went out. After the end of the stream the reader thread stays to
// watch for that break, until the transport is disabled. The transport never reconnects on its own.
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "handler/plugins/network_action.h"

class TSocketTcp final : public TSocketAction<asio::ip::tcp::socket> {
public:
    static constexpr const char* kClassName = "TSocketTcp";
    static constexpr std::size_t kBlockSize = 260;
    // Texts kept until the handler machine acknowledged them; the oldest go beyond this.
    static constexpr std::size_t kUnacknowledgedMax = 64;

    explicit TSocketTcp(TNetworkTiming timing = {});
    ~TSocketTcp() override;

protected:
    bool openConnection() override;
    bool isOpen() override;
    Received receive(char* buffer, std::size_t& count) override;
    void readerEnded() override;
    TSendQueue::Write writeSome(const char* data, std::size_t length, std::size_t& taken) override;
    void textWritten(const std::string& text) override;
    void textFailed(const std::string& text) override;
    const char* kind() const override { return "TCP"; }

private:
    // Whether the network reports the connection broken; the texts the break lost are reported
    // then (once).
    bool broken();
    void reportLost();
    void reportLost(const std::string& bytes);
    // Bytes of the connection the handler machine has acknowledged. Under m_sentLock.
    std::uint64_t acknowledged() const;
    // Forgets the texts the handler machine has acknowledged. Under m_sentLock.
    void dropAcknowledged();

    struct Sent {
        std::string bytes;
        std::uint64_t end;  // bytes written on the connection up to its end
    };
    int m_descriptor = -1;  // the connection's socket, set before the reader starts
    // Between the owner's sends and the reader's look at a break.
    std::mutex m_sentLock;
    std::deque<Sent> m_unacknowledged;
    std::uint64_t m_written = 0;
    bool m_lostReported = false;
    bool m_endOfStream = false;  // reader thread only
};
