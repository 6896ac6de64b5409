#pragma once
// The slot's own drive held for raw work while the pipeline runs. A real disk: its mounted
// partitions are unmounted and the disk is opened exclusively (no mount or other exclusive
// opener can take it meanwhile). A simulated drive: the lock in its device folder on the line,
// which every process of the line honours; one kept in this process's memory alone is held
// within the process, with no file. Released (and closed) when the object goes.
#include <memory>
#include <string>

namespace production {

class TVolume {
public:
    virtual ~TVolume() = default;
    // Unmounts and takes the drive exclusively; false with a reason when it cannot.
    virtual bool lock(std::string* error) = 0;
    virtual bool locked() const = 0;
};

class TVolumeControl {
public:
    virtual ~TVolumeControl() = default;
    // Opens the drive named by its kernel or simulated name; null with a reason when there is
    // no such drive or it cannot be opened.
    virtual std::unique_ptr<TVolume> open(const std::string& drive, std::string* error) = 0;
};

// Real disks through /dev and the mount table, simulated drives through the line's lock.
TVolumeControl& systemVolumeControl();

}  // namespace production
