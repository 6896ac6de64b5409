#pragma once
// What the TCP and UDP transports share: the settings of code 11, sending on code 22 through a
// send queue (the owner's thread never waits for the handler machine), Enable that opens or
// closes only on a change, and the reader thread that waits for data (a polled transport first
// waits the poll interval) and hands every block waiting to the owner, one by one and in order.
// A tick reads what the system holds at memory speed, so a handler is heard soon after megabytes
// of noise; it reads only what the owner has room for (the rest waits in the system) and ends
// after a bounded time, so a flood keeps neither the owner's thread nor the tick going. What the
// reader drops or refuses is counted and said in one line at most each tally interval. A disable
// (and the destructor) stops and joins the reader and the writer before the socket closes.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "handler/plugins/action.h"
#include "handler/plugins/reader_control.h"
#include "handler/plugins/send_queue.h"

class TSystemLogger;

struct TNetworkTiming {
    // A polled transport's wait before every look at its socket; one that reads as data comes
    // has none.
    std::chrono::milliseconds pollInterval{500};
    std::chrono::milliseconds connectTimeout{3000};
    // A handler that has read nothing this long while answers wait for it is said once.
    std::chrono::milliseconds sendTimeout{2000};
    // The longest a tick reads; what still waits then is read at the next tick.
    std::chrono::milliseconds tickReading{500};
    // What a reader dropped or refused is said this long after the first of it, in one line.
    std::chrono::milliseconds tallyInterval{500};
};

// What a reader dropped or refused since its last line. A count more is a member, a row of
// words() and a term of empty().
struct TReaderTally {
    // Datagrams of one sender that is not the handler.
    struct Sender {
        std::uint32_t address = 0;  // IPv4, host order
        std::uint16_t port = 0;
        std::uint64_t datagrams = 0;
        std::uint64_t bytes = 0;
    };
    // Senders counted each by itself; the datagrams of any further one are counted together, so
    // a spray of senders grows neither the line nor the memory.
    static constexpr std::size_t kSendersNamed = 4;

    std::vector<Sender> strangers;  // the first kSendersNamed senders, in the order they came
    Sender otherStrangers;          // every further sender's datagrams (no address)
    std::uint64_t oversize = 0;     // datagrams longer than a block
    std::uint64_t refused = 0;      // datagrams the handler's port refused
    std::uint64_t systemDrops = 0;  // datagrams the system dropped before they were read

    // A datagram of `bytes` from a sender that is not the handler.
    void stranger(std::uint32_t address, std::uint16_t port, std::uint64_t bytes);
    bool empty() const { return strangers.empty() && oversize == 0 && refused == 0 && systemDrops == 0; }
    // "3 datagrams not from the handler dropped: 2 (80 bytes) from 10.0.0.9:4000, 1 (12 bytes)
    // from 10.0.0.8:5000; 1 datagram longer than a block dropped".
    std::string words() const;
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
    // Test aid: answers waiting for the handler machine to make room.
    std::size_t answersWaiting() const { return m_sender.waiting(); }

    // A reader whose owner has no room for a block looks again after this.
    static constexpr std::chrono::milliseconds kRoomPause{2};

protected:
    // Polled: the reader looks at its socket each poll interval (data that come meanwhile wait in
    // the system). AsItComes: it waits on the socket and reads what comes at once, for a
    // transport whose data the system drops when they wait too long.
    enum class Cadence { Polled, AsItComes };
    // Block: `count` bytes for the owner. Skipped: what was read is no block (not the handler's,
    // too long, a refusal); more may wait. Nothing: nothing waits now. End: the reader ends.
    enum class Received { Block, Skipped, Nothing, End };

    ANetworkAction(TNetworkTiming timing, std::size_t blockSize, Cadence cadence);
    // Derived classes call this in their destructor, while their socket still exists.
    void shutDown();

    virtual bool openConnection() = 0;
    virtual void closeConnection() = 0;
    virtual bool isOpen() = 0;
    virtual int nativeHandle() = 0;
    // One non-blocking receive into `buffer` (room for blockSize bytes). End ends the reader.
    virtual Received receive(char* buffer, std::size_t& count) = 0;
    // On the reader thread, once everything that waited at a tick has been read (up to the bound).
    virtual void tickRead() {}
    // Counts into the reader's tally, from any thread.
    template <typename Count>
    void tally(Count count) {
        std::lock_guard<std::mutex> guard(m_tallyLock);
        if (m_tally.empty()) m_tallyFrom = std::chrono::steady_clock::now();
        count(m_tally);
    }
    // On the reader thread, after the receive that ended it; it returns once its work is done or
    // the reader is told to stop.
    virtual void readerEnded() {}
    // On the reader thread: waits until the network reports the connection broken (true) or the
    // reader is told to stop (false).
    bool waitConnectionBroken();
    // One write that does not wait (see TSendQueue::Line), on the owner's or the writer's thread.
    virtual TSendQueue::Write writeSome(const char* data, std::size_t length, std::size_t& taken) = 0;
    // A text the network took whole; one waiting that could not be written (after it was taken
    // for sending: the owner is told).
    virtual void textWritten(const std::string&) {}
    virtual void textFailed(const std::string& text) = 0;
    // "TCP" or "UDP", for the log.
    virtual const char* kind() const = 0;

    const TNetworkTiming m_timing;

private:
    void readerLoop();
    // Reads and hands on what waits, until nothing does or `until` has come. False when the
    // reader ends.
    bool readTick(std::chrono::steady_clock::time_point until);
    // Waits until the owner has room for a block: true then, false when `until` has come or the
    // reader is told to stop.
    bool waitForRoom(std::chrono::steady_clock::time_point until);
    // The tally in one line, when it holds anything and its interval has passed (or `now`).
    void sayTally(bool now);
    // How long the reader may wait before the tally is due (negative: nothing is counted).
    std::chrono::milliseconds untilTallyDue();
    void stopSending();

    const std::size_t m_blockSize;
    const Cadence m_cadence;
    std::string m_address;
    std::uint16_t m_port = 0;
    bool m_enabled = false;
    bool m_notConnectedSaid = false;  // owner's thread
    TReaderControl m_reader;
    std::vector<char> m_buffer;  // reader thread only
    std::atomic<std::uint64_t> m_ticksRead{0};
    std::mutex m_tallyLock;
    TReaderTally m_tally;
    std::chrono::steady_clock::time_point m_tallyFrom;  // the tally's first count
    TSendQueue m_sender{m_timing.sendTimeout};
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

// Logs one line of a transport to the system log.
void logTransport(int level, const std::string& text);
// The plug-in library's own system log, "log" in the program folder from its first line on.
TSystemLogger& transportLogger();
