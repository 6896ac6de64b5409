// The hand-overs of one slot, carried out one at a time on the queue's thread: the latest one
// waiting holds, an answer waited for is settled whatever becomes of its hand-over, a closed queue
// takes nothing, and a call-off (a later put, a close, or callOffUnderWay) reaches the hand-over
// being carried out from the moment it left the queue.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame/slot_hand_over_queue.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 20s;  // a safety net, never a measure

// A carrier that records what it carries, and whether each was called off when it ended; it holds
// a hand-over of path "hold" until released, and answers false for path "refused".
class Carrier {
public:
    TSlotHandOverQueue::Carrier function(TSlotHandOverQueue*& queue) {
        return [this, &queue](const TSlotHandOver& h) {
            std::unique_lock lock(m_mutex);
            m_carried.push_back(h.path);
            if (h.path == "hold") {
                m_holding = true;
                m_changed.notify_all();
                m_changed.wait_for(lock, kBound, [this] { return m_released; });
                m_holding = false;
                m_released = false;
            }
            m_calledOff.push_back(queue->underWayCalledOff());
            return h.path != "refused";
        };
    }
    bool waitHolding() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kBound, [this] { return m_holding; });
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    std::vector<std::string> carried() {
        std::lock_guard lock(m_mutex);
        return m_carried;
    }
    std::vector<bool> calledOff() {
        std::lock_guard lock(m_mutex);
        return m_calledOff;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_holding = false, m_released = false;
    std::vector<std::string> m_carried;
    std::vector<bool> m_calledOff;  // per hand-over carried: called off when it ended
};

class HandOverQueue : public ::testing::Test {
protected:
    Carrier carrier;
    TSlotHandOverQueue* self = nullptr;
    TSlotHandOverQueue queue{carrier.function(self)};
    void SetUp() override { self = &queue; }
    void TearDown() override { carrier.release(); }
};

TEST_F(HandOverQueue, AnswersWhatTheCarrierAnswered) {
    const auto identified = queue.put({"sim:a"}, true);
    EXPECT_TRUE(queue.waitCarried(identified, kBound));
    const auto refused = queue.put({"refused"}, true);
    EXPECT_FALSE(queue.waitCarried(refused, kBound));
    EXPECT_EQ(carrier.carried(), (std::vector<std::string>{"sim:a", "refused"}));
}

// While one is carried out, the latest put takes the place of the one waiting: the one replaced
// is answered false at once and never carried out. The one carried out is called off, being of a
// device the port no longer holds.
TEST_F(HandOverQueue, AHandOverReplacedWhileItWaitsSettlesItsTicketFalse) {
    queue.put({"hold"});
    ASSERT_TRUE(carrier.waitHolding());
    EXPECT_FALSE(queue.underWayCalledOff());
    const auto replaced = queue.put({"sim:a"}, true);
    EXPECT_TRUE(queue.underWayCalledOff());
    const auto latest = queue.put({"sim:b"}, true);
    EXPECT_FALSE(queue.waitCarried(replaced, 0ms)) << "settled without waiting";
    carrier.release();
    EXPECT_TRUE(queue.waitCarried(latest, kBound));
    EXPECT_EQ(carrier.carried(), (std::vector<std::string>{"hold", "sim:b"}));
    EXPECT_EQ(carrier.calledOff(), (std::vector<bool>{true, false}));
}

// A hand-over dropped while it waits (its device left the port) is answered false and never
// carried out; one dropped when none waits changes nothing.
TEST_F(HandOverQueue, ADroppedHandOverIsNeverCarriedOut) {
    queue.drop();
    queue.put({"hold"});
    ASSERT_TRUE(carrier.waitHolding());
    const auto dropped = queue.put({"sim:a"}, true);
    EXPECT_TRUE(queue.state().waiting);
    queue.drop();
    EXPECT_FALSE(queue.state().waiting);
    EXPECT_FALSE(queue.waitCarried(dropped, 0ms));
    carrier.release();
    ASSERT_TRUE(queue.waitIdle(kBound));
    EXPECT_EQ(carrier.carried(), std::vector<std::string>{"hold"});
}

// A wait that timed out answers false and takes the answer with it: a later wait for the same
// ticket answers false at once, also after the hand-over was carried out.
TEST_F(HandOverQueue, WaitCarriedAfterATimeOutAnswersFalseForGood) {
    const auto ticket = queue.put({"hold"}, true);
    ASSERT_TRUE(carrier.waitHolding());
    EXPECT_FALSE(queue.waitCarried(ticket, 10ms));
    carrier.release();
    ASSERT_TRUE(queue.waitIdle(kBound));
    EXPECT_FALSE(queue.waitCarried(ticket, kBound));
    EXPECT_EQ(carrier.carried(), std::vector<std::string>{"hold"});
    EXPECT_FALSE(queue.waitCarried(12345, kBound)) << "a ticket never given";
}

// Closing calls off the hand-over carried out and waits for it; a put after the close is refused
// (ticket 0) and never carried out.
TEST_F(HandOverQueue, CloseCallsOffTheOneUnderWayAndRefusesLaterPuts) {
    queue.put({"hold"});
    ASSERT_TRUE(carrier.waitHolding());
    std::thread closer([&] { queue.close(); });
    // Nothing but the close calls it off here.
    const auto due = std::chrono::steady_clock::now() + kBound;
    while (!queue.underWayCalledOff() && std::chrono::steady_clock::now() < due) std::this_thread::sleep_for(1ms);
    carrier.release();
    closer.join();
    EXPECT_EQ(queue.put({"sim:b"}, true), 0u);
    EXPECT_FALSE(queue.state().waiting);
    EXPECT_EQ(carrier.carried(), std::vector<std::string>{"hold"});
    EXPECT_EQ(carrier.calledOff(), std::vector<bool>{true});
}

// The hand-over still waiting when the queue closes is answered false and never carried out.
TEST_F(HandOverQueue, CloseAnswersTheOneWaitingFalse) {
    queue.put({"hold"});
    ASSERT_TRUE(carrier.waitHolding());
    const auto waiting = queue.put({"sim:a"}, true);
    std::thread closer([&] { queue.close(); });
    // Gone once the close began: the carrier still holds the one under way.
    const auto due = std::chrono::steady_clock::now() + kBound;
    while (queue.state().waiting && std::chrono::steady_clock::now() < due) std::this_thread::sleep_for(1ms);
    carrier.release();
    closer.join();
    EXPECT_FALSE(queue.waitCarried(waiting, 0ms));
    EXPECT_EQ(carrier.carried(), std::vector<std::string>{"hold"});
}

// A call-off reaches the hand-over carried out, and only that one: not the one after it, nor a
// later one when it came while none was under way.
TEST_F(HandOverQueue, ACallOffReachesOnlyTheHandOverUnderWay) {
    queue.callOffUnderWay();  // none under way: nothing to call off
    queue.put({"hold"});
    ASSERT_TRUE(carrier.waitHolding());
    EXPECT_FALSE(queue.state().calledOff);
    queue.callOffUnderWay();
    EXPECT_TRUE(queue.state().calledOff);
    EXPECT_TRUE(queue.underWayCalledOff());
    queue.put({"sim:a"});
    carrier.release();
    ASSERT_TRUE(queue.waitIdle(kBound));
    EXPECT_FALSE(queue.underWayCalledOff()) << "none under way";
    EXPECT_EQ(carrier.carried(), (std::vector<std::string>{"hold", "sim:a"}));
    EXPECT_EQ(carrier.calledOff(), (std::vector<bool>{true, false}));
}

}  // namespace
