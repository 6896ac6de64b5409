#pragma once
// The mount service of a simulated drive: each FAT volume of the drive's logical store is
// copied into a sparse image, read and written there with mtools, and what changed goes back
// to the drive at sync, in WRITE(10) commands, so each takes the device's time and a drive
// pulled meanwhile keeps what its completed commands wrote. Every step first asks the drive, through a handle opened at
// mount, whether it is still there: a drive pulled (also one put back since) fails the step.
// The images hold the drive's files: they live in a private folder of the service, under the
// runtime folder unless told otherwise, and a dead run's folder goes at the next start.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "mendline/scratch_folder.h"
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
    // `scratchParent`: where the service's image folder goes; empty: the runtime folder.
    static std::unique_ptr<SimMountService> forDevicePath(const std::string& devicePath, std::string* error,
                                                          const std::filesystem::path& scratchParent = {});
    explicit SimMountService(std::shared_ptr<sim::SimDevice> device, const std::filesystem::path& scratchParent = {});
    ~SimMountService() override;

    static constexpr const char* kScratchPrefix = "mendline-volumes-";
    // Removes the image folders under `scratchParent` (empty: the runtime folder) of runs that
    // no longer live; answers the folders removed.
    static std::vector<std::filesystem::path> removeDeadImages(const std::filesystem::path& scratchParent = {});

    std::vector<std::unique_ptr<IVolume>> mountAll(std::string* error) override;
    // From the drive's files opened anew (SimDevice::inspect), as another program opens the drive.
    std::vector<std::unique_ptr<IVolume>> mountAsFoundNow(std::string* error) override;
    bool holdExclusive(std::string* error) override;
    void release() override;
    // On a fresh copy of each volume of the store; a label settled is written to the drive.
    bool checkStructure(StructureCheck mode, const VolumeLabels& labels, std::string* error) override;
    bool findDamage(std::vector<VolumeFinding>& found, std::string* error) override;
    bool markVolumes(const std::vector<std::uint32_t>& serials, std::string* error) override;
    bool blank(std::string* error) override;
    bool nothingToSave(std::string* why) override;

private:
    // Each volume copied afresh into an image of its own for `check`, which may write what it
    // changed in the image to the drive (and have it copied again) through its last argument.
    using VolumeCheck = std::function<bool(std::size_t index, const std::filesystem::path& image,
                                           const std::function<bool()>& writeBack)>;
    bool checkEach(const VolumeCheck& check, std::string* error);
    // The volumes of `device` (this service's, or a look at the drive: `readOnly`), each copied
    // into an image named after `kind`; every step asks this service's drive whether it is there.
    std::vector<std::unique_ptr<IVolume>> mountOf(const std::shared_ptr<sim::SimDevice>& device, const char* kind,
                                                  bool readOnly, std::string* error);

    std::shared_ptr<sim::SimDevice> m_device;
    std::unique_ptr<ScratchFolder> m_scratch;  // images of this service, removed with it
    std::string m_scratchProblem;
    int m_mounts = 0;
};

}  // namespace mendline
