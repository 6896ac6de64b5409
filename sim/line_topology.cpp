/*
 * Presents a UsbLine as a USB topology and turns its changes into device notifications. snapshot()
 * refreshes the line and works on its own copy of the state, while hubPortCount() reads the state
 * without a refresh. The callback holds this, so the destructor ends the subscription.
 */
#include "sim/line_topology.h"

#include <algorithm>

#include "sim/sim_device.h"

namespace sim {

LineTopology::LineTopology(std::shared_ptr<UsbLine> line) : line_(std::move(line)) {}

LineTopology::~LineTopology() { stopMonitor(); }

platform::UsbTopology LineTopology::snapshot() {
    line_->refresh(nullptr);
    LineState s = line_->state();
    platform::UsbTopology t;
    for (const auto& h : s.hubs) t.hubs.push_back({h.path, h.name, h.path, h.ports});
    for (const auto& d : s.devices) {
        if (!d.plugged()) continue;
        platform::UsbStorageDevice dev;
        // Hubs are numbered from 1, so hub 1 is s.hubs[0]; unplugged devices have been passed over
        // by now.
        dev.hubPath = s.hubs[std::size_t(d.hub - 1)].path;
        dev.hubPort = d.port;
        auto profile = Profile::load((line_->deviceFolder(d.name) / SimDevice::kProfileFile).string(), nullptr);
        dev.description = "Corvane SIM " + (profile ? profile->modelName() : std::string("device"));
        dev.devicePath = d.devicePath();
        dev.sysName = d.name;
        t.devices.push_back(dev);
    }
    std::sort(t.devices.begin(), t.devices.end(), [](const auto& a, const auto& b) {
        return a.hubPath != b.hubPath ? a.hubPath < b.hubPath : a.hubPort < b.hubPort;
    });
    return t;
}

int LineTopology::hubPortCount(const std::string& hubPath) {
    for (const auto& h : line_->state().hubs)
        if (h.path == hubPath) return h.ports;
    return 0;
}

bool LineTopology::startMonitor(std::string* error) {
    std::lock_guard lock(monitorMutex_);
    if (subscription_) return true;
    // Subscribed before watching starts, so that no early change is missed; a failed start takes
    // it back. A subscription_ of 0 means none.
    subscription_ = line_->subscribe([this](const LineChange& c) {
        // Removals go first, so a move between ports reads as unplug, then plug.
        for (const auto& d : c.removed) notifyChange({platform::kDeviceRemoveComplete, d.devicePath(), d.name});
        for (const auto& d : c.arrived) notifyChange({platform::kDeviceNodesChanged, d.devicePath(), d.name});
    });
    if (!line_->startWatching(error)) {
        line_->unsubscribe(subscription_);
        subscription_ = 0;
        return false;
    }
    return true;
}

void LineTopology::stopMonitor() {
    std::lock_guard lock(monitorMutex_);
    if (!subscription_) return;
    line_->unsubscribe(subscription_);
    subscription_ = 0;
}

}  // namespace sim
