/*
 * Checks how worker threads hand messages and calls to the GUI thread, which here is the thread
 * running the tests. A post is queued and returns at once; a send waits for the handler's answer,
 * or calls the handler directly when made on the GUI thread. The tests therefore choose with care
 * between joining a worker and running the event loop. Closing or destroying the receiver turns
 * both calls into refusals that return 0, even through a target copied earlier.
 */
#include <QThread>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/window_messages.h"
#include "ui/gui_message_target.h"
#include "ui/gui_thread.h"
#include "ui_test_util.h"

namespace {

// One handled message, with the thread it was handled on noted at that moment.
struct Received {
    unsigned message;
    std::uintptr_t wParam;
    std::intptr_t lParam;
    bool onGuiThread;
};

class MessageTargetTest : public ::testing::Test {
protected:
    // The answer mixes both parameters with different weights, so a lost or swapped one shows in
    // the result: 20 and 1 give 41, while 1 and 20 would give 22.
    TGuiMessageTarget receiver{[this](unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
        received.push_back({message, wParam, lParam, ui::isGuiThread()});
        return static_cast<std::intptr_t>(wParam) * 2 + lParam;
    }};
    std::vector<Received> received;
};

TEST_F(MessageTargetTest, PostsFromAWorkerArriveOnTheGuiThreadInOrder) {
    const MessageTarget target = receiver.target();
    std::thread worker([target] {
        for (unsigned i = 0; i < 50; ++i) {
            EXPECT_EQ(postMessageTo(&target, WM_PHASE_PROGRESS, i, -static_cast<std::intptr_t>(i)), 1);
        }
    });
    // The GUI thread sits in join here and handles nothing, so the worker can finish only because
    // a post does not wait for its message to be handled.
    worker.join();
    EXPECT_TRUE(received.empty());  // nothing handled until the GUI thread runs its loop
    ASSERT_TRUE(processEventsUntil([&] { return received.size() == 50; }));
    for (unsigned i = 0; i < 50; ++i) {
        EXPECT_EQ(received[i].message, WM_PHASE_PROGRESS);
        EXPECT_EQ(received[i].wParam, i);
        // The negative values show that lParam keeps its sign on the way over.
        EXPECT_EQ(received[i].lParam, -static_cast<std::intptr_t>(i));
        EXPECT_TRUE(received[i].onGuiThread);
    }
}

TEST_F(MessageTargetTest, SendFromAWorkerWaitsForTheAnswer) {
    const MessageTarget target = receiver.target();
    // -1 marks "no answer yet"; the handler gives 41 for this message, so the two cannot be
    // confused.
    std::atomic<std::intptr_t> answer{-1};
    std::thread worker([&] { answer = sendMessageTo(&target, WM_PHASE_STOPQUERY, 20, 1); });
    // The loop must run before the join. The worker is waiting for an answer that only this thread
    // can give, and joining first would leave each waiting for the other.
    ASSERT_TRUE(processEventsUntil([&] { return answer.load() != -1; }));
    worker.join();
    EXPECT_EQ(answer.load(), 41);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].onGuiThread);
}

TEST_F(MessageTargetTest, SendOnTheGuiThreadIsADirectCall) {
    const MessageTarget target = receiver.target();
    EXPECT_EQ(sendMessageTo(&target, WM_HANDLER_SEND, 3, 4), 10);
    ASSERT_EQ(received.size(), 1u);  // handled before send returned, no event loop needed
}

TEST_F(MessageTargetTest, CloseReleasesABlockedSenderAndRefusesMore) {
    const MessageTarget target = receiver.target();
    std::atomic<bool> sending{false};
    std::atomic<std::intptr_t> answer{-1};
    std::thread worker([&] {
        // Set just before the send, so the main thread knows the worker has come this far, though
        // not whether the message is in the queue. Both orders must end in 0.
        sending = true;
        answer = sendMessageTo(&target, WM_PHASE_START, 5, 5);
    });
    while (!sending) {
        std::this_thread::yield();
    }
    // The GUI thread closes the target before it joins the thread (the rule that avoids the
    // deadlock); the sender comes back with 0 whether or not its message was queued yet.
    receiver.close();
    worker.join();
    EXPECT_EQ(answer.load(), 0);
    EXPECT_EQ(postMessageTo(&target, WM_PHASE_DONE, 0, 0), 0);
    EXPECT_EQ(sendMessageTo(&target, WM_PHASE_DONE, 0, 0), 0);
    // Runs the loop once more to show that a message queued before the close is not handled late.
    QApplication::processEvents();
    EXPECT_TRUE(received.empty());
}

// The target is a copy that stays usable after the receiver's end, as a worker may still hold one.
// The message posted while the receiver lived is accepted with 1 but never handled, since no event
// loop runs before the receiver goes. A target with null members also answers 0.
TEST(MessageTargetLifetime, ATargetKeptAfterItsReceiverIsGoneAnswersZero) {
    MessageTarget kept{};
    int handled = 0;
    {
        TGuiMessageTarget receiver([&](unsigned, std::uintptr_t, std::intptr_t) {
            ++handled;
            return std::intptr_t{1};
        });
        kept = receiver.target();
        EXPECT_EQ(postMessageTo(&kept, WM_MAIN_CLOSE, 0, 0), 1);  // queued, then dropped
    }
    EXPECT_EQ(postMessageTo(&kept, WM_MAIN_CLOSE, 0, 0), 0);
    EXPECT_EQ(sendMessageTo(&kept, WM_MAIN_CLOSE, 0, 0), 0);
    QApplication::processEvents();
    EXPECT_EQ(handled, 0);
    MessageTarget none{nullptr, nullptr, nullptr};
    EXPECT_EQ(postMessageTo(&none, WM_MAIN_CLOSE, 0, 0), 0);
}

TEST(GuiThreadGuard, RunOnGuiThreadCarriesWorkerCallsOver) {
    QObject receiver;
    std::vector<int> order;
    std::thread worker([&] {
        for (int i = 0; i < 5; ++i) {
            // The number is captured by value because the call runs later, when the loop has moved
            // on or ended; the vector is captured by reference and outlives the calls.
            ui::runOnGuiThread(&receiver, [&order, i] {
                EXPECT_TRUE(ui::isGuiThread());
                order.push_back(i);
            });
        }
    });
    // As with posts, the join comes back only because the calls are queued and not waited for.
    worker.join();
    ASSERT_TRUE(processEventsUntil([&] { return order.size() == 5; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

#ifndef NDEBUG
TEST(GuiThreadGuardDeathTest, TouchingAWidgetOffTheGuiThreadStopsADebugBuild) {
    // In this style the child process starts the test program anew instead of going on from a
    // fork, which would carry over only the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The check runs on a thread of its own inside the child process, so the abort ends that
    // process and not the tests. The text is matched against what the child writes to its error
    // output.
    EXPECT_DEATH(
        {
            std::thread worker([] { CORVANE_CHECK_GUI_THREAD(); });
            worker.join();
        },
        "off the GUI thread");
}
#endif

}  // namespace
