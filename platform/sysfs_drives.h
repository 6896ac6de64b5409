#pragma once
// Drive lookup through sysfs. A drive is named by its disk's kernel name ("sdc"); the SCSI
// generic node that carries vendor commands is found from the disk and back again by the
// device's canonical sysfs path, so two devices that merely share a number (a target id, a
// minor number, an index) are never taken for one another.
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

namespace platform {

// A kernel or device name taken from outside: not empty, no "/", not "." or "..", so that it
// cannot walk the /dev or sysfs tree.
bool isPlainDeviceName(const std::string& name);

// Root of the sysfs tree ("/sys" unless a test points it at a fake tree). Process-wide.
void setSysfsRoot(const std::string& root);
std::string sysfsRoot();

// Identity of one SCSI device as sysfs shows it.
struct ScsiDeviceIdentity {
    std::string hctl;        // host:channel:target:lun, e.g. "6:0:0:0"
    std::string devicePath;  // canonical sysfs path of the SCSI device
    std::string sgName;      // "sg3"
    std::string diskName;    // "sdc"; empty for a device without a disk
};

class SysfsDrives {
public:
    explicit SysfsDrives(std::string root = sysfsRoot());

    // The sg node name of a block device given by its device number; a partition maps to its
    // disk. Empty when the block device is no SCSI disk.
    std::optional<std::string> sgNameForBlockDevice(dev_t blockDevice) const;
    // The sg node name of a disk given by its kernel name ("sdc").
    std::optional<std::string> sgNameForDisk(const std::string& diskName) const;
    // Identity of the SCSI generic character device with this device number; none when the
    // number belongs to no sg node.
    std::optional<ScsiDeviceIdentity> identityOfSgDevice(dev_t charDevice) const;
    // The disk that belongs to the sg node with this device number, after checking that the
    // disk's own sysfs entry leads back to the same SCSI device and sg node.
    std::optional<std::string> diskForSgDevice(dev_t charDevice) const;
    // The canonical sysfs path of the SCSI device behind a node: its sg node (a character device)
    // or its disk or a partition of it (a block device), so both nodes of one drive lead to one
    // path. None when the node belongs to no SCSI device.
    std::optional<std::string> scsiDeviceOfNode(dev_t device, bool block) const;

private:
    std::string m_root;
};

// One line of a /proc/self/mountinfo style table: the mount's id, the device number ("8:33") and
// where it is mounted, its octal escapes undone.
struct MountTableEntry {
    std::string id;
    std::string number;
    std::string mountPoint;
};
std::vector<MountTableEntry> readMountTable(const std::string& mountInfo = "/proc/self/mountinfo");

// A block node of a disk: the partitions of `diskName` in their order (sdc2 before sdc10), or
// the disk itself when it has none; `number` is empty when sysfs gives none.
struct DiskNode {
    std::string name;
    std::string number;
};
std::vector<DiskNode> diskNodes(const std::string& diskName, const std::string& sysfsRoot);

// Volume lock stand-in: a real disk may be written raw only while none of its file systems
// is mounted. True when the disk (or one of its partitions) appears in the mount table; the
// first mount point goes to *mountPoint. `mountInfo` is a /proc/self/mountinfo style file.
bool diskIsMounted(const std::string& diskName, std::string* mountPoint = nullptr,
                   const std::string& mountInfo = "/proc/self/mountinfo");

// Takes a drive for raw work: a simulated drive always; a real disk only when it is not
// mounted. On refusal *error names the mount point.
bool lockVolumeForRawAccess(const std::string& driveName, std::string* error = nullptr,
                            const std::string& mountInfo = "/proc/self/mountinfo");

}  // namespace platform
