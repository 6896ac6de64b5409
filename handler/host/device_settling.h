#pragma once
// The main window's device-change settling: every device change starts the settling time again;
// a handler's start waits until it has passed, so devices the handler has just inserted have
// appeared before the slots start.
#include <chrono>
#include <condition_variable>
#include <mutex>

class TDeviceSettling {
public:
    explicit TDeviceSettling(std::chrono::milliseconds settleTime = std::chrono::milliseconds(5000))
        : m_settleTime(settleTime) {}

    // A device change: settling until the settling time after now.
    void noteDeviceChange();
    // Settling ends now (the end of the main window's initialisation).
    void clear();
    bool isSettling() const;
    // Waits until no settling is on; false when cancelled first.
    bool waitSettled();
    // Ends every wait, now and later, with false.
    void cancel();

private:
    const std::chrono::milliseconds m_settleTime;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_settling = false;
    bool m_cancelled = false;
    std::chrono::steady_clock::time_point m_until{};
};
