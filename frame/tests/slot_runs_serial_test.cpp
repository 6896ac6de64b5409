// Serial numbers of slot runs: none drawn for a controller that takes none, a write that hangs,
// and the serial-number lock held long by another station or never given back (one bound for
// the station, not one a drive).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "base/run_settings.h"
#include "controller/controller_identity.h"
#include "platform/lock_holder.h"
#include "platform/named_lock.h"
#include "platform/tests/lock_holding_process.h"
#include "platform/tests/open_descriptors.h"
#include "slot_runs_fixture.h"

using namespace frametest;

namespace {

// Whether `done` held at one of its looks within a generous bound; a look that found it is not
// asked again, as a look at the system's list of locks may leave a holding out.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// A serial number is spent once drawn: a device whose controller takes none draws none.
TEST_F(RunTest, ControllerWithoutSerialsDrawsNoNumber) {
    auto slot = slotWith("d1", "2 200");
    const auto before = folder.config().getVendor()->getUsbSnCurrent();
    for (const std::int32_t controller : {kControllerIdCv4421, std::int32_t(0x1234), std::int32_t(0)}) {
        TSlotRun run;
        run.slotIndex = 0;
        run.devicePath = "sim:d1";
        run.controllerId = controller;
        run.config = &folder.config();
        EXPECT_FALSE(slot->updateSN(run)) << controller;
        EXPECT_STREQ(run.serialNumber, "") << controller;
    }
    EXPECT_EQ(folder.config().getVendor()->getUsbSnCurrent(), before);
    EXPECT_TRUE(folder.arvolt().serials().empty());
    // The next device that takes numbers gets the first one.
    TRunSettings::instance().setMpOption(0);
    ASSERT_TRUE(runToEnd(*slot, host));
    EXPECT_EQ(folder.arvolt().serials(), std::vector<std::string>{"SN000001"});
}

// ---- Serial number that hangs -----------------------------------------------------------------

TEST_F(RunTest, HungSerialWriteGivesTheLockBackAndItsNumberIsNeverOfferedAgain) {
    TRunSettings::instance().setMpOption(0);
    folder.arvolt().script(card_library::kUpdateSn2Ublk, "sim:slow", "signal=9 gate=5 ret=1");
    auto slow = slotWith("slow", "2 200", u3(), 0);
    auto quick = slotWith("quick", "2 200", u3(), 1);
    // Only the hung write has a short bound: the quick write keeps the default, so a slow
    // machine cannot time it out.
    slow->setSerialWriteBound(std::chrono::milliseconds(50));
    ASSERT_EQ(slow->start(), TStartResult::Started);
    ASSERT_TRUE(folder.arvolt().waitSignal(9));  // the slow device is being written
    // The slow slot holds the lock for its bound only; the quick slot gets its number meanwhile.
    ASSERT_TRUE(runToEnd(*quick, host));
    EXPECT_EQ(quick->getState(), TUsbSlot::kFinished);
    EXPECT_TRUE(slow->isBusy());  // its device is still being written
    folder.arvolt().openGate(5);
    ASSERT_TRUE(host.waitEnded(2));
    EXPECT_EQ(slow->getState(), TUsbSlot::kFailed);
    EXPECT_EQ(slow->getErrorCode(), slot_error::kSerialWriteTimedOut);
    const auto serials = folder.arvolt().serials();
    ASSERT_EQ(serials.size(), 2u);
    EXPECT_NE(serials[0], serials[1]);
    EXPECT_EQ(folder.config().getVendor()->getUsbSnCurrent(), 3);
}

// A slot holds the serial lock while it waits its turn for the counter's lock (another station's
// settings save holds it longer than a serial write may take, within the counter lock's own
// bound) and then writes its drive in time: nothing is stopped or hung, and a slot waiting behind
// it passes.
TEST_F(RunTest, ASlotBehindAHolderThatWaitedForTheCounterAndThenWroteInTimePasses) {
    TRunSettings::instance().setMpOption(0);
    constexpr auto kBound = std::chrono::milliseconds(1000);
    const auto slotLock = folder.config().getVendor()->counterLock(TUsbSlot::kSerialLockName);
    const auto counterLock = folder.config().getVendor()->counterLock(TCorvaneConfigVendor::kSerialNoLockName);
    ASSERT_TRUE(counterLock->try_lock());  // the save's holding
    auto first = slotWith("first", "2 200", u3(), 0);
    folder.arvolt().script(card_library::kUpdateSn2Ublk, "sim:first", "ms=100 ret=1");
    first->setSerialWriteBound(kBound);
    ASSERT_EQ(first->start(), TStartResult::Started);
    ASSERT_TRUE(eventually([&] { return platform::lockFileHolder(slotLock->filePath()) == ::getpid(); }));
    auto second = slotWith("second", "2 200", u3(), 1);
    second->setSerialWriteBound(kBound);
    ASSERT_EQ(second->start(), TStartResult::Started);
    // The second slot waits: its descriptor on the lock file beside the holder's.
    ASSERT_TRUE(eventually([&] { return platform::test_support::descriptorsOpenOn(slotLock->filePath()) >= 2; }));
    // The save goes on past the serial write's bound.
    std::this_thread::sleep_for(kBound + std::chrono::milliseconds(200));
    counterLock->unlock();
    ASSERT_TRUE(host.waitEnded(2));
    EXPECT_EQ(first->getState(), TUsbSlot::kFinished);
    EXPECT_EQ(second->getState(), TUsbSlot::kFinished);
    EXPECT_EQ(second->getErrorCode(), 0u);
    const auto serials = folder.arvolt().serials();
    ASSERT_EQ(serials.size(), 2u);
    EXPECT_NE(serials[0], serials[1]);
}

// ---- Serial-number lock never given back ------------------------------------------------------

// Another program holds one of the serial-number locks (the slots' lock, or the counter's that a
// slot waits for while it holds its own) and never lets go (halted while it held it, or hung): a
// run waits for it no longer than its bound, then fails with the lock's code, no number drawn, the
// log naming the lock file and its holder; a close while a run waits ends that run at once.
TEST_F(RunTest, SerialLockNeverGivenBackFailsTheRunAtItsBoundAndAStopEndsTheWait) {
    TRunSettings::instance().setMpOption(0);
    TCorvaneConfigVendor& vendor = *folder.config().getVendor();
    int index = 0;
    for (const char* name : {TUsbSlot::kSerialLockName, TCorvaneConfigVendor::kSerialNoLockName}) {
        SCOPED_TRACE(name);
        const std::string tag = std::to_string(index);
        const auto lock = vendor.counterLock(name);
        ASSERT_TRUE(lock->try_lock());  // its file made
        lock->unlock();
        platform::test_support::LockHoldingProcess holder(lock->filePath());
        ASSERT_TRUE(holder.holds());
        const auto counter = vendor.getUsbSnCurrent();

        // A holder may wait its turn for the counter's lock and then write: both bounds make its own.
        vendor.setCounterLockBound(std::chrono::milliseconds(200));
        auto bounded = slotWith("bounded" + tag, "2 200", u3(), index++);
        bounded->setSerialWriteBound(std::chrono::milliseconds(300));
        ASSERT_TRUE(runToEnd(*bounded, host));
        EXPECT_EQ(bounded->getState(), TUsbSlot::kFailed);
        EXPECT_EQ(bounded->getErrorCode(), slot_error::kSerialLockFailed);
        std::string log;
        for (const std::string& line : folder.systemLog()) log += line + "\n";
        const auto named = log.find(lock->filePath().string());
        ASSERT_NE(named, std::string::npos) << log;
        EXPECT_NE(log.find("is held by", named), std::string::npos) << log;
        EXPECT_NE(log.find("process " + std::to_string(holder.pid()), named), std::string::npos) << log;

        // Bounds far beyond the test's waits: only the stop can end this one in time.
        vendor.setCounterLockBound(std::chrono::minutes(10));
        const int signal = index;
        auto waiting = slotWith("waiting" + tag, "2 200 signal=" + std::to_string(signal), u3(), index++);
        waiting->setSerialWriteBound(std::chrono::minutes(10));
        ASSERT_EQ(waiting->start(), TStartResult::Started);
        ASSERT_TRUE(folder.arvolt().waitSignal(signal));  // its library is done; the serial number is next
        // The run waits: its descriptor on the kept lock's file (the system's list of locks, read
        // in pieces while other programs' locks come and go, may leave a holding out of one look).
        ASSERT_TRUE(eventually([&] { return platform::test_support::descriptorsOpenOn(lock->filePath()) >= 1; }));
        if (std::string(name) == TCorvaneConfigVendor::kSerialNoLockName) {
            // The run holds the slots' lock while it waits for the counter's.
            const auto slotLock = vendor.counterLock(TUsbSlot::kSerialLockName);
            EXPECT_FALSE(slotLock->try_lock());
            slotLock->unlock();
        }
        waiting->stopWithoutResult();
        ASSERT_TRUE(waiting->waitIdle(std::chrono::seconds(60)));
        EXPECT_EQ(waiting->getState(), TUsbSlot::kFailed);
        EXPECT_EQ(waiting->getErrorCode(), slot_error::kUserStop);

        EXPECT_TRUE(folder.arvolt().serials().empty());
        EXPECT_EQ(vendor.getUsbSnCurrent(), counter);
    }
}

// A slot that goes (its page closed) while its run waits for a serial-number lock that another
// program keeps: the run ends at once as stopped, drawing no number, whatever the bounds.
TEST_F(RunTest, ASlotThatGoesWhileItsRunWaitsForASerialLockEndsTheWait) {
    TRunSettings::instance().setMpOption(0);
    TCorvaneConfigVendor& vendor = *folder.config().getVendor();
    // Bounds far beyond the test's waits: only the slot's end can end the wait in time.
    vendor.setCounterLockBound(std::chrono::minutes(10));
    int index = 0;
    for (const char* name : {TUsbSlot::kSerialLockName, TCorvaneConfigVendor::kSerialNoLockName}) {
        SCOPED_TRACE(name);
        const auto lock = vendor.counterLock(name);
        ASSERT_TRUE(lock->try_lock());  // its file made
        lock->unlock();
        auto holder = std::make_unique<platform::test_support::LockHoldingProcess>(lock->filePath());
        ASSERT_TRUE(holder->holds());
        const auto counter = vendor.getUsbSnCurrent();
        const int ended = host.ended();
        auto slot = slotWith("going" + std::to_string(index), "2 200", u3(), index);
        ++index;
        slot->setSerialWriteBound(std::chrono::minutes(10));
        ASSERT_EQ(slot->start(), TStartResult::Started);
        // The run waits: its descriptor on the kept lock's file.
        ASSERT_TRUE(eventually([&] { return platform::test_support::descriptorsOpenOn(lock->filePath()) >= 1; }));

        std::promise<void> gone;
        auto goneNow = gone.get_future();
        std::thread closing([&] {
            slot.reset();
            gone.set_value();
        });
        const bool endedInTime = goneNow.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        // Where it did not, the holder lets go so the test ends.
        if (!endedInTime) holder.reset();
        closing.join();
        EXPECT_TRUE(endedInTime) << "the slot waited for the lock after its end";
        EXPECT_EQ(host.ended(), ended + 1);
        EXPECT_TRUE(folder.arvolt().serials().empty());
        EXPECT_EQ(vendor.getUsbSnCurrent(), counter);
    }
}

// Another program holds the counter's lock and never lets go: the first slot to wait for it fails
// at the lock's bound, and every slot that finds the same holding after it fails at once, so the
// station's drives end together rather than one bound apart.
TEST_F(RunTest, ACounterLockKeptPastItsBoundFailsTheSlotsThatFindItLaterAtOnce) {
    TRunSettings::instance().setMpOption(0);
    TCorvaneConfigVendor& vendor = *folder.config().getVendor();
    constexpr int kSlots = 4;
    constexpr auto kBound = std::chrono::seconds(2);
    const auto lock = vendor.counterLock(TCorvaneConfigVendor::kSerialNoLockName);
    ASSERT_TRUE(lock->try_lock());  // its file made
    lock->unlock();
    platform::test_support::LockHoldingProcess holder(lock->filePath());
    ASSERT_TRUE(holder.holds());
    vendor.setCounterLockBound(kBound);
    std::vector<std::unique_ptr<TUsbSlot>> slots;
    for (int i = 0; i < kSlots; ++i) {
        slots.push_back(slotWith("drive" + std::to_string(i), "2 200", u3(), i));
        slots.back()->setSerialWriteBound(kBound);
        ASSERT_EQ(slots.back()->start(), TStartResult::Started);
    }
    ASSERT_TRUE(host.waitEnded(1, std::chrono::seconds(60)));
    const auto firstEnded = std::chrono::steady_clock::now();
    ASSERT_TRUE(host.waitEnded(kSlots, std::chrono::seconds(60)));
    // Each of the later ones waiting a bound of its own would take (kSlots - 1) bounds.
    EXPECT_LT(std::chrono::steady_clock::now() - firstEnded, kBound);
    for (const auto& slot : slots) {
        EXPECT_EQ(slot->getState(), TUsbSlot::kFailed);
        EXPECT_EQ(slot->getErrorCode(), slot_error::kSerialLockFailed);
    }
    EXPECT_TRUE(folder.arvolt().serials().empty());
}

// ---- A station stopped and continued ----------------------------------------------------------

// The station is stopped (SIGSTOP, as a paused machine is) for longer than every bound while a
// slot writes its serial number, holding both serial-number locks, and the other slots wait for
// them; continued, the write ends in time for its bound and every slot passes: none counts the
// time the station did not run against its own holding or its write.
TEST_F(RunTest, AStationStoppedAndContinuedWhileASerialWriteIsUnderWayFailsNoneOfItsDrives) {
    TRunSettings::instance().setMpOption(0);
    TCorvaneConfigVendor& vendor = *folder.config().getVendor();
    constexpr int kSlots = 4;
    constexpr auto kBound = std::chrono::seconds(1);
    vendor.setCounterLockBound(kBound);
    const auto slotLock = vendor.counterLock(TUsbSlot::kSerialLockName);
    folder.arvolt().script(card_library::kUpdateSn2Ublk, "sim:drive0", "signal=9 gate=5 ret=1");
    std::vector<std::unique_ptr<TUsbSlot>> slots;
    for (int i = 0; i < kSlots; ++i) {
        slots.push_back(slotWith("drive" + std::to_string(i), "2 200", u3(), i));
        slots.back()->setSerialWriteBound(kBound);
    }
    ASSERT_EQ(slots[0]->start(), TStartResult::Started);
    ASSERT_TRUE(folder.arvolt().waitSignal(9));  // the first drive is being written
    for (int i = 1; i < kSlots; ++i) ASSERT_EQ(slots[i]->start(), TStartResult::Started);
    // The others wait: their descriptors on the slots' lock file beside the holder's.
    ASSERT_TRUE(eventually([&] { return platform::test_support::descriptorsOpenOn(slotLock->filePath()) == kSlots; }));

    // Stopped for four bounds, and continued.
    ASSERT_TRUE(platform::test_support::stopThisProcessFor(std::chrono::seconds(4)));

    folder.arvolt().openGate(5);
    ASSERT_TRUE(host.waitEnded(kSlots, std::chrono::seconds(60)));
    for (int i = 0; i < kSlots; ++i) {
        EXPECT_EQ(slots[i]->getState(), TUsbSlot::kFinished) << "drive " << i;
        EXPECT_EQ(slots[i]->getErrorCode(), 0u) << "drive " << i;
    }
    EXPECT_EQ(folder.arvolt().serials().size(), std::size_t(kSlots));
}

// ---- A holding that cannot be tagged ----------------------------------------------------------

// Where this station cannot tag its holdings of the serial-number locks (another process of its
// user has locked the file its tags stand on), its drives still pass, and the system log says
// so once, naming that process: other stations' waits count its holdings one after another as one.
TEST_F(RunTest, ASerialLockHoldingThatCannotBeTaggedIsSaidInTheLog) {
    TRunSettings::instance().setMpOption(0);
    const auto slotLock = folder.config().getVendor()->counterLock(TUsbSlot::kSerialLockName);
    ASSERT_TRUE(slotLock->try_lock());  // the file of tags made
    slotLock->unlock();
    const int tags = platform::test_support::holdingTagsFile();
    ASSERT_GE(tags, 0) << "no file of tags";
    platform::test_support::TagBlockingProcess blocker(tags);
    ASSERT_TRUE(blocker.holds());
    auto slot = slotWith("d1", "2 200");
    ASSERT_TRUE(runToEnd(*slot, host));
    EXPECT_EQ(slot->getState(), TUsbSlot::kFinished);
    std::string log;
    for (const std::string& line : folder.systemLog()) log += line + "\n";
    const auto said = log.find("without the tag that tells its holdings apart");
    ASSERT_NE(said, std::string::npos) << log;
    EXPECT_NE(log.find("process " + std::to_string(blocker.pid()), said), std::string::npos) << log;
}

}  // namespace
