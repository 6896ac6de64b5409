#pragma once
// The mount service of a real drive: the kernel mounts the slot's own disks (one per LUN). Each
// partition (or the whole disk when it has none) is used where it is mounted already, or mounted into
// a private folder; holding the drive unmounts every one of them and opens the disk
// exclusively, which the kernel refuses while anything still uses it.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mendline/volume.h"

namespace mendline {

// A mounted volume reached through its folder; its label is read from its device node, when
// it is given.
class FolderVolume : public IVolume {
public:
    explicit FolderVolume(std::filesystem::path root, std::string node = {})
        : m_root(std::move(root)), m_node(std::move(node)) {}

    bool list(std::vector<VolumeEntry>& out, std::string* error) override;
    bool readFile(const std::string& path, const std::filesystem::path& to, FileFacts* facts,
                  std::string* error) override;
    bool makeFolder(const std::string& path, std::uint8_t attributes, std::string* error) override;
    bool writeFile(const std::string& path, const std::filesystem::path& from, std::int64_t time,
                   std::uint8_t attributes, std::string* error) override;
    std::optional<VolumeSpace> space(std::string* error) override;
    std::optional<VolumeName> name(std::string* error) override;
    bool sync(std::string* error) override;

private:
    std::filesystem::path m_root;
    std::string m_node;
};

// One partition of a disk as sysfs and the mount table show it.
struct DiskPartition {
    std::string name;    // "sdc1", or "sdc" for a disk without partitions
    std::string number;  // "8:33"
    std::vector<std::string> mountPoints;
};

// The partitions of `diskName` under `sysfsRoot`, with their mount points from a
// /proc/self/mountinfo style file.
std::vector<DiskPartition> diskPartitions(const std::string& diskName, const std::string& sysfsRoot,
                                          const std::string& mountInfo);

// Every disk of the USB drive that `diskName` belongs to: the disks of all LUNs of its SCSI
// target, in LUN order; just `diskName` when sysfs shows no target.
std::vector<std::string> lunDisks(const std::string& diskName, const std::string& sysfsRoot);

class KernelMountService : public IMountService {
public:
    // `disks` are the kernel names of the drive's disks ("sdc", "sdd"), one per LUN.
    explicit KernelMountService(std::vector<std::string> disks);
    ~KernelMountService() override;

    std::vector<std::unique_ptr<IVolume>> mountAll(std::string* error) override;
    bool holdExclusive(std::string* error) override;
    void release() override;
    // On each partition's node while the drive is held (nothing of it mounted).
    bool checkStructure(StructureCheck mode, const VolumeLabels& labels, std::string* error) override;
    bool findDamage(std::vector<VolumeFinding>& found, std::string* error) override;
    bool markVolumes(const std::vector<std::uint32_t>& serials, std::string* error) override;
    bool blank(std::string* error) override;
    bool nothingToSave(std::string* why) override;

private:
    void unmountOwn();
    // Each partition's node, in order, while the drive is held.
    bool checkEach(const std::function<bool(std::size_t index, const std::string& node)>& check, std::string* error);

    std::vector<std::string> m_disks;
    std::vector<std::filesystem::path> m_ownMounts;  // made by this service
    std::vector<int> m_holds;
};

}  // namespace mendline
