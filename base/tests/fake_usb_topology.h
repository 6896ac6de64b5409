/*
 * Feeds tests a USB line held in plain fields, so no hardware is read. snapshot and hubPortCount
 * answer from line and portCounts, two separate stores that addHub fills together. The enumerate
 * calls go to the base class unless their fail flag is set. LogLines gathers what its sink is
 * called with for later searching.
 */
#pragma once
// A USB topology source whose line a test writes directly, and a log sink that keeps lines.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/usb_topology.h"

class FakeUsbTopology : public platform::UsbTopologySource {
public:
    platform::UsbTopology line;
    std::map<std::string, int> portCounts;  // answered by getUsbHubPorts, also for unlisted hubs
    bool failDevices = false;
    bool failHubs = false;
    int snapshots = 0;

    platform::UsbTopology snapshot() override {
        ++snapshots;
        return line;
    }
    int hubPortCount(const std::string& hubPath) override {
        auto it = portCounts.find(hubPath);
        return it == portCounts.end() ? 0 : it->second;
    }
    bool enumerateDevicesInformation(platform::UsbDeviceRecord* records, std::int32_t* count,
                                     std::vector<platform::UsbRefusal>* refused = nullptr) override {
        if (failDevices) {
            *count = 7;  // a failed call may leave anything behind
            return false;
        }
        return UsbTopologySource::enumerateDevicesInformation(records, count, refused);
    }
    bool enumerateHubInfo(platform::UsbHubRecord* records, std::int32_t* count) override {
        if (failHubs) {
            *count = 7;
            return false;
        }
        return UsbTopologySource::enumerateHubInfo(records, count);
    }
    bool startMonitor(std::string*) override { return true; }
    void stopMonitor() override {}

    // Setting portCounts alone gives a hub a size without putting it on the line; this does both.
    void addHub(const std::string& path, int ports, const std::string& name = "Hub") {
        line.hubs.push_back({path, name, path, ports});
        portCounts[path] = ports;
    }
    platform::UsbStorageDevice& addDevice(const std::string& hubPath, int port, const std::string& path) {
        platform::UsbStorageDevice d;
        d.hubPath = hubPath;
        d.hubPort = port;
        d.devicePath = path;
        d.description = "Flash Disk";
        line.devices.push_back(d);
        // The reference points into the devices vector, so the next addDevice may move the element
        // and leave it dangling; finish changing one device before adding another.
        return line.devices.back();
    }
};

struct LogLines {
    std::vector<std::pair<std::int32_t, std::string>> lines;
    auto sink() {
        // The lambda holds this, so the LogLines object must stay alive and in place while the
        // sink can still be called.
        return [this](std::int32_t level, const std::string& text) { lines.emplace_back(level, text); };
    }
    bool contains(const std::string& part) const {
        for (const auto& [level, text] : lines)
            if (text.find(part) != std::string::npos) return true;
        return false;
    }
};
