#pragma once
// What the TCP and UDP transports share: the settings of code 11, sending on code 22, Enable
// that opens or closes only on a change, and the reader thread that waits the poll interval,
// then for data, and hands every block waiting to the owner, one by one and in order. A disable
// (and the destructor) stops and joins the reader before the socket closes.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "handler/plugins/action.h"
#include "handler/plugins/reader_control.h"

class TSystemLogger;

struct TNetworkTiming {
    std::chrono::milliseconds pollInterval{500};   // wait before every receive
    std::chrono::milliseconds connectTimeout{3000};
    std::chrono::milliseconds sendTimeout{2000};    // a send the network does not take in time fails
};

class ANetworkAction : public AAction {
public:
    int SetParameter(int code, void* data, int length) override;
    // Acts only when the state changes: opens the connection and starts the reader (-5001 when
    // the connection does not open; the action stays enabled), or stops the reader and closes.
    int Enable(int on) override;
    int GetName(char*) override { return 0; }

    bool isEnabled() const { return m_enabled; }
    const std::string& getAddress() const { return m_address; }
    std::uint16_t getPort() const { return m_port; }
    // "<address>:<port>", as the log names the handler machine.
    std::string peerName() const { return m_address + ":" + std::to_string(m_port); }
    // Test aids: true when the reader has ended (or none runs) within the bound; when it reads
    // no more (a TCP reader that saw the handler's end of stream still watches the connection).
    bool waitReaderEnded(std::chrono::milliseconds bound) { return m_reader.waitEnded(bound); }
    bool waitReadingEnded(std::chrono::milliseconds bound) { return m_reader.waitReadingEnded(bound); }
    // Test aid: the ticks at which the reader found something to read.
    std::uint64_t ticksRead() const { return m_ticksRead.load(); }

protected:
    // Block: `count` bytes for the owner. Skipped: what was read is no block (not the handler's,
    // too long, a refusal); more may wait. Nothing: nothing waits now. End: the reader ends.
    enum class Received { Block, Skipped, Nothing, End };

    ANetworkAction(TNetworkTiming timing, std::size_t blockSize);
    // Derived classes call this in their destructor, while their socket still exists.
    void shutDown();

    virtual bool openConnection() = 0;
    virtual void closeConnection() = 0;
    virtual bool isOpen() = 0;
    virtual int nativeHandle() = 0;
    // One non-blocking receive into `buffer` (room for blockSize bytes). End ends the reader.
    virtual Received receive(char* buffer, std::size_t& count) = 0;
    // On the reader thread, once everything that waited at a tick has been read.
    virtual void tickRead() {}
    // On the reader thread, after the receive that ended it; it returns once its work is done or
    // the reader is told to stop.
    virtual void readerEnded() {}
    // On the reader thread: waits until the network reports the connection broken (true) or the
    // reader is told to stop (false).
    bool waitConnectionBroken();
    virtual bool sendBytes(const char* data, std::size_t length) = 0;
    // "TCP" or "UDP", for the log.
    virtual const char* kind() const = 0;

    const TNetworkTiming m_timing;

private:
    void readerLoop();

    const std::size_t m_blockSize;
    std::string m_address;
    std::uint16_t m_port = 0;
    bool m_enabled = false;
    TReaderControl m_reader;
    std::vector<char> m_buffer;  // reader thread only
    std::atomic<std::uint64_t> m_ticksRead{0};
};

// The socket of a transport and the context Asio runs its connect in.
template <typename Socket>
class TSocketAction : public ANetworkAction {
protected:
    using ANetworkAction::ANetworkAction;

    void closeConnection() override {
        asio::error_code ec;
        if (m_socket.is_open()) m_socket.close(ec);
    }
    bool isOpen() override { return m_socket.is_open(); }
    int nativeHandle() override { return m_socket.native_handle(); }

    asio::io_context m_io;
    Socket m_socket{m_io};
};

// Writes every byte to a non-blocking descriptor (a socket or a serial line), waiting for room at
// most `timeout` in all; `written` (when given) gets the count taken, also when it fails.
bool writeAllWithin(int fd, const char* data, std::size_t length, std::chrono::milliseconds timeout,
                    std::size_t* written = nullptr);
// Logs one line of a transport to the system log.
void logTransport(int level, const std::string& text);
// The plug-in library's own system log, "log" in the program folder from its first line on.
TSystemLogger& transportLogger();
