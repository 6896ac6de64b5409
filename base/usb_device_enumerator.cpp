/*
 * Reads device and hub records from the topology source and serves them by index. enumerateDevices
 * stores an outline of the raw records and then filters them into the kept devices, which
 * getDeviceCount and getDevice answer from until the next enumeration. The queries for changes
 * read the source again and compare with that outline, without touching the kept devices. Devices
 * and hubs have separate mutexes, and no method here takes both.
 */
#include "base/usb_device_enumerator.h"

#include <algorithm>
#include <cstring>

#include "base/system_logger.h"

namespace {
// The pointer is created on first use, whatever the order in which static objects start. Both
// users hold instanceMutex around it, since the pointer itself is not guarded.
std::unique_ptr<TUsbDeviceEnumerator>& theEnumerator() {
    static std::unique_ptr<TUsbDeviceEnumerator> enumerator;
    return enumerator;
}
std::mutex& instanceMutex() {
    static std::mutex mutex;
    return mutex;
}

bool isStorageInterface(std::uint8_t kind) {
    return kind == platform::kUsbInterfaceDisk || kind == platform::kUsbInterfaceCdRom ||
           kind == platform::kUsbInterfaceOtherStorage;
}

// The record texts are zero-terminated by the source; a record that is not stays inside.
std::string text(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

// Which device sits where, as the source reported it: two outlines differ when a device came,
// went or moved.
std::vector<TUsbPortDevice> portsOf(const TUsbDeviceRecord* records, std::int32_t count) {
    std::vector<TUsbPortDevice> ports;
    // A count above kMaxRecords reads just the records that exist, and a negative one reads none.
    // outlineOf marks both as incomplete.
    for (int i = 0; i < std::min<std::int32_t>(count, TUsbDeviceEnumerator::kMaxRecords); ++i)
        ports.push_back({text(records[i].hubPath, sizeof records[i].hubPath), records[i].hubPort,
                         text(records[i].devicePath, sizeof records[i].devicePath)});
    return ports;
}

}  // namespace

TUsbDeviceEnumerator& TUsbDeviceEnumerator::instance() {
    // The lock covers the check and the creation, so two first callers cannot build two
    // enumerators. It does not cover use of the returned reference, which is valid until
    // deleteInstance.
    std::lock_guard lock(instanceMutex());
    auto& enumerator = theEnumerator();
    if (!enumerator) enumerator = std::make_unique<TUsbDeviceEnumerator>(platform::usbTopologySource());
    return *enumerator;
}

void TUsbDeviceEnumerator::deleteInstance() {
    std::lock_guard lock(instanceMutex());
    theEnumerator().reset();
}

TUsbDeviceEnumerator::TUsbDeviceEnumerator(std::shared_ptr<platform::UsbTopologySource> source)
    : m_source(std::move(source)) {}

void TUsbDeviceEnumerator::setLogSink(LogSink sink) {
    // The device mutex also guards the sink, because enumerateDevices logs while holding it.
    std::lock_guard lock(m_deviceMutex);
    m_logSink = std::move(sink);
}

// Takes no lock, as its caller already holds the device mutex. That mutex is not recursive, so a
// sink must not call back into methods that lock it.
void TUsbDeviceEnumerator::log(std::int32_t level, const std::string& line) const {
    if (m_logSink) m_logSink(level, line);
    else TSystemLogger::instance().log(level, "TUsbDeviceEnumerator", __LINE__, line.c_str());
}

std::optional<std::string> TUsbDeviceEnumerator::devicePathAt(const std::string& hubPath, int hubPort) const {
    if (!m_source) return std::nullopt;
    for (const platform::UsbStorageDevice& device : m_source->snapshot().devices)
        if (device.hubPath == hubPath && device.hubPort == hubPort) return device.devicePath;
    return std::string();
}

TUsbDeviceEnumerator::Outline TUsbDeviceEnumerator::freshOutline() const {
    std::array<TUsbDeviceRecord, kMaxRecords> records{};
    std::int32_t count = 0;
    // A failed read gives an incomplete outline without ports. The source must not be null here,
    // which both callers check first.
    if (!m_source->enumerateDevicesInformation(records.data(), &count)) return {};
    return outlineOf(records.data(), count);
}

TUsbDeviceEnumerator::Outline TUsbDeviceEnumerator::outlineOf(const TUsbDeviceRecord* records, std::int32_t count) {
    return {count >= 0 && count <= kMaxRecords, portsOf(records, count)};
}

bool TUsbDeviceEnumerator::changedSinceEnumeration() const {
    if (!m_source) return false;
    // The source is read before the lock is taken, so a slow read does not hold up getDevice in
    // another thread.
    const Outline now = freshOutline();
    std::lock_guard lock(m_deviceMutex);
    return now != m_enumerated;
}

std::optional<std::vector<TUsbPortDevice>> TUsbDeviceEnumerator::portsChangedSinceEnumeration() const {
    if (!m_source) return std::vector<TUsbPortDevice>{};
    const Outline now = freshOutline();
    Outline then;
    {
        std::lock_guard lock(m_deviceMutex);
        // Copied under the lock, so that the comparison below can run without it.
        then = m_enumerated;
    }
    // Equal outlines mean no change even when both are incomplete, as after two failed reads. Past
    // this point an incomplete outline gives no answer, since a device it lacks may simply not
    // have been listed.
    if (now == then) return std::vector<TUsbPortDevice>{};
    if (!now.complete || !then.complete) return std::nullopt;
    // A port that is not listed counts as holding "", so a device that came or went shows up as a
    // difference just like one that was swapped.
    auto holds = [](const std::vector<TUsbPortDevice>& ports, const std::string& hubPath, int hubPort) {
        for (const TUsbPortDevice& p : ports)
            if (p.hubPath == hubPath && p.hubPort == hubPort) return p.devicePath;
        return std::string();
    };
    std::vector<TUsbPortDevice> changed;
    auto note = [&](const std::string& hubPath, int hubPort) {
        const std::string held = holds(now.ports, hubPath, hubPort);
        if (held == holds(then.ports, hubPath, hubPort)) return;
        const TUsbPortDevice port{hubPath, hubPort, held};
        // A port listed in both outlines is noted twice. If it held A and now holds B, the first
        // pass adds it with B and the second finds that entry.
        if (std::find(changed.begin(), changed.end(), port) == changed.end()) changed.push_back(port);
    };
    for (const TUsbPortDevice& p : now.ports) note(p.hubPath, p.hubPort);
    // The second pass catches ports that lost their device, as those no longer appear in the fresh
    // list.
    for (const TUsbPortDevice& p : then.ports) note(p.hubPath, p.hubPort);
    return changed;
}

bool TUsbDeviceEnumerator::enumerateDevices() {
    if (!m_source) return false;
    std::lock_guard lock(m_deviceMutex);
    // Clears the records of the previous run, so that a shorter list does not leave old devices
    // behind it.
    std::memset(m_deviceBuffer.data(), 0, sizeof m_deviceBuffer);
    std::int32_t count = 0;
    std::vector<platform::UsbRefusal> refused;
    bool ok = m_source->enumerateDevicesInformation(m_deviceBuffer.data(), &count, &refused);
    // The outline is taken before any filtering, so a device that is dropped below still counts as
    // a change when it comes or goes.
    m_enumerated = ok ? outlineOf(m_deviceBuffer.data(), count) : Outline{};
    m_devices.clear();
    if (!ok) {
        m_deviceCount = 0;
        return false;
    }
    // The reported number is kept even when it exceeds the buffer, because getDeviceCount passes
    // it on.
    m_deviceCount = std::max<std::int32_t>(count, 0);

    // A refused device (a disk of this PC, a partition...) is logged once while it stays.
    std::set<std::string> refusals;
    auto refuse = [&](const std::string& devicePath, const std::string& hubPath, int hubPort,
                      const std::string& reason) {
        std::string line = "USB device " + devicePath + " on \"" + hubPath + " : " + std::to_string(hubPort) +
                           "\" is no production target: it " + reason;
        // Compares with the lines of the previous round, while this round's lines gather in
        // refusals.
        if (!m_loggedRefusals.count(line)) log(3, line);
        refusals.insert(std::move(line));
    };
    for (const auto& r : refused) refuse(r.devicePath, r.hubPath, r.hubPort, r.reason);

    int records = std::min<std::int32_t>(m_deviceCount, kMaxRecords);
    for (int i = 0; i < records; ++i) {
        const TUsbDeviceRecord& record = m_deviceBuffer[i];
        // These three filters drop a record silently. They run before the target check, so a hub
        // or a device of another class does not fill the log with refusals.
        if (!isStorageInterface(record.interfaceKind)) continue;
        if (text(record.description, sizeof record.description).find("USB Hub") != std::string::npos) continue;
        if (record.classCode != platform::kUsbClassMassStorage) continue;
        std::string hubPath = text(record.hubPath, sizeof record.hubPath);
        std::string devicePath = text(record.devicePath, sizeof record.devicePath);
        // Only whole USB disks reach a slot, whatever the source let through.
        if (std::string why = m_source->checkProductionTarget(devicePath); !why.empty()) {
            refuse(devicePath, hubPath, record.hubPort, why);
            continue;
        }
        // Hub path and port together identify a place. The record that the source lists first
        // keeps it.
        auto same = std::find_if(m_devices.begin(), m_devices.end(), [&](const TUsbDeviceRecord& kept) {
            return kept.hubPort == record.hubPort && text(kept.hubPath, sizeof kept.hubPath) == hubPath;
        });
        if (same != m_devices.end()) {
            log(3, "USB device " + devicePath + " sits on \"" + hubPath + " : " + std::to_string(record.hubPort) +
                       "\" with " + text(same->devicePath, sizeof same->devicePath) + ": only the first is used");
            continue;
        }
        m_devices.push_back(record);
    }
    // Lines that did not come up this time are forgotten, so a device that leaves and returns is
    // logged again. A failed read returns earlier and leaves the old set in place.
    m_loggedRefusals = std::move(refusals);
    if (m_deviceCount > kMaxRecords)
        log(3, "The line holds " + std::to_string(m_deviceCount) + " USB storage devices, more than " +
                   std::to_string(kMaxRecords) + " production ports");
    return true;
}

int TUsbDeviceEnumerator::getDeviceCount() const {
    std::lock_guard lock(m_deviceMutex);
    // With 20 devices reported and 16 records this answers 20, though getDevice can serve at most
    // 16. Callers that loop up to this number must expect false from getDevice.
    if (m_deviceCount > kMaxRecords) return m_deviceCount;
    return static_cast<int>(m_devices.size());
}

bool TUsbDeviceEnumerator::getDevice(int n, TUsbDeviceRecord* out) const {
    std::lock_guard lock(m_deviceMutex);
    if (!out || n < 0 || n >= static_cast<int>(m_devices.size())) return false;
    *out = m_devices[n];
    return true;
}

bool TUsbDeviceEnumerator::enumerateHubs() {
    if (!m_source) return false;
    std::lock_guard lock(m_hubMutex);
    std::memset(m_hubBuffer.data(), 0, sizeof m_hubBuffer);
    std::int32_t count = 0;
    bool ok = m_source->enumerateHubInfo(m_hubBuffer.data(), &count);
    // The clamp keeps later indexes inside the hub buffer. A failed read leaves a count of zero
    // and still answers true, as false here stands for a null source.
    m_hubCount = ok ? std::clamp<std::int32_t>(count, 0, kMaxRecords) : 0;
    return true;
}

int TUsbDeviceEnumerator::getHubCount() const {
    std::lock_guard lock(m_hubMutex);
    return m_hubCount;
}

bool TUsbDeviceEnumerator::getHub(int n, TUsbHubRecord* out) const {
    std::lock_guard lock(m_hubMutex);
    if (!out || n < 0 || n >= m_hubCount) return false;
    *out = m_hubBuffer[n];
    return true;
}

bool TUsbDeviceEnumerator::findHub(const char* hubPath, TUsbHubRecord* out) const {
    if (!hubPath || !out) return false;
    std::lock_guard lock(m_hubMutex);
    // The path must match exactly, including case, and the first match wins. Without a match the
    // caller's record is left as it was.
    for (int i = 0; i < m_hubCount; ++i) {
        if (text(m_hubBuffer[i].hubPath, sizeof m_hubBuffer[i].hubPath) == hubPath) {
            *out = m_hubBuffer[i];
            return true;
        }
    }
    return false;
}
