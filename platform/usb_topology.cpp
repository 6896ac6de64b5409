/*
 * Turns a snapshot of USB hubs and storage devices into fixed-size records, and passes device
 * changes on to registered handlers. The base class builds its answers on the virtual snapshot();
 * the sysfs class adds a thread that polls a libudev monitor. An event goes from that thread
 * through deviceChangesFromUevent to notifyChange, which runs the handlers on the same thread.
 * Where the dispatch mutex and the handler list mutex are both needed, dispatch is taken first.
 * The last functions hold the one source that the process shares.
 */
#include "platform/usb_topology.h"

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform {
namespace {

// The size must be at least 1, or the subtraction wraps. Longer text is cut: a 260-byte field
// takes at most 259 bytes, and the zeroed tail ends the text.
void copyText(char* out, std::size_t size, const std::string& text) {
    std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    std::memset(out + n, 0, size - n);
}

// Writes up to kMaxUsbRecords records, each zeroed and then filled; *count tells how many
// items there are, also past the records.
template <class Item, class Record, class Fill>
void writeRecords(const std::vector<Item>& items, Record* records, std::int32_t* count, Fill fill) {
    // With 20 items, 16 records are filled and *count becomes 20, so a caller has to bound its
    // loop by the smaller of *count and kMaxUsbRecords.
    std::size_t n = std::min<std::size_t>(items.size(), kMaxUsbRecords);
    for (std::size_t i = 0; i < n; ++i) {
        std::memset(&records[i], 0, sizeof records[i]);
        fill(items[i], records[i]);
    }
    *count = static_cast<std::int32_t>(std::min<std::size_t>(items.size(), INT32_MAX));
}

}  // namespace

// UsbTopologySource ----------------------------------------------------------------------

UsbTopologySource::~UsbTopologySource() = default;

int UsbTopologySource::hubPortCount(const std::string& hubPath) {
    // The range is a member of the temporary snapshot, which extends the life of that temporary
    // over the whole loop.
    for (const auto& hub : snapshot().hubs)
        if (hub.path == hubPath) return hub.portCount;
    return 0;
}

std::string UsbTopologySource::checkProductionTarget(const std::string&) const { return {}; }

int UsbTopologySource::addChangeHandler(DeviceChangeHandler handler) {
    std::lock_guard lock(m_handlersMutex);
    // Ids count up and are not given out again after a removal, so a stale id cannot remove a
    // later handler.
    int id = m_nextId++;
    m_handlers.push_back({id, std::move(handler)});
    return id;
}

// Takes the two mutexes in the same order as notifyChange; the reverse order could deadlock. The
// dispatch mutex is recursive, so a handler may remove itself or another one from within its own
// call.
void UsbTopologySource::removeChangeHandler(int id) {
    // Waits for a dispatch in progress, so the handler's owner may be destroyed afterwards.
    std::lock_guard dispatch(m_dispatchMutex);
    std::lock_guard lock(m_handlersMutex);
    m_handlers.erase(std::remove_if(m_handlers.begin(), m_handlers.end(),
                                    [id](const Handler& h) { return h.id == id; }),
                     m_handlers.end());
}

void UsbTopologySource::notifyChange(const DeviceChange& change) {
    std::lock_guard dispatch(m_dispatchMutex);
    std::vector<Handler> handlers;
    {
        std::lock_guard lock(m_handlersMutex);
        // The loop runs on a copy and calls each handler without m_handlersMutex, so handlers may
        // add or remove handlers. The copy also keeps a function alive that removes itself while
        // running. A handler added now first hears the next change.
        handlers = m_handlers;
    }
    for (const auto& h : handlers) {
        {
            // Skip a handler removed by an earlier handler of this dispatch.
            std::lock_guard lock(m_handlersMutex);
            if (std::none_of(m_handlers.begin(), m_handlers.end(),
                             [&](const Handler& x) { return x.id == h.id; }))
                continue;
        }
        h.fn(change);
    }
}

bool UsbTopologySource::enumerateDevicesInformation(UsbDeviceRecord* records, std::int32_t* count,
                                                    std::vector<UsbRefusal>* refused) {
    if (!records || !count) return false;
    UsbTopology topology = snapshot();
    // Refused devices are told through this list alone; the records and *count cover
    // topology.devices.
    if (refused) *refused = topology.refused;
    writeRecords(topology.devices, records, count, [](const UsbStorageDevice& d, UsbDeviceRecord& r) {
        copyText(r.hubPath, sizeof r.hubPath, d.hubPath);
        copyText(r.description, sizeof r.description, d.description);
        copyText(r.devicePath, sizeof r.devicePath, d.devicePath);
        r.hubPort = d.hubPort;
        r.classCode = d.classCode;
        r.interfaceKind = d.interfaceKind;
    });
    return true;
}

bool UsbTopologySource::enumerateHubInfo(UsbHubRecord* records, std::int32_t* count) {
    if (!records || !count) return false;
    writeRecords(snapshot().hubs, records, count, [](const UsbHub& h, UsbHubRecord& r) {
        copyText(r.sysName, sizeof r.sysName, h.sysName);
        copyText(r.hubName, sizeof r.hubName, h.name);
        copyText(r.hubPath, sizeof r.hubPath, h.path);
        r.portCount = h.portCount;
    });
    return true;
}

std::int32_t UsbTopologySource::getUsbHubPorts(const char* hubPath) {
    // Tested before the call, because building a std::string from a null pointer is undefined.
    if (!hubPath || !*hubPath) return 0;
    return hubPortCount(hubPath);
}

// SysfsUsbTopology -----------------------------------------------------------------------

SysfsUsbTopology::SysfsUsbTopology(SysfsLocation location) : m_location(std::move(location)) {}

// The thread calls notifyChange on this object, so it has to be joined before the members and the
// base class go away.
SysfsUsbTopology::~SysfsUsbTopology() { stopMonitor(); }

// Adding the disk /dev/sdc gives 0x0007 and then 0x8000, both with that node; removing it gives
// 0x8004 alone. A partition or any other action gives an empty list. sysName stays empty here and
// is filled in by monitorLoop.
std::vector<DeviceChange> deviceChangesFromUevent(const std::string& action, const std::string& subsystem,
                                                  const std::string& devtype, const std::string& devnode) {
    const bool usbDevice = subsystem == "usb" && devtype == "usb_device";
    const bool disk = subsystem == "block" && devtype == "disk";
    std::vector<std::uint32_t> codes;
    if (usbDevice && (action == "add" || action == "remove")) codes = {kDeviceNodesChanged};
    else if (disk && action == "add") codes = {kDeviceNodesChanged, kDeviceArrival};
    else if (disk && action == "change") codes = {kDeviceNodesChanged};
    else if (disk && action == "remove") codes = {kDeviceRemoveComplete};
    std::vector<DeviceChange> changes;
    for (std::uint32_t code : codes) changes.push_back({code, devnode, {}});
    return changes;
}

bool SysfsUsbTopology::startMonitor(std::string* error) {
    std::lock_guard lock(m_monitorMutex);
    if (m_monitorThread.joinable()) return true;
    // Undoes a start that got only part of the way: handles still null and descriptors still -1
    // are skipped. This works because each handle is stored in its member before the next step
    // that can fail.
    auto fail = [&](const std::string& text) {
        if (error) *error = text;
        if (m_monitor) udev_monitor_unref(static_cast<udev_monitor*>(m_monitor));
        if (m_udev) udev_unref(static_cast<udev*>(m_udev));
        m_monitor = m_udev = nullptr;
        for (int& fd : m_stopPipe) {
            if (fd >= 0) close(fd);
            fd = -1;
        }
        return false;
    };
    udev* u = udev_new();
    if (!u) return fail("udev is not available");
    m_udev = u;
    udev_monitor* monitor = udev_monitor_new_from_netlink(u, "udev");
    if (!monitor) return fail("cannot open the udev monitor");
    m_monitor = monitor;
    // The filters are set before receiving is enabled, so that other events do not queue up.
    // Partitions have a devtype of their own and do not match "disk".
    if (udev_monitor_filter_add_match_subsystem_devtype(monitor, "usb", "usb_device") < 0 ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor, "block", "disk") < 0 ||
        udev_monitor_enable_receiving(monitor) < 0)
        return fail("cannot start the udev monitor");
    if (pipe2(m_stopPipe, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
    int stopFd = m_stopPipe[0];
    m_monitorThread = std::thread([this, monitor, stopFd] { monitorLoop(monitor, stopFd); });
    return true;
}

void SysfsUsbTopology::stopMonitor() {
    std::lock_guard lock(m_monitorMutex);
    if (!m_monitorThread.joinable()) return;
    char stop = 1;
    while (write(m_stopPipe[1], &stop, 1) < 0 && errno == EINTR) {
    }
    // The loop still uses the monitor and the pipe, so the join comes before they are released. It
    // also waits for a running handler; a handler must therefore not call startMonitor or
    // stopMonitor.
    m_monitorThread.join();
    for (int& fd : m_stopPipe) {
        close(fd);
        fd = -1;
    }
    udev_monitor_unref(static_cast<udev_monitor*>(m_monitor));
    udev_unref(static_cast<udev*>(m_udev));
    m_monitor = m_udev = nullptr;
}

void SysfsUsbTopology::monitorLoop(void* monitorHandle, int stopFd) {
    auto* monitor = static_cast<udev_monitor*>(monitorHandle);
    pollfd fds[2] = {{udev_monitor_get_fd(monitor), POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
        int ready = poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Stop is looked at before the monitor, so events still queued at that moment are dropped.
        if (fds[1].revents) return;
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
        if (!(fds[0].revents & POLLIN)) continue;
        udev_device* dev = udev_monitor_receive_device(monitor);
        if (!dev) continue;
        // libudev returns null for a property the event lacks, which std::string must not be
        // given.
        auto text = [](const char* s) { return std::string(s ? s : ""); };
        for (DeviceChange& change :
             deviceChangesFromUevent(text(udev_device_get_action(dev)), text(udev_device_get_subsystem(dev)),
                                     text(udev_device_get_devtype(dev)), text(udev_device_get_devnode(dev)))) {
            change.sysName = text(udev_device_get_sysname(dev));
            notifyChange(change);
        }
        udev_device_unref(dev);
    }
}

// Process-wide source ------------------------------------------------------------------------

namespace {
// `set` tells "nothing chosen yet" from "null chosen": after setUsbTopologySource(nullptr),
// usbTopologySource() keeps returning null and creates no default.
struct SourceSlot {
    std::mutex mutex;
    bool set = false;
    std::shared_ptr<UsbTopologySource> source;
};
SourceSlot& sourceSlot() {
    static SourceSlot slot;
    return slot;
}
}  // namespace

std::shared_ptr<UsbTopologySource> usbTopologySource() {
    auto& slot = sourceSlot();
    std::lock_guard lock(slot.mutex);
    if (!slot.set) {
        slot.source = std::make_shared<SysfsUsbTopology>();
        slot.set = true;
    }
    return slot.source;
}

void setUsbTopologySource(std::shared_ptr<UsbTopologySource> source) {
    auto& slot = sourceSlot();
    std::lock_guard lock(slot.mutex);
    slot.source = std::move(source);
    slot.set = true;
}
}  // namespace platform
