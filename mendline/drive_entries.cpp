/*
 * Gathers the entries of several volumes into one map keyed by volume index and path, and works
 * out the key under which a saved entry is to be looked up there. Paths are split as plain text at
 * '/'.
 */
#include "mendline/drive_entries.h"

namespace mendline {

bool DriveListing::read(const DriveVolumes& volumes, std::string* why) {
    entries.clear();
    for (std::size_t v = 0; v < volumes.size(); ++v) {
        std::vector<VolumeEntry> listed;
        // A failure leaves the entries of earlier volumes in the map, so it is complete only after
        // a true answer.
        if (!volumes[v]->list(listed, why)) return false;
        for (auto& e : listed) entries[{v, e.path}] = std::move(e);
    }
    return true;
}

const VolumeEntry* DriveListing::find(std::size_t volume, const std::string& path) const {
    const auto it = entries.find({volume, path});
    return it == entries.end() ? nullptr : &it->second;
}

std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Without a slash, rfind gives npos, and npos + 1 wraps to 0: the whole path is the name.
std::string ownName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string volumeAreaFolder(int volume) { return "volume-" + std::to_string(volume + 1); }

std::pair<std::size_t, std::string> placeOf(std::size_t volumes, const ManifestEntry& e, SavedName name) {
    const std::string& path = name == SavedName::Written ? e.writtenPath() : e.path;
    if (std::size_t(e.volume) < volumes) return {std::size_t(e.volume), path};
    // On a drive of one volume, "a/b.txt" saved from volume index 1 becomes {0,
    // "volume-2/a/b.txt"}.
    return {0, volumeAreaFolder(e.volume) + "/" + path};
}

}  // namespace mendline
