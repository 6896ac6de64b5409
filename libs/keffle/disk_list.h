#pragma once
// Where Keffle finds its drives: the whole SCSI disks of the PC from libudev (those on the USB
// bus behind usb-storage or uas marked as USB storage), and the simulated devices that the
// process's USB topology source shows ("sim:" paths). Tests set a list of their own.
#include <memory>
#include <string>
#include <vector>

namespace keffle {

struct TKeffleDisk {
    std::string name;  // "sdc" or the simulated device's name
    std::string path;  // what opens it: "/dev/sdc" or "sim:<name>"
    bool usbStorage = false;
};

class TDiskList {
public:
    virtual ~TDiskList() = default;
    virtual std::vector<TKeffleDisk> disks() = 0;
};

// libudev: block devices of type disk with a SCSI device among their parents.
class TUdevDiskList : public TDiskList {
public:
    std::vector<TKeffleDisk> disks() override;
};

// The simulated devices plugged into the process's USB topology source.
class TTopologyDiskList : public TDiskList {
public:
    std::vector<TKeffleDisk> disks() override;
};

// Null restores the default: the udev disks, then the simulated ones.
void setDiskList(std::shared_ptr<TDiskList> list);
std::vector<TKeffleDisk> currentDisks();

}  // namespace keffle
