#include "handler/host/device_settling.h"

void TDeviceSettling::noteDeviceChange() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_settling = true;
    m_until = std::chrono::steady_clock::now() + m_settleTime;
    m_changed.notify_all();
}

void TDeviceSettling::clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_settling = false;
    m_changed.notify_all();
}

bool TDeviceSettling::isSettling() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_settling && std::chrono::steady_clock::now() < m_until;
}

bool TDeviceSettling::waitSettled() {
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        if (m_cancelled) return false;
        if (!m_settling || std::chrono::steady_clock::now() >= m_until) {
            m_settling = false;
            return true;
        }
        // A later change moves the end; the wait starts again from the new one.
        m_changed.wait_until(guard, m_until);
    }
}

void TDeviceSettling::cancel() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_cancelled = true;
    m_changed.notify_all();
}
