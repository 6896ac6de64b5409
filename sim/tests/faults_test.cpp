// Each fault kind of the transport layer, seen the way TScsiIo sees it (attempts).
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "sim_test_support.h"

using namespace simtest;
using sim::FaultAction;
using sim::FaultPhase;
using sim::FaultRule;
using sim::Family;
using sim::Profile;

namespace {

// Each call builds a new device in memory, so no sectors, rules, counters or clock carry over from
// one test to the next. The capacity is 65536 sectors, which leaves room for the 2048-sector write
// of the delay test.
std::shared_ptr<sim::SimDevice> device() {
    Profile p = Profile::forFamily(Family::U3);
    p.capacity = 1 << 16;
    return sim::SimDevice::createInMemory(p);
}

// A text that does not parse marks the test as failed but does not stop it: the caller then goes
// on with a default rule instead of reading an empty optional.
FaultRule rule(const std::string& text) {
    std::string error;
    auto r = sim::parseFaultRule(text, &error);
    EXPECT_TRUE(r) << error;
    return r.value_or(FaultRule{});
}

// The host's pass-through: up to 10 attempts, only a failed transport attempt is retried.
struct HostCall {
    // Counts the successful attempt too, so 1 means no retry was needed.
    int attempts = 0;
    bool ok = false;
    Reply last;
};
// Stops at the first accepted attempt or after the tenth. The result and data returned are those
// of the last attempt alone.
HostCall hostIn(sim::SimDevice& d, const std::vector<std::uint8_t>& c, std::size_t n, unsigned timeoutMs = 5000) {
    HostCall h;
    for (; h.attempts < 10 && !h.ok;) {
        ++h.attempts;
        // Refilled before each attempt, so bytes from an earlier one cannot pass for a reply. A
        // buffer still full of 0xEE means the device wrote nothing.
        h.last.data.assign(n, 0xEE);
        platform::ScsiCommand cmd;
        cmd.cdb = c.data();
        cmd.cdbLength = c.size();
        cmd.direction = platform::DataDirection::In;
        cmd.data = n ? h.last.data.data() : nullptr;
        cmd.dataLength = n;
        cmd.timeoutMs = timeoutMs;
        h.last.result = d.execute(cmd);
        h.ok = h.last.result.accepted();
    }
    return h;
}

TEST(SimFaultsTest, NthCommandOfAnOpcodeFailsOnceAndTheRetryHidesIt) {
    auto dev = device();
    dev->addFault(rule("op=0x28 nth=3 action=fail"));
    std::vector<int> attempts;
    for (int i = 0; i < 4; ++i) attempts.push_back(hostIn(*dev, read10(0, 1), 512).attempts);
    // The third read is the third match and fails. Its retry is the fourth match and passes, so
    // that call takes 2 attempts, and the last read is already past the rule.
    EXPECT_EQ(attempts, (std::vector<int>{1, 1, 2, 1}));
    EXPECT_EQ(hostIn(*dev, cdb({0xCA}), 512).attempts, 1) << "other opcodes are not counted";
}

TEST(SimFaultsTest, NineFailedAttemptsAreInvisibleTenAreAFailedCommand) {
    auto dev = device();
    // Matches 1 to 9 fail and the tenth attempt, the last one the host has, gets through.
    dev->addFault(rule("op=0xCA nth=1 count=9 action=fail"));
    auto nine = hostIn(*dev, cdb({0xCA}), 512);
    EXPECT_TRUE(nine.ok);
    EXPECT_EQ(nine.attempts, 10);
    EXPECT_EQ(be32(nine.last.data, 0), dev->profile().chipId);

    // The new rule counts matches from when it is added: nth=1 fires on the next 0xCA although ten
    // have already been sent.
    dev->clearFaults();
    dev->addFault(rule("op=0xCA nth=1 count=10 action=fail"));
    auto ten = hostIn(*dev, cdb({0xCA}), 512);
    EXPECT_FALSE(ten.ok);
    EXPECT_EQ(ten.last.data, std::vector<std::uint8_t>(512, 0xEE)) << "a failed attempt carries no data";
}

TEST(SimFaultsTest, EveryCommandFromTheKthOnFails) {
    auto dev = device();
    // With op=any, commands of different opcodes share one count: three 0xCA use up 1 to 3, so the
    // read is the fourth. A sticky rule does not run out, so its retries and the later 0xCB fail
    // too.
    dev->addFault(rule("op=any nth=4 count=sticky action=fail"));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(hostIn(*dev, cdb({0xCA}), 512).ok);
    auto h = hostIn(*dev, read10(0, 1), 512);
    EXPECT_FALSE(h.ok);
    EXPECT_EQ(h.attempts, 10);
    EXPECT_FALSE(hostIn(*dev, cdb({0xCB}), 512).ok);
}

TEST(SimFaultsTest, PhaseAfterExecutesThenLosesTheAttempt) {
    auto dev = device();
    std::vector<std::uint8_t> data(512, 0x77);
    dev->addFault(rule("op=0x2A nth=1 action=fail phase=after"));
    // Sent as a single attempt, since a retry would succeed and hide the lost one.
    auto first = out(*dev, write10(9, 1), data);
    EXPECT_EQ(first.result.status, platform::TransportStatus::Failed);
    EXPECT_EQ(in(*dev, read10(9, 1), 512).data, data) << "the write took effect although it was lost";

    dev->clearFaults();
    dev->addFault(rule("op=0x28 nth=1 action=fail phase=after"));
    auto lost = in(*dev, read10(9, 1), 512, 0xEE);
    EXPECT_FALSE(lost.result.accepted());
    EXPECT_EQ(lost.data, std::vector<std::uint8_t>(512, 0xEE)) << "no reply reaches the host of a lost attempt";
}

TEST(SimFaultsTest, TimeOutCostsTheCommandsTimeOutInVirtualTime) {
    auto dev = device();
    dev->addFault(rule("op=0xD4 nth=1 count=sticky action=timeout"));
    auto h = hostIn(*dev, cdb({0xD4, 0, 0, 0, 0, 1}), 512, 5000);
    EXPECT_FALSE(h.ok);
    EXPECT_EQ(h.last.result.status, platform::TransportStatus::TimedOut);
    // Each of the 10 attempts costs its full 5000 ms, 50000 ms in all, on the device's own clock
    // and without real waiting.
    EXPECT_EQ(dev->clockMs(), 10u * 5000u);
}

TEST(SimFaultsTest, SlowDeviceDelaysPerCommandAndPerMiBAndTimesOutAtTheLimit) {
    auto dev = device();
    dev->addFault(rule("op=any nth=1 count=sticky action=delay delay_ms=2 ms_per_mib=100"));
    std::vector<std::uint8_t> mib(1 << 20, 1);
    ASSERT_TRUE(hostIn(*dev, cdb({0xCA}), 512).ok);
    // The 512 bytes would add only about 0.05 ms at 100 ms per MiB, which does not show in whole
    // milliseconds.
    EXPECT_EQ(dev->clockMs(), 2u);
    platform::ScsiCommand w;
    auto c = write10(0, 2048);
    w.cdb = c.data();
    w.cdbLength = c.size();
    w.direction = platform::DataDirection::Out;
    w.data = mib.data();
    w.dataLength = mib.size();
    ASSERT_TRUE(dev->execute(w).accepted());
    // 2048 sectors of 512 bytes are exactly 1 MiB: 2 ms fixed plus 100 ms for the data, so the
    // clock goes from 2 to 104.
    EXPECT_EQ(dev->clockMs(), 2u + 102u);
    // A delay that reaches the time-out is a time-out (after the time-out).
    w.timeoutMs = 100;
    // The same write needs 102 ms against a limit of 100. The clock moves on by the limit, not by
    // the full delay, and ends at 204.
    EXPECT_EQ(dev->execute(w).status, platform::TransportStatus::TimedOut);
    EXPECT_EQ(dev->clockMs(), 104u + 100u);
}

TEST(SimFaultsTest, CheckConditionAnswersInsteadOfTheCommand) {
    auto dev = device();
    dev->addFault(rule("op=0x28 nth=1 action=check sense=03/11/00"));
    auto r = in(*dev, read10(0, 1), 512, 0xEE);
    EXPECT_TRUE(r.result.checkCondition());
    EXPECT_EQ(r.senseKey(), 0x03);
    EXPECT_EQ(r.asc(), 0x11);
    EXPECT_EQ(r.data, std::vector<std::uint8_t>(512, 0xEE));
    // REQUEST SENSE fetches the sense data in a separate command; byte 12 of the fixed format
    // holds the additional sense code.
    auto sense = in(*dev, cdb({0x03, 0, 0, 0, 18}, 12), 18);
    EXPECT_EQ(sense.data[12], 0x11) << "kept as pending sense";
}

TEST(SimFaultsTest, UnplugDuringACommandBeforeOrAfterItTookEffect) {
    for (auto phase : {FaultPhase::Before, FaultPhase::After}) {
        auto dev = device();
        FaultRule r = rule("op=0x2A nth=1 action=unplug");
        r.phase = phase;
        dev->addFault(r);
        std::vector<std::uint8_t> data(512, 0x31);
        EXPECT_EQ(out(*dev, write10(3, 1), data).result.status, platform::TransportStatus::Gone);
        EXPECT_FALSE(dev->plugged());
        EXPECT_EQ(hostIn(*dev, cdb({0xCA}), 512).last.result.status, platform::TransportStatus::Gone);
        dev->plug();
        auto back = in(*dev, read10(3, 1), 512);
        ASSERT_TRUE(back.good());
        // The sector was never written before, so zeros show that the write did not happen, and
        // 0x31 that it was stored before the device went away.
        EXPECT_EQ(back.data, std::vector<std::uint8_t>(512, phase == FaultPhase::After ? 0x31 : 0x00));
    }
}

// In real time a slow command waits out its latency without holding the device: an unplug meanwhile
// is taken at once, and the command in flight fails, not executed, as on a drive pulled out.
TEST(SimFaultsTest, AnUnplugDuringACommandsLatencyFailsItAtOnce) {
    auto dev = device();
    // Without this the delay would only advance the virtual clock, and the write would be over
    // before the unplug.
    dev->setRealTime(true);
    dev->addFault(rule("op=0x2A nth=1 action=delay delay_ms=60000"));
    std::vector<std::uint8_t> data(512, 0x31);
    std::optional<platform::ScsiResult> result;
    std::thread slow([&] { result = out(*dev, write10(3, 1), data).result; });
    while (dev->commandCount() == 0) std::this_thread::yield();
    // A nonzero command count shows that the device has taken the write, so the unplug meets a
    // command in flight and not one still to be sent.
    dev->unplug();
    // The join must come before result is read, because the other thread assigns it.
    slow.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, platform::TransportStatus::Gone);
    dev->plug();
    auto back = in(*dev, read10(3, 1), 512);
    ASSERT_TRUE(back.good());
    EXPECT_EQ(back.data, std::vector<std::uint8_t>(512, 0x00)) << "not written";
}

TEST(SimFaultsTest, RuleTextRoundTripsAndBadTextIsRefused) {
    auto r = rule("op=0xD8 sub=0x07 nth=2 count=sticky action=delay delay_ms=5 ms_per_mib=7 phase=after");
    auto again = sim::parseFaultRule(sim::formatFaultRule(r), nullptr);
    ASSERT_TRUE(again);
    // The two formatted texts are compared, not the input, so the formatter is free to choose its
    // own order and number style.
    EXPECT_EQ(sim::formatFaultRule(*again), sim::formatFaultRule(r));
    // Among the refused texts are a rule without an action, an opcode above one byte, nth=0 where
    // counting starts at 1, and a sense value with two parts instead of three.
    for (const char* bad : {"", "op=0x28", "op=0x128 action=fail", "action=explode", "nth=0 action=fail", "action=check sense=3/11",
                            "frobnicate action=fail"}) {
        std::string error;
        EXPECT_FALSE(sim::parseFaultRule(bad, &error)) << bad;
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
