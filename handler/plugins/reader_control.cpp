/*
 * Runs one reader loop on its own thread and lets another thread end it without delay. stop() sets
 * m_stop under m_lock, then wakes both places where the loop can block: m_changed for pause(), the
 * eventfd for the poll() in waitFor(). m_running and m_reading, under the same lock, tell waiters
 * how far the loop has come.
 */
#include "handler/plugins/reader_control.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

TReaderControl::TReaderControl() = default;

TReaderControl::~TReaderControl() { stop(); }

void TReaderControl::start(std::function<void()> loop) {
    stop();
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = false;
        m_running = true;
        m_reading = true;
        // The stop() above rings even when no reader ran; left in place, that ring would end the
        // new loop's first poll.
        m_wake.drain();
    }
    m_thread = std::thread([this, loop = std::move(loop)] {
        loop();
        markEnded();
    });
}

void TReaderControl::markEnded() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_running = false;
    m_reading = false;
    m_changed.notify_all();
}

void TReaderControl::markReadingEnded() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_reading = false;
    m_changed.notify_all();
}

bool TReaderControl::waitReadingEnded(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, bound, [this] { return !m_reading; });
}

void TReaderControl::stop() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
        m_changed.notify_all();
    }
    m_wake.ring();
    // Joined with m_lock released, as markEnded() takes it on the way out.
    if (m_thread.joinable()) m_thread.join();
}

bool TReaderControl::running() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_running;
}

bool TReaderControl::waitEnded(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, bound, [this] { return !m_running; });
}

bool TReaderControl::stopRequested() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_stop;
}

bool TReaderControl::pause(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> guard(m_lock);
    return !m_changed.wait_for(guard, duration, [this] { return m_stop; });
}

TReaderControl::Wait TReaderControl::waitReadable(int fd, std::chrono::milliseconds timeout) {
    return waitFor(fd, POLLIN, timeout);
}

// With no events asked for, poll() still reports errors and hang-ups, so arriving data does not
// end this wait.
TReaderControl::Wait TReaderControl::waitHangUp(int fd) { return waitFor(fd, 0, std::chrono::milliseconds(-1)); }

TReaderControl::Wait TReaderControl::waitFor(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{fd, events, 0}, {m_wake.fd(), POLLIN, 0}};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (stopRequested()) return Wait::Stopped;
        int wait = -1;
        // Worked out anew on each turn, so a signal does not restart the time-out: 100 ms
        // interrupted after 40 leaves at most 60.
        if (timeout.count() >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        const int n = ::poll(fds, 2, wait);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Wait::Stopped;
        // The stop goes before the data when both are there.
        if (fds[1].revents != 0 || stopRequested()) return Wait::Stopped;
        if (fds[0].revents != 0) return Wait::Ready;
        if (n == 0) return Wait::Timeout;
    }
}
