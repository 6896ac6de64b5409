#include "handler/plugins/ostrel/rs232.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "handler/plugins/network_action.h"
#include "handler/plugins/ostrel/serial_line.h"
#include "platform/station_reach.h"
#include "platform/usb_topology.h"

TRs232::TRs232(TSerialTiming timing, std::string devRoot)
    : AAction(kTextOstrel), m_timing(timing), m_devRoot(std::move(devRoot)), m_buffer(kBlockSize + 1) {}

TRs232::~TRs232() { closePort(); }

int TRs232::SetParameter(int code, void* data, int length) {
    if (code == kConfigFile) {
        m_settings = handler_plugin::loadSerialSettings(static_cast<const char*>(data));
        return 0;
    }
    if (code == kSendText) {
        if ((data == nullptr && length > 0) || length < 0) return kPluginSendFailed;
        return writeBytes(static_cast<const char*>(data), static_cast<std::size_t>(length));
    }
    return AAction::SetParameter(code, data, length);
}

int TRs232::Enable(int on) {
    if (on == 0) {
        closePort();
        return 0;
    }
    return openPort() ? 0 : kPluginSendFailed;
}

std::string TRs232::portPath() const {
    const std::string name = platform::ttyNameForComNumber(m_settings.comPort);
    return name.empty() ? std::string() : m_devRoot + "/" + name;
}

std::string TRs232::lineName() const { return "RS-232 handler link on COM" + std::to_string(m_settings.comPort); }

bool TRs232::isOpen() const {
    std::lock_guard<std::mutex> guard(m_portLock);
    return m_port.is_open();
}

bool TRs232::fail(int code, const std::string& why) {
    m_lastError = code;
    logTransport(3, lineName() + ": " + why);
    closePort();
    return false;
}

bool TRs232::openPort() {
    // Open, or being opened again by its reader after a hang-up.
    if (m_reader.running()) return true;
    int code = 0;
    std::string why;
    bool opened = false;
    {
        std::lock_guard<std::mutex> guard(m_portLock);
        opened = openLine(code, why);
    }
    if (!opened) return fail(code, why);
    try {
        m_reader.start([this] { readerLoop(); });
    } catch (const std::exception& e) {
        return fail(kReaderNotStarted, e.what());
    }
    return true;
}

bool TRs232::openLine(int& code, std::string& why) {
    if (m_port.is_open()) return true;
    const auto failed = [&](int failure, std::string words) {
        code = failure;
        why = std::move(words);
        closeLine();
        return false;
    };
    const std::string path = portPath();
    if (path.empty()) return failed(kPortNotOpened, "no such serial port");
    // Opened here rather than by the port object, which would set the line up on its own.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return failed(kPortNotOpened, path + " not opened: " + std::strerror(errno));
    // The port a setting names: on a station whose settings others may write, one the station's
    // group may use (platform/station_reach.h).
    struct stat node {};
    if (const auto reach = platform::stationReach();
        reach && (::fstat(fd, &node) != 0 || !reach->may(node, platform::StationReach::Need::Read) ||
                  !reach->may(node, platform::StationReach::Need::Write))) {
        ::close(fd);
        return failed(kPortNotOpened, reach->refusal(path, node, platform::StationReach::Need::Write));
    }
    asio::error_code ec;
    m_port.assign(fd, ec);
    if (ec) {
        ::close(fd);
        return failed(kPortNotOpened, path + " not opened: " + ec.message());
    }
    ::ioctl(fd, TIOCEXCL);  // no sharing

    std::string problem;
    if (!setSerialTimeouts(fd, &problem)) return failed(kTimeoutsNotSet, problem);
    TSerialLineSettings held;
    TSerialFlowControl flow;
    if (!readSerialLine(fd, held, flow)) m_lastError = kSettingsNotRead;
    const TSerialLineSettings wanted{m_settings.baudRate, m_settings.byteSize, m_settings.parity,
                                     m_settings.stopBits};
    if (!applySerialLine(fd, wanted, &problem)) return failed(kSettingsNotApplied, problem);
    ::tcflush(fd, TCIOFLUSH);
    try {
        m_sender.start(fd, sendLine());
    } catch (const std::exception& e) {
        return failed(kReaderNotStarted, e.what());
    }
    return true;
}

void TRs232::closePort() {
    // The reader leaves the port first; it takes the port's lock only to open it again.
    m_reader.stop();
    std::lock_guard<std::mutex> guard(m_portLock);
    closeLine();
}

void TRs232::closeLine() {
    // The writer leaves the port before it closes.
    if (const std::size_t left = m_sender.stop().size())
        logTransport(3, lineName() + ": " + std::to_string(left) + " replies still waiting for the line not sent: the port closed");
    asio::error_code ec;
    if (m_port.is_open()) {
        ::ioctl(m_port.native_handle(), TIOCNXCL);  // others may open the line again
        m_port.close(ec);
    }
}

int TRs232::writeBytes(const char* data, std::size_t length) {
    // Never on a port the reader is closing or opening again.
    std::lock_guard<std::mutex> guard(m_portLock);
    if (!m_port.is_open()) return kPluginSendFailed;
    // What the handler machine is sending meanwhile stays on the line for the reader: a command
    // that crosses a reply is read and answered like any other.
    switch (m_sender.push(data, length)) {
    case TSendQueue::Taken::Sent:
    case TSendQueue::Taken::Queued: return 0;
    case TSendQueue::Taken::Refused: return kPluginSendFailed;  // said once, when the line stalled
    case TSendQueue::Taken::Failed: break;
    }
    logTransport(3, lineName() + ": " + std::to_string(length) + " bytes not written");
    return kPluginSendFailed;
}

TSendQueue::Line TRs232::sendLine() {
    const std::string line = lineName();
    TSendQueue::Line out;
    out.write = [this](const char* data, std::size_t length, std::size_t& taken) {
        return TSendQueue::writeNow(m_port.native_handle(), data, length, taken);
    };
    out.failed = [this, line](const std::string& text) {
        logTransport(3, line + ": \"" + text + "\" not written: the line failed");
        reportUndelivered(text.data(), text.size());
    };
    out.stalled = [this, line](bool stalled, std::size_t waiting) {
        if (stalled)
            logTransport(3, line + ": the line has taken nothing for " + std::to_string(m_timing.writeTimeout.count()) +
                                " ms; " + std::to_string(waiting) + " replies wait for it, and further ones are not sent " +
                                "until it takes them (at most " + std::to_string(TSendQueue::kMaxTexts) + " wait)");
        else
            logTransport(1, line + ": the line takes replies again");
    };
    return out;
}

bool TRs232::waitBytesRead(std::uint64_t count, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> guard(m_readLock);
    return m_readChanged.wait_for(guard, bound, [&] { return m_bytesRead >= count; });
}

void TRs232::readerLoop() {
    using Clock = std::chrono::steady_clock;
    // The port was purged when it opened; bytes that came since are the handler's. The port
    // changes only here (opened again after a hang-up), so the reader reads it without the lock.
    int fd = m_port.native_handle();
    std::size_t count = 0;
    // A block ends a set time after its first byte, not after a silence: a handler that polls
    // more often than that would otherwise never be heard until it stopped. A text cut at a
    // block's end is joined again by the owner.
    Clock::time_point blockEnds;
    auto deliverBlock = [&] {
        if (count > 0) deliver(m_buffer.data(), count);
        count = 0;
    };
    TReopens reopens;
    for (;;) {
        auto timeout = std::chrono::milliseconds(-1);
        if (count > 0) {
            timeout = std::chrono::ceil<std::chrono::milliseconds>(blockEnds - Clock::now());
            if (timeout.count() < 0) timeout = std::chrono::milliseconds(0);
        }
        switch (m_reader.waitReadable(fd, timeout)) {
        case TReaderControl::Wait::Stopped: return;
        case TReaderControl::Wait::Timeout: deliverBlock(); continue;
        case TReaderControl::Wait::Ready: break;
        }
        const ssize_t n = ::read(fd, m_buffer.data() + count, kBlockSize - count);
        if (n > 0) {
            {
                std::lock_guard<std::mutex> guard(m_readLock);
                m_bytesRead += static_cast<std::uint64_t>(n);
                m_readChanged.notify_all();
            }
            if (count == 0) blockEnds = Clock::now() + m_timing.blockTime;
            count += static_cast<std::size_t>(n);
            if (count == kBlockSize || Clock::now() >= blockEnds) deliverBlock();
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        // The line is gone (an adapter unplugged, the far end of a pseudo-terminal closed): the
        // dead port is closed, and a port bound again at its node is opened.
        deliverBlock();
        if (!reopenAfterHangUp(reopens)) return;
        fd = m_port.native_handle();
    }
}

bool TRs232::reopenAfterHangUp(TReopens& reopens) {
    using Clock = std::chrono::steady_clock;
    {
        std::lock_guard<std::mutex> guard(m_portLock);
        closeLine();
    }
    const int tries = std::max(m_timing.reopenTries, 0);
    const std::chrono::milliseconds longest = std::max(m_timing.reopenLongest, m_timing.reopenFirst);
    const auto seconds = [](std::chrono::milliseconds pause) {
        if (pause < std::chrono::seconds(1)) return std::to_string(pause.count()) + " ms";
        char text[32];
        std::snprintf(text, sizeof text, "%.1f s", double(pause.count()) / 1000.0);
        return std::string(text);
    };
    const std::string port = "the serial port COM" + std::to_string(m_settings.comPort);
    if (reopens.tries > 0 && Clock::now() - reopens.openedAt < longest) {
        logTransport(3, lineName() + " hung up again " +
                            seconds(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - reopens.openedAt)) +
                            " after it was opened again: the port is closed, and the tries go on");
    } else {
        reopens = TReopens{0, m_timing.reopenFirst, {}};
        logTransport(3, lineName() + " hung up: the port is closed and opened again, at most " + std::to_string(tries) +
                            " tries, the first in " + seconds(reopens.pause));
    }
    while (reopens.tries < tries) {
        const int attempt = ++reopens.tries;
        const std::string tried = "try " + std::to_string(attempt) + " of " + std::to_string(tries);
        reportLink(false, port + " hung up; opening it again (" + tried + " in " + seconds(reopens.pause) + ")");
        if (!m_reader.pause(reopens.pause)) return false;  // disabled meanwhile
        reopens.pause = std::min(reopens.pause * 2, longest);
        int code = 0;
        std::string why;
        bool opened = false;
        {
            std::lock_guard<std::mutex> guard(m_portLock);
            opened = openLine(code, why);
        }
        if (opened) {
            reopens.openedAt = Clock::now();
            logTransport(1, lineName() + " opened again (" + tried + "): the handler machine is heard again");
            reportLink(true, port + " opened again");
            return true;
        }
        m_lastError = code;
        logTransport(3, lineName() + ": not opened again (" + tried + "): " + why +
                            (reopens.tries < tries ? "; next try in " + seconds(reopens.pause) : std::string()));
    }
    const std::string given = port + " hung up and did not open again in " + std::to_string(tries) +
                              " tries: the link stays down; put its adapter back, then start the program again";
    logTransport(3, lineName() + ": " + given);
    reportLink(false, given);
    return false;
}
