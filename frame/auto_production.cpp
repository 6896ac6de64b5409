/*
 * Reports a start once a nonzero device count has stood unchanged for kSettled, then ignores
 * everything until the count reads 0; a changed count restarts the wait.
 */
#include "frame/auto_production.h"

bool TAutoProduction::check(int shownDevices, Clock::time_point now) {
    if (!m_haveLast || shownDevices != m_last) {
        m_last = shownDevices;
        m_since = now;
        m_haveLast = true;
    }
    if (m_started) {
        // Waits until every device has been taken out.
        if (m_last == 0) m_started = false;
        return false;
    }
    if (m_last != 0 && now - m_since >= kSettled) {
        m_started = true;
        return true;
    }
    return false;
}

void TAutoProduction::reset() { *this = TAutoProduction(); }
