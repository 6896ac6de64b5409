// Pressline as a user runs it on a timed line, with a handler machine on TCP (handler_line.h),
// while the line keeps moving and a drive is slow to identify (every command of it takes its whole
// time-out, so its identification goes on for minutes unless the slot lets go of the drive): no
// answer waits out the drive or the moving line.
//  - a stop and status queries are answered while the drive is identified;
//  - a slowly identified drive put into an empty slot is answered as not ready, never as empty;
//  - a start of a ready slot is answered while another port changes every 2 s.
#include <atomic>

#include "handler_line.h"

namespace {

using namespace handler_line;

class MovingLine : public HandlerLine {
protected:
    // Puts `name` into slot 1 with every command taking its whole time-out, once the slot shows
    // empty, and waits until the slot has it: not ready, being identified.
    void plugSlowIntoSlotOne(const std::string& name) {
        waitForStatus({"N"});
        ASSERT_TRUE(sim({"fault", name, "action=timeout count=0"}));
        ASSERT_TRUE(sim({"plug", name, "1", "1"}));
        waitForStatus({"0031"});
    }
    void waitForStatus(const std::vector<std::string>& expected) {
        const auto deadline = Clock::now() + kReplyBound;
        while (status("1") != expected) {
            ASSERT_LT(Clock::now(), deadline) << "slot 1 never showed " << expected.front();
            std::this_thread::sleep_for(100ms);
        }
    }
    // Waits until Pressline's system log says that slot 1 let go of the drive it was identifying:
    // the identification was under way until then, and ended at its next command.
    ::testing::AssertionResult identificationCalledOff(const std::string& name) {
        const std::string said = "identification of sim:" + name + " called off";
        const auto deadline = Clock::now() + kReplyBound;
        for (;;) {
            for (const auto& file : fs::directory_iterator(folder_.bin() / "log")) {
                if (file.is_regular_file() && readText(file.path()).find(said) != std::string::npos)
                    return ::testing::AssertionSuccess();
            }
            if (Clock::now() > deadline) return ::testing::AssertionFailure() << "the log never said \"" << said << "\"";
            std::this_thread::sleep_for(100ms);
        }
    }
};

// Slot 1's drive is put back slow. A start of slot 1 waits for its identification; a status query
// and then a stop are answered while it goes on, and the stop ends the start's wait: the start is
// answered with the slot the stop emptied, and nothing runs.
TEST_F(MovingLine, AStopAndStatusQueriesAreAnsweredWhileADriveIsIdentified) {
    ASSERT_NO_FATAL_FAILURE(startPressline(Catalog::Plugin));
    const int runs = runsLogged();
    ASSERT_TRUE(sim({"unplug", drive(0)}));
    plugSlowIntoSlotOne(drive(0));
    sendStart("1");
    EXPECT_EQ(status("111"), (std::vector<std::string>{"0031", "0031", "0031"}));
    sendText("[SP 111]");
    EXPECT_EQ(reply(), "[SP 111]");
    EXPECT_EQ(answer(), (std::vector<std::string>{"OK", "N"})) << "the start the stop ended";
    EXPECT_EQ(status("111"), (std::vector<std::string>{"N", "N", "N"}));
    // The stop let go of the drive while its identification went on: answered while it was identified.
    EXPECT_TRUE(identificationCalledOff(drive(0)));
    EXPECT_EQ(runsLogged(), runs);
    ASSERT_TRUE(sim({"unplug", drive(0)}));
}

// Slot 1 is emptied and a slow drive put in. While it is identified the slot is reported not
// ready, never empty, in status queries; a start that waited its bound for the drive (the test's,
// 2 s) is answered as not started (0004), which the handler tells from a run still going.
TEST_F(MovingLine, ASlowlyIdentifiedDriveInAnEmptySlotIsAnsweredNotReady) {
    ASSERT_NO_FATAL_FAILURE(startPressline(Catalog::Plugin, false, 2s));
    ASSERT_TRUE(sim({"unplug", drive(0)}));
    plugSlowIntoSlotOne(spare());
    sendStart("1");
    EXPECT_EQ(answer(), (std::vector<std::string>{"OK", "0004"}));
    EXPECT_EQ(status("1"), std::vector<std::string>{"0031"});
    // A stop lets go of the drive: its identification, still under way, is called off.
    sendText("[SP 1]");
    EXPECT_EQ(reply(), "[SP 1]");
    EXPECT_TRUE(identificationCalledOff(spare()));
    ASSERT_TRUE(sim({"unplug", spare()}));
}

// The spare drive is plugged into hub 2 and pulled again every 2 s until the start of the ready
// slot 1 is answered: it is answered with its run while the changes go on, as on a calm line.
TEST_F(MovingLine, AStartIsAnsweredWithItsRunWhileAnotherPortKeepsChanging) {
    ASSERT_TRUE(sim({"fault", drive(0), "--clear"}));  // a run of a moment
    ASSERT_NO_FATAL_FAILURE(startPressline(Catalog::Plugin));
    std::atomic<bool> stop{false}, over{false};
    std::atomic<int> changes{0};
    std::thread changer([&] {
        // Past every wait of the test: the port goes on changing until the start is answered.
        const auto until = Clock::now() + 3 * kReplyBound;
        for (bool in = true; !stop && Clock::now() < until; in = !in) {
            const auto next = Clock::now() + 2s;
            std::vector<std::string> args = {(folder_.bin() / "corvane-sim").string(), in ? "plug" : "unplug", spare()};
            if (in) args.insert(args.end(), {"2", "1"});
            if (folder_.runToEnd(args, "changer.log")) ++changes;
            while (!stop && Clock::now() < next) std::this_thread::sleep_for(50ms);
        }
        over = true;
    });
    const auto deadline = Clock::now() + kReplyBound;
    while (changes < 2 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    // The port keeps changing until the answer comes: a start held until the line is calm would
    // never be answered.
    sendStart("1");
    const std::vector<std::string> answered = answer();
    const bool changing = !over;
    stop = true;
    changer.join();
    EXPECT_GE(changes.load(), 2);
    EXPECT_EQ(answered, (std::vector<std::string>{"OK", "P"}));
    EXPECT_TRUE(changing) << "answered only once the other port was calm";
}

}  // namespace
