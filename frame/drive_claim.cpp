#include "frame/drive_claim.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "platform/describe_files.h"
#include "platform/lock_file.h"
#include "platform/lock_holder.h"
#include "platform/named_lock.h"
#include "platform/scsi_transport.h"
#include "platform/sysfs_drives.h"

namespace fs = std::filesystem;

namespace {

constexpr const char kSimPrefix[] = "sim:";
constexpr const char kLockName[] = "claim";
// A holder that only looked (a check of whether the drive is claimed) lets go at once.
constexpr std::chrono::milliseconds kLookGrace(200);

// The suite's programs by the name the system gives their processes.
struct KnownProgram {
    const char* process;
    TDriveUse use;
};
constexpr const char kChooseAgain[] = "choose it again once its run has ended";
const KnownProgram kPrograms[] = {
    {"pressline", TDriveUse{}},
    {"checkline", TDriveUse{"Checkline", "checked"}},
    // Its drive is handed over by the operator's choice in its list.
    {"mendline", TDriveUse{"Mendline", "recovered", kChooseAgain, kChooseAgain}},
};

// Where a drive's claim lives.
struct Place {
    std::string drive;                                // its name, for the operator
    std::shared_ptr<platform::ScsiTarget> inMemory;   // a drive of this process alone
    fs::path file, guarded;                           // else its lock file and what that guards
    bool gone = false;  // no drive behind the path now (or none this process may open)
    std::string key() const {
        return inMemory ? "memory:" + std::to_string(reinterpret_cast<std::uintptr_t>(inMemory.get()))
                        : "file:" + file.string();
    }
};

Place placeOf(const std::string& devicePath) {
    Place place;
    if (devicePath.rfind(kSimPrefix, 0) == 0) {
        place.drive = devicePath.substr(sizeof kSimPrefix - 1);
        auto target = platform::sim_registry::find(place.drive);
        if (!target) {
            place.gone = true;
            return place;
        }
        const fs::path home = target->homeFolder();
        if (home.empty()) {
            place.inMemory = std::move(target);
            return place;
        }
        place.file = home / platform::NamedLock::fileNameFor(kLockName);
        place.guarded = home;
        return place;
    }
    place.drive = fs::path(devicePath).filename().string();
    struct stat node {};
    if (::stat(devicePath.c_str(), &node) != 0 || !(S_ISCHR(node.st_mode) || S_ISBLK(node.st_mode))) {
        place.gone = true;
        return place;
    }
    const platform::SysfsDrives drives;
    const bool block = S_ISBLK(node.st_mode);
    std::string key;
    if (const auto device = drives.scsiDeviceOfNode(node.st_rdev, block)) {
        if (!block)
            if (const auto disk = drives.diskForSgDevice(node.st_rdev)) place.drive = *disk;
        // The drive's LUNs are one drive: its SCSI target (host, channel, target) names the claim.
        const fs::path scsi(*device);
        key = scsi.parent_path().filename().string();
        if (key.rfind("target", 0) == 0) key.erase(0, 6);
        else key = scsi.filename().string();
    } else {
        // A node sysfs does not place: the programs handed this very node still meet.
        key = std::string(block ? "block-" : "char-") + std::to_string(major(node.st_rdev)) + ":" +
              std::to_string(minor(node.st_rdev));
    }
    for (char& c : key)
        if (c == ':') c = '-';
    place.guarded = platform::machineLockFolder();
    place.file = place.guarded / ("corvane-drive-" + key + ".lock");
    return place;
}

// The claims this process holds, with the use each was taken for.
std::mutex& heldMutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, TDriveUse>& held() {
    static std::map<std::string, TDriveUse> claims;
    return claims;
}
std::optional<TDriveUse> heldHere(const std::string& key) {
    std::lock_guard lock(heldMutex());
    const auto it = held().find(key);
    return it == held().end() ? std::nullopt : std::optional<TDriveUse>(it->second);
}

std::optional<uid_t> ownerOfProcess(pid_t pid) {
    struct stat info {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0) return std::nullopt;
    return info.st_uid;
}

// The holder as the refused operator is told it. What a process of another program does with
// the drive is told by its program, which the system names (its user cannot rename another
// user's process); a claim of this process by the use it was taken for.
std::string holderText(const Place& place, std::optional<pid_t> pid) {
    if (!pid) return "in use by a program the system does not name to this user";
    std::optional<TDriveUse> use;
    if (*pid == ::getpid()) use = heldHere(place.key());
    if (!use) {
        std::string name;
        std::getline(std::ifstream("/proc/" + std::to_string(*pid) + "/comm"), name);
        for (const KnownProgram& p : kPrograms)
            if (name == p.process) use = p.use;
    }
    if (!use) return "in use by " + platform::describeProcess(*pid);
    std::string text = "being " + use->work + " by " + use->program + ", process " + std::to_string(*pid);
    if (const auto uid = ownerOfProcess(*pid); uid && *uid != ::getuid()) text += " of user " + platform::describeUser(*uid);
    return text;
}

// The refusal's holder, and whether it is none of the suite's programs.
void describeHolder(TClaimRefusal& refusal, const Place& place) {
    refusal.holder = holderText(place, refusal.pid);
    refusal.outsider = refusal.pid.has_value() && refusal.holder.rfind("in use by ", 0) == 0;
}

// What to do about what stands at a claim's path that this user cannot take as a lock (a FIFO, a
// link, another user's file it may not open).
std::string whatToDoAt(const Place& place) {
    const auto owner = platform::fileOwnerAt(place.file);
    if (!owner) return {};
    const std::string remove = "rm -r " + place.file.string();
    if (*owner == ::geteuid()) return "; remove it (" + remove + ") while no program works on the drive";
    if (place.guarded != platform::machineLockFolder())
        return "; have its owner or root remove it (" + remove + ") while no program works on the drive";
    return "; have root remove it (" + remove +
           "), or give the line's users a lock folder of their own and name it in CORVANE_LOCK_DIR (README, "
           "\"Data folders\")";
}

}  // namespace

const TDriveUse& TDriveUse::of(std::string_view program) {
    for (const KnownProgram& p : kPrograms)
        if (p.use.program == program) return p.use;
    return kPrograms[0].use;
}

namespace {

// What ends the hold of a process that is none of the suite's: its end, then what `then` says to
// do once a run has ended ("press Scan once its run has ended").
std::string endTheHolder(const TClaimRefusal& refusal, std::string then) {
    constexpr std::string_view kOnceEnded = " once its run has ended";
    if (then.ends_with(kOnceEnded)) then.resize(then.size() - kOnceEnded.size());
    const std::string kill = refusal.pid ? " (kill " + std::to_string(*refusal.pid) + ")" : "";
    const auto uid = refusal.pid ? ownerOfProcess(*refusal.pid) : std::nullopt;
    const std::string end = (uid && *uid == ::getuid() ? "end it" : "have its user or root end it") + kill;
    return then.empty() ? end : end + ", then " + then;
}

}  // namespace

std::string TClaimRefusal::text(const std::string& then) const {
    if (!error.empty()) return drive + " cannot be claimed for this run: " + error;
    return drive + " is " + holder + "; " + (outsider ? endTheHolder(*this, then) : then);
}

std::string TClaimRefusal::lines(const std::string& then) const {
    if (!error.empty()) return drive + " cannot be claimed for this run:\n" + error;
    std::string who = holder;
    if (const auto at = who.find(", process "); at != std::string::npos) who.replace(at, 2, "\n");
    return drive + " is " + who + "\n" + (outsider ? endTheHolder(*this, then) : then);
}

std::unique_ptr<TDriveClaim> TDriveClaim::take(const std::string& devicePath, const TDriveUse& use,
                                               TClaimRefusal* refusal) {
    TClaimRefusal none;
    TClaimRefusal& why = refusal ? *refusal : none;
    why = {};
    Place place = placeOf(devicePath);
    why.drive = place.drive;
    if (place.gone) {
        why.gone = true;
        return nullptr;
    }
    std::unique_ptr<TDriveClaim> claim(new TDriveClaim);
    claim->m_key = place.key();
    if (place.inMemory) {
        bool added = false;
        {
            std::lock_guard lock(heldMutex());
            added = held().emplace(claim->m_key, use).second;
        }
        if (added) {
            claim->m_target = std::move(place.inMemory);
            return claim;
        }
        why.pid = ::getpid();
        describeHolder(why, place);
        return nullptr;
    }
    try {
        claim->m_lock = std::make_unique<platform::NamedLock>(kLockName, place.file, place.guarded);
        if (claim->m_lock->try_lock_for(kLookGrace)) {
            std::lock_guard lock(heldMutex());
            held()[claim->m_key] = use;
            return claim;
        }
        why.pid = claim->m_lock->holder();
    } catch (const std::exception& e) {
        why.error = "its lock " + place.file.string() + " cannot be taken: " + e.what() + whatToDoAt(place);
        return nullptr;
    }
    describeHolder(why, place);
    return nullptr;
}

TDriveClaim::~TDriveClaim() {
    // Out of the list before the lock goes: the next holder's use is listed after it took it.
    {
        std::lock_guard lock(heldMutex());
        held().erase(m_key);
    }
    if (m_lock) m_lock->unlock();
}

std::string TDriveClaim::lockFile() const { return m_lock ? m_lock->filePath().string() : std::string(); }
