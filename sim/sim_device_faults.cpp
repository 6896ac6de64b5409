// The simulated device's faults, its clock, and what it lets a test see: the events it raised
// and the log of the commands it took.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/folder_handle.h"
#include "sim/ini_file.h"
#include "sim/sim_device.h"

namespace sim {
namespace {
// Holds the device's fault rules, its simulated clock and the two bounded histories a test reads.
// The methods named Locked expect the caller to hold mutex_, and so does raise; the others take it
// themselves. Rules come one by one through addFault or as a whole set from the faults file, which
// is taken over only once it has parsed completely. Time is a counter that delayLocked advances,
// sleeping only when real time is on. Events and log entries both carry sequence_, which ties them
// to the command being run.
constexpr std::size_t kMaxEvents = 20000;
constexpr std::size_t kMaxLog = 20000;
}  // namespace

// Past the cap the oldest event goes, so countEvents counts only what is still kept.
void SimDevice::raise(const std::string& kind, const std::string& detail) {
    events_.push_back({sequence_, kind, detail});
    if (events_.size() > kMaxEvents) events_.pop_front();
}

// --- Faults ---

void SimDevice::addFault(const FaultRule& rule) {
    std::lock_guard lock(mutex_);
    faults_.push_back(rule);
}

void SimDevice::clearFaults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

std::vector<FaultRule> SimDevice::faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
}

bool SimDevice::reloadFaults(std::string* error) {
    std::lock_guard lock(mutex_);
    return loadFaultsLocked(error);
}

// faults.ini: [FAULTS] RULE1=..., RULE2=... and [BAD] GROWN=ce:plane:block, ... (grown-bad now)
bool SimDevice::loadFaultsLocked(std::string* error) {
    if (folder_.empty()) return true;
    auto path = folder_ / kFaultsFile;
    if (!platform::statAt(path)) {
        // Without a file, rules from addFault stay as long as no file text was taken before;
        // otherwise all rules go, added ones included.
        if (!faultsText_.empty()) faults_.clear();
        faultsText_.clear();
        return true;
    }
    std::string e;
    auto text = readFile(path, &e);
    if (!text) {
        if (error) *error = e;
        return false;
    }
    // Unchanged text leaves rules and counts alone, including rules added since by addFault.
    if (*text == faultsText_) return true;
    auto ini = IniFile::parse(*text, &e);
    if (!ini) {
        if (error) *error = path.string() + ": " + e;
        return false;
    }
    // Everything is parsed into local lists first: one bad entry returns with the old rules,
    // blocks and faultsText_ untouched, so the next reload tries the file again.
    std::vector<FaultRule> rules;
    if (const auto* s = ini->section("FAULTS")) {
        for (const auto& kv : s->keys) {
            auto rule = parseFaultRule(kv.second, &e);
            if (!rule) {
                if (error) *error = path.string() + ": " + e;
                return false;
            }
            rules.push_back(*rule);
        }
    }
    std::vector<BlockAddress> grown;
    for (const auto& item : splitList(ini->get("BAD", "GROWN"))) {
        auto b = parseBlockAddress(item);
        if (!b) {
            if (error) *error = path.string() + ": [BAD] GROWN entry '" + item + "' is not ce:plane:block";
            return false;
        }
        grown.push_back(*b);
    }
    for (const auto& b : grown) nand_.markGrownBad(b);
    // Keep the counts of rules that are still listed, so a reload does not restart them.
    for (auto& r : rules) {
        for (const auto& old : faults_) {
            // Rules are matched by their formatted text; two equal lines both take the count of
            // the first old match.
            if (formatFaultRule(old) == formatFaultRule(r)) {
                r.seen = old.seen;
                break;
            }
        }
    }
    faults_ = std::move(rules);
    faultsText_ = *text;
    return true;
}

// --- Time ---

std::uint64_t SimDevice::clockMs() const {
    std::lock_guard lock(mutex_);
    return clockMs_;
}

void SimDevice::setRealTime(bool on, double scale) {
    std::lock_guard lock(mutex_);
    realTime_ = on;
    realTimeScale_ = scale > 0 ? scale : 1.0;
}

// Returns whether the device stayed plugged through the same epoch, which also catches an unplug
// and replug within the wait. The wait releases the mutex, so other state may change meanwhile.
// 500 ms at scale 0.1 moves the clock by 500 but sleeps 50,000 microseconds.
bool SimDevice::delayLocked(std::unique_lock<std::mutex>& lock, std::uint64_t ms) {
    clockMs_ += ms;
    const std::uint64_t epoch = plugEpoch_;
    if (realTime_ && ms > 0) {
        const auto span = std::chrono::microseconds(std::uint64_t(double(ms) * 1000.0 * realTimeScale_));
        plugOrCommand_.wait_for(lock, span, [&] { return !plugged_ || plugEpoch_ != epoch; });
    }
    return plugged_ && plugEpoch_ == epoch;
}

// --- Observation ---

std::vector<Event> SimDevice::events() const {
    std::lock_guard lock(mutex_);
    return {events_.begin(), events_.end()};
}

std::size_t SimDevice::countEvents(const std::string& kind) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : events_)
        if (e.kind == kind) ++n;
    return n;
}

void SimDevice::clearEvents() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

std::vector<LogEntry> SimDevice::log() const {
    std::lock_guard lock(mutex_);
    return {log_.begin(), log_.end()};
}

void SimDevice::clearLog() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

std::uint64_t SimDevice::commandCount() const {
    std::lock_guard lock(mutex_);
    return sequence_;
}

void SimDevice::logLocked(const platform::ScsiCommand& c, const platform::ScsiResult& r, std::size_t transferred) {
    LogEntry e;
    e.sequence = sequence_;
    e.cdbLength = std::uint8_t(std::min<std::size_t>(c.cdbLength, 16));
    if (c.cdb) std::memcpy(e.cdb.data(), c.cdb, e.cdbLength);
    e.direction = c.direction;
    e.dataLength = c.dataLength;
    e.transferred = transferred;
    e.timeoutMs = c.timeoutMs;
    e.status = r.status;
    e.scsiStatus = r.scsiStatus;
    // Fixed-format sense has the key in byte 2 and the two codes in bytes 12 and 13, hence at
    // least 14 bytes.
    if (r.senseLength >= 14) {
        e.senseKey = r.sense[2] & 0x0F;
        e.asc = r.sense[12];
        e.ascq = r.sense[13];
    }
    log_.push_back(e);
    if (log_.size() > kMaxLog) log_.pop_front();
}

}  // namespace sim
