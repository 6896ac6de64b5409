/*
 * Turns a drive name into an object that can hold that drive for one taker. open checks the name,
 * looks it up among the simulated drives and only then tries /dev, choosing the volume type that
 * fits. Opening alone claims nothing: the hold comes with lock, which may be repeated by the same
 * holder, and ends in the destructor.
 */
#include "engines/production/volume_control.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

#include "platform/named_lock.h"
#include "platform/scsi_transport.h"
#include "platform/sysfs_drives.h"

namespace production {
namespace {

// Returning nullptr_t lets a caller refuse in one statement, as it converts to an empty
// unique_ptr. The error pointer may be null.
std::nullptr_t refuse(std::string* error, const std::string& why) {
    if (error) *error = why;
    return nullptr;
}

// A simulated drive of the line: its lock lies in its device folder, where every process of the
// line, whatever its runtime folder, finds it.
class SimulatedVolume : public TVolume {
public:
    explicit SimulatedVolume(const std::filesystem::path& home) : lock_(platform::NamedLock::inFolder(home, "volume")) {}
    ~SimulatedVolume() override {
        // A volume that was refused the lock must not release it on behalf of the one that has it.
        if (held_) lock_->unlock();
    }
    bool lock(std::string* error) override {
        if (held_) return true;
        try {
            held_ = lock_->try_lock();
        } catch (const std::exception& e) {
            // When try_lock throws, held_ is still false, so the caller sees an ordinary refusal
            // with the exception's text as the reason.
            if (error) *error = e.what();
            return false;
        }
        if (!held_ && error) *error = "the drive is held by another slot or program";
        return held_;
    }
    bool locked() const override { return held_; }

private:
    std::unique_ptr<platform::NamedLock> lock_;
    bool held_ = false;
};

// A drive kept in this process's memory: no other process reaches it, so its hold is kept here,
// with no file.
class MemoryVolume : public TVolume {
public:
    explicit MemoryVolume(std::shared_ptr<platform::ScsiTarget> target) : target_(std::move(target)) {}
    ~MemoryVolume() override {
        // A refused volume points to the same target as the holder, so erasing without this check
        // would free the other's drive.
        if (!held_) return;
        std::lock_guard guard(mutex());
        held().erase(target_.get());
    }
    bool lock(std::string* error) override {
        if (held_) return true;
        std::lock_guard guard(mutex());
        // insert reports false when the target is already in the set, so the test and the claim
        // are one step under the mutex.
        held_ = held().insert(target_.get()).second;
        if (!held_ && error) *error = "the drive is held by another slot";
        return held_;
    }
    bool locked() const override { return held_; }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    // The drives held now; each volume keeps its drive alive, so no address is reused meanwhile.
    static std::set<const platform::ScsiTarget*>& held() {
        static std::set<const platform::ScsiTarget*> drives;
        return drives;
    }

    std::shared_ptr<platform::ScsiTarget> target_;
    bool held_ = false;
};

// Keeps two descriptors: fd_, opened without exclusivity when the volume is made, and exclusive_,
// which exists only while the drive is locked.
class DiskVolume : public TVolume {
public:
    DiskVolume(std::string drive, int fd) : drive_(std::move(drive)), fd_(fd) {}
    ~DiskVolume() override {
        if (exclusive_ >= 0) ::close(exclusive_);
        if (fd_ >= 0) ::close(fd_);
    }
    bool lock(std::string* error) override {
        if (exclusive_ >= 0) return true;
        // Each round unmounts one file system of the disk; a disk has a bounded number of them.
        std::string point;
        // With two mounts, the first two rounds unmount one each and the third finds none and ends
        // the loop.
        for (int round = 0; round < 64 && platform::diskIsMounted(drive_, &point); ++round) {
            // Flags of 0 ask for a plain unmount, so a busy file system fails here instead of
            // being detached. Those unmounted in earlier rounds stay unmounted.
            if (::umount2(point.c_str(), 0) != 0) {
                if (error) *error = "cannot unmount " + point + ": " + std::strerror(errno);
                return false;
            }
        }
        // Checked again because the loop may also have ended by using up its 64 rounds.
        if (platform::diskIsMounted(drive_, &point)) {
            if (error) *error = "drive " + drive_ + " is still mounted on " + point;
            return false;
        }
        // On a block device, O_EXCL without O_CREAT fails while the system is using the disk, for
        // instance when it is mounted, so this must follow the unmounting.
        exclusive_ = ::open(("/dev/" + drive_).c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
        if (exclusive_ < 0 && error) *error = "cannot hold /dev/" + drive_ + ": " + std::strerror(errno);
        return exclusive_ >= 0;
    }
    bool locked() const override { return exclusive_ >= 0; }

private:
    std::string drive_;
    int fd_ = -1;
    int exclusive_ = -1;
};

class SystemVolumeControl : public TVolumeControl {
public:
    std::unique_ptr<TVolume> open(const std::string& drive, std::string* error) override {
        // Checked before the name is joined to /dev/, so that a name such as ../sda never becomes
        // a path.
        if (!platform::isPlainDeviceName(drive)) return refuse(error, "no drive name: " + drive);
        // Simulated drives come first, so a registered name never reaches a real disk of the same
        // name.
        if (const auto target = platform::sim_registry::findRegistered(drive)) {
            const std::filesystem::path home = target->homeFolder();
            if (home.empty()) return std::make_unique<MemoryVolume>(target);
            return std::make_unique<SimulatedVolume>(home);
        }
        const int fd = ::open(("/dev/" + drive).c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return refuse(error, "cannot open /dev/" + drive + ": " + std::strerror(errno));
        return std::make_unique<DiskVolume>(drive, fd);
    }
};

}  // namespace

TVolumeControl& systemVolumeControl() {
    static SystemVolumeControl control;
    return control;
}

}  // namespace production
