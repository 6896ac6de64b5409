/*
 * Holds at most one waiting hand-over, which the queue's thread moves out, carries with the mutex
 * released, and then settles. One mutex guards the state, and one condition variable serves the
 * thread, waitIdle and waitCarried alike, hence notify_all throughout. Calling off only sets a
 * flag: the carrier already running is not interrupted.
 */
#include "frame/slot_hand_over_queue.h"

std::uint64_t TSlotHandOverQueue::put(TSlotHandOver handOver, bool answerWanted) {
    std::lock_guard lock(m_mutex);
    if (m_closed) return 0;
    // The replaced hand-over is answered false, so a waitCarried on it wakes now instead of
    // sitting out its timeout.
    if (m_waiting) settle(m_waitingTicket, false);
    // Marked before the new one can be taken up, which clears the mark.
    if (m_underWay) m_underWayCalledOff = true;
    m_waiting = std::move(handOver);
    // Counted up before use: the first ticket is 1, which leaves 0 to mean closed.
    m_waitingTicket = ++m_lastTicket;
    // Makes an entry without an answer yet; settle passes over tickets that have no entry.
    if (answerWanted) m_answers[m_waitingTicket];
    if (!m_thread.joinable()) m_thread = std::thread([this] { loop(); });
    m_changed.notify_all();
    return m_waitingTicket;
}

void TSlotHandOverQueue::drop() {
    std::lock_guard lock(m_mutex);
    if (!m_waiting) return;
    m_waiting.reset();
    settle(m_waitingTicket, false);
    m_changed.notify_all();
}

void TSlotHandOverQueue::callOffUnderWay() {
    std::lock_guard lock(m_mutex);
    if (m_underWay) m_underWayCalledOff = true;
}

bool TSlotHandOverQueue::underWayCalledOff() const {
    std::lock_guard lock(m_mutex);
    return m_underWay && m_underWayCalledOff;
}

TSlotHandOverQueue::State TSlotHandOverQueue::state() const {
    std::lock_guard lock(m_mutex);
    return {m_waiting.has_value(), m_underWay, m_underWay && m_underWayCalledOff};
}

bool TSlotHandOverQueue::waitIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [this] { return !m_waiting && !m_underWay; });
}

bool TSlotHandOverQueue::waitCarried(std::uint64_t ticket, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    const auto answer = m_answers.find(ticket);
    if (answer == m_answers.end()) return false;
    // The iterator outlives the unlocked wait, since a map keeps it valid while other tickets come
    // and go.
    m_changed.wait_for(lock, timeout, [&] { return answer->second.has_value(); });
    const bool identified = answer->second.value_or(false);
    // Erased after a timeout too, so a ticket can be asked about once and a late answer is
    // dropped.
    m_answers.erase(answer);
    return identified;
}

void TSlotHandOverQueue::close() {
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        if (m_underWay) m_underWayCalledOff = true;
        if (m_waiting) {
            m_waiting.reset();
            settle(m_waitingTicket, false);
        }
        m_changed.notify_all();
    }
    // Joined with the mutex released, because loop() has to take it again to finish.
    if (m_thread.joinable()) m_thread.join();
}

void TSlotHandOverQueue::settle(std::uint64_t ticket, bool answer) {
    if (const auto wanted = m_answers.find(ticket); wanted != m_answers.end()) wanted->second = answer;
}

void TSlotHandOverQueue::loop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_closed || m_waiting; });
        if (m_closed) return;
        const TSlotHandOver next = std::move(*m_waiting);
        const std::uint64_t ticket = m_waitingTicket;
        m_waiting.reset();
        m_underWay = true;
        // Cleared under the same lock that took the hand-over, so a call-off from here on belongs
        // to this one.
        m_underWayCalledOff = false;
        lock.unlock();
        const bool answer = m_carry(next);
        lock.lock();
        m_underWay = false;
        settle(ticket, answer);
        m_changed.notify_all();
    }
}
