#include "sim/sim_line_registry.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/folder_handle.h"
#include "platform/runtime_folder.h"
#include "platform/scsi_transport.h"

namespace sim {
namespace {

struct Devices {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<SimDevice>> byFolder;
};
Devices& devices() {
    static Devices d;
    return d;
}

struct Attachment {
    std::mutex mutex;
    std::shared_ptr<UsbLine> line;
    int subscription = 0;
};
Attachment& attachment() {
    static Attachment a;
    return a;
}

// One device folder, however it is named: the links on the way resolved, but not one another
// user of a line's group may have put there (it would stand for another device's folder).
std::string key(const std::filesystem::path& folder) { return platform::resolvedPath(folder).string(); }

std::shared_ptr<SimDevice> cached(const std::filesystem::path& folder) {
    auto& d = devices();
    std::lock_guard lock(d.mutex);
    auto it = d.byFolder.find(key(folder));
    return it == d.byFolder.end() ? nullptr : it->second.lock();
}

// A device of the line: an unplug that a fault makes is an unplug of the line.
void bindToLine(const std::shared_ptr<SimDevice>& dev, const std::weak_ptr<UsbLine>& weakLine, const std::string& name) {
    dev->setUnplugHandler([weakLine, name] {
        if (auto line = weakLine.lock()) line->unplug(name, nullptr);
    });
}

// Applies a line change to the devices of this process.
void onLineChange(const std::weak_ptr<UsbLine>& weakLine, const LineChange& change) {
    auto line = weakLine.lock();
    if (!line) return;
    for (const auto& d : change.removed) {
        platform::sim_registry::remove(d.name);
        if (auto dev = cached(line->deviceFolder(d.name))) dev->unplug();
    }
    for (const auto& d : change.arrived) {
        if (auto dev = cached(line->deviceFolder(d.name))) {
            bindToLine(dev, line, d.name);
            dev->plug();
            platform::sim_registry::add(d.name, dev->connect());
        }
    }
    for (const auto& d : line->state().devices)
        if (auto dev = cached(line->deviceFolder(d.name))) dev->reloadFaults(nullptr);
}

// A device of the line as its name resolves: nothing of it is opened (nor powered on, nor written)
// until a command is sent, so a look at the drive (its name, its folder, whether it is claimed)
// leaves it as it is. A handle given before the device left the line reaches nothing, as one of a
// removed USB device.
class LineDeviceHandle final : public DeviceOnUse {
public:
    LineDeviceHandle(std::filesystem::path folder, std::string name, std::weak_ptr<UsbLine> line)
        : folder_(std::move(folder)), name_(std::move(name)), line_(std::move(line)) {}

    platform::ScsiResult execute(const platform::ScsiCommand& command) override {
        platform::ScsiResult refused;
        auto target = reach(&refused);
        return target ? target->execute(command) : refused;
    }
    std::filesystem::path homeFolder() const override { return folder_; }
    std::shared_ptr<SimDevice> device(std::string* error) override {
        platform::ScsiResult refused;
        auto target = reach(&refused);
        if (!target && error) *error = refused.error;
        return target ? SimDevice::behind(target) : nullptr;
    }

private:
    std::shared_ptr<platform::ScsiTarget> reach(platform::ScsiResult* refused) {
        std::lock_guard lock(mutex_);
        if (connection_) return connection_;
        if (platform::sim_registry::findRegistered(name_).get() != this) {
            refused->status = platform::TransportStatus::Gone;
            refused->error = "device " + name_ + " was unplugged";
            return nullptr;
        }
        std::string why;
        bool denied = false;
        auto dev = openDevice(folder_, &why, &denied);
        if (!dev) {
            refused->status = denied ? platform::TransportStatus::PermissionDenied : platform::TransportStatus::Failed;
            refused->error = why;
            return nullptr;
        }
        if (auto line = line_.lock()) bindToLine(dev, line, name_);
        connection_ = dev->connect();
        return connection_;
    }

    const std::filesystem::path folder_;
    const std::string name_;
    const std::weak_ptr<UsbLine> line_;
    std::mutex mutex_;
    std::shared_ptr<platform::ScsiTarget> connection_;
};

}  // namespace

std::filesystem::path defaultLineFolder() {
    if (const char* dir = std::getenv("CORVANE_SIM_DIR"); dir && *dir) return dir;
    return platform::runtimeFolder() / "sim-line";
}

std::shared_ptr<SimDevice> openDevice(const std::filesystem::path& folder, std::string* error, bool* accessDenied) {
    auto& d = devices();
    std::lock_guard lock(d.mutex);
    auto& slot = d.byFolder[key(folder)];
    if (auto dev = slot.lock()) return dev;
    auto dev = SimDevice::open(folder, error, accessDenied);
    if (dev) slot = dev;
    return dev;
}

bool attachLine(const std::filesystem::path& lineFolder, std::string* error) {
    std::filesystem::path folder = lineFolder;
    if (folder.empty()) {
        try {
            folder = defaultLineFolder();
        } catch (const std::exception& e) {
            if (error) *error = e.what();
            return false;
        }
    }
    auto opened = UsbLine::open(folder, error);
    if (!opened) return false;
    std::shared_ptr<UsbLine> line(std::move(opened));
    detachLine();
    std::weak_ptr<UsbLine> weak = line;
    int subscription = line->subscribe([weak](const LineChange& c) { onLineChange(weak, c); });
    if (!line->startWatching(error)) {
        line->unsubscribe(subscription);
        return false;
    }
    {
        auto& a = attachment();
        std::lock_guard lock(a.mutex);
        a.line = line;
        a.subscription = subscription;
    }
    platform::sim_registry::setResolver([weak](const std::string& name, platform::sim_registry::Miss* miss)
                                            -> std::shared_ptr<platform::ScsiTarget> {
        auto l = weak.lock();
        if (!l || !UsbLine::validDeviceName(name)) return nullptr;
        l->refresh(nullptr);
        auto state = l->state();
        const LineDevice* d = state.device(name);
        if (!d || !d->plugged()) return nullptr;
        const auto folder = l->deviceFolder(name);
        if (auto dev = cached(folder)) {
            bindToLine(dev, l, name);
            return dev->connect();
        }
        // On the line, but not to be opened: this user's rights, or no device in its folder. Asked
        // of the files without opening them; what else keeps it from opening, its first command says.
        if (std::string denied = SimDevice::accessProblem(folder); !denied.empty()) {
            if (miss) *miss = {platform::TransportStatus::PermissionDenied, std::move(denied)};
            return nullptr;
        }
        if (!platform::statAt(folder / SimDevice::kProfileFile)) {
            if (miss) *miss = {platform::TransportStatus::Failed, "no simulated device in " + folder.string()};
            return nullptr;
        }
        return std::make_shared<LineDeviceHandle>(folder, name, weak);
    });
    return true;
}

void detachLine() {
    std::shared_ptr<UsbLine> line;
    int subscription = 0;
    {
        auto& a = attachment();
        std::lock_guard lock(a.mutex);
        line = std::move(a.line);
        subscription = a.subscription;
        a.subscription = 0;
    }
    if (!line) return;
    platform::sim_registry::setResolver(nullptr);
    line->unsubscribe(subscription);
    line->stopWatching();
}

std::shared_ptr<UsbLine> attachedLine() {
    auto& a = attachment();
    std::lock_guard lock(a.mutex);
    return a.line;
}

bool flushAllDevices(std::string* error) {
    std::vector<std::shared_ptr<SimDevice>> open;
    {
        auto& d = devices();
        std::lock_guard lock(d.mutex);
        for (auto& [k, w] : d.byFolder)
            if (auto dev = w.lock()) open.push_back(dev);
    }
    bool ok = true;
    for (auto& dev : open) ok &= dev->flush(error);
    return ok;
}

}  // namespace sim
