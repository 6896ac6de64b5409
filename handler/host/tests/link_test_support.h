#pragma once
// A main window and a production page for the handler link tests: the window runs queued tasks
// on a thread of its own (the owner's thread); the page's slots start and end their runs when
// the test says so.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "handler/host/handler_link.h"

namespace handler_test {

// Every line of the logs in `folder`, joined.
inline std::string logText(const std::filesystem::path& folder) {
    std::string log;
    for (const auto& file : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(file.path());
        log.append(std::istreambuf_iterator<char>(in), {});
    }
    return log;
}

// What the stand-in transport A sent to the handler, in order, from the stand-ins' calls.
inline std::vector<std::string> sentByTransportA(const std::vector<std::string>& calls) {
    std::vector<std::string> texts;
    const std::string head = "TTestHandlerA send ";
    for (const std::string& line : calls)
        if (line.rfind(head, 0) == 0) texts.push_back(line.substr(head.size()));
    return texts;
}

// The worked example's words, with a stop (SP) and an exit (EX).
inline const char* const kTestDictionary =
    "[COMMAND]\r\nPREFIX=[\r\nSUFFIX=]\r\nHELLO=HELLO\r\nCOUNT=4\r\n"
    "CONTEXT_00=ST\r\nRESPONSE_00=OK\r\nHAS_SPACE_00=1\r\nFEED_BACK_00=1\r\nACTION_CODE_00=16\r\n"
    "CONTEXT_01=SP\r\nRESPONSE_01=SP\r\nHAS_SPACE_01=1\r\nFEED_BACK_01=1\r\nACTION_CODE_01=21\r\n"
    "CONTEXT_02=EX\r\nRESPONSE_02=EX\r\nFEED_BACK_02=0\r\nACTION_CODE_02=23\r\n"
    "CONTEXT_03=?\r\nRESPONSE_03=RS\r\nHAS_SPACE_03=0\r\nFEED_BACK_03=1\r\nACTION_CODE_03=0\r\n"
    "[STATUS]\r\nCOUNT=2\r\nSEPARATE_BY_SPACE=1\r\nLENGTH=4\r\nBASE=X\r\n"
    "ERROR_CODE_00=0\r\nSTATUS_CODE_00=P\r\nERROR_CODE_01=1\r\nSTATUS_CODE_01=N\r\n";

class FakeWindow : public IHandlerWindow {
public:
    FakeWindow() : thread_([this] { loop(); }) {}
    ~FakeWindow() override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stop_ = true;
            changed_.notify_all();
        }
        thread_.join();
    }
    void runOnOwnerThread(std::function<void()> task) override {
        std::lock_guard<std::mutex> guard(lock_);
        tasks_.push_back(std::move(task));
        changed_.notify_all();
    }
    // Runs `task` on the owner's thread after everything queued before it, and waits for it.
    void call(const std::function<void()>& task) {
        std::promise<void> done;
        runOnOwnerThread([&] {
            task();
            done.set_value();
        });
        done.get_future().wait();
    }
    // The timer: a task is due once its delay has passed on the window's clock, which moves only
    // by advance(); with an automatic clock every delay passes at once (and the clock moves on by
    // it).
    void runLater(std::chrono::milliseconds delay, std::function<void()> task) override {
        std::lock_guard<std::mutex> guard(lock_);
        delays_.push_back(delay);
        if (automaticClock_) {
            now_ += delay;
            tasks_.push_back(std::move(task));
            changed_.notify_all();
        } else {
            timers_.push_back({now_ + delay, std::move(task)});
            changed_.notify_all();
        }
    }
    // Waits until `count` timers are pending.
    bool waitTimers(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, bound, [&] { return timers_.size() >= count; });
    }
    void holdTimers() {
        std::lock_guard<std::mutex> guard(lock_);
        automaticClock_ = false;
    }
    // Moves the clock on by `step`: every timer due by then runs on the owner's thread, in the
    // order of their times, and this waits for them.
    void advance(std::chrono::milliseconds step) {
        call([&] {
            std::unique_lock<std::mutex> guard(lock_);
            const auto until = now_ + step;
            for (;;) {
                auto due = std::min_element(timers_.begin(), timers_.end(),
                                            [](const Timer& a, const Timer& b) { return a.at < b.at; });
                if (due == timers_.end() || due->at > until) break;
                now_ = due->at;
                auto task = std::move(due->task);
                timers_.erase(due);
                guard.unlock();
                task();
                guard.lock();
            }
            now_ = until;
        });
    }
    std::chrono::steady_clock::time_point now() const override {
        std::lock_guard<std::mutex> guard(lock_);
        return std::chrono::steady_clock::time_point{} + now_;
    }
    std::size_t pendingTimers() {
        std::lock_guard<std::mutex> guard(lock_);
        return timers_.size();
    }
    std::vector<std::chrono::milliseconds> delays() {
        std::lock_guard<std::mutex> guard(lock_);
        return delays_;
    }
    int catalog() const override { return catalog_.load(); }
    void exitWithoutSaving() override { ++exits_; }
    void countPreTestRound(bool passed) override {
        std::lock_guard<std::mutex> guard(lock_);
        preTestRounds_.push_back(passed);
    }
    void handlerLinkChanged(bool up, const std::string& words) override {
        std::lock_guard<std::mutex> guard(lock_);
        links_.emplace_back(up, words);
        changed_.notify_all();
    }
    // What the window was told of the transport's link, in order: up, and the words.
    std::vector<std::pair<bool, std::string>> links() {
        std::lock_guard<std::mutex> guard(lock_);
        return links_;
    }
    // Waits until the window was last told the link is `up` (down).
    bool waitLink(bool up, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, bound, [&] { return !links_.empty() && links_.back().first == up; });
    }
    std::vector<bool> preTestRounds() {
        std::lock_guard<std::mutex> guard(lock_);
        return preTestRounds_;
    }
    // Taken unless the batch had an asker and it has gone.
    bool sendBridgeRecord(const TBridgeRecord& record, const THandlerAsker& asker, const std::string& what) override {
        std::lock_guard<std::mutex> guard(lock_);
        const bool asked = asker.owner_before(THandlerAsker{}) || THandlerAsker{}.owner_before(asker);
        if (asked && asker.expired()) return false;
        records_.push_back(record);
        recordNames_.push_back(what);
        askers_.push_back(asker.lock());
        return true;
    }
    // What each record is, as the log would name it.
    std::vector<std::string> recordNames() {
        std::lock_guard<std::mutex> guard(lock_);
        return recordNames_;
    }
    std::vector<TBridgeRecord> records() {
        std::lock_guard<std::mutex> guard(lock_);
        return records_;
    }
    // Who each record went to (null: no asker).
    std::vector<std::shared_ptr<const void>> askers() {
        std::lock_guard<std::mutex> guard(lock_);
        return askers_;
    }
    void clearRecords() {
        std::lock_guard<std::mutex> guard(lock_);
        records_.clear();
        recordNames_.clear();
        askers_.clear();
    }

    std::atomic<int> catalog_{1};
    std::atomic<int> exits_{0};

private:
    void loop() {
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            changed_.wait(guard, [this] { return stop_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            guard.unlock();
            task();
            guard.lock();
        }
    }

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
    std::vector<TBridgeRecord> records_;
    std::vector<std::pair<bool, std::string>> links_;
    std::vector<std::string> recordNames_;
    std::vector<std::shared_ptr<const void>> askers_;
    struct Timer {
        std::chrono::milliseconds at;
        std::function<void()> task;
    };
    bool automaticClock_ = true;
    std::chrono::milliseconds now_{0};
    std::vector<Timer> timers_;
    std::vector<std::chrono::milliseconds> delays_;
    std::vector<bool> preTestRounds_;
    bool stop_ = false;
    std::thread thread_;
};

// How a slot answers a start.
enum class SlotStart {
    Run,        // the run goes on until the test ends it
    FailAtOnce, // the run ends (failed) before the start returns
    Refuse,     // nothing starts
};

class FakePage : public IHandlerPage {
public:
    struct Slot {
        bool device = false;
        bool selectable = true;
        bool busy = false;
        bool identifying = false;  // a new drive is being identified: it cannot start yet
        bool changed = false;      // its port changed since the last scan
        std::string path;          // its drive, where the test names one
        bool leavesOnRefusal = false;  // its drive leaves as a start is refused (changed since the scan)
        int state = -1;
        std::uint32_t error = 0;
        SlotStart start = SlotStart::Run;
        bool handlerStarted = false;
        int starts = 0;
    };

    explicit FakePage(int slotCount = 16) : count_(slotCount) {}
    void attach(THandlerLink* link) { link_ = link; }

    int slotCount() const override { return count_; }
    bool bridgeReportsEveryPosition() const override { return everyPosition_; }
    void setBridgeReportsEveryPosition(bool on) { everyPosition_ = on; }
    bool preTestCountsEveryPosition() const override { return preTestEveryPosition_; }
    void setPreTestCountsEveryPosition(bool on) { preTestEveryPosition_ = on; }
    bool slotSelectable(int n) const override { return get(n).selectable; }
    bool slotHasDevice(int n) const override { return get(n).device; }
    bool slotBusy(int n) const override { return get(n).busy; }
    bool slotIdentifying(int n) const override { return get(n).identifying; }
    bool slotChangedSinceScan(int n) const override { return get(n).changed; }
    std::string slotDevicePath(int n) const override { return get(n).path; }
    int slotState(int n) const override { return get(n).state; }
    std::uint32_t slotErrorCode(int n) const override { return get(n).error; }
    void setHandlerStarted(int n, bool on) override { with(n, [&](Slot& s) { s.handlerStarted = on; }); }
    // As a slot starts: refused while a run goes; a run that starts says so before it can end.
    bool startSlot(int n) override {
        SlotStart how = SlotStart::Run;
        bool busy = false;
        with(n, [&](Slot& s) {
            ++s.starts;
            how = s.identifying ? SlotStart::Refuse : s.start;
            busy = s.busy;
            if (how != SlotStart::Refuse && !busy) s.busy = true;
            if (how == SlotStart::Refuse && s.leavesOnRefusal) s.changed = true;
        });
        if (how == SlotStart::Refuse || busy) return false;
        link_->runStarted(n);
        if (how == SlotStart::FailAtOnce) end(n, -2, 0x6002);
        std::lock_guard<std::mutex> guard(lock_);
        ++started_;
        startOrder_.push_back(n);
        changed_.notify_all();
        return true;
    }
    void ejectAll() override { ++ejects_; }
    void handlerBatchStarted(const bool (&)[16]) override { ++batchesShown_; }
    void handlerBatchReported() override {
        std::lock_guard<std::mutex> guard(lock_);
        ++reported_;
        changed_.notify_all();
    }

    // Puts a device in a slot (identified, ready to start).
    void plug(int n, int state = 1, SlotStart start = SlotStart::Run) {
        with(n, [&](Slot& s) {
            s.device = true;
            s.state = state;
            s.start = start;
        });
    }
    void set(int n, const std::function<void(Slot&)>& change) { with(n, change); }
    // A run that someone else started (the operator, an automatic start): the slot is busy and
    // keeps the state its last run left, as a USB 3.0 run does; with `begun` false the start is
    // still under way and its run has not begun yet.
    void startElsewhere(int n, bool begun = true) {
        with(n, [](Slot& s) { s.busy = true; });
        if (begun) link_->runStarted(n);
    }
    // That start's run begins (true) or the start comes to nothing (false).
    void settleElsewhere(int n, bool begins) {
        if (begins) {
            link_->runStarted(n);
        } else {
            with(n, [](Slot& s) { s.busy = false; });
        }
    }
    // The run of slot n ends with this state and error code, as a progress thread ends it.
    void end(int n, int state, std::uint32_t error = 0) {
        with(n, [&](Slot& s) {
            s.busy = false;
            s.state = state;
            s.error = error;
        });
        link_->runEnded(n);
    }
    // Waits until `count` runs were started in all.
    bool waitStarted(int count, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, bound, [&] { return started_ >= count; });
    }
    // Waits until `count` batches were reported in all.
    bool waitReported(int count, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, bound, [&] { return reported_ >= count; });
    }
    int reported() const {
        std::lock_guard<std::mutex> guard(lock_);
        return reported_;
    }
    Slot slot(int n) const { return get(n); }
    // The slots whose runs were launched, in order.
    std::vector<int> startOrder() const {
        std::lock_guard<std::mutex> guard(lock_);
        return startOrder_;
    }

    std::atomic<int> ejects_{0};
    std::atomic<int> batchesShown_{0};

private:
    Slot get(int n) const {
        std::lock_guard<std::mutex> guard(lock_);
        return slots_[static_cast<std::size_t>(n)];
    }
    void with(int n, const std::function<void(Slot&)>& change) {
        std::lock_guard<std::mutex> guard(lock_);
        change(slots_[static_cast<std::size_t>(n)]);
    }

    const int count_;
    bool everyPosition_ = false;
    bool preTestEveryPosition_ = false;
    THandlerLink* link_ = nullptr;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    Slot slots_[16];
    int started_ = 0;
    std::vector<int> startOrder_;
    int reported_ = 0;
};

}  // namespace handler_test
