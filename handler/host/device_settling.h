#pragma once
// The main window's device-change settling: every device change starts the settling time again.
// While it lasts, drives the handler has just put in may still be on their way: a start that
// comes then gives a slot it finds without a drive a while for one to come (THandlerLink).
#include <chrono>
#include <mutex>

class TDeviceSettling {
public:
    using Clock = std::chrono::steady_clock;

    explicit TDeviceSettling(std::chrono::milliseconds settleTime = std::chrono::milliseconds(5000))
        : m_settleTime(settleTime) {}

    // A device change at `now`: settling until the settling time after it.
    void noteDeviceChange(Clock::time_point now);
    // Settling ends now (the end of the main window's initialisation).
    void clear();
    bool isSettling(Clock::time_point now) const;

private:
    const std::chrono::milliseconds m_settleTime;
    mutable std::mutex m_lock;
    bool m_settling = false;
    Clock::time_point m_until{};
};
