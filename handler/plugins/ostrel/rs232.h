#pragma once
// The RS-232 transport: the serial port COMn of AUTO_HANDLER COM_PORT (the fixed COM numbering
// of this machine's serial nodes) with the section's speed, byte size, parity and stop bits. The
// reader hands every block to the owner the block time after its first byte, or when it is full,
// so a handler that never leaves the line quiet is heard all the same. A write leaves the input
// alone: what the handler machine sends while a reply goes out is read like anything else. Replies go out through a send queue: the
// owner's thread never waits for a line that takes nothing (flow control held off).
//
// A line that hangs up (a USB serial adapter pulled, the far end of a pseudo-terminal closed) is
// closed at once and opened again by the reader, after a pause that doubles from try to try up to
// a longest one, a bounded number of times; each try is logged, and the owner is told the link is
// down (WM_HANDLER_LINK) until a try opens it, or for good once the tries are spent. Replies
// meanwhile are refused (the port is closed). A line that hangs up again right after it opened
// spends the same tries.
#include <asio/io_context.hpp>
#include <asio/serial_port.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "handler/plugins/action.h"
#include "handler/plugins/plugin_config.h"
#include "handler/plugins/reader_control.h"
#include "handler/plugins/send_queue.h"

struct TSerialTiming {
    std::chrono::milliseconds blockTime{1000};     // a block ends this long after its first byte
    // A line that has taken nothing this long while replies wait for it is said once.
    std::chrono::milliseconds writeTimeout{2000};
    // After a hang-up: the pause before the first try to open the port again, the longest pause
    // (each one doubles the last), and how many tries are made.
    std::chrono::milliseconds reopenFirst{500};
    std::chrono::milliseconds reopenLongest{30000};
    int reopenTries = 20;
};

class TRs232 final : public AAction {
public:
    static constexpr const char* kClassName = "TRs232";
    static constexpr std::size_t kBlockSize = 1024;
    // Last-error codes of opening.
    static constexpr int kPortNotOpened = 11001;
    static constexpr int kSettingsNotRead = 11003;
    static constexpr int kSettingsNotApplied = 11004;
    static constexpr int kReaderNotStarted = 11005;
    static constexpr int kTimeoutsNotSet = 11006;

    // `devRoot`: the folder of the serial nodes.
    explicit TRs232(TSerialTiming timing = {}, std::string devRoot = "/dev");
    ~TRs232() override;

    int GetName(char*) override { return 0; }
    // Code 11 reads the settings, code 22 writes the bytes (-5000 when not written); every other
    // code goes to the base, which keeps the text under code 3.
    int SetParameter(int code, void* data, int length) override;
    // Nonzero opens the port (open already: success), zero closes it; -5000 when it does not open.
    int Enable(int on) override;

    int getLastError() const { return m_lastError.load(); }
    const handler_plugin::TSerialSettings& getSettings() const { return m_settings; }
    bool isOpen() const;
    // The node COMn names under the dev root; empty when n names none.
    std::string portPath() const;
    // Test aid: true when the reader has ended (or none runs) within the bound.
    bool waitReaderEnded(std::chrono::milliseconds bound) { return m_reader.waitEnded(bound); }
    // Test aid: replies waiting for the line to take them.
    std::size_t repliesWaiting() const { return m_sender.waiting(); }
    // Test aid: true when the reader has taken at least `count` bytes off the line within the bound.
    bool waitBytesRead(std::uint64_t count, std::chrono::milliseconds bound);

private:
    bool openPort();
    void closePort();
    // Opens the node and sets the line up, and starts the send queue on it; no reader starts.
    // False (the port closed again, `code` and `why` saying what failed) when it does not open.
    // Under m_portLock.
    bool openLine(int& code, std::string& why);
    // Stops the send queue and closes the port. Under m_portLock.
    void closeLine();
    int writeBytes(const char* data, std::size_t length);
    TSendQueue::Line sendLine();
    void readerLoop();
    // The tries after hang-ups. A line that hangs up again soon after it was opened again (within
    // the longest pause) goes on with the same tries and pauses: one that keeps hanging up is
    // given up all the same, never tried again and again at the shortest pause.
    struct TReopens {
        int tries = 0;
        std::chrono::milliseconds pause{0};
        std::chrono::steady_clock::time_point openedAt;
    };
    // On the reader, after a hang-up: closes the port and opens it again (see above); true once
    // it is open again, false when the tries are spent or the reader is told to stop.
    bool reopenAfterHangUp(TReopens& reopens);
    bool fail(int code, const std::string& why);
    std::string lineName() const;

    const TSerialTiming m_timing;
    const std::string m_devRoot;
    handler_plugin::TSerialSettings m_settings;
    std::atomic<int> m_lastError{0};
    // Opening and closing the port (the owner's thread, the reader reopening it) and writing to it.
    mutable std::mutex m_portLock;
    asio::io_context m_io;
    asio::serial_port m_port{m_io};
    TReaderControl m_reader;
    TSendQueue m_sender{m_timing.writeTimeout};
    std::vector<char> m_buffer;  // reader thread only
    std::mutex m_readLock;
    std::condition_variable m_readChanged;
    std::uint64_t m_bytesRead = 0;
};
