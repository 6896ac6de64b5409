// A fed line: Pressline on a simulated line of 16 slots, driven by a handler machine over the TCP
// plug-in or through the bridge program (the line tests' fixture, handler_line.h), that feeds it
// a pool of blank drives. Per slot the handler plugs a drive, starts the slot, polls the slots'
// states while it runs, reads the start's answer, pulls the drive and plugs the next; some drives
// are made to fail, some are slow to identify, and some slots are swapped at awkward moments
// (right after a start, while running, right after a result, or left empty a while). Every answer
// is recorded. At the end every P the handler read is judged: the drive in the slot when it was
// read must have been started there, have its own start answered P, and boot (corvane-sim check).
// A start left unanswered, or answered "still running", is unresolved.
//
// Not a test of the suite: bench/fed_line/run.sh runs it (see there and docs/benchmarks.md).
#include <sys/wait.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "handler_line.h"
#include "sim/faults.h"
#include "sim/ini_file.h"
#include "sim/profile.h"
#include "sim/sim_device.h"
#include "sim/usb_line.h"

namespace {

using namespace handler_line;

constexpr int kSlots = 16;

int envInt(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::atoi(text) : fallback;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// What a drive is made to be.
enum class Fate { Good, SlowIdentify, FailErase, FailEnd };

const char* fateName(Fate f) {
    switch (f) {
    case Fate::Good: return "good";
    case Fate::SlowIdentify: return "good-slow-identify";
    case Fate::FailErase: return "fail-erase";
    case Fate::FailEnd: break;
    }
    return "fail-at-end";
}

struct Drive {
    std::string name;
    Fate fate = Fate::Good;
    bool timed = false;  // every command takes a device's time
    int slot = -1;
    Clock::time_point plugged{}, pulled{};
    bool started = false;       // a start covered it: sent while it was in its slot, or waiting when it came
    bool startedPassed = false; // a start's answer for its slot read P while it was there
    bool startedFailed = false;
    int pReads = 0;             // P read for it in any answer
    std::vector<std::string> wrong;  // why a P read for it was wrong at the moment it was read
    bool swappedAway = false;   // pulled before its result
    int racePrevious = -1;      // passed for a start sent before it came: the drive that was there then
    std::string check;          // corvane-sim check's first line
    bool boots = false;
};

struct Slot {
    enum Phase { NeedDrive, ToStart, Started, Done, Finished } phase = NeedDrive;
    int drive = -1;  // index into drives_, -1 none
    Clock::time_point due{};
    Clock::time_point startSent{};
    std::optional<Clock::time_point> swapWhileRunning;
    bool swappedSinceStart = false;
    int previousDrive = -1;  // the drive swapped out while a start was outstanding
    bool swapAtOnce = false;  // the drive goes right after its result
    Clock::time_point lastChange{};
    std::string seen;  // the slot's text in the newest reply since its start (a status or any start's answer)
};

struct Tally {
    int starts = 0, answers = 0, queries = 0, queryAnswers = 0;
    int passed = 0, failed = 0, notStarted = 0, noDrive = 0, unresolved = 0;
    int swapsAfterStart = 0, swapsWhileRunning = 0, swapsAfterResult = 0, gaps = 0;
    int pReadsJudged = 0, pReadsNotJudged = 0;
    int wrongOrder = 0;
};

class FedLine : public HandlerLine {
protected:
    void SetUp() override {
        drivesWanted_ = std::clamp(envInt("FED_DRIVES", 512), kSlots, 512);
        failPercent_ = envInt("FED_FAIL_PERCENT", 20);
        slowPercent_ = envInt("FED_SLOW_PERCENT", 20);
        timedPercent_ = envInt("FED_TIMED_PERCENT", 25);
        awkwardPercent_ = envInt("FED_AWKWARD_PERCENT", 30);
        minutes_ = envInt("FED_MINUTES", 20);
        rng_.seed(unsigned(envInt("FED_SEED", 1)));
        const char* out = std::getenv("FED_OUT");
        out_ = out && *out ? fs::path(out) : fs::temp_directory_path() / "fed-line";
        fs::create_directories(out_);

        ASSERT_TRUE(folder_.prepare({"--new-line", "--devices", std::to_string(kSlots), "--no-auto-production"}));
        const fs::path timed = folder_.root() / "timed-profile.ini";
        std::ofstream(timed, std::ios::binary) << readText(folder_.bin() / "sim-line-files/profile.ini")
                                               << "\n[TIMING]\nREAL_TIME=1\n";
        fs::remove_all(folder_.line());
        ASSERT_TRUE(sim({"create", "--hubs", "2", "--ports", "8", "--devices", std::to_string(kSlots), "--profile",
                         timed.string(), "--blank"}));
        std::string error;
        line_ = sim::UsbLine::open(folder_.line(), &error);
        ASSERT_TRUE(line_) << error;
        auto profile = sim::Profile::load(timed.string(), &error);
        ASSERT_TRUE(profile) << error;
        profile->initialState = "blank";

        std::uniform_int_distribution<int> percent(0, 99);
        const auto made = Clock::now();
        for (int n = 0; n < drivesWanted_; ++n) {
            Drive d;
            char name[16];
            if (n < kSlots) std::snprintf(name, sizeof name, "dev%02d", n + 1);
            else std::snprintf(name, sizeof name, "sp%03d", n + 1);
            d.name = name;
            d.timed = percent(rng_) < timedPercent_;
            if (n >= kSlots) {
                ASSERT_TRUE(line_->addDevice(d.name, *profile, 0, 0, &error)) << error;
            }
            const int roll = percent(rng_);
            if (roll < failPercent_) d.fate = roll % 2 ? Fate::FailErase : Fate::FailEnd;
            else if (percent(rng_) < slowPercent_) d.fate = Fate::SlowIdentify;
            ASSERT_NO_FATAL_FAILURE(writeFaults(d));
            drives_.push_back(d);
        }
        ASSERT_TRUE(line_->touch(&error)) << error;
        std::cout << "made " << drivesWanted_ << " drives in " << seconds(Clock::now() - made) << " s\n";
    }

    // A timed drive's every command takes a device's time; a slow drive's first 60 commands (its
    // identification) 120 ms more each; a failing drive fails every erase, or every write of its
    // information pages (the serial number, at the run's end).
    void writeFaults(const Drive& d) {
        std::vector<std::string> rules;
        if (d.timed) rules.push_back("action=delay delay_ms=4 ms_per_mib=40 count=0");
        if (d.fate == Fate::SlowIdentify) rules.push_back("action=delay delay_ms=120 nth=1 count=60");
        if (d.fate == Fate::FailErase) rules.push_back("op=0xCD action=fail count=0");
        if (d.fate == Fate::FailEnd) rules.push_back("op=0xD3 action=fail count=0");
        sim::IniFile ini;
        int n = 0;
        for (const auto& text : rules) {
            std::string error;
            auto rule = sim::parseFaultRule(text, &error);
            ASSERT_TRUE(rule) << error;
            ini.set("FAULTS", "RULE" + std::to_string(++n), sim::formatFaultRule(*rule));
        }
        std::string error;
        ASSERT_TRUE(ini.save(line_->deviceFolder(d.name) / sim::SimDevice::kFaultsFile, &error)) << error;
    }

    bool bridge() const { return catalog_ == Catalog::Bridge; }
    static int hubOf(int slot) { return slot / 8 + 1; }
    static int portOf(int slot) { return slot % 8 + 1; }

    // --- the record of every exchange ---
    void note(const std::string& what) {
        log_ << std::fixed << std::setprecision(3) << seconds(Clock::now() - begin_) << "\t" << what << "\n";
    }

    // --- the line ---
    bool pull(int slot) {
        Slot& s = slots_[std::size_t(slot)];
        if (s.drive < 0) return true;
        std::string error;
        if (!line_->unplug(drives_[std::size_t(s.drive)].name, &error)) {
            ADD_FAILURE() << error;
            return false;
        }
        drives_[std::size_t(s.drive)].pulled = Clock::now();
        note("pull slot " + std::to_string(slot + 1) + " " + drives_[std::size_t(s.drive)].name);
        s.drive = -1;
        s.lastChange = Clock::now();
        return true;
    }
    // The next drive of the pool into the slot; false when the pool is empty.
    bool plugNext(int slot) {
        if (nextDrive_ >= int(drives_.size())) return false;
        Slot& s = slots_[std::size_t(slot)];
        const int index = nextDrive_++;
        Drive& d = drives_[std::size_t(index)];
        std::string error;
        if (!line_->plug(d.name, hubOf(slot), portOf(slot), &error)) {
            ADD_FAILURE() << error;
            return false;
        }
        d.slot = slot;
        d.plugged = Clock::now();
        // A start that waits for its slot's drive runs the one that comes.
        d.started = s.phase == Slot::Started;
        s.drive = index;
        s.lastChange = Clock::now();
        note("plug slot " + std::to_string(slot + 1) + " " + d.name + " (" + fateName(d.fate) + ")");
        return true;
    }
    void swapNow(int slot, int& counter, const char* why) {
        Slot& s = slots_[std::size_t(slot)];
        if (s.drive >= 0) drives_[std::size_t(s.drive)].swappedAway = true;
        s.previousDrive = s.drive;
        pull(slot);
        s.swappedSinceStart = true;
        ++counter;
        note(std::string("swap slot ") + std::to_string(slot + 1) + " " + why);
        if (!plugNext(slot)) s.phase = s.phase == Slot::Started ? Slot::Started : Slot::Finished;
    }

    // --- the handler's texts ---
    void sendStartOf(int slot) {
        Slot& s = slots_[std::size_t(slot)];
        char word[16];
        std::snprintf(word, sizeof word, "S%02d", slot + 1);
        if (bridge()) sendText("[" + std::string(word) + " " + std::string(std::size_t(slot), '0') + "1]");
        else sendText("[ST " + std::string(std::size_t(slot), '\0') + "1]");
        s.phase = Slot::Started;
        s.startSent = Clock::now();
        s.swappedSinceStart = false;
        s.previousDrive = -1;
        s.seen.clear();
        if (s.drive >= 0) drives_[std::size_t(s.drive)].started = true;
        ++tally_.starts;
        startsInOrder_.push_back(slot);
        note("start slot " + std::to_string(slot + 1) + (s.drive >= 0 ? " " + drives_[std::size_t(s.drive)].name : ""));
    }
    void sendQuery() {
        sendText(bridge() ? "[LOOK 0]" : "[?" + std::string(kSlots, '1') + "]");
        ++tally_.queries;
        queryOutstanding_ = true;
        querySent_ = Clock::now();
    }

    // Reads what came within `bound`, and all that came with it, and handles each whole reply.
    void pump(std::chrono::milliseconds bound) {
        std::string got = handler_.receiveThrough(']', bound);
        while (!got.empty() && !handler_.silent(0ms)) got += handler_.receiveThrough(']', 5ms);
        if (got.empty()) return;
        buffer_ += got;
        for (auto close = buffer_.find(']'); close != std::string::npos; close = buffer_.find(']')) {
            const std::string reply = buffer_.substr(0, close + 1);
            buffer_.erase(0, close + 1);
            handleReply(reply);
        }
    }

    std::string passWord() const { return bridge() ? "PASS" : "P"; }
    bool isFailure(const std::string& w) const {
        if (bridge()) return w == "FAIL";
        return w != "P" && w != "N" && w != "0031" && w != "0004";
    }
    bool isNotStarted(const std::string& w) const { return w == (bridge() ? "SKIP" : "0004"); }
    bool isNoDrive(const std::string& w) const { return w == (bridge() ? "EMPTY" : "N"); }
    bool isBusy(const std::string& w) const { return w == (bridge() ? "IDLE" : "0031"); }

    // A P read for `slot` as the slot's drive is at this moment.
    void judgeP(int slot, const std::string& where) {
        Slot& s = slots_[std::size_t(slot)];
        ++tally_.pReadsJudged;
        if (s.drive < 0) {
            wrongEmpty_.push_back(where + ": P for slot " + std::to_string(slot + 1) + ", which holds no drive");
            note("WRONG " + wrongEmpty_.back());
            return;
        }
        Drive& d = drives_[std::size_t(s.drive)];
        ++d.pReads;
        if (!d.started) {
            d.wrong.push_back(where + ": P before any start of " + d.name);
            note("WRONG " + d.wrong.back());
        }
    }

    void handleReply(const std::string& reply) {
        const std::vector<std::string> all = words(reply);
        note("got " + reply);
        if (all.empty()) return;
        const std::string& head = all.front();
        const std::vector<std::string> texts(all.begin() + 1, all.end());
        for (int n = 0; n < int(texts.size()) && n < kSlots; ++n) slots_[std::size_t(n)].seen = texts[std::size_t(n)];
        if (head == (bridge() ? "LOOKED" : "RS")) {
            ++tally_.queryAnswers;
            queryOutstanding_ = false;
            queryLate_.push_back(seconds(Clock::now() - querySent_));
            // The answer was made between the query and now: a P of a slot that did not change
            // meanwhile is its drive's.
            for (int n = 0; n < int(texts.size()) && n < kSlots; ++n) {
                if (texts[std::size_t(n)] != passWord()) continue;
                if (slots_[std::size_t(n)].lastChange < querySent_) judgeP(n, "status");
                else ++tally_.pReadsNotJudged;
            }
            return;
        }
        // A start's answer: its slot by its word (the bridge) or its length (a plug-in's).
        int slot = -1;
        if (bridge()) {
            if (head.size() == 3 && head[0] == 'R') slot = std::atoi(head.c_str() + 1) - 1;
        } else if (head == "OK") {
            slot = int(texts.size()) - 1;
        }
        if (slot < 0 || slot >= kSlots || slots_[std::size_t(slot)].phase != Slot::Started) {
            note("STRAY reply");
            ++stray_;
            return;
        }
        if (bridge()) {
            // Answered in the order of the starts.
            if (startsInOrder_.empty() || startsInOrder_.front() != slot) ++tally_.wrongOrder;
        }
        std::erase(startsInOrder_, slot);
        ++tally_.answers;
        Slot& s = slots_[std::size_t(slot)];
        const std::string w = texts.size() > std::size_t(slot) ? texts[std::size_t(slot)] : "<none>";
        // The other slots' texts: judged only where the slot did not change since this start was
        // sent (the answer was made after that).
        for (int n = 0; n < int(texts.size()) && n < kSlots; ++n) {
            if (n == slot || texts[std::size_t(n)] != passWord()) continue;
            if (slots_[std::size_t(n)].lastChange < s.startSent) judgeP(n, "answer to the start of slot " + std::to_string(slot + 1));
            else ++tally_.pReadsNotJudged;
        }
        const auto later = [&](double from, double to) {
            return Clock::now() + std::chrono::milliseconds(int(1000 * std::uniform_real_distribution<double>(from, to)(rng_)));
        };
        if (w == passWord()) {
            ++tally_.passed;
            judgeP(slot, "answer to its start");
            if (s.drive >= 0) {
                Drive& d = drives_[std::size_t(s.drive)];
                d.startedPassed = true;
                // The run may have passed as the handler pulled the drive: a race of the handler's own.
                if (s.swappedSinceStart) {
                    d.wrong.push_back("passed for a start sent before it came (judged by its check)");
                    d.racePrevious = s.previousDrive;
                }
            }
            s.phase = Slot::Done;
            s.swapAtOnce = percent() < 30;
            s.due = s.swapAtOnce ? Clock::now() : later(0, 2);
        } else if (isFailure(w)) {
            ++tally_.failed;
            if (!s.swappedSinceStart && s.drive >= 0) {
                drives_[std::size_t(s.drive)].startedFailed = true;
                s.phase = Slot::Done;
                s.swapAtOnce = percent() < 30;
                s.due = s.swapAtOnce ? Clock::now() : later(0, 2);
            } else {
                // The drive that failed has left; the one there now gets its own start.
                s.phase = s.drive >= 0 ? Slot::ToStart : Slot::NeedDrive;
                s.due = later(0, 1);
            }
        } else {
            if (isNotStarted(w)) ++tally_.notStarted;
            else if (isNoDrive(w)) ++tally_.noDrive;
            else {
                ++tally_.unresolved;
                unresolved_.push_back("slot " + std::to_string(slot + 1) + ": " + reply);
                note("UNRESOLVED " + unresolved_.back());
            }
            s.phase = s.drive >= 0 ? Slot::ToStart : Slot::NeedDrive;
            s.due = later(0.3, 1.5);
        }
        s.swapWhileRunning.reset();
    }

    double quantile(double q) const {
        if (queryLate_.empty()) return 0;
        std::vector<double> sorted = queryLate_;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, std::size_t(q * double(sorted.size())))];
    }

    int percent() { return std::uniform_int_distribution<int>(0, 99)(rng_); }

    // One turn over the slots whose time came.
    void step(int slot) {
        Slot& s = slots_[std::size_t(slot)];
        const auto now = Clock::now();
        const auto after = [&](double from, double to) {
            return now + std::chrono::milliseconds(int(1000 * std::uniform_real_distribution<double>(from, to)(rng_)));
        };
        switch (s.phase) {
        case Slot::NeedDrive:
            if (now < s.due) return;
            if (!plugNext(slot)) {
                s.phase = Slot::Finished;
                return;
            }
            s.phase = Slot::ToStart;
            // Sometimes at once, before the drive is even seen; else once it may be identified.
            s.due = percent() < 25 ? now : after(0.2, 4);
            return;
        case Slot::ToStart:
            if (now < s.due) return;
            sendStartOf(slot);
            if (percent() < awkwardPercent_ / 3) {
                swapNow(slot, tally_.swapsAfterStart, "right after its start");
            } else if (percent() < awkwardPercent_ / 3) {
                s.swapWhileRunning = after(0.5, 5);
            }
            return;
        case Slot::Started:
            if (s.swapWhileRunning && now >= *s.swapWhileRunning) {
                s.swapWhileRunning.reset();
                // What came meanwhile first: a drive the handler knows passed (from any reply) is not
                // pulled as running.
                pump(1ms);
                if (s.phase == Slot::Started && isBusy(s.seen))
                    swapNow(slot, tally_.swapsWhileRunning, "while running");
            }
            return;
        case Slot::Done:
            if (now < s.due) return;
            pull(slot);
            if (s.swapAtOnce) ++tally_.swapsAfterResult;
            if (percent() < awkwardPercent_ / 3) {
                ++tally_.gaps;
                s.phase = Slot::NeedDrive;
                s.due = after(0.3, 2);
            } else {
                s.phase = Slot::NeedDrive;
                s.due = now;
                step(slot);
            }
            return;
        case Slot::Finished:
            return;
        }
    }

    bool allFinished() const {
        return std::all_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.phase == Slot::Finished; });
    }

    void checkDrives() {
        // Every drive a P was read for, and every drive made to fail: checked as a buyer would.
        std::vector<int> wanted;
        for (int n = 0; n < int(drives_.size()); ++n) {
            const Drive& d = drives_[std::size_t(n)];
            if (d.slot >= 0 && (d.pReads > 0 || d.startedPassed)) wanted.push_back(n);
            if (d.racePrevious >= 0) wanted.push_back(d.racePrevious);
        }
        std::sort(wanted.begin(), wanted.end());
        wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> workers;
        for (int w = 0; w < 6; ++w) {
            workers.emplace_back([&] {
                for (std::size_t i; (i = next++) < wanted.size();) {
                    Drive& d = drives_[std::size_t(wanted[i])];
                    const std::string log = "check-" + d.name + ".log";
                    const bool ok = bool(folder_.runToEnd({(folder_.bin() / "corvane-sim").string(), "check", d.name}, log));
                    const std::string said = readText(folder_.log(log));
                    d.boots = ok;
                    d.check = said.substr(0, said.find('\n'));
                }
            });
        }
        for (auto& w : workers) w.join();
    }

    void runLine(Catalog catalog) {
        if (catalog == Catalog::Bridge) {
            std::string dictionary =
                "[STATUS]\r\nSTATUS_COUNT=5\r\nSTATUS_SPACE_EN=1\r\nSTATUS_00=EMPTY\r\nSTATUS_01=IDLE\r\nSTATUS_02=PASS\r\n"
                "STATUS_03=SKIP\r\nSTATUS_04=FAIL\r\nHELLO=[HELLO]\r\n"
                "[COMMANDS]\r\nCOMMAND_COUNT=18\r\nCOMMAND_PREFIX=[\r\nCOMMAND_SUFFIX=]\r\n"
                "COMMAND_NAME_00=START\r\nCOMMAND_OP_00=2\r\nCOMMAND_RESPOND_00=STARTED\r\n"
                "COMMAND_NAME_01=LOOK\r\nCOMMAND_OP_01=2\r\nCOMMAND_RESPOND_01=LOOKED\r\n";
            // A start word per slot, so that each answer names the start it answers.
            for (int n = 0; n < kSlots; ++n) {
                char entry[160];
                std::snprintf(entry, sizeof entry, "COMMAND_NAME_%02d=S%02d\r\nCOMMAND_OP_%02d=2\r\nCOMMAND_RESPOND_%02d=R%02d\r\n",
                              n + 2, n + 1, n + 2, n + 2, n + 1);
                dictionary += entry;
            }
            bridgeDictionary_ = dictionary;
        }
        const std::string tag = catalogName(catalog);
        log_.open(out_ / ("exchanges-" + tag + ".tsv"));
        std::ofstream loads(out_ / ("load-" + tag + ".txt"));
        ASSERT_NO_FATAL_FAILURE(startPressline(catalog));
        begin_ = Clock::now();
        const auto deadline = begin_ + std::chrono::minutes(minutes_);
        for (int n = 0; n < kSlots; ++n) {
            slots_[std::size_t(n)].drive = n;
            drives_[std::size_t(n)].slot = n;
            drives_[std::size_t(n)].plugged = begin_;
            slots_[std::size_t(n)].phase = Slot::ToStart;
            slots_[std::size_t(n)].due = begin_ + std::chrono::milliseconds(200 * n);
        }
        nextDrive_ = kSlots;
        std::vector<double> loadSamples;
        auto nextLoad = begin_;
        auto nextQuery = begin_;
        auto nextProgress = begin_ + 30s;
        // Run until every drive was fed and answered, or the time is up.
        for (;;) {
            const auto now = Clock::now();
            if (now >= deadline) {
                timedOut_ = true;
                break;
            }
            if (allFinished() && startsInOrder_.empty()) break;
            for (int n = 0; n < kSlots; ++n) step(n);
            if (!queryOutstanding_ && now >= nextQuery) {
                sendQuery();
                nextQuery = now + std::chrono::milliseconds(300 + percent() * 7);
            }
            pump(50ms);
            if (now >= nextLoad) {
                double one = 0;
                std::ifstream("/proc/loadavg") >> one;
                loadSamples.push_back(one);
                loads << seconds(now - begin_) << " " << one << "\n";
                nextLoad = now + 5s;
            }
            if (now >= nextProgress) {
                std::cout << tag << " " << int(seconds(now - begin_)) << " s: " << nextDrive_ << " drives fed, "
                          << tally_.passed << " P, " << tally_.failed << " F, load " << loadSamples.back() << std::endl;
                nextProgress = now + 30s;
            }
        }
        const double took = seconds(Clock::now() - begin_);
        // Starts still waiting: given a last while, then unresolved.
        const auto grace = Clock::now() + 120s;
        while (!startsInOrder_.empty() && Clock::now() < grace) pump(200ms);
        for (const int slot : startsInOrder_) unresolved_.push_back("slot " + std::to_string(slot + 1) + ": never answered");
        tally_.unresolved += int(startsInOrder_.size());
        if (queryOutstanding_) {
            const auto until = Clock::now() + 60s;
            while (queryOutstanding_ && Clock::now() < until) pump(200ms);
            if (queryOutstanding_) ++queriesUnanswered_;
        }
        log_.flush();

        checkDrives();
        report(tag, took, loadSamples);
    }

    void report(const std::string& tag, double took, const std::vector<double>& loadSamples) {
        int handlerRaces = 0;
        int fed = 0, finalP = 0, finalF = 0, swapped = 0, wrongP = 0, racesJudged = 0, madeToFail = 0, failingPassed = 0;
        std::vector<std::string> wrong = wrongEmpty_;
        std::ofstream drivesOut(out_ / ("drives-" + tag + ".tsv"));
        drivesOut << "drive\tfate\ttimed\tslot\tstarted\tstart_passed\tstart_failed\tp_reads\tswapped_away\tcheck\n";
        for (const Drive& d : drives_) {
            if (d.slot < 0) continue;
            ++fed;
            if (d.fate == Fate::FailErase || d.fate == Fate::FailEnd) ++madeToFail;
            if (d.startedPassed) ++finalP;
            else if (d.startedFailed) ++finalF;
            if (d.swappedAway) ++swapped;
            drivesOut << d.name << "\t" << fateName(d.fate) << "\t" << d.timed << "\t" << d.slot + 1 << "\t" << d.started << "\t" << d.startedPassed
                      << "\t" << d.startedFailed << "\t" << d.pReads << "\t" << d.swappedAway << "\t" << d.check << "\n";
            const bool failing = d.fate == Fate::FailErase || d.fate == Fate::FailEnd;
            if (d.pReads == 0) continue;
            std::vector<std::string> why;
            for (const auto& w : d.wrong) {
                if (w.starts_with("passed for a start sent before")) {
                    ++racesJudged;
                    continue;
                }
                why.push_back(w);
            }
            if (!d.startedPassed) why.push_back("P read, but no start of it was answered P");
            if (!d.boots && d.pReads == 1 && d.racePrevious >= 0 && drives_[std::size_t(d.racePrevious)].boots) {
                // The start's run was the drive's the handler pulled, and it passed: the handler's race.
                ++handlerRaces;
                continue;
            }
            if (!d.boots) why.push_back("P read, but it does not boot: " + d.check);
            if (failing) {
                ++failingPassed;
                why.push_back("P read for a drive made to fail");
            }
            if (!why.empty()) {
                ++wrongP;
                std::string line = d.name + " (" + fateName(d.fate) + ", slot " + std::to_string(d.slot + 1) + "):";
                for (const auto& w : why) line += " " + w + ";";
                wrong.push_back(line);
            }
        }
        wrongP += int(wrongEmpty_.size());
        double loadMin = 1e9, loadMax = 0, loadSum = 0;
        for (double l : loadSamples) {
            loadMin = std::min(loadMin, l);
            loadMax = std::max(loadMax, l);
            loadSum += l;
        }
        std::ostringstream r;
        r << "== fed line through " << tag << " ==\n"
          << "drives fed " << fed << " of " << drives_.size() << " (" << madeToFail << " made to fail) in " << int(took) << " s"
          << (timedOut_ ? " (time limit reached)" : "") << "\n"
          << "load average (1 min) min " << loadMin << " mean " << (loadSamples.empty() ? 0 : loadSum / loadSamples.size())
          << " max " << loadMax << " on " << std::thread::hardware_concurrency() << " cores\n"
          << "drives whose start answered P " << finalP << ", F " << finalF << ", swapped away before a result " << swapped << "\n"
          << "starts " << tally_.starts << ", answered " << tally_.answers << ": P " << tally_.passed << ", F " << tally_.failed
          << ", not started " << tally_.notStarted << ", no drive " << tally_.noDrive << ", unresolved " << tally_.unresolved << "\n"
          << "status queries " << tally_.queries << ", answered " << tally_.queryAnswers << ", unanswered at the end "
          << queriesUnanswered_ << "; answered late by median " << quantile(0.5) << " s, 90% " << quantile(0.9) << " s, max "
          << quantile(1.0) << " s\n"
          << "swaps: right after a start " << tally_.swapsAfterStart << ", while running " << tally_.swapsWhileRunning
          << ", right after a result " << tally_.swapsAfterResult << ", slot left empty a while " << tally_.gaps << "\n"
          << "P texts judged " << tally_.pReadsJudged << " (not judged, its slot changed while the answer was on its way: " << tally_.pReadsNotJudged
          << "), passes of a start sent before its drive came " << racesJudged << " (judged by the drive's check)\n"
          << "passes of a drive pulled as its run ended (the handler's race, the drive boots) " << handlerRaces << "\n"
          << "answers out of order " << tally_.wrongOrder << ", stray replies " << stray_ << "\n"
          << "WRONG P: " << wrongP << " (failing drives passed: " << failingPassed << ")\n"
          << "UNRESOLVED starts: " << tally_.unresolved << "\n";
        for (const auto& w : wrong) r << "  wrong: " << w << "\n";
        for (const auto& u : unresolved_) r << "  unresolved: " << u << "\n";
        std::cout << r.str();
        std::ofstream(out_ / ("summary-" + tag + ".txt")) << r.str();
        EXPECT_EQ(wrongP, 0);
        EXPECT_EQ(tally_.unresolved, 0);
        EXPECT_EQ(queriesUnanswered_, 0);
        EXPECT_FALSE(timedOut_) << "not every drive was fed within " << minutes_ << " minutes";
        // The program folder's logs, for a look at what Pressline said.
        std::error_code ec;
        fs::copy(folder_.bin() / "log", out_ / ("log-" + tag), fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
        fs::copy_file(folder_.log("pressline.log"), out_ / ("pressline-" + tag + ".log"), fs::copy_options::overwrite_existing, ec);
    }

    int drivesWanted_ = 512, failPercent_ = 20, slowPercent_ = 20, timedPercent_ = 25, awkwardPercent_ = 30, minutes_ = 20;
    std::mt19937 rng_;
    fs::path out_;
    std::unique_ptr<sim::UsbLine> line_;
    std::vector<Drive> drives_;
    std::array<Slot, kSlots> slots_{};
    int nextDrive_ = 0;
    std::deque<int> startsInOrder_;
    std::string buffer_;
    bool queryOutstanding_ = false;
    Clock::time_point querySent_{}, begin_{};
    std::vector<double> queryLate_;
    std::vector<std::string> wrongEmpty_, unresolved_;
    int queriesUnanswered_ = 0, stray_ = 0;
    bool timedOut_ = false;
    Tally tally_;
    std::ofstream log_;
};

TEST_P(FedLine, EveryPReadBelongsToAProducedDriveThatBootsAndEveryStartIsResolved) { runLine(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Handlers, FedLine, ::testing::Values(Catalog::Plugin, Catalog::Bridge),
                         [](const auto& info) { return catalogName(info.param); });

}  // namespace
