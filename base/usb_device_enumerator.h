#pragma once
// The mass-storage devices and the hubs of the PC, as the device scan and the Port Mapping
// page read them: records of the USB topology source, filtered to production candidates.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/usb_topology.h"

using TUsbDeviceRecord = platform::UsbDeviceRecord;  // 808 bytes
using TUsbHubRecord = platform::UsbHubRecord;        // 1180 bytes

// One hub port and the device plugged into it ("" for none).
struct TUsbPortDevice {
    std::string hubPath;
    int hubPort = 0;
    std::string devicePath;
    bool operator==(const TUsbPortDevice&) const = default;
};

class TUsbDeviceEnumerator {
public:
    static constexpr int kMaxRecords = platform::kMaxUsbRecords;
    using LogSink = std::function<void(std::int32_t level, const std::string& text)>;

    // The process's enumerator, bound to the process-wide topology source when first used;
    // deleteInstance ends it at program exit.
    static TUsbDeviceEnumerator& instance();
    static void deleteInstance();

    // A null source behaves like a missing library: every enumeration answers false.
    explicit TUsbDeviceEnumerator(std::shared_ptr<platform::UsbTopologySource> source);
    TUsbDeviceEnumerator(const TUsbDeviceEnumerator&) = delete;
    TUsbDeviceEnumerator& operator=(const TUsbDeviceEnumerator&) = delete;

    // Keeps the mass-storage disks and CD-ROMs that are no hub, in the source's order. A
    // device that is no production target (UsbTopologySource::checkProductionTarget) or a
    // second device on the same hub port is dropped and logged.
    bool enumerateDevices();
    // Number of kept devices; when the source reported more devices than the 16 records
    // hold, that number instead, so the caller sees that the line holds too many.
    int getDeviceCount() const;
    bool getDevice(int n, TUsbDeviceRecord* out) const;
    // A fresh look at one hub port, from any thread: the path of the device plugged into it now
    // ("" for none); none without a topology source. The kept records do not change.
    std::optional<std::string> devicePathAt(const std::string& hubPath, int hubPort) const;
    // A fresh look at the line: whether the source reports other devices (or the same ones on
    // other ports) than at the last enumerateDevices. The kept records do not change.
    bool changedSinceEnumeration() const;
    // The same look, port by port: the hub ports whose device differs from the last
    // enumerateDevices (one came, went, or another is there), each with what it holds now; none
    // when it cannot be told (the source cannot be read, or reports more devices than it lists).
    std::optional<std::vector<TUsbPortDevice>> portsChangedSinceEnumeration() const;

    bool enumerateHubs();
    int getHubCount() const;
    bool getHub(int n, TUsbHubRecord* out) const;
    bool findHub(const char* hubPath, TUsbHubRecord* out) const;

    // Lines go to the system log unless a sink is set (tests).
    void setLogSink(LogSink sink);

private:
    void log(std::int32_t level, const std::string& text) const;

    std::shared_ptr<platform::UsbTopologySource> m_source;
    LogSink m_logSink;

    mutable std::mutex m_deviceMutex;
    std::array<TUsbDeviceRecord, kMaxRecords> m_deviceBuffer{};
    std::int32_t m_deviceCount = 0;  // as the source reported it
    std::vector<TUsbDeviceRecord> m_devices;
    // Which device sits on which hub port, as the source reported it: complete when every
    // device it counted is listed.
    struct Outline {
        bool complete = false;
        std::vector<TUsbPortDevice> ports;
        bool operator==(const Outline&) const = default;
    };
    // The outline of what the source reported (`count` devices, listed in `records`).
    static Outline outlineOf(const TUsbDeviceRecord* records, std::int32_t count);
    Outline freshOutline() const;
    Outline m_enumerated;  // at the last enumeration
    std::set<std::string> m_loggedRefusals;

    mutable std::mutex m_hubMutex;  // the hub lock
    std::array<TUsbHubRecord, kMaxRecords> m_hubBuffer{};
    std::int32_t m_hubCount = 0;
};
