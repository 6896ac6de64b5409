/*
 * Presents the simulated line in the form of the platform's USB topology and passes its changes on
 * as device notifications. A snapshot refreshes the line and translates a copy of its state, while
 * the target check uses the state last read. Monitoring is one subscription on the shared line,
 * with m_subscription at 0 while there is none.
 */
#include "sim/usb_topology_sim.h"

#include <algorithm>

namespace sim {

SimUsbTopology::SimUsbTopology(std::shared_ptr<UsbLine> line) : m_line(std::move(line)) {}

// The subscribed callback holds `this`, so it has to be gone before the object is.
SimUsbTopology::~SimUsbTopology() { stopMonitor(); }

platform::UsbTopology SimUsbTopology::snapshot() {
    platform::UsbTopology topology;
    if (!m_line) return topology;
    m_line->refresh();  // unreadable: keep the state last read
    LineState state = m_line->state();
    for (const auto& hub : state.hubs)
        topology.hubs.push_back({hub.path, hub.name, hub.path, hub.ports});
    // These pointers lead into the local `state`, which must stay unchanged until the loop below
    // is done.
    std::vector<const LineDevice*> plugged;
    for (const auto& device : state.devices)
        if (device.plugged()) plugged.push_back(&device);
    // The line lists devices in the order they were added; here they go by hub, then port, so 1:8
    // comes before 2:1.
    std::sort(plugged.begin(), plugged.end(), [](const LineDevice* a, const LineDevice* b) {
        return a->hub != b->hub ? a->hub < b->hub : a->port < b->port;
    });
    for (const LineDevice* device : plugged) {
        auto hub = std::find_if(state.hubs.begin(), state.hubs.end(),
                                [&](const LineHub& h) { return h.index == device->hub; });
        if (hub == state.hubs.end()) continue;
        platform::UsbStorageDevice d;
        d.hubPath = hub->path;
        d.hubPort = device->port;
        d.description = "Corvane Simulated Flash Disk";
        d.devicePath = device->devicePath();
        d.sysName = device->name;
        d.classCode = platform::kUsbClassMassStorage;
        d.interfaceKind = platform::kUsbInterfaceDisk;
        topology.devices.push_back(std::move(d));
    }
    return topology;
}

int SimUsbTopology::hubPortCount(const std::string& hubPath) {
    if (!m_line) return 0;
    for (const auto& hub : m_line->state().hubs)
        if (hub.path == hubPath) return hub.ports;
    return 0;
}

// An empty result means the device is accepted; otherwise the text is the reason.
std::string SimUsbTopology::checkProductionTarget(const std::string& devicePath) const {
    if (devicePath.compare(0, 4, "sim:") != 0) return "is not a device of the simulated line";
    if (!m_line) return "has no simulated line";
    LineState state = m_line->state();
    const LineDevice* device = state.device(devicePath.substr(4));
    if (!device || !device->plugged()) return "is not plugged into the simulated line";
    return {};
}

bool SimUsbTopology::startMonitor(std::string* error) {
    std::lock_guard lock(m_monitorMutex);
    if (!m_line) {
        if (error) *error = "no simulated line";
        return false;
    }
    if (m_subscription) return true;
    m_subscription = m_line->subscribe([this](const LineChange& change) {
        // Removals go first, so a device that moved is seen leaving its old port before it arrives
        // at the new one.
        for (const auto& device : change.removed)
            notifyChange({platform::kDeviceRemoveComplete, device.devicePath(), device.name});
        for (const auto& device : change.arrived) {
            notifyChange({platform::kDeviceNodesChanged, device.devicePath(), device.name});
            notifyChange({platform::kDeviceArrival, device.devicePath(), device.name});
        }
    });
    // Subscribed before the watch starts, because startWatching reads the line once more and may
    // already deliver a change. A failure takes the subscription back, so a later start can try
    // again.
    if (!m_line->startWatching(error)) {
        m_line->unsubscribe(m_subscription);
        m_subscription = 0;
        return false;
    }
    return true;
}

void SimUsbTopology::stopMonitor() {
    std::lock_guard lock(m_monitorMutex);
    if (!m_subscription) return;
    // Waits for a delivery under way on another thread, so no callback runs once this returns.
    m_line->unsubscribe(m_subscription);
    m_subscription = 0;
}

}  // namespace sim
