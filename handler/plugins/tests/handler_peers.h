#pragma once
// The handler machine's end of each transport, for tests that drive a whole link: a TCP server,
// a UDP peer and the far end of a pseudo-terminal line, each behind one interface.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "transport_test_support.h"

namespace transport_test {

// The handler machine's end of one transport.
class Peer {
public:
    virtual ~Peer() = default;
    virtual int catalog() const = 0;
    // The AUTO_HANDLER keys that lead the plug-in here.
    virtual std::string settings() const = 0;
    // After the link started: the transport is there (connected, port learnt) and has greeted.
    virtual std::string greeting() = 0;
    virtual void send(const std::string& bytes) = 0;
    // The next reply of `length` bytes.
    virtual std::string reply(std::size_t length) = 0;
    // No further reply within `quiet`.
    virtual bool silent(std::chrono::milliseconds quiet) = 0;
    // The handler machine goes away: closes the connection, its port or its end of the line.
    virtual void goAway() = 0;
};

class TcpPeer : public Peer {
public:
    int catalog() const override { return 1; }
    std::string settings() const override { return "IP=127.0.0.1\r\nPORT=" + std::to_string(server_.port()) + "\r\n"; }
    std::string greeting() override { return server_.accept() ? server_.receive(7) : "<no connection>"; }
    void send(const std::string& bytes) override { server_.send(bytes); }
    std::string reply(std::size_t length) override { return server_.receive(length); }
    bool silent(std::chrono::milliseconds quiet) override { return server_.silent(quiet); }
    // As a handler machine ends its connection: its end of the stream, no reset.
    void goAway() override { server_.close(); }

private:
    FakeTcpHandler server_;
};

class UdpPeer : public Peer {
public:
    int catalog() const override { return 2; }
    std::string settings() const override { return "IP=127.0.0.1\r\nPORT=" + std::to_string(peer_.port()) + "\r\n"; }
    std::string greeting() override { return peer_.receive(); }
    void send(const std::string& bytes) override { peer_.sendTo(peer_.peerPort(), bytes); }
    std::string reply(std::size_t) override { return peer_.receive(); }
    bool silent(std::chrono::milliseconds quiet) override { return peer_.receive(quiet) == "<none>"; }
    void goAway() override { peer_.close(); }

private:
    FakeUdpHandler peer_;
};

class SerialPeer : public Peer {
public:
    explicit SerialPeer(const std::filesystem::path& devRoot)
        : devRoot_(devRoot), line_(std::make_unique<PtyLine>(devRoot)) {}
    int catalog() const override { return 3; }
    std::string settings() const override {
        return "COM_PORT=" + std::to_string(PtyLine::kComPort) + "\r\nBAUD_RATE=115200\r\nBYTE_SIZE=8\r\n";
    }
    std::string greeting() override { return line_->receive(7); }
    void send(const std::string& bytes) override { line_->send(bytes); }
    std::string reply(std::size_t length) override { return line_->receive(length); }
    bool silent(std::chrono::milliseconds quiet) override { return !waitReadable(line_->master(), quiet); }
    // As an adapter pulled: the line hangs up and its node goes.
    void goAway() override { line_->unplug(); }
    // The adapter put back: a new line at the same node.
    void comeBack() { line_ = std::make_unique<PtyLine>(devRoot_); }

private:
    std::filesystem::path devRoot_;
    std::unique_ptr<PtyLine> line_;
};

enum class Transport { Tcp, Udp, Serial };

inline std::unique_ptr<Peer> makePeer(Transport transport, const std::filesystem::path& devRoot) {
    switch (transport) {
    case Transport::Tcp: return std::make_unique<TcpPeer>();
    case Transport::Udp: return std::make_unique<UdpPeer>();
    case Transport::Serial: break;
    }
    return std::make_unique<SerialPeer>(devRoot);
}

inline const char* transportName(Transport transport) {
    switch (transport) {
    case Transport::Tcp: return "Tcp";
    case Transport::Udp: return "Udp";
    case Transport::Serial: break;
    }
    return "Serial";
}

}  // namespace transport_test
