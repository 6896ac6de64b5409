#pragma once
// The hand-overs of devices to one slot, carried out one at a time on a thread of the slot's own,
// so that no caller (the device scan, the page, the handler) waits for a device's identification.
// Only the latest hand-over waiting counts: it stands for the line as the last scan saw it. No lock
// of the queue is held while a hand-over is carried out.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

struct TSlotHandOver {
    std::string path;
    int preferredEntry = 0;
    bool replugged = false;
};

class TSlotHandOverQueue {
public:
    // Runs on the queue's thread; its answer is the hand-over's (true: a new device was
    // identified).
    using Carrier = std::function<bool(const TSlotHandOver&)>;

    explicit TSlotHandOverQueue(Carrier carry) : m_carry(std::move(carry)) {}
    ~TSlotHandOverQueue() { close(); }
    TSlotHandOverQueue(const TSlotHandOverQueue&) = delete;
    TSlotHandOverQueue& operator=(const TSlotHandOverQueue&) = delete;

    // Queues `handOver` in the place of one still waiting, calls off the one being carried out (the
    // port holds another device now), and answers its ticket (0 once closed). With `answerWanted`
    // its answer is kept for waitCarried. The thread is made at the first one.
    std::uint64_t put(TSlotHandOver handOver, bool answerWanted = false);
    // The hand-over waiting, if any, goes: what it brought is no longer on the port.
    void drop();
    // The hand-over being carried out, if any, is called off: underWayCalledOff() answers true
    // until the next one begins. It covers the moment between taking a hand-over off the queue
    // and the carrier's first step, which nothing else of the carrier's can see.
    void callOffUnderWay();
    bool underWayCalledOff() const;

    struct State {
        bool waiting = false;    // a hand-over waits for its turn
        bool underWay = false;   // one is being carried out
        bool calledOff = false;  // the one being carried out is called off
    };
    State state() const;
    // Waits until none waits or is under way; false after `timeout`.
    bool waitIdle(std::chrono::milliseconds timeout) const;
    // Waits until hand-over `ticket` (put with its answer wanted) was carried out: its answer;
    // false when it was dropped, or not carried out within `timeout`.
    bool waitCarried(std::uint64_t ticket, std::chrono::milliseconds timeout);

    // No hand-over begins any more; the one under way is called off, and waited for.
    void close();

private:
    void loop();
    void settle(std::uint64_t ticket, bool answer);

    const Carrier m_carry;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::optional<TSlotHandOver> m_waiting;
    std::uint64_t m_waitingTicket = 0;
    std::uint64_t m_lastTicket = 0;
    bool m_underWay = false;
    bool m_underWayCalledOff = false;
    bool m_closed = false;
    // The answers wanted: none until the hand-over was carried out or dropped.
    std::map<std::uint64_t, std::optional<bool>> m_answers;
    std::thread m_thread;
};
