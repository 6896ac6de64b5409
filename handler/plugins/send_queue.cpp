/*
 * Gets texts out in order from two threads under one lock: push() writes directly while m_texts is
 * empty, and writerLoop() sends what had to wait, polling the descriptor for room. The Line
 * callbacks run with m_lock held, on whichever thread wrote, so one that calls back into push(),
 * waiting() or stop() would deadlock. start() has to come before push(), which fails while m_stop
 * is set.
 */
#include "handler/plugins/send_queue.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

TSendQueue::Write TSendQueue::writeNow(int fd, const char* data, std::size_t length, std::size_t& taken) {
    taken = 0;
    while (taken < length) {
        ssize_t n = ::send(fd, data + taken, length - taken, MSG_NOSIGNAL | MSG_DONTWAIT);
        // A serial line is no socket, so write() takes over; it has no MSG_DONTWAIT, hence the
        // descriptor itself must be non-blocking.
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data + taken, length - taken);
        if (n > 0) {
            taken += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Write::Wait;
        // A result of 0 ends here too, so the loop cannot spin on it.
        return Write::Failed;
    }
    return Write::Done;
}

TSendQueue::TSendQueue(std::chrono::milliseconds quietLimit)
    : m_quietLimit(quietLimit) {}

TSendQueue::~TSendQueue() { stop(); }

void TSendQueue::start(int fd, Line line) {
    stop();
    std::lock_guard<std::mutex> guard(m_lock);
    m_wake.drain();
    m_fd = fd;
    m_line = std::move(line);
    m_stop = false;
    m_stalled = false;
    m_thread = std::thread([this] { writerLoop(); });
}

std::vector<std::string> TSendQueue::stop() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
        m_changed.notify_all();
    }
    m_wake.ring();
    // Joined with m_lock released: the writer takes it again after its poll, before it looks at
    // m_stop.
    if (m_thread.joinable()) m_thread.join();
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<std::string> left;
    for (Text& text : m_texts) left.push_back(std::move(text.bytes));
    m_texts.clear();
    m_stalled = false;
    return left;
}

std::size_t TSendQueue::waiting() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_texts.size();
}

TSendQueue::Taken TSendQueue::push(const char* data, std::size_t length) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stop) return Taken::Failed;
    // The front text may be partly out; a direct write now would land in the middle of it.
    if (!m_texts.empty()) {
        // Behind the others, which wait for room.
        if (m_texts.size() >= kMaxTexts) return Taken::Refused;
        m_texts.push_back({std::string(data, length), 0});
        return Taken::Queued;
    }
    std::size_t taken = 0;
    const Write result = m_line.write(data, length, taken);
    // m_stalled can outlast the queue when the waiting texts failed without a byte taken; this
    // write then ends it.
    noteProgress(taken);
    // Told by the answer alone; m_line.failed is for texts that were queued.
    if (result == Write::Failed) return Taken::Failed;
    std::string bytes(data, length);
    if (result == Write::Done) {
        if (m_line.written) m_line.written(bytes);
        return Taken::Sent;
    }
    // Kept whole with its offset: of 10 bytes with 4 taken, the writer goes on at byte 4 and later
    // reports all 10.
    m_texts.push_back({std::move(bytes), taken});
    m_changed.notify_all();
    return Taken::Queued;
}

void TSendQueue::noteProgress(std::size_t taken) {
    if (taken == 0 || !m_stalled) return;
    m_stalled = false;
    if (m_line.stalled) m_line.stalled(false, m_texts.size());
}

void TSendQueue::writeWaiting() {
    while (!m_texts.empty()) {
        Text& text = m_texts.front();
        std::size_t taken = 0;
        const Write result = m_line.write(text.bytes.data() + text.sent, text.bytes.size() - text.sent, taken);
        text.sent += taken;
        noteProgress(taken);
        if (result == Write::Wait) return;
        // Moved out first, because pop_front() destroys what `text` refers to.
        const std::string done = std::move(text.bytes);
        m_texts.pop_front();
        const auto& report = result == Write::Done ? m_line.written : m_line.failed;
        if (report) report(done);
    }
}

void TSendQueue::writerLoop() {
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        m_changed.wait(guard, [this] { return m_stop || !m_texts.empty(); });
        if (m_stop) return;
        writeWaiting();
        if (m_texts.empty()) continue;
        // No room: wait for it without holding the owner's pushes up.
        const int timeout = m_stalled ? -1 : static_cast<int>(m_quietLimit.count());
        pollfd fds[2] = {{m_fd, POLLOUT, 0}, {m_wake.fd(), POLLIN, 0}};
        guard.unlock();
        const int n = ::poll(fds, 2, timeout);
        guard.lock();
        if (m_stop) return;
        if (n == 0 && !m_stalled && !m_texts.empty()) {
            m_stalled = true;
            if (m_line.stalled) m_line.stalled(true, m_texts.size());
        }
    }
}
