#pragma once
// Automatic production: the slots start by themselves once the number of devices shown has
// stayed the same for a while (the operator has finished plugging), and the next start waits
// until every device has been taken out. The page asks check() on its timer with the count of
// slots that show a device and the time of the tick; the clock is the caller's, so tests
// give it.
#include <chrono>

class TAutoProduction {
public:
    using Clock = std::chrono::steady_clock;
    // More than 20 checks of 100 ms.
    static constexpr std::chrono::milliseconds kSettled{2100};

    // True when the slots should start now.
    bool check(int shownDevices, Clock::time_point now);
    void reset();
    bool started() const { return m_started; }

private:
    bool m_started = false;
    int m_last = 0;
    bool m_haveLast = false;
    Clock::time_point m_since{};
};
