#pragma once
// What the transport tests stand on: an owner that records every block it is sent, and fake
// handler peers on loopback (a TCP server, a UDP peer) and on a pseudo-terminal pair. Waits are
// on conditions with a bound.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/message_target.h"
#include "platform/window_messages.h"

namespace transport_test {

using namespace std::chrono_literals;
constexpr auto kBound = 10s;

// The owner window of a transport: keeps each WM_HANDLER_RECEIVED block by its count and checks
// the zero after it, and keeps the bytes of each WM_HANDLER_UNDELIVERED.
class RecordingOwner {
public:
    RecordingOwner() : target_{this, &RecordingOwner::post, &RecordingOwner::send} {}
    MessageTarget* target() { return &target_; }

    std::vector<std::string> blocks() {
        std::lock_guard<std::mutex> guard(lock_);
        return blocks_;
    }
    // When each block came, in the order of blocks().
    std::vector<std::chrono::steady_clock::time_point> arrivals() {
        std::lock_guard<std::mutex> guard(lock_);
        return arrivals_;
    }
    bool waitForBlocks(std::size_t count, std::chrono::milliseconds bound = kBound) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, bound, [&] { return blocks_.size() >= count; });
    }
    // All bytes received so far, joined.
    std::string joined() {
        std::lock_guard<std::mutex> guard(lock_);
        std::string all;
        for (const auto& b : blocks_) all += b;
        return all;
    }
    bool waitForBytes(std::size_t count, std::chrono::milliseconds bound = kBound) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, bound, [&] { return bytes_ >= count; });
    }
    std::size_t bytes() {
        std::lock_guard<std::mutex> guard(lock_);
        return bytes_;
    }
    int unterminated() {
        std::lock_guard<std::mutex> guard(lock_);
        return unterminated_;
    }
    std::vector<std::string> undelivered() {
        std::lock_guard<std::mutex> guard(lock_);
        return undelivered_;
    }
    bool waitForUndelivered(std::size_t count, std::chrono::milliseconds bound = kBound) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, bound, [&] { return undelivered_.size() >= count; });
    }
    // What the transport said of its link (WM_HANDLER_LINK), in order: up, and its words.
    std::vector<std::pair<bool, std::string>> links() {
        std::lock_guard<std::mutex> guard(lock_);
        return links_;
    }
    // Waits until the transport has said its link is `up` (down) at least `count` times.
    bool waitForLink(bool up, std::size_t count = 1, std::chrono::milliseconds bound = kBound) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, bound, [&] {
            return std::size_t(std::count_if(links_.begin(), links_.end(), [&](const auto& l) { return l.first == up; })) >=
                   count;
        });
    }
    // The room for received bytes the owner says it has (WM_HANDLER_ROOM); none said: no bound.
    void setRoom(std::size_t bytes) { roomAnswer_ = static_cast<std::intptr_t>(bytes) + 1; }
    void unboundRoom() { roomAnswer_ = 0; }

private:
    static int post(void*, unsigned, std::uintptr_t, std::intptr_t) { return 0; }
    static std::intptr_t send(void* context, unsigned message, std::uintptr_t count, std::intptr_t bytes) {
        auto* self = static_cast<RecordingOwner*>(context);
        const char* data = reinterpret_cast<const char*>(bytes);
        if (message == WM_HANDLER_UNDELIVERED) {
            std::lock_guard<std::mutex> guard(self->lock_);
            self->undelivered_.emplace_back(data, count);
            self->changed_.notify_all();
            return 1;
        }
        if (message == WM_HANDLER_ROOM) return self->roomAnswer_.load();
        if (message == WM_HANDLER_LINK) {
            std::lock_guard<std::mutex> guard(self->lock_);
            self->links_.emplace_back(count != 0, data != nullptr ? data : "");
            self->changed_.notify_all();
            return 1;
        }
        if (message != WM_HANDLER_RECEIVED) return 0;
        std::lock_guard<std::mutex> guard(self->lock_);
        if (data[count] != '\0') ++self->unterminated_;
        self->blocks_.emplace_back(data, count);
        self->arrivals_.push_back(std::chrono::steady_clock::now());
        self->bytes_ += count;
        self->changed_.notify_all();
        return 1;
    }

    MessageTarget target_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> blocks_;
    std::vector<std::chrono::steady_clock::time_point> arrivals_;
    std::vector<std::string> undelivered_;
    std::vector<std::pair<bool, std::string>> links_;
    std::size_t bytes_ = 0;
    int unterminated_ = 0;
    std::atomic<std::intptr_t> roomAnswer_{0};
};

// `count` random bytes, the same for a seed.
inline std::string noise(std::size_t count, unsigned seed = 82) {
    std::mt19937 random(seed);
    std::string bytes(count, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

inline bool waitReadable(int fd, std::chrono::milliseconds bound = kBound) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(bound.count())) > 0;
}

// Reads until `count` bytes came or the bound passed.
inline std::string readBytes(int fd, std::size_t count, std::chrono::milliseconds bound = kBound) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (out.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !waitReadable(fd, left)) break;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - out.size()));
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

inline void writeBytes(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
        ASSERT_GT(n, 0);
        sent += static_cast<std::size_t>(n);
    }
}

inline sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

inline std::uint16_t portOf(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// A handler machine listening on a loopback TCP port.
class FakeTcpHandler {
public:
    explicit FakeTcpHandler(int backlog = 4) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a = loopback(0);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, backlog);
        port_ = portOf(listener_);
    }
    ~FakeTcpHandler() {
        if (client_ >= 0) ::close(client_);
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }
    int listener() const { return listener_; }
    // Takes the transport's connection.
    bool accept(std::chrono::milliseconds bound = kBound) {
        if (!waitReadable(listener_, bound)) return false;
        client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        return client_ >= 0;
    }
    // Whether a further connection is waiting.
    bool hasPendingConnection(std::chrono::milliseconds bound) { return waitReadable(listener_, bound); }
    void send(const std::string& bytes) { writeBytes(client_, bytes); }
    // Sends as much of `bytes` as the connection takes within `bound`; the count sent.
    std::size_t sendWithin(const std::string& bytes, std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{client_, POLLOUT, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) break;
            const ssize_t n = ::send(client_, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) sent += std::size_t(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        }
        return sent;
    }
    std::string receive(std::size_t count, std::chrono::milliseconds bound = kBound) {
        return readBytes(client_, count, bound);
    }
    // The bytes up to and with the next `last` (fewer when the bound passed first).
    std::string receiveThrough(char last, std::chrono::milliseconds bound = kBound) {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (text.empty() || text.back() != last) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const std::string next = left.count() > 0 ? readBytes(client_, 1, left) : std::string();
            if (next.empty()) break;
            text += next;
        }
        return text;
    }
    // Nothing more arrives within `quiet`.
    bool silent(std::chrono::milliseconds quiet) { return !waitReadable(client_, quiet); }
    // Ends its sending (FIN) and goes on reading.
    void endSending() { ::shutdown(client_, SHUT_WR); }
    // Closes the connection; with `reset` at once (RST) rather than in order (FIN).
    void close(bool reset = false) {
        if (client_ < 0) return;
        if (reset) {
            linger l{1, 0};
            ::setsockopt(client_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close(client_);
        client_ = -1;
    }

private:
    int listener_ = -1;
    int client_ = -1;
    std::uint16_t port_ = 0;
};

// A handler machine on a loopback UDP port.
class FakeUdpHandler {
public:
    FakeUdpHandler() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        port_ = portOf(fd_);
    }
    ~FakeUdpHandler() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::uint16_t port() const { return port_; }
    // One datagram and the port it came from (learnt as the transport's port).
    std::string receive(std::chrono::milliseconds bound = kBound) {
        if (!waitReadable(fd_, bound)) return "<none>";
        char buffer[70000];
        sockaddr_in from{};
        socklen_t n = sizeof from;
        const ssize_t got = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &n);
        peerPort_ = ntohs(from.sin_port);
        return got < 0 ? "<error>" : std::string(buffer, static_cast<std::size_t>(got));
    }
    std::uint16_t peerPort() const { return peerPort_; }
    void sendTo(std::uint16_t port, const std::string& bytes) { sendFrom(fd_, port, bytes); }
    static void sendFrom(int fd, std::uint16_t port, const std::string& bytes) {
        sockaddr_in to = loopback(port);
        ASSERT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(bytes.size()));
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::uint16_t peerPort_ = 0;
};

// A serial line: the transport opens <dev root>/ttyUSB0 (COM33), a link to the pseudo-terminal's
// slave; the test plays the handler on the master.
class PtyLine {
public:
    static constexpr int kComPort = 33;

    explicit PtyLine(const std::filesystem::path& devRoot) {
        int slave = -1;
        char name[256] = {};
        if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0) return;
        slavePath_ = name;
        // Raw on both ends, so bytes pass unchanged.
        termios t{};
        ::tcgetattr(slave, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave, TCSANOW, &t);
        ::tcgetattr(master_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(master_, TCSANOW, &t);
        // Keep the slave open so the line does not hang up while the transport reopens it.
        slave_ = slave;
        node_ = devRoot / "ttyUSB0";
        std::filesystem::create_symlink(slavePath_, node_);
    }
    ~PtyLine() {
        if (slave_ >= 0) ::close(slave_);
        closeMaster();
    }
    // The far end of the line goes away: the line hangs up.
    void closeMaster() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }
    // The adapter is pulled: its node goes, and the line hangs up. (The node goes first: a
    // pseudo-terminal made meanwhile elsewhere may get the old one's number, and it is not this
    // line's.) A new PtyLine on the same dev root puts one back.
    void unplug() {
        removeNode();
        closeMaster();
    }
    void removeNode() {
        std::error_code ec;
        std::filesystem::remove(node_, ec);
    }
    bool ok() const { return master_ >= 0; }
    int master() const { return master_; }
    int slave() const { return slave_; }
    const std::string& slavePath() const { return slavePath_; }
    void send(const std::string& bytes) { writeBytes(master_, bytes); }
    std::string receive(std::size_t count, std::chrono::milliseconds bound = kBound) {
        return readBytes(master_, count, bound);
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
    std::filesystem::path node_;
};

}  // namespace transport_test

#include <fstream>

#include "base/system_logger.h"
#include "contracts/handler_plugin.h"
#include "handler/plugins/network_action.h"
#include "platform/program_folder.h"
#include "platform/tests/temp_folder.h"

namespace transport_test {

// A program folder of its own with "default.ini" pointing at "line.cfg", whose AUTO_HANDLER
// section each test writes.
class ProgramFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::setProgramFolder(folder_.path());
        std::ofstream(folder_.path() / "default.ini", std::ios::binary)
            << "[CONFIG_FILE]\r\nCURRENT_FILE=line.cfg\r\nCONFIG_PATH=.\\\r\n[DATA_SOURCE]\r\nAUTO_HANDLER=1\r\n";
    }
    void TearDown() override {
        restoreLog();
        platform::setProgramFolder({});
    }
    // The transports' log goes to a fresh folder until restoreLog() (or the test's end).
    std::filesystem::path logToFolder() {
        const auto logs = folder_.path() / "log";
        std::filesystem::create_directories(logs);
        keptLog_ = transportLogger().getFolder();
        transportLogger().setFolder(logs.string());
        return logs;
    }
    void restoreLog() {
        if (keptLog_) transportLogger().setFolder(*keptLog_);
        keptLog_.reset();
    }

    void writeHandlerSection(const std::string& keys) {
        std::ofstream(folder_.path() / "line.cfg", std::ios::binary) << "[AUTO_HANDLER]\r\n" << keys;
    }
    // Code 11 with the handler at `ip`:`port`, then the owner.
    void configure(IAction& action, const std::string& ip, std::uint16_t port) {
        writeHandlerSection("IP=" + ip + "\r\nPORT=" + std::to_string(port) + "\r\n");
        char name[] = "default.ini";
        ASSERT_EQ(action.SetParameter(IAction::kConfigFile, name, 11), 0);
        ASSERT_EQ(action.SetParameter(IAction::kOwnerWindow, owner_.target(), 0), 0);
    }
    static int send(IAction& action, std::string text) {
        return action.SetParameter(IAction::kSendText, text.data(), static_cast<int>(text.size()));
    }
    // Sends numbered texts, each with `padding` x's, until `refusals` are refused (at most `tries`
    // sends): what was taken is joined in `taken`, the refusals counted in `refused`. Nothing is
    // taken once one was refused.
    static void sendUntilRefused(IAction& action, int tries, int refusals, std::size_t padding, std::string& taken,
                                 int& refused) {
        for (int n = 0; n < tries && refused < refusals; ++n) {
            std::string text = "[RS " + std::to_string(n) + " " + std::string(padding, 'x') + "]";
            if (send(action, text) == 0) {
                ASSERT_EQ(refused, 0) << "nothing is taken once the queue is full";
                taken += text;
            } else {
                ++refused;
            }
        }
    }

    platform::test_support::TempFolder folder_{"corvane-transport"};
    RecordingOwner owner_;
    std::optional<std::string> keptLog_;
};

}  // namespace transport_test
