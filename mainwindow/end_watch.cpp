/*
 * Samples the count of finished device commands on a thread of its own and calls `atQuiet` once if
 * the count stands still for the quiet time.
 */
#include "mainwindow/end_watch.h"

#include <algorithm>

#include "platform/call_off.h"

TEndWatch::TEndWatch(std::chrono::milliseconds quiet, std::function<void()> atQuiet)
    : m_atQuiet(std::move(atQuiet)), m_thread([this, quiet] { watch(quiet); }) {}

TEndWatch::~TEndWatch() {
    {
        // Set under the mutex, so the watch cannot miss it between its test and its wait.
        std::lock_guard lock(m_mutex);
        m_ended = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void TEndWatch::watch(std::chrono::milliseconds quiet) {
    using Clock = std::chrono::steady_clock;
    // 30 s of quiet would give looks of 7.5 s, cut to 1 s.
    const std::chrono::nanoseconds look =
        std::clamp<std::chrono::milliseconds>(quiet / 4, std::chrono::milliseconds(1), std::chrono::seconds(1));
    unsigned long long seen = platform::commandsDone();
    std::chrono::nanoseconds still{0};
    auto before = Clock::now();
    std::unique_lock lock(m_mutex);
    while (!m_changed.wait_for(lock, look, [this] { return m_ended; })) {
        // Time the process did not run (stopped and continued) counts as one look at most.
        const auto now = Clock::now();
        // With looks of 1 s, a process stopped for a minute adds 2 s.
        still += std::min<std::chrono::nanoseconds>(now - before, 2 * look);
        before = now;
        if (const auto done = platform::commandsDone(); done != seen) {
            seen = done;
            still = std::chrono::nanoseconds(0);
        } else if (still >= quiet) {
            // Released first, so the callback runs without the mutex held.
            lock.unlock();
            m_atQuiet();
            return;
        }
    }
}
