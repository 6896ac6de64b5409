#include "mainwindow/line_watch.h"

bool lineDone(const TLineView& view, bool produces) {
    return view.devices > 0 && view.waiting == 0 && view.runsOn == 0 && view.stopped == 0 && view.held == 0 &&
           (!produces || view.identified == 0);
}

bool TLineWatch::steady(bool condition, std::chrono::steady_clock::time_point now) {
    if (!condition) {
        m_holding = false;
        return false;
    }
    if (!m_holding) {
        m_holding = true;
        m_since = now;
    }
    return now - m_since >= m_settle;
}

TLineWatch::Action TLineWatch::next(const TLineView& view, std::chrono::steady_clock::time_point now) {
    if (m_finished) return Action::Wait;
    if (now >= m_deadline) {
        m_finished = true;
        m_timedOut = true;
        return Action::Finish;
    }
    if (!m_started) {
        // Every device found is identified (or known not to be ours), and stays so.
        const bool identified = view.devices > 0 && view.runsOn == 0 && view.waiting == 0;
        if (!steady(identified, now)) return Action::Wait;
        m_holding = false;
        if (m_produce && view.identified > 0) {
            m_started = true;
            return Action::StartAll;
        }
        m_finished = true;
        return Action::Finish;
    }
    // Produced: no run is on and no identified drive is left waiting for its turn.
    if (!steady(view.runsOn == 0 && view.identified == 0, now)) return Action::Wait;
    m_finished = true;
    return Action::Finish;
}
