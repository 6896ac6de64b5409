/*
 * Keeps one deadline, moved by each device change to the settle time after it, under a mutex; at
 * the deadline itself settling is over.
 */
#include "handler/host/device_settling.h"

void TDeviceSettling::noteDeviceChange(Clock::time_point now) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_settling = true;
    m_until = now + m_settleTime;
}

void TDeviceSettling::clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_settling = false;
}

bool TDeviceSettling::isSettling(Clock::time_point now) const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_settling && now < m_until;
}
