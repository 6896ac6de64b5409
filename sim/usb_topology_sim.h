#pragma once
// The simulated line as a USB topology source: its hubs, the devices plugged into them
// ("sim:<name>" device paths), and a device change for every plug and unplug.
#include <memory>
#include <mutex>
#include <string>

#include "platform/usb_topology.h"
#include "sim/usb_line.h"

namespace sim {

class SimUsbTopology : public platform::UsbTopologySource {
public:
    explicit SimUsbTopology(std::shared_ptr<UsbLine> line);
    ~SimUsbTopology() override;

    // Re-reads the line first, so changes made by other processes are seen.
    platform::UsbTopology snapshot() override;
    int hubPortCount(const std::string& hubPath) override;
    // Subscribes to the line and watches its folder; a plug gives kDeviceNodesChanged and
    // then kDeviceArrival, an unplug kDeviceRemoveComplete (a move gives all three). Stopping
    // unsubscribes; the line's watcher stays with the line.
    bool startMonitor(std::string* error = nullptr) override;
    void stopMonitor() override;
    // Only "sim:<name>" of a device plugged into the line is a production target.
    std::string checkProductionTarget(const std::string& devicePath) const override;

    const std::shared_ptr<UsbLine>& line() const { return m_line; }

private:
    std::shared_ptr<UsbLine> m_line;
    std::mutex m_monitorMutex;
    int m_subscription = 0;
};

}  // namespace sim
