#pragma once
// The USB topology source over a simulated line: its hubs and the devices on their ports,
// and a device change for every plug and unplug (made by any process).
#include <memory>
#include <mutex>

#include "platform/usb_topology.h"
#include "sim/usb_line.h"

namespace sim {

class LineTopology : public platform::UsbTopologySource {
public:
    explicit LineTopology(std::shared_ptr<UsbLine> line);
    ~LineTopology() override;

    platform::UsbTopology snapshot() override;
    int hubPortCount(const std::string& hubPath) override;
    // Device changes: kDeviceRemoveComplete for an unplugged device, kDeviceNodesChanged for
    // a plugged one (a move between ports gives both), with the device path "sim:<name>".
    bool startMonitor(std::string* error = nullptr) override;
    void stopMonitor() override;

private:
    std::shared_ptr<UsbLine> line_;
    std::mutex monitorMutex_;
    int subscription_ = 0;
};

}  // namespace sim
