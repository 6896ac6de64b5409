#include "sim/sim_device.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

#include "platform/shared_files.h"
#include "sim/command_table.h"
#include "sim/ini_file.h"

namespace sim {
namespace {
constexpr std::size_t kMaxEvents = 20000;
constexpr std::size_t kMaxLog = 20000;
constexpr std::uint64_t kMiB = 1024 * 1024;

platform::ScsiResult notCarried(platform::TransportStatus status, std::string why) {
    platform::ScsiResult r;
    r.status = status;
    r.error = std::move(why);
    return r;
}

// The answer to a command whose device left during it (pulled, or unplugged while it waited).
platform::ScsiResult unpluggedDuring(const std::string& device) {
    return notCarried(platform::TransportStatus::Gone, "device " + device + " unplugged during the command");
}
}  // namespace

std::array<std::uint8_t, 18> SenseData::bytes() const {
    std::array<std::uint8_t, 18> b{};
    b[0] = 0x70;
    b[2] = key & 0x0F;
    putBe32(&b[3], information);
    b[7] = 10;
    b[12] = asc;
    b[13] = ascq;
    return b;
}

SimDevice::SimDevice(const Profile& profile)
    : profile_(profile), table_(&frontEnd(profile.family).table), nand_(profile) {
    // [TIMING] REAL_TIME = 1 makes delays sleep (for demos), scaled by REAL_TIME_PERCENT.
    realTime_ = profile.raw.getUInt("TIMING", "REAL_TIME", 0) != 0;
    realTimeScale_ = double(std::max<std::uint64_t>(1, profile.raw.getUInt("TIMING", "REAL_TIME_PERCENT", 100))) / 100.0;
}

SimDevice::~SimDevice() {
    std::string error;
    std::lock_guard lock(mutex_);
    if (!flushLocked(&error)) std::cerr << "corvane-sim: cannot save device " << name() << ": " << error << "\n";
}

std::shared_ptr<SimDevice> SimDevice::createInMemory(const Profile& profile) {
    std::shared_ptr<SimDevice> d(new SimDevice(profile));
    std::lock_guard lock(d->mutex_);
    bool formatted = equalsNoCase(profile.initialState, "formatted") || profile.family == Family::Foreign;
    d->persistent_.setUInt("STORE_FORMATTED", formatted ? 1 : 0);
    d->store_.reset(formatted ? profile.effectiveCapacity() : 0);
    if (profile.family == Family::C26) d->persistent_.setUInt("PRODUCED", profile.produced ? 0x80 : 0);
    if (auto factory = frontEnd(profile.family).factoryFlash) factory(*d);
    d->powerOnLocked();
    return d;
}

std::shared_ptr<SimDevice> SimDevice::create(const std::filesystem::path& folder, const Profile& profile,
                                             std::string* error) {
    std::error_code ec;
    if (std::filesystem::exists(folder / kProfileFile, ec)) {
        if (error) *error = folder.string() + " already holds a simulated device";
        return nullptr;
    }
    if (!platform::makeSharedFolders(folder, ec)) {
        if (error) *error = "cannot create " + folder.string() + ": " + ec.message();
        return nullptr;
    }
    auto d = createInMemory(profile);
    std::lock_guard lock(d->mutex_);
    d->folder_ = folder;
    // Every file now, the profile last: a folder without one holds no device yet.
    d->persistent_.setUInt("SEQUENCE", 0);
    if (!d->nand_.createFile(folder / kNandFile, error)) return nullptr;
    // The flash moved into its file blank: what it came with is stored again there.
    if (auto factory = frontEnd(profile.family).factoryFlash) factory(*d);
    if (!d->store_.create(folder / kStoreFile, d->store_.capacity(), error) || !d->flushLocked(error)) return nullptr;
    // On a line a group shares, every member's programs hold the device: its files are the
    // group's before the profile shows it.
    for (const char* file : {kNandFile, kStoreFile, kStateFile}) platform::shareAsFolder(folder / file);
    if (!profile.toIni().save(folder / kProfileFile, error)) return nullptr;
    platform::shareAsFolder(folder / kProfileFile);
    return d;
}

std::shared_ptr<SimDevice> SimDevice::open(const std::filesystem::path& folder, std::string* error, bool* accessDenied) {
    return openFolder(folder, false, error, accessDenied);
}

std::shared_ptr<SimDevice> SimDevice::inspect(const std::filesystem::path& folder, std::string* error) {
    return openFolder(folder, true, error);
}

std::shared_ptr<SimDevice> SimDevice::openFolder(const std::filesystem::path& folder, bool readOnly, std::string* error,
                                                 bool* accessDenied) {
    std::shared_ptr<SimDevice> d;
    auto fail = [&](const std::string& why) -> std::shared_ptr<SimDevice> {
        if (error) *error = why;
        // A device that did not open saves nothing over the files it refused.
        if (d) d->folder_.clear();
        return nullptr;
    };
    if (!readOnly) {
        // A holder writes every command's effect through: files it may read but not replace
        // would lose them all. Said as the open it is, before anything is read.
        if (const std::string denied = accessProblem(folder); !denied.empty()) {
            if (accessDenied) *accessDenied = true;
            return fail(denied);
        }
    }
    std::error_code ec;
    if (!std::filesystem::exists(folder / kProfileFile, ec)) return fail("no simulated device in " + folder.string());
    std::string e;
    auto profile = Profile::load((folder / kProfileFile).string(), &e);
    if (!profile) return fail(e);
    d.reset(new SimDevice(*profile));
    std::lock_guard lock(d->mutex_);
    d->folder_ = folder;
    d->readOnly_ = readOnly;
    const std::string device = "device " + folder.filename().string() + ": ";
    // A holder killed while it replaced a file leaves its temporary beside it.
    if (!readOnly) removeDeadTemporaries(folder);
    for (const char* file : {kStateFile, kNandFile, kStoreFile})
        if (!std::filesystem::exists(folder / file, ec)) return fail(device + "missing " + (folder / file).string());

    auto stateText = readFile(folder / kStateFile, &e);
    if (!stateText) return fail(device + e);
    auto state = PersistentState::parse(*stateText, &e);
    if (!state) return fail("corrupt state file " + (folder / kStateFile).string() + ": " + e);
    d->persistent_ = std::move(*state);
    d->stateStamp_ = stampOf(folder / kStateFile);
    // The images are opened, not read: what they hold is read when the host asks for it.
    if (!d->nand_.openFile(folder / kNandFile, &e, readOnly) || !d->store_.open(folder / kStoreFile, &e, readOnly))
        return fail("corrupt image " + e);
    d->persistent_.clearDirty();

    if (!d->loadFaultsLocked(&e))
        return fail(e + " (corvane-sim fault " + folder.filename().string() + " --clear drops its rules and what does not read)");
    d->powerOnLocked();
    d->commitOrReportLocked();
    return d;
}

std::string SimDevice::accessProblem(const std::filesystem::path& folder) {
    struct Need {
        std::filesystem::path path;
        int mode;
    };
    // The folder takes the temporaries each file is replaced through; a missing file is the
    // open's own to say.
    const Need needs[] = {{folder, W_OK | X_OK},           {folder / kProfileFile, R_OK},
                          {folder / kStateFile, R_OK | W_OK}, {folder / kNandFile, R_OK | W_OK},
                          {folder / kStoreFile, R_OK | W_OK}, {folder / kFaultsFile, R_OK}};
    for (const Need& need : needs) {
        if (::faccessat(AT_FDCWD, need.path.c_str(), need.mode, AT_EACCESS) == 0 || errno == ENOENT) continue;
        const int e = errno;
        if (e != EACCES && e != EPERM && e != EROFS) continue;
        return "cannot open " + need.path.string() + ": " + std::strerror(e);
    }
    return {};
}

void SimDevice::setUnplugHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    unplugHandler_ = std::move(handler);
}

bool SimDevice::flush(std::string* error) {
    std::lock_guard lock(mutex_);
    return flushLocked(error);
}

bool SimDevice::flushLocked(std::string* error) { return commitLocked(true, error); }

bool SimDevice::commitLocked(bool sync, std::string* error) {
    if (folder_.empty() || readOnly_) return true;
    // Images first, the state file last: what the state file says is in the images once it
    // is written. A commit is what a killed process keeps; a sync is for a machine that stops.
    if (store_.resets() != storeResets_) {
        // A store made anew is a new file: the other holders learn of it by the counters.
        storeResets_ = store_.resets();
        nand_.noteStateWritten();
    }
    if (sync ? !nand_.flush(error) || !store_.flush(error) : !nand_.commit(error) || !store_.commit(error)) return false;
    if (!persistent_.dirty() && !(sync && stateUnsynced_)) return true;
    if (persistent_.dirty()) persistent_.setUInt("SEQUENCE", persistent_.getUInt("SEQUENCE") + 1);
    std::string text = persistent_.serialize();
    if (!writeFileAtomic(folder_ / kStateFile, text.data(), text.size(), error, sync)) return false;
    persistent_.clearDirty();
    stateUnsynced_ = !sync;
    stateStamp_ = stampOf(folder_ / kStateFile);
    // Other holders look at the counters before each command: this one tells them.
    nand_.noteStateWritten();
    return nand_.commit(error);
}

SimDevice::FileStamp SimDevice::stampOf(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return {};
    return {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_size),
            std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Another process that holds the device too (a second program) may have sent commands since
// this one's last: its counters, state file and a store made anew are taken before the next.
void SimDevice::followOtherHoldersLocked() {
    if (folder_.empty() || readOnly_) return;
    const bool nandMoved = nand_.followCommits();
    const bool storeMoved = store_.followCommits();
    if (!nandMoved && !storeMoved) return;
    std::string e;
    if (store_.replacedAtPath()) {
        LogicalStore fresh;
        if (fresh.open(folder_ / kStoreFile, &e)) {
            const std::uint64_t fold = store_.fold();
            store_ = std::move(fresh);
            store_.setFold(fold);
            storeResets_ = store_.resets();
        }
    }
    if (const FileStamp now = stampOf(folder_ / kStateFile); !(now == stateStamp_) && !persistent_.dirty()) {
        if (auto text = readFile(folder_ / kStateFile, &e))
            if (auto state = PersistentState::parse(*text, &e)) {
                persistent_ = std::move(*state);
                persistent_.clearDirty();
                stateStamp_ = now;
            }
    }
}

void SimDevice::commitOrReportLocked() {
    std::string error;
    if (!commitLocked(false, &error)) {
        raise("cannot save", error);
        std::cerr << "corvane-sim: cannot save device " << name() << ": " << error << "\n";
    }
}

bool SimDevice::plugged() const {
    std::lock_guard lock(mutex_);
    return plugged_;
}

void SimDevice::unplug() {
    {
        std::lock_guard lock(mutex_);
        plugged_ = false;
        std::string error;
        if (!flushLocked(&error)) std::cerr << "corvane-sim: cannot save device " << name() << ": " << error << "\n";
    }
    // A command waiting out its latency fails now.
    plugOrCommand_.notify_all();
}

void SimDevice::plug() {
    {
        std::lock_guard lock(mutex_);
        plugged_ = true;
        ++plugEpoch_;
        powerOnLocked();
        commitOrReportLocked();
    }
    plugOrCommand_.notify_all();
}

void SimDevice::powerCycle() {
    std::lock_guard lock(mutex_);
    powerOnLocked();
    commitOrReportLocked();
}

void SimDevice::powerOnLocked() {
    volatile_ = VolatileState{};
    regs_.clear();
    regs_.clearHooks();
    space0_.clear();
    space0_.clearHooks();
    space1_.clear();
    space1_.clearHooks();
    // A fake-capacity drive: its store keeps FAKE_CAPACITY sectors and folds the rest onto them.
    store_.setFold(profile_.raw.getUInt("FAULT", "FAKE_CAPACITY", 0));
    frontEnd(profile_.family).powerOn(*this);
}

bool SimDevice::storeFormatted() const { return persistent_.getUInt("STORE_FORMATTED") != 0; }

void SimDevice::setStoreFormatted(bool on, std::uint64_t capacity) {
    persistent_.setUInt("STORE_FORMATTED", on ? 1 : 0);
    store_.reset(on ? capacity : 0);
}

std::uint32_t SimDevice::diskControlAddress() const {
    if (profile_.family != Family::U3 && profile_.family != Family::C21) return 0;
    if (equalsNoCase(profile_.variant, "none")) return 0;
    return equalsNoCase(profile_.variant, "v1") ? 0xF62048 : 0xF6206C;
}

bool SimDevice::mediaReady() const {
    if (!storeFormatted() || store_.capacity() == 0) return false;
    if (std::uint32_t control = diskControlAddress()) return (regs_.peek32(control) & 0x200) != 0;
    return profile_.family != Family::U3 && profile_.family != Family::C21;
}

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
    std::error_code ec;
    auto path = folder_ / kFaultsFile;
    if (!std::filesystem::exists(path, ec)) {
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
    if (*text == faultsText_) return true;
    auto ini = IniFile::parse(*text, &e);
    if (!ini) {
        if (error) *error = path.string() + ": " + e;
        return false;
    }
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
    if (r.senseLength >= 14) {
        e.senseKey = r.sense[2] & 0x0F;
        e.asc = r.sense[12];
        e.ascq = r.sense[13];
    }
    log_.push_back(e);
    if (log_.size() > kMaxLog) log_.pop_front();
}

// --- Transport ---

class Connection final : public platform::ScsiTarget {
public:
    Connection(std::shared_ptr<SimDevice> device, std::uint64_t epoch) : device_(std::move(device)), epoch_(epoch) {}
    platform::ScsiResult execute(const platform::ScsiCommand& command) override { return device_->executeFor(epoch_, command); }
    std::filesystem::path homeFolder() const override { return device_->homeFolder(); }
    const std::shared_ptr<SimDevice>& device() const { return device_; }

private:
    std::shared_ptr<SimDevice> device_;
    std::uint64_t epoch_;
};

std::shared_ptr<platform::ScsiTarget> SimDevice::connect() {
    std::lock_guard lock(mutex_);
    return std::make_shared<Connection>(shared_from_this(), plugEpoch_);
}

std::shared_ptr<SimDevice> SimDevice::behind(const std::shared_ptr<platform::ScsiTarget>& target) {
    if (auto connection = std::dynamic_pointer_cast<Connection>(target)) return connection->device();
    return std::dynamic_pointer_cast<SimDevice>(target);
}

platform::ScsiResult SimDevice::execute(const platform::ScsiCommand& command) { return executeFor(0, command); }

platform::ScsiResult SimDevice::executeFor(std::uint64_t epoch, const platform::ScsiCommand& command) {
    if (!command.cdb || command.cdbLength == 0 || command.cdbLength > 16)
        return notCarried(platform::TransportStatus::Failed, "CDB length must be 1-16");
    if (command.dataLength > 0 && !command.data)
        return notCarried(platform::TransportStatus::Failed, "data length without a buffer");
    bool pulled = false;
    std::function<void()> handler;
    platform::ScsiResult result;
    {
        std::unique_lock lock(mutex_);
        // One command at a time, as a drive takes them, also while one waits out its latency.
        plugOrCommand_.wait(lock, [this] { return !inCommand_; });
        inCommand_ = true;
        struct Taken {
            SimDevice& device;
            ~Taken() {
                device.inCommand_ = false;
                device.plugOrCommand_.notify_all();
            }
        } taken{*this};
        followOtherHoldersLocked();
        result = executeLocked(lock, epoch, command, pulled);
        // The command completes with its effect in the files, as a drive keeps what it wrote.
        commitOrReportLocked();
        if (pulled) handler = unplugHandler_;
    }
    // The line learns of an unplug a fault made (every process then sees the device gone);
    // outside the lock, since the line's change reaches this device again.
    if (handler) handler();
    return result;
}

platform::ScsiResult SimDevice::executeLocked(std::unique_lock<std::mutex>& lock, std::uint64_t epoch,
                                              const platform::ScsiCommand& command, bool& pulled) {
    ++sequence_;
    platform::ScsiResult result;
    if (!plugged_ || (epoch != 0 && epoch != plugEpoch_)) {
        result = notCarried(platform::TransportStatus::Gone, "device " + name() + " is unplugged");
        logLocked(command, result, 0);
        return result;
    }

    const std::uint8_t op = command.cdb[0];
    const std::uint8_t sub = command.cdbLength > 1 ? command.cdb[1] : 0;

    // Every matching rule counts the attempt; the first acting rule decides, delays add up.
    const FaultRule* acting = nullptr;
    std::uint64_t delay = 0;
    for (auto& rule : faults_) {
        if (!rule.matches(op, sub) || !rule.fires()) continue;
        if (rule.action == FaultAction::Delay) {
            delay += rule.delayMs + rule.msPerMiB * std::uint64_t(command.dataLength) / kMiB;
        } else if (!acting) {
            acting = &rule;
        }
    }
    if (acting || delay) raise(event::kFaultInjected, acting ? formatFaultRule(*acting) : "delay");
    if (delay > 0) {
        const bool timedOut = delay >= command.timeoutMs;
        // Unplugged (or replugged) while it waited: the command in flight fails, not executed.
        if (!delayLocked(lock, timedOut ? command.timeoutMs : delay)) {
            result = unpluggedDuring(name());
            logLocked(command, result, 0);
            return result;
        }
        if (timedOut) {
            result = notCarried(platform::TransportStatus::TimedOut, "command timed out (device slow)");
            logLocked(command, result, 0);
            return result;
        }
    }
    // A check condition always answers instead of the command; the phase only matters for the others.
    bool after = acting && acting->phase == FaultPhase::After && acting->action != FaultAction::Check;
    if (acting && !after) {
        switch (acting->action) {
        case FaultAction::Fail:
            result = notCarried(platform::TransportStatus::Failed, "injected transport failure");
            break;
        case FaultAction::Timeout:
            result = delayLocked(lock, command.timeoutMs)
                         ? notCarried(platform::TransportStatus::TimedOut, "injected time-out")
                         : unpluggedDuring(name());
            break;
        case FaultAction::Unplug:
            plugged_ = false;
            pulled = true;
            result = unpluggedDuring(name());
            break;
        case FaultAction::Check: {
            SenseData s{acting->senseKey, acting->asc, acting->ascq, 0};
            volatile_.pendingSense = s;
            result.status = platform::TransportStatus::Accepted;
            result.scsiStatus = platform::kScsiCheckCondition;
            auto b = s.bytes();
            std::memcpy(result.sense.data(), b.data(), b.size());
            result.senseLength = b.size();
            result.residual = command.dataLength;
            break;
        }
        case FaultAction::Delay:
            break;
        }
        logLocked(command, result, 0);
        if (!plugged_) flushLocked(nullptr);
        return result;
    }

    // A reply must not reach the host buffer when the attempt is lost after executing.
    std::uint8_t* in = command.direction == platform::DataDirection::In ? command.data : nullptr;
    if (after && in) {
        scratch_.resize(command.dataLength);
        in = scratch_.data();
    }
    Exchange ex(*this, command, in);
    if (const Handler* h = table_->find(op, sub)) (*h)(*this, ex);
    else ex.unsupported();

    if (ex.notCarriedSet()) {
        result = notCarried(platform::TransportStatus::Failed, ex.notCarriedReason());
        logLocked(command, result, 0);
        return result;
    }
    if (after) {
        if (acting->action == FaultAction::Unplug) {
            plugged_ = false;
            pulled = true;
            result = unpluggedDuring(name());
            flushLocked(nullptr);
        } else {
            if (acting->action == FaultAction::Timeout) delayLocked(lock, command.timeoutMs);
            result = notCarried(acting->action == FaultAction::Timeout ? platform::TransportStatus::TimedOut
                                                                       : platform::TransportStatus::Failed,
                                "injected failure after the command executed");
        }
        logLocked(command, result, 0);
        return result;
    }

    result.status = platform::TransportStatus::Accepted;
    if (ex.checkConditionSet()) {
        SenseData s{ex.senseKey(), ex.asc(), ex.ascq(), ex.information()};
        volatile_.pendingSense = s;
        result.scsiStatus = platform::kScsiCheckCondition;
        auto b = s.bytes();
        std::memcpy(result.sense.data(), b.data(), b.size());
        result.senseLength = b.size();
        result.residual = command.dataLength;
        logLocked(command, result, 0);
        return result;
    }
    result.scsiStatus = platform::kScsiGood;
    std::size_t moved = command.direction == platform::DataDirection::In ? ex.transferred() : command.dataLength;
    result.residual = command.dataLength - std::min(moved, command.dataLength);
    logLocked(command, result, moved);
    return result;
}

// --- Exchange ---

std::size_t Exchange::reply(const void* bytes, std::size_t naturalLength) {
    std::size_t n = std::min(naturalLength, transferLength());
    if (n && in_) std::memcpy(in_, bytes, n);
    transferred_ = in_ ? n : 0;
    return transferred_;
}

bool Exchange::expect(platform::DataDirection d) {
    if (transferLength() == 0 || command_.direction == d) return true;
    device_.raise(event::kWrongDirection, "opcode " + std::to_string(opcode()));
    checkCondition(0x05, 0x24, 0x00);
    return false;
}

void Exchange::noteLength(std::size_t cdbBytes) {
    if (cdbBytes != transferLength())
        device_.raise(event::kLengthMismatch, "opcode " + std::to_string(opcode()) + ": CDB " + std::to_string(cdbBytes) +
                                                   " bytes, transfer " + std::to_string(transferLength()));
}

void Exchange::checkCondition(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq, std::uint32_t information) {
    check_ = true;
    key_ = key;
    asc_ = asc;
    ascq_ = ascq;
    info_ = information;
    transferred_ = 0;
}

void Exchange::unsupported() {
    char buf[48];
    std::snprintf(buf, sizeof buf, "opcode %02X sub %02X", opcode(), subCode());
    device_.raise(event::kUnexpectedCommand, buf);
    checkCondition(0x05, 0x20, 0x00);
}

void Exchange::invalidField(const std::string& why) {
    device_.raise(why);
    checkCondition(0x05, 0x24, 0x00);
}

}  // namespace sim
