/*
 * Turns a device node into its sysfs entry, climbs from there to the nearest USB device and writes
 * to that device's remove attribute; a step that fails returns false with its reason.
 */
#include "frame/device_removal.h"

#include <filesystem>
#include <fstream>

#include "platform/sysfs_drives.h"

namespace fs = std::filesystem;

bool removeUsbDevice(const std::string& devicePath, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    const std::string prefix = "/dev/";
    if (devicePath.rfind(prefix, 0) != 0) return fail("not a device node: " + devicePath);
    const std::string name = devicePath.substr(prefix.size());
    if (!platform::isPlainDeviceName(name)) return fail("not a device name: " + name);
    const fs::path root = platform::sysfsRoot();
    const fs::path classEntry = name.rfind("sg", 0) == 0 ? root / "class" / "scsi_generic" / name : root / "block" / name;
    std::error_code ec;
    fs::path at = fs::canonical(classEntry, ec);
    if (ec) return fail("no sysfs entry for " + name);
    // Up from the disk to the USB device (the directory with idVendor and remove), never out of
    // the sysfs tree.
    const fs::path top = fs::canonical(root, ec);
    // The nearest match wins, so a disk behind a hub stops at its own device and never reaches the
    // hub above.
    for (; !at.empty() && at != top && at != at.root_path(); at = at.parent_path()) {
        if (fs::exists(at / "idVendor", ec) && fs::exists(at / "remove", ec)) {
            std::ofstream remove(at / "remove");
            remove << "1\n";
            // The stream buffers the write, so the flush is what brings a refusal by the kernel
            // into the stream's state before the test.
            remove.flush();
            if (!remove) return fail("cannot write " + (at / "remove").string());
            return true;
        }
    }
    return fail(name + " is on no USB device");
}
