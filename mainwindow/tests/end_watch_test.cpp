// The end's watch: while drive commands keep coming back it waits, however long; once none has
// come for its quiet time it calls what ends the program, once; an end that comes first takes it
// down without a call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "mainwindow/end_watch.h"
#include "platform/call_off.h"

namespace {

using namespace std::chrono_literals;

TEST(EndWatch, EndsOnlyOnceNoCommandHasComeForItsQuietTime) {
    std::atomic<int> calls{0};
    std::atomic<bool> commanding{true};
    // Commands come back every 20 ms for twice the quiet time, then stop.
    std::thread run([&] {
        const auto until = std::chrono::steady_clock::now() + 400ms;
        while (std::chrono::steady_clock::now() < until) {
            platform::noteCommandDone();
            std::this_thread::sleep_for(20ms);
        }
        commanding = false;
    });
    {
        const TEndWatch watch(200ms, [&] { ++calls; });
        std::this_thread::sleep_for(350ms);
        EXPECT_EQ(calls, 0) << "a run that still sends commands is waited for";
        run.join();
        ASSERT_FALSE(commanding);
        const auto stopped = std::chrono::steady_clock::now();
        while (calls == 0 && std::chrono::steady_clock::now() - stopped < 2s) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(calls, 1);
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, 600ms);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(calls, 1) << "called once";
    }
    {
        const TEndWatch watch(200ms, [&] { ++calls; });
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(calls, 1) << "an end that came first called nothing";
}

}  // namespace
