/*
 * Works out from sysfs which SCSI generic node, SCSI device and disk belong together, and from the
 * mount table whether a disk or one of its partitions is mounted. Lookups follow sysfs links to
 * their real directories and accept a SCSI device only when its directory name has the form of
 * four numbers; a missing or ambiguous entry gives an empty result rather than a guess.
 * SysfsDrives uses the root it was built with, while the mount check reads the process-wide root,
 * which a mutex guards. lockVolumeForRawAccess turns the mount check into a refusal with a
 * message.
 */
#include "platform/sysfs_drives.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/scsi_transport.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

std::mutex& rootMutex() {
    static std::mutex m;
    return m;
}
// Callers hold rootMutex for as long as they use the reference. As a local static the text is
// built on first use, so it is ready even for code that runs during static initialisation.
std::string& rootText() {
    static std::string root = "/sys";
    return root;
}

// This is the form sysfs uses for entries under dev/block and dev/char, and the mount table for
// its devices: major 8 and minor 17 give 8:17.
std::string numberText(dev_t device) {
    return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// A path that does not exist fails as well, so an empty result also stands for a missing entry.
std::optional<fs::path> canonicalOf(const fs::path& path) {
    std::error_code ec;
    fs::path result = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return result;
}

// A file that cannot be read gives an empty string, which callers take as no number.
std::string firstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

// A missing folder gives no names, and an error on the way ends the list early. The order is the
// folder's own, so callers that need one must sort.
std::vector<std::string> entriesOf(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    return names;
}

// Accepts four runs of digits joined by three colons. 2:0:0:0 passes; 2:0:0 has too few parts,
// 2::0:0 has a colon with no digits before it, and 2:0:0: ends without digits.
bool isHctl(const std::string& name) {
    int parts = 0;
    std::size_t digits = 0;
    for (char c : name) {
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == ':' && digits > 0) {
            ++parts;
            digits = 0;
        } else {
            return false;
        }
    }
    return parts == 3 && digits > 0;
}

// The one sg node of a SCSI device directory; none when there is none or more than one.
std::optional<std::string> sgNameOfDevice(const fs::path& deviceDir) {
    auto names = entriesOf(deviceDir / "scsi_generic");
    if (names.size() != 1) return std::nullopt;
    return names.front();
}

std::optional<std::string> sgNameOfDiskDir(const fs::path& diskDir) {
    // The disk's device link leads to the SCSI device it belongs to. For a disk that is not SCSI
    // it leads to a directory with another kind of name, and there is no sg node to give.
    auto device = canonicalOf(diskDir / "device");
    if (!device || !isHctl(device->filename().string())) return std::nullopt;
    return sgNameOfDevice(*device);
}

}  // namespace

// Names are joined to sysfs paths, so one must stay a single component below its folder: sda
// passes, while .. and ../sda do not. A zero byte would cut the path short in system calls.
bool isPlainDeviceName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

void setSysfsRoot(const std::string& root) {
    std::lock_guard lock(rootMutex());
    rootText() = root;
}

// Returns a copy, so a later setSysfsRoot in another thread cannot change the text under the
// caller.
std::string sysfsRoot() {
    std::lock_guard lock(rootMutex());
    return rootText();
}

SysfsDrives::SysfsDrives(std::string root) : m_root(std::move(root)) {}

std::optional<std::string> SysfsDrives::sgNameForBlockDevice(dev_t blockDevice) const {
    auto dir = canonicalOf(fs::path(m_root) / "dev" / "block" / numberText(blockDevice));
    if (!dir) return std::nullopt;
    // A partition's directory lies inside its disk's and holds an entry named partition. sda1
    // therefore steps up to sda, where the device link is.
    if (fs::exists(*dir / "partition")) dir = dir->parent_path();
    return sgNameOfDiskDir(*dir);
}

std::optional<std::string> SysfsDrives::sgNameForDisk(const std::string& diskName) const {
    if (!isPlainDeviceName(diskName)) return std::nullopt;
    auto dir = canonicalOf(fs::path(m_root) / "block" / diskName);
    if (!dir) return std::nullopt;
    return sgNameOfDiskDir(*dir);
}

std::optional<ScsiDeviceIdentity> SysfsDrives::identityOfSgDevice(dev_t charDevice) const {
    auto node = canonicalOf(fs::path(m_root) / "dev" / "char" / numberText(charDevice));
    // The number may belong to any character device; only one listed under scsi_generic is an sg
    // node.
    if (!node || node->parent_path().filename() != "scsi_generic") return std::nullopt;
    // The class entry must carry the very number we were given, not a stale link.
    if (firstLine(*node / "dev") != numberText(charDevice)) return std::nullopt;
    auto device = canonicalOf(*node / "device");
    if (!device || !isHctl(device->filename().string())) return std::nullopt;

    ScsiDeviceIdentity id;
    id.hctl = device->filename().string();
    id.devicePath = device->string();
    id.sgName = node->filename().string();
    auto disks = entriesOf(*device / "block");
    // A SCSI device without a disk, such as a tape drive, still has an identity, with diskName
    // left empty. diskForSgDevice then answers with none.
    if (disks.size() == 1) id.diskName = disks.front();
    return id;
}

std::optional<std::string> SysfsDrives::diskForSgDevice(dev_t charDevice) const {
    auto id = identityOfSgDevice(charDevice);
    if (!id || id->diskName.empty() || !isPlainDeviceName(id->diskName)) return std::nullopt;
    // Check the pair from the disk's side: its device is the same SCSI device, and that device's
    // sg node is ours.
    fs::path diskDir = fs::path(m_root) / "block" / id->diskName;
    auto device = canonicalOf(diskDir / "device");
    if (!device || device->string() != id->devicePath) return std::nullopt;
    // An empty optional is unequal to any string, so a disk without exactly one sg node fails here
    // too.
    if (sgNameOfDiskDir(diskDir) != id->sgName) return std::nullopt;
    return id->diskName;
}

// Both branches give the real directory of the SCSI device, so the results for an sg node and for
// a disk or partition can be compared as text to tell whether they are the same device.
std::optional<std::string> SysfsDrives::scsiDeviceOfNode(dev_t device, bool block) const {
    if (!block) {
        auto id = identityOfSgDevice(device);
        return id ? std::optional<std::string>(id->devicePath) : std::nullopt;
    }
    auto dir = canonicalOf(fs::path(m_root) / "dev" / "block" / numberText(device));
    if (!dir) return std::nullopt;
    if (fs::exists(*dir / "partition")) dir = dir->parent_path();
    auto scsi = canonicalOf(*dir / "device");
    if (!scsi || !isHctl(scsi->filename().string())) return std::nullopt;
    return scsi->string();
}

namespace {

// Octal escapes of the mount table (\040 for a space).
std::string unescapeMountField(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The bound makes sure three characters follow the backslash, and a first digit of at most
        // 3 keeps the value within one byte: \040 gives 0 * 64 + 4 * 8 + 0 = 32, a space. Anything
        // else is copied unchanged, backslash included.
        if (text[i] == '\\' && i + 3 < text.size()) {
            const char a = text[i + 1], b = text[i + 2], c = text[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

}  // namespace

std::vector<MountTableEntry> readMountTable(const std::string& mountInfo) {
    std::vector<MountTableEntry> mounts;
    std::ifstream in(mountInfo);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, number, root, point;
        // Splitting at blanks must come before unescaping, since a space within a mount point is
        // still written as \040 here. A line with fewer than five fields is skipped.
        if (!(fields >> id >> parent >> number >> root >> point)) continue;
        mounts.push_back({id, number, unescapeMountField(point)});
    }
    return mounts;
}

std::vector<DiskNode> diskNodes(const std::string& diskName, const std::string& root) {
    std::vector<DiskNode> nodes;
    if (!isPlainDeviceName(diskName)) return nodes;
    const fs::path diskDir = fs::path(root) / "block" / diskName;
    // The disk's directory also holds entries such as queue; the name's start and the partition
    // entry inside pick out the partitions.
    for (const auto& name : entriesOf(diskDir))
        if (name.rfind(diskName, 0) == 0 && fs::exists(diskDir / name / "partition"))
            nodes.push_back({name, firstLine(diskDir / name / "dev")});
    // Shorter names come first, so sda2 stands before sda10, which plain text order would reverse.
    std::sort(nodes.begin(), nodes.end(), [](const DiskNode& a, const DiskNode& b) {
        return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
    });
    // A disk without partitions is its own single node.
    if (nodes.empty()) nodes.push_back({diskName, firstLine(diskDir / "dev")});
    return nodes;
}

bool diskIsMounted(const std::string& diskName, std::string* mountPoint, const std::string& mountInfo) {
    if (!isPlainDeviceName(diskName)) return false;
    std::vector<std::string> numbers;
    // The disk's own number is added here because diskNodes leaves it out once there are
    // partitions, and a file system can also sit on the whole disk. Without partitions the number
    // is listed twice, which does not change the result.
    if (auto n = firstLine(fs::path(sysfsRoot()) / "block" / diskName / "dev"); !n.empty()) numbers.push_back(n);
    for (const auto& node : diskNodes(diskName, sysfsRoot()))
        if (!node.number.empty()) numbers.push_back(node.number);
    for (const auto& mount : readMountTable(mountInfo)) {
        for (const auto& n : numbers) {
            if (n == mount.number) {
                // The first match in table order is reported; without a match the caller's string
                // is left untouched.
                if (mountPoint) *mountPoint = mount.mountPoint;
                return true;
            }
        }
    }
    return false;
}

bool lockVolumeForRawAccess(const std::string& driveName, std::string* error, const std::string& mountInfo) {
    // A simulated drive has no mount to look for. findRegistered does not run the resolver, so
    // this check opens no simulated device.
    if (sim_registry::findRegistered(driveName)) return true;
    std::string point;
    if (diskIsMounted(driveName, &point, mountInfo)) {
        if (error) *error = "drive " + driveName + " is mounted on " + point + "; unmount it before raw access";
        return false;
    }
    return true;
}

}  // namespace platform
