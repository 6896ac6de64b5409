// The USB topology as a sysfs tree shows it: hubs with their ports and twins, the mass-storage
// devices on them, and whether a device node may be a production target.
#include "platform/usb_topology.h"

#include <algorithm>
#include <fstream>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "platform/path_form.h"
#include "platform/sysfs_read.h"

namespace fs = std::filesystem;

namespace platform {
namespace sysfs {

// Gives the first line without trailing blanks. A missing, unreadable or empty file gives an empty
// string, so callers cannot tell these apart and treat them all as "no value".
std::string readAttribute(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' ||
                             line.back() == '\t'))
        line.pop_back();
    return line;
}

// The error_code overload turns an error into false instead of an exception, which matters because
// devices can vanish while the tree is read.
bool pathExists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Follows the symbolic links that sysfs is built of. The target has to exist, so a link left
// dangling by an unplugged device gives nullopt.
std::optional<fs::path> resolvedPath(const fs::path& p) {
    std::error_code ec;
    auto result = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return result;
}

// Sorted because a directory has no defined order and callers take the first entry or the first
// match. An error ends the listing with the names read so far; a missing directory gives none.
std::vector<std::string> directoryNames(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Takes the whole text or nothing: an empty text, a sign or a blank gives nullopt. The limit of
// nine characters keeps a decimal value, at most 999999999, within an int.
std::optional<int> parseNumber(const std::string& text, int base) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    int value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

// Adds the blank only between two texts that are both present. When both are empty the result is
// empty, and the callers put a default name in its place.
std::string joinName(const std::string& manufacturer, const std::string& product) {
    if (manufacturer.empty()) return product;
    if (product.empty()) return manufacturer;
    return manufacturer + " " + product;
}

}  // namespace sysfs

using namespace sysfs;

namespace {

// Mount points of this PC by device number "major:minor".
std::multimap<std::string, std::string> readMounts(const std::string& mountInfo) {
    // A multimap, because one device can be mounted at several places.
    std::multimap<std::string, std::string> mounts;
    std::ifstream in(mountInfo);
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point ...
        std::vector<std::string> fields;
        std::size_t pos = 0;
        // Cutting at blanks works because the kernel writes a blank inside a path as \040; the
        // mount point keeps that form.
        while (fields.size() < 5 && pos < line.size()) {
            std::size_t end = line.find(' ', pos);
            if (end == std::string::npos) end = line.size();
            fields.push_back(line.substr(pos, end - pos));
            pos = end + 1;
        }
        if (fields.size() < 5 || fields[2].find(':') == std::string::npos) continue;
        // The line "40 28 8:33 / /media/stick rw" is stored as "8:33" with "/media/stick".
        mounts.emplace(fields[2], fields[4]);
    }
    return mounts;
}

// First mount point of the disk in `blockDir` or of one of its partitions; empty when none.
std::string mountedFileSystem(const fs::path& blockDir,
                              const std::multimap<std::string, std::string>& mounts) {
    // The disk itself comes first, since a stick can be mounted without a partition table. Child
    // directories count only when they hold a "partition" file, which leaves out others such as
    // "queue".
    std::vector<fs::path> nodes{blockDir};
    for (const auto& name : directoryNames(blockDir))
        if (pathExists(blockDir / name / "partition")) nodes.push_back(blockDir / name);
    for (const auto& node : nodes) {
        std::string dev = readAttribute(node / "dev");
        if (dev.empty()) continue;
        if (auto it = mounts.find(dev); it != mounts.end()) return it->second;
    }
    return {};
}

// A folder path without a trailing separator, for comparisons.
fs::path normalFolder(const std::string& folder) {
    // lexically_normal keeps the separator at the end of "/dev/", while the parent path of
    // "/dev/sdc" has none; the two would compare as different folders.
    return withoutTrailingSeparator(fs::path(folder).lexically_normal());
}

// True when a directory of the device's path below the sysfs root is a USB bus ("usb1").
bool isOnUsb(const fs::path& devicePath, const std::string& sysRoot) {
    std::error_code ec;
    // devicePath comes in already resolved, so the root has to be resolved too. With a root
    // reached through a link, the comparison by names would otherwise put each device outside it.
    fs::path root = fs::canonical(sysRoot, ec);
    if (ec) return false;
    fs::path below = devicePath.lexically_relative(root);
    if (below.empty() || *below.begin() == "..") return false;
    for (const auto& part : below) {
        std::string name = part.string();
        // A path such as "devices/pci0000:00/0000:00:14.0/usb1/1-1" matches at "usb1". The number
        // is required so that other names starting with "usb" do not pass.
        if (name.size() > 3 && name.compare(0, 3, "usb") == 0 && parseNumber(name.substr(3)))
            return true;
    }
    return false;
}

// A hub or one half of it, as sysfs lists it. The peer hub in `peers` is a kernel name and so a
// key into m_hubs. `merged` and the final `path` are settled only after all hubs have been read.
struct HubNode {
    std::string sysName;
    fs::path realPath;
    std::string path;
    std::string name;
    int portCount = 0;
    bool superSpeed = false;
    std::map<int, std::pair<std::string, int>> peers;  // port -> (peer hub, peer port)
    bool merged = false;  // SuperSpeed half listed under its USB 2 twin
};

// One entry of the USB bus directory. A root hub has an empty parentHub and port 0; deviceClass is
// -1 when it could not be read, which equals no real class.
struct UsbNode {
    std::string sysName;
    fs::path realPath;
    std::string parentHub;
    int port = 0;
    int deviceClass = -1;
    std::string chain;
    int bus = 0;
};

// "1-1.4" -> bus 1, chain "1.4", parent "1-1", port 4; "usb2" -> bus 2, chain "0".
bool parseUsbName(const std::string& name, UsbNode* node) {
    if (name.compare(0, 3, "usb") == 0) {
        auto bus = parseNumber(name.substr(3));
        if (!bus) return false;
        node->bus = *bus;
        node->chain = "0";
        return true;
    }
    std::size_t dash = name.find('-');
    if (dash == std::string::npos) return false;
    auto bus = parseNumber(name.substr(0, dash));
    if (!bus) return false;
    node->bus = *bus;
    node->chain = name.substr(dash + 1);
    std::size_t dot = node->chain.rfind('.');
    auto port = parseNumber(dot == std::string::npos ? node->chain : node->chain.substr(dot + 1));
    if (!port || *port < 1) return false;
    node->port = *port;
    // For "1-1.4" the dash is at 1 and the dot at 1 within the chain, so the first three
    // characters, "1-1", are the parent. "1-1" has no dot and hangs on the root hub "usb1".
    node->parentHub = dot == std::string::npos ? "usb" + std::to_string(*bus)
                                               : name.substr(0, dash + 1 + dot);
    return true;
}

// One scan of the tree. The constructor reads the nodes first, because the hubs, their paths
// included, are derived from them; readDevices then uses both maps. Disks and mounts are looked at
// only in readDevices, so a caller that wants just hubs does not pay for them. The location is
// held by reference and must outlive the reader.
class SysfsReader {
public:
    explicit SysfsReader(const SysfsLocation& location)
        : m_location(location), m_busDir(fs::path(location.sysRoot) / "bus/usb/devices") {
        readNodes();
        readHubs();
    }

    // Includes the merged SuperSpeed halves, which hubList leaves out.
    const std::map<std::string, HubNode>& hubs() const { return m_hubs; }

    std::vector<UsbHub> hubList() const {
        std::vector<UsbHub> list;
        for (const auto& [sys, hub] : m_hubs)
            if (!hub.merged) list.push_back({hub.path, hub.name, hub.sysName, hub.portCount});
        std::sort(list.begin(), list.end(),
                  [](const UsbHub& a, const UsbHub& b) { return a.path < b.path; });
        return list;
    }

    void readDevices(UsbTopology* topology) const {
        auto mounts = readMounts(m_location.mountInfo);
        for (const auto& [sys, node] : m_nodes) {
            // Hubs are no storage, and a node without a parent is a root hub with no port to
            // report.
            if (node.deviceClass == kUsbClassHub || node.parentHub.empty()) continue;
            auto hubIt = m_hubs.find(node.parentHub);
            if (hubIt == m_hubs.end()) continue;
            // A device on the SuperSpeed half counts on the twin port of the USB 2 half.
            const HubNode* hub = &hubIt->second;
            int port = node.port;
            // If port 3 of "usb2" has port 7 of "usb1" as its peer, a device on the former is
            // reported on port 7 under the path of "usb1". Without a known peer it keeps its own
            // hub and port.
            if (hub->superSpeed) {
                if (auto peer = hub->peers.find(port); peer != hub->peers.end()) {
                    if (auto twin = m_hubs.find(peer->second.first); twin != m_hubs.end()) {
                        hub = &twin->second;
                        port = peer->second.second;
                    }
                }
            }
            readStorage(node, hub->path, port, mounts, topology);
        }
        std::sort(topology->devices.begin(), topology->devices.end(),
                  [](const UsbStorageDevice& a, const UsbStorageDevice& b) {
                      return a.hubPath != b.hubPath ? a.hubPath < b.hubPath : a.hubPort < b.hubPort;
                  });
    }

private:
    void readNodes() {
        for (const auto& name : directoryNames(m_busDir)) {
            if (name.find(':') != std::string::npos) continue;  // an interface
            UsbNode node;
            if (!parseUsbName(name, &node)) continue;
            // The bus directory holds links; the real path is needed because controllerOf reads
            // the controller from its parent. A device that vanished since the listing is left
            // out.
            auto real = resolvedPath(m_busDir / name);
            if (!real) continue;
            node.sysName = name;
            node.realPath = *real;
            // The attribute is hexadecimal without a prefix, "09" for a hub. Storage devices often
            // state class 0 here and the real class on their interfaces, so readStorage looks
            // there.
            node.deviceClass = parseNumber(readAttribute(*real / "bDeviceClass"), 16).value_or(-1);
            m_nodes.emplace(name, std::move(node));
        }
    }

    // The root hub's directory lies directly in that of its controller: ".../0000:00:14.0/usb1"
    // gives "0000:00:14.0". Hub paths are built on this so that they do not depend on the bus
    // number. Without a root hub node, the bus name is used.
    std::string controllerOf(int bus) const {
        auto it = m_nodes.find("usb" + std::to_string(bus));
        if (it == m_nodes.end()) return "usb" + std::to_string(bus);
        return it->second.realPath.parent_path().filename().string();
    }

    void readHubs() {
        for (const auto& [sys, node] : m_nodes) {
            if (node.deviceClass != kUsbClassHub) continue;
            HubNode hub;
            hub.sysName = sys;
            hub.realPath = node.realPath;
            hub.portCount = std::max(0, parseNumber(readAttribute(node.realPath / "maxchild")).value_or(0));
            // The speed is in Mbit/s: 480 for a USB 2 hub, 5000 and up for SuperSpeed. A text such
            // as "1.5" is no whole number and counts as 0.
            hub.superSpeed = parseNumber(readAttribute(node.realPath / "speed")).value_or(0) >= 5000;
            hub.name = joinName(readAttribute(node.realPath / "manufacturer"),
                                readAttribute(node.realPath / "product"));
            if (hub.name.empty()) hub.name = "USB Hub";
            hub.path = controllerOf(node.bus) + "-usb-" + node.chain;
            // Ports sit under the hub's interface: "<hub>:1.0/<hub>-port<n>".
            std::string prefix = sys + "-port";
            for (const auto& iface : directoryNames(node.realPath)) {
                if (iface.find(':') == std::string::npos) continue;
                for (const auto& portDir : directoryNames(node.realPath / iface)) {
                    if (portDir.compare(0, prefix.size(), prefix) != 0) continue;
                    auto port = parseNumber(portDir.substr(prefix.size()));
                    if (!port) continue;
                    auto peer = resolvedPath(node.realPath / iface / portDir / "peer");
                    if (!peer) continue;
                    std::string peerDir = peer->filename().string();
                    // A peer link leads to a path like ".../usb1/1-0:1.0/usb1-port7". Two levels
                    // above the port directory is the hub, "usb1"; taking "usb1-port" off the
                    // directory name leaves 7.
                    std::string peerHub = peer->parent_path().parent_path().filename().string();
                    std::string peerPrefix = peerHub + "-port";
                    if (peerDir.compare(0, peerPrefix.size(), peerPrefix) != 0) continue;
                    auto peerPort = parseNumber(peerDir.substr(peerPrefix.size()));
                    if (peerPort) hub.peers[*port] = {peerHub, *peerPort};
                }
            }
            m_hubs.emplace(sys, std::move(hub));
        }
        // Needs a pass of its own, because a peer hub may come later in the map than the hub that
        // points to it. One port with a USB 2 peer is enough to merge the hub. Otherwise the
        // suffix is needed: both root hubs of one controller have the chain "0" and would share a
        // path.
        for (auto& [sys, hub] : m_hubs) {
            if (!hub.superSpeed) continue;
            for (const auto& [port, peer] : hub.peers)
                if (m_hubs.count(peer.first) && !m_hubs.at(peer.first).superSpeed) hub.merged = true;
            // A SuperSpeed hub without a USB 2 twin keeps a path of its own.
            if (!hub.merged) hub.path += "-ss";
        }
    }

    // One logical unit of a storage device. `block` stays empty as long as the kernel has made no
    // block device for it; type is -1 when unreadable.
    struct Lun {
        int type = -1;
        std::string block;
        std::string sg;
        fs::path blockDir;
    };

    // Walks the SCSI levels below a USB interface, for example "host6/target6:0:0/6:0:0:0". Each
    // level also holds other entries, so the names are filtered by prefix and, for the unit
    // itself, by its three colons.
    static std::vector<Lun> readLuns(const fs::path& interfaceDir) {
        std::vector<Lun> luns;
        for (const auto& host : directoryNames(interfaceDir)) {
            if (host.compare(0, 4, "host") != 0) continue;
            for (const auto& target : directoryNames(interfaceDir / host)) {
                if (target.compare(0, 6, "target") != 0) continue;
                for (const auto& lunName : directoryNames(interfaceDir / host / target)) {
                    if (std::count(lunName.begin(), lunName.end(), ':') != 3) continue;
                    fs::path dir = interfaceDir / host / target / lunName;
                    Lun lun;
                    lun.type = parseNumber(readAttribute(dir / "type")).value_or(-1);
                    auto blocks = directoryNames(dir / "block");
                    if (!blocks.empty()) {
                        lun.block = blocks.front();
                        lun.blockDir = dir / "block" / blocks.front();
                    }
                    auto sgs = directoryNames(dir / "scsi_generic");
                    if (!sgs.empty()) lun.sg = sgs.front();
                    luns.push_back(std::move(lun));
                }
            }
        }
        return luns;
    }

    // Adds at most one entry for the USB device, either to `devices` or to `refused`. A device
    // without a mass-storage interface, or without a usable disk or CD-ROM, leaves no trace in
    // either list.
    void readStorage(const UsbNode& node, const std::string& hubPath, int port,
                     const std::multimap<std::string, std::string>& mounts,
                     UsbTopology* topology) const {
        std::vector<Lun> luns;
        bool storage = false;
        // For "1-1" the prefix "1-1:" picks its own interfaces, such as "1-1:1.0", and passes over
        // attributes and child devices such as "1-1.2".
        std::string prefix = node.sysName + ":";
        for (const auto& iface : directoryNames(node.realPath)) {
            if (iface.compare(0, prefix.size(), prefix) != 0) continue;
            fs::path dir = node.realPath / iface;
            if (parseNumber(readAttribute(dir / "bInterfaceClass"), 16).value_or(-1) !=
                kUsbClassMassStorage)
                continue;
            storage = true;
            auto found = readLuns(dir);
            luns.insert(luns.end(), found.begin(), found.end());
        }
        if (!storage) return;
        // One record per USB device: its first disk, else its first CD-ROM. A device whose
        // disk is not there yet is seen at the next change.
        const Lun* chosen = nullptr;
        std::uint8_t kind = kUsbInterfaceNone;
        // Disks are searched through all units before CD-ROMs, so a stick that shows a CD-ROM unit
        // first is still listed by its disk. A card reader with four disk units gives one record,
        // for the first unit with a block device.
        for (const auto& lun : luns)
            if (lun.type == 0 && !lun.block.empty()) { chosen = &lun; kind = kUsbInterfaceDisk; break; }
        if (!chosen)
            for (const auto& lun : luns)
                if (lun.type == 5 && !lun.block.empty()) { chosen = &lun; kind = kUsbInterfaceCdRom; break; }
        if (!chosen) return;

        std::string devicePath = (fs::path(m_location.devRoot) / chosen->block).string();
        std::string mounted = mountedFileSystem(chosen->blockDir, mounts);
        if (!mounted.empty()) {
            // The port is the one already moved to the USB 2 twin, so a refusal names the same
            // slot as a record would.
            topology->refused.push_back(
                {devicePath, hubPath, port, "holds a file system mounted on this PC (" + mounted + ")"});
            return;
        }
        UsbStorageDevice device;
        device.hubPath = hubPath;
        device.hubPort = port;
        device.description = joinName(readAttribute(node.realPath / "manufacturer"),
                                      readAttribute(node.realPath / "product"));
        if (device.description.empty()) device.description = "USB Mass Storage Device";
        device.devicePath = devicePath;
        device.diskNode = devicePath;
        // The generic node is optional: without one, sgNode stays empty and the device is still
        // listed.
        if (!chosen->sg.empty()) device.sgNode = (fs::path(m_location.devRoot) / chosen->sg).string();
        device.sysName = node.sysName;
        device.classCode = kUsbClassMassStorage;
        device.interfaceKind = kind;
        topology->devices.push_back(std::move(device));
    }

    const SysfsLocation& m_location;
    fs::path m_busDir;
    std::map<std::string, UsbNode> m_nodes;
    std::map<std::string, HubNode> m_hubs;
};

}  // namespace

// Scans anew on each call and keeps nothing. The only member it reads is m_location, which is set
// in the constructor, so it needs no lock against the monitor thread.
UsbTopology SysfsUsbTopology::snapshot() {
    UsbTopology topology;
    SysfsReader reader(m_location);
    topology.hubs = reader.hubList();
    reader.readDevices(&topology);
    return topology;
}

// Replaces the base version, which takes a full snapshot; the hub scan alone is enough here and
// leaves out disks and mounts.
int SysfsUsbTopology::hubPortCount(const std::string& hubPath) {
    SysfsReader reader(m_location);
    for (const auto& [sys, hub] : reader.hubs())
        if (hub.path == hubPath) return hub.portCount;
    return 0;
}

bool devicePathNamesDrive(const std::string& devicePath) { return devicePath.starts_with("sim:"); }

// Each reason is worded to follow the device's name in a sentence, as in "is a partition, not a
// whole disk". The tests go from the path to the kind of node, then the bus, then the mounts, and
// the first that fails gives the answer.
std::string SysfsUsbTopology::checkProductionTarget(const std::string& devicePath) const {
    if (devicePath.compare(0, 4, "sim:") == 0) return {};
    fs::path node(devicePath);
    std::string name = node.filename().string();
    // Only a direct child of the dev root passes. "/dev/" has no file name, and a link below
    // "/dev/disk/by-id" has another parent, so both are refused; links are not followed here.
    if (name.empty() || node.parent_path().lexically_normal() != normalFolder(m_location.devRoot))
        return "is no device node of " + m_location.devRoot;
    fs::path sys(m_location.sysRoot);
    fs::path blockDir;
    if (pathExists(sys / "class/block" / name)) {
        // class/block lists partitions beside whole disks, so being found there is not enough.
        if (pathExists(sys / "class/block" / name / "partition"))
            return "is a partition, not a whole disk";
        auto real = resolvedPath(sys / "class/block" / name);
        if (!real) return "has no device in sysfs";
        blockDir = *real;
    } else if (pathExists(sys / "class/scsi_generic" / name)) {
        auto lun = resolvedPath(sys / "class/scsi_generic" / name / "device");
        if (!lun) return "has no device in sysfs";
        // Goes from the generic node to the disk of the same unit, so that the mount test covers a
        // drive whichever of its two nodes is given. A unit without a block device keeps its own
        // directory, which still serves the USB test.
        auto blocks = directoryNames(*lun / "block");
        blockDir = blocks.empty() ? *lun : *lun / "block" / blocks.front();
    } else {
        return "is neither a disk nor a SCSI generic device";
    }
    if (!isOnUsb(blockDir, m_location.sysRoot)) return "is not a USB device";
    // The mount table is read at this moment, so a mount made since the last snapshot counts.
    std::string mounted = mountedFileSystem(blockDir, readMounts(m_location.mountInfo));
    if (!mounted.empty()) return "holds a file system mounted on this PC (" + mounted + ")";
    return {};
}

}  // namespace platform
