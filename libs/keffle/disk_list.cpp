#include "libs/keffle/disk_list.h"

#include <libudev.h>

#include <cstring>
#include <mutex>

#include "platform/usb_topology.h"

namespace keffle {
namespace {

std::mutex g_listMutex;
std::shared_ptr<TDiskList> g_list;

bool isUsbStorageDriver(const char* driver) {
    return driver && (std::strcmp(driver, "usb-storage") == 0 || std::strcmp(driver, "uas") == 0);
}

}  // namespace

std::vector<TKeffleDisk> TUdevDiskList::disks() {
    std::vector<TKeffleDisk> out;
    udev* u = udev_new();
    if (!u) return out;
    udev_enumerate* e = udev_enumerate_new(u);
    if (e) {
        udev_enumerate_add_match_subsystem(e, "block");
        udev_enumerate_add_match_property(e, "DEVTYPE", "disk");
        udev_enumerate_scan_devices(e);
        udev_list_entry* entry = nullptr;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
            udev_device* dev = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
            if (!dev) continue;
            const char* node = udev_device_get_devnode(dev);
            const char* name = udev_device_get_sysname(dev);
            // Only disks behind a SCSI device carry pass-through commands.
            if (node && name && udev_device_get_parent_with_subsystem_devtype(dev, "scsi", "scsi_device")) {
                TKeffleDisk disk{name, node, false};
                udev_device* iface = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_interface");
                disk.usbStorage = iface && isUsbStorageDriver(udev_device_get_driver(iface));
                out.push_back(std::move(disk));
            }
            udev_device_unref(dev);
        }
        udev_enumerate_unref(e);
    }
    udev_unref(u);
    return out;
}

std::vector<TKeffleDisk> TTopologyDiskList::disks() {
    std::vector<TKeffleDisk> out;
    std::shared_ptr<platform::UsbTopologySource> source = platform::usbTopologySource();
    if (!source) return out;
    const std::string prefix = "sim:";
    for (const platform::UsbStorageDevice& d : source->snapshot().devices)
        if (d.devicePath.rfind(prefix, 0) == 0) out.push_back({d.devicePath.substr(prefix.size()), d.devicePath, true});
    return out;
}

void setDiskList(std::shared_ptr<TDiskList> list) {
    std::lock_guard lock(g_listMutex);
    g_list = std::move(list);
}

std::vector<TKeffleDisk> currentDisks() {
    std::shared_ptr<TDiskList> list;
    {
        std::lock_guard lock(g_listMutex);
        list = g_list;
    }
    if (list) return list->disks();
    std::vector<TKeffleDisk> out = TUdevDiskList().disks();
    for (TKeffleDisk& d : TTopologyDiskList().disks()) out.push_back(std::move(d));
    return out;
}

}  // namespace keffle
