#pragma once
// The stop side of a transport's reader thread: the reader waits for its descriptor or for the
// stop, never longer, and stop() returns once the reader has ended. Nothing spins: the waits
// are poll() on the descriptor and an eventfd, or a condition with a deadline.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "handler/plugins/wake_event.h"

class TReaderControl {
public:
    enum class Wait { Ready, Timeout, Stopped };

    TReaderControl();
    ~TReaderControl();
    TReaderControl(const TReaderControl&) = delete;
    TReaderControl& operator=(const TReaderControl&) = delete;

    // Starts `loop` on a new thread (a running reader is stopped first).
    void start(std::function<void()> loop);
    // Tells the reader to stop and joins it; returns at once when none runs.
    void stop();
    bool running() const;
    // Test aid: true when no reader runs within the bound.
    bool waitEnded(std::chrono::milliseconds bound);
    // On the reader thread: it reads no more, though it may still watch its descriptor.
    void markReadingEnded();
    // Test aid: true when the reader reads no more (or none runs) within the bound.
    bool waitReadingEnded(std::chrono::milliseconds bound);

    // On the reader thread: waits `duration`; false when told to stop.
    bool pause(std::chrono::milliseconds duration);
    // On the reader thread: waits until `fd` is readable (or reports an error or hang-up), the
    // reader is told to stop, or `timeout` passes (negative: no time-out).
    Wait waitReadable(int fd, std::chrono::milliseconds timeout);
    // On the reader thread: waits until `fd` reports an error or hang-up (a connection broken), or
    // the reader is told to stop.
    Wait waitHangUp(int fd);
    bool stopRequested() const;

private:
    void markEnded();
    Wait waitFor(int fd, short events, std::chrono::milliseconds timeout);

    TWakeEvent m_wake;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stop = false;
    bool m_running = false;
    bool m_reading = false;
    std::thread m_thread;
};
