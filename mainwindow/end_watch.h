#pragma once
// The end of a program waits for its runs to stop and its threads to end. A run that waits in the
// system (on a file or device that never answers) would keep it from its end for ever, the
// line's lock held: while the end waits, the watch looks at the device commands of the process,
// and once none has come back for `quiet` it takes what is left for such a wait and calls
// `atQuiet` (which says so and ends the process). An end that comes first takes the watch down.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class TEndWatch {
public:
    TEndWatch(std::chrono::milliseconds quiet, std::function<void()> atQuiet);
    ~TEndWatch();
    TEndWatch(const TEndWatch&) = delete;
    TEndWatch& operator=(const TEndWatch&) = delete;

    // How long an end waits without a device command coming back: longer than the longest command
    // a run sends (15 s) may take.
    static constexpr std::chrono::seconds kQuiet{30};

private:
    void watch(std::chrono::milliseconds quiet);

    std::function<void()> m_atQuiet;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ended = false;
    std::thread m_thread;
};
