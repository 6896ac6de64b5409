#include "sim/sim_device.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <iostream>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/describe_files.h"
#include "platform/folder_handle.h"
#include "platform/shared_files.h"
#include "platform/station_reach.h"
#include "sim/command_table.h"
#include "sim/ini_file.h"
#include "sim/usb_line.h"

namespace sim {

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
    if (platform::statAt(folder / kProfileFile)) {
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

std::shared_ptr<SimDevice> SimDevice::inspect(const std::filesystem::path& folder, std::string* error,
                                              bool* accessDenied) {
    return openFolder(folder, true, error, accessDenied);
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
    // A holder writes every command's effect through: files it may read but not replace would
    // lose them all. Said as the open it is, before anything is read; a look needs to read them.
    if (const std::string denied = accessProblem(folder, readOnly); !denied.empty()) {
        if (accessDenied) *accessDenied = true;
        return fail(denied);
    }
    if (!platform::statAt(folder / kProfileFile)) return fail("no simulated device in " + folder.string());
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
        if (!platform::statAt(folder / file)) return fail(device + "missing " + (folder / file).string());

    auto stateText = readFile(folder / kStateFile, &e);
    if (!stateText) return fail(device + e);
    auto state = PersistentState::parse(*stateText, &e);
    if (!state) return fail("corrupt state file " + (folder / kStateFile).string() + ": " + e);
    d->persistent_ = std::move(*state);
    d->stateStamp_ = stampOf(folder / kStateFile);
    // The images are opened, not read: what they hold is read when the host asks for it.
    // Something else than a file where an image goes is said as what it is, not as a damaged image.
    for (const char* file : {kNandFile, kStoreFile})
        if (const auto info = platform::statAt(folder / file); info && !S_ISREG(info->st_mode))
            return fail((folder / file).string() + " is " + platform::describeFile(*info) +
                        ", where an image goes: remove it");
    if (!d->nand_.openFile(folder / kNandFile, &e, readOnly) || !d->store_.open(folder / kStoreFile, &e, readOnly))
        return fail("corrupt image " + e);
    d->persistent_.clearDirty();

    if (!d->loadFaultsLocked(&e))
        return fail(e + " (corvane-sim fault " + folder.filename().string() + " --clear drops its rules and what does not read)");
    d->powerOnLocked();
    d->commitOrReportLocked();
    return d;
}

namespace {

// The line a device's file or folder is on: <line>/devices/<name>[/<file>], where a line's users
// share its files. Only the device's folder is asked to be searched; a stat here could itself be
// refused and throw.
std::filesystem::path lineOf(const std::filesystem::path& path, int mode) {
    std::filesystem::path line = (mode & X_OK) != 0 ? path : path.parent_path();
    if (line.parent_path().filename() == "devices") line = line.parent_path().parent_path();
    return line;
}

// Whose the refused file or folder is and what gives this user the `mode` it needs there.
std::string whatToDoAbout(const std::filesystem::path& refused, int mode, int error) {
    const std::filesystem::path line = lineOf(refused, mode);
    if (error == EROFS) return "a read-only file system: put the line " + line.string() + " where this user may write";
    const std::string may = mode == R_OK   ? "read"
                            : mode == X_OK ? "search"
                            : (mode & X_OK) != 0 ? "make files in"
                                                 : "read and write";
    return platform::describeFileAt(refused) + ", which this user may not " + may +
           ": have its owner or root give the line's files to this user, or to a group of the line's users (chgrp -R "
           "GROUP " + line.string() + " && chmod -R g+rwX " + line.string() + "), or run as its owner";
}

}  // namespace

namespace {

struct Need {
    std::filesystem::path path;
    int mode;
};

// Where this process reaches the line only as the station's group would (root's program, when a
// group may write the station's settings): what that group may not do to `path`, with the command
// that gives it the line. Empty where the group may, or nothing narrows this process.
std::string reachRefusal(const std::filesystem::path& path, int mode) {
    const auto reach = platform::stationReachFor(path);
    if (!reach) return {};
    const std::filesystem::path line = lineOf(path, mode);
    std::string remedy = "put the line " + line.string() + " where every user may write";
    if (const auto gid = reach->group()) {
        const std::string name = platform::groupName(*gid).value_or(std::to_string(*gid));
        remedy = "give the line to that group (chgrp -R " + name + " " + line.string() + " && chmod -R g+rwX " +
                 line.string() + ")";
    }
    // Every folder on the way searchable by the group, as the walk that opens it takes the way;
    // what it meets otherwise (a link it does not follow, a missing file) the open says.
    using Reach = platform::StationReach::Need;
    std::string refused;
    const platform::FolderHandle::StepVisit searchable = [&](const platform::FolderHandle::Step& step, std::string*) {
        if (S_ISLNK(step.info.st_mode) || reach->may(step.info, Reach::Search)) return true;
        refused = reach->refusal(step.at, step.info, Reach::Search, remedy);
        errno = platform::kClosedToStation;
        return false;
    };
    const platform::FileAt at = platform::locateFile(path, nullptr, true, searchable);
    if (!refused.empty() || !at) return refused;
    const auto info = at.folder.stat(at.name);
    if (!info) return {};
    std::vector<Reach> needs;
    if (S_ISDIR(info->st_mode)) {
        if ((mode & X_OK) != 0) needs.push_back(Reach::Search);
        // Files there are replaced through temporaries.
        if ((mode & W_OK) != 0) needs.insert(needs.end(), {Reach::Make, Reach::Change});
    } else {
        if ((mode & R_OK) != 0) needs.push_back(Reach::Read);
        if ((mode & W_OK) != 0) needs.push_back(Reach::Write);
    }
    for (const Reach need : needs)
        if (!reach->may(*info, need)) return reach->refusal(path, *info, need, remedy);
    return {};
}

// The first of `needs` this process may not use as it needs, said with what to do; a missing file
// is the user's own to say.
std::string firstRefused(const std::vector<Need>& needs) {
    for (const Need& need : needs) {
        if (const std::string closed = reachRefusal(need.path, need.mode); !closed.empty())
            return "cannot open " + need.path.string() + ": " + closed;
        if (::faccessat(AT_FDCWD, need.path.c_str(), need.mode, AT_EACCESS) == 0 || errno == ENOENT) continue;
        const int e = errno;
        if (e != EACCES && e != EPERM && e != EROFS) continue;
        return "cannot open " + need.path.string() + ": " + std::strerror(e) + " (" + whatToDoAbout(need.path, need.mode, e) + ")";
    }
    return {};
}

}  // namespace

std::string SimDevice::accessProblem(const std::filesystem::path& folder, bool readOnly) {
    // The folder takes the temporaries each file is replaced through.
    const int write = readOnly ? 0 : W_OK;
    std::vector<Need> needs;
    // A line the station's group may not write is the same refusal for each of its devices: said
    // of the line, as one cause.
    if (!readOnly && platform::stationReachFor(folder) && folder.parent_path().filename() == "devices")
        needs.push_back({folder.parent_path().parent_path(), W_OK | X_OK});
    needs.insert(needs.end(), {{folder, write | X_OK},
                         {folder / kProfileFile, R_OK},
                         {folder / kStateFile, R_OK | write},
                         {folder / kNandFile, R_OK | write},
                         {folder / kStoreFile, R_OK | write},
                         {folder / kFaultsFile, R_OK}});
    return firstRefused(needs);
}

std::string SimDevice::faultFileProblem(const std::filesystem::path& folder) {
    if (std::string refused = firstRefused({{folder, W_OK | X_OK},
                                            {folder / kProfileFile, R_OK},
                                            {folder / kFaultsFile, R_OK | W_OK}});
        !refused.empty())
        return refused;
    return lineChangeProblem(folder.parent_path().parent_path());
}

std::string SimDevice::lineChangeProblem(const std::filesystem::path& line) {
    return firstRefused({{line, W_OK | X_OK},
                         {line / UsbLine::kLockFile, R_OK | W_OK},
                         {line / UsbLine::kStateFile, R_OK}});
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
    // A state this holder did not change is never written: another holder (a second program) may
    // have changed it since, and its state is the drive's.
    if (!persistent_.dirty()) return !(sync && stateUnsynced_) || syncStateLocked(error);
    // A changed one only over the state it was changed from, in the holders' turn, so no other
    // holder writes between the look and the write.
    nand_.takeTurn();
    struct Turn {
        NandModel& nand;
        ~Turn() { nand.endTurn(); }
    } turn{nand_};
    if (!(stampOf(folder_ / kStateFile) == stateStamp_)) return takeOthersStateLocked(error);
    persistent_.setUInt("SEQUENCE", persistent_.getUInt("SEQUENCE") + 1);
    std::string text = persistent_.serialize();
    if (!writeFileAtomic(folder_ / kStateFile, text.data(), text.size(), error, sync)) return false;
    persistent_.clearDirty();
    stateUnsynced_ = !sync;
    stateStamp_ = stampOf(folder_ / kStateFile);
    // Other holders look at the counters before each command: this one tells them.
    nand_.noteStateWritten();
    return nand_.commit(error);
}

// The state file this holder wrote last reaches the disk; one another holder wrote since is that
// holder's to sync.
bool SimDevice::syncStateLocked(std::string* error) {
    if (stampOf(folder_ / kStateFile) == stateStamp_) {
        platform::Descriptor fd(::open((folder_ / kStateFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!fd || ::fdatasync(fd.get()) != 0) {
            if (error) *error = "cannot sync " + (folder_ / kStateFile).string() + ": " + std::strerror(errno);
            return false;
        }
    }
    stateUnsynced_ = false;
    return true;
}

// Another holder wrote the state since this one read it: its state stands, and this holder's
// change, made on a state the drive no longer has, is dropped (this holder goes on from theirs).
bool SimDevice::takeOthersStateLocked(std::string* error) {
    const std::filesystem::path file = folder_ / kStateFile;
    std::string e;
    auto text = readFile(file, &e);
    auto state = text ? PersistentState::parse(*text, &e) : std::nullopt;
    if (state) {
        persistent_ = std::move(*state);
        persistent_.clearDirty();
        stateStamp_ = stampOf(file);
        stateUnsynced_ = false;
    }
    if (error)
        *error = "another program changed the device's state (" + file.string() +
                 ") since this one read it: this one's change was not written over it" +
                 (state ? std::string() : " (and its state cannot be read: " + e + ")");
    return false;
}

SimDevice::FileStamp SimDevice::stampOf(const std::filesystem::path& file) {
    const auto st = platform::statAt(file);
    if (!st) return {};
    return {std::uint64_t(st->st_dev), std::uint64_t(st->st_ino), std::uint64_t(st->st_size),
            std::int64_t(st->st_mtim.tv_sec) * 1000000000 + st->st_mtim.tv_nsec};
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

}  // namespace sim
