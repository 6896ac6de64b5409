#pragma once
// The entries of a drive's volumes as one list, and where a saved entry stands on the drive:
// under the name it is written back under, or its own before the erase; on its own volume, or in
// a folder "volume-<n>" of the first when the recovered drive has fewer volumes.
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mendline/backup_manifest.h"
#include "mendline/volume.h"

namespace mendline {

using DriveVolumes = std::vector<std::unique_ptr<IVolume>>;

// The entries of a drive's volumes, keyed by volume and path.
struct DriveListing {
    std::map<std::pair<std::size_t, std::string>, VolumeEntry> entries;
    bool read(const DriveVolumes& volumes, std::string* why);
    const VolumeEntry* find(std::size_t volume, const std::string& path) const;
};

// Which of a saved entry's paths: the one it is written back under, or its own before the erase.
enum class SavedName { Written, Own };

// Where a saved entry stands on a drive of `volumes` volumes.
std::pair<std::size_t, std::string> placeOf(std::size_t volumes, const ManifestEntry& e,
                                            SavedName name = SavedName::Written);

// A '/' path's folder (empty at the root) and own name.
std::string parentOf(const std::string& path);
std::string ownName(const std::string& path);

// The folder of the first volume that holds volume `volume`'s entries on a drive with fewer.
std::string volumeAreaFolder(int volume);

}  // namespace mendline
