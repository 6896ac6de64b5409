#pragma once
// The mount service of a simulated drive: each FAT volume of the drive's logical store is
// copied into a sparse image, read and written there with mtools, and what changed is written
// back into the store at sync. Every step first asks the drive, through a handle opened at
// mount, whether it is still there: a drive pulled (also one put back since) fails the step.
#include <filesystem>
#include <memory>
#include <string>

#include "mendline/volume.h"

namespace platform {
class ScsiTarget;
}
namespace sim {
class SimDevice;
}

namespace mendline {

class SimMountService : public IMountService {
public:
    // The registered simulated device behind "sim:<name>"; null when there is none.
    static std::unique_ptr<SimMountService> forDevicePath(const std::string& devicePath, std::string* error);
    explicit SimMountService(std::shared_ptr<sim::SimDevice> device);
    ~SimMountService() override;

    std::vector<std::unique_ptr<IVolume>> mountAll(std::string* error) override;
    bool holdExclusive(std::string* error) override;
    void release() override;

private:
    std::shared_ptr<sim::SimDevice> m_device;
    std::filesystem::path m_scratch;  // images of this service, removed with it
    int m_mounts = 0;
};

}  // namespace mendline
