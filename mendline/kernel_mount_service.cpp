/*
 * Drives a FAT volume through the Linux kernel: FolderVolume works on the files under a mounted
 * folder, and KernelMountService decides when the drive's partitions are mounted and when they are
 * held. Data goes in and out through mountAll, while the checks and serial writes work on the bare
 * device nodes after holdExclusive has unmounted everything. Both sides take their partitions from
 * diskPartitions, in the order of m_disks, so a volume's index means the same partition in each of
 * them. A FolderVolume does not own its mount: it is of use only until the service unmounts it.
 */
#include "mendline/kernel_mount_service.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "mendline/failure.h"
#include "mendline/fat_check.h"
#include "mendline/fat_tree.h"
#include "mendline/volume_serial.h"
#include "platform/folder_handle.h"
#include "platform/sysfs_drives.h"

namespace mendline {

namespace fs = std::filesystem;

namespace {

// Call it before another system call can overwrite errno.
std::string errnoText() { return std::strerror(errno); }

// FAT attribute bits of a file on a vfat mount; `fallback` elsewhere.
std::uint8_t fatAttributes(const fs::path& path, std::uint8_t fallback) {
    // A read-only descriptor is enough, since the attributes come by ioctl and not from the file's
    // data.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fallback;
    std::uint32_t bits = 0;
    const bool ok = ::ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &bits) == 0;
    ::close(fd);
    // 0x27 keeps read-only (0x01), hidden (0x02), system (0x04) and archive (0x20); the label bit
    // 0x08 and the folder bit 0x10 stay out.
    return ok ? std::uint8_t(bits & 0x27) : fallback;
}

// Sets them on a vfat mount; elsewhere there are none to set.
bool setFatAttributes(const fs::path& path, std::uint8_t attributes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::uint32_t bits = 0;
    bool ok = true;
    // A file system that does not know this ioctl leaves ok true, so a volume without FAT
    // attributes counts as success.
    if (::ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &bits) == 0) {
        // Only the four settable bits are replaced. A folder with 0x30 given 0x01 becomes 0x11:
        // archive goes, read-only comes, and the folder bit 0x10 stays as the kernel reported it.
        bits = (bits & ~0x27u) | (attributes & 0x27u);
        ok = ::ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &bits) == 0;
    }
    ::close(fd);
    return ok;
}

}  // namespace

// Walks the whole tree and stops at the first error. On failure `out` may hold the entries met so
// far, so a caller must go by the result.
bool FolderVolume::list(std::vector<VolumeEntry>& out, std::string* error) {
    out.clear();
    std::error_code ec;
    fs::recursive_directory_iterator it(m_root, fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // symlink_status does not follow a link, so a link ends in the last branch below instead
        // of passing for its target.
        const auto status = it->symlink_status(ec);
        if (ec) break;
        VolumeEntry e;
        e.path = fs::relative(it->path(), m_root, ec).generic_string();
        if (ec) break;
        if (fs::is_directory(status)) {
            e.folder = true;
            e.attributes = fatAttributes(it->path(), 0) & 0x27;
        } else if (fs::is_regular_file(status)) {
            // Where there are no FAT attributes a file counts as archive (0x20), which is what FAT
            // gives a newly written file.
            e.attributes = fatAttributes(it->path(), 0x20);
            e.size = fs::file_size(it->path(), ec);
            if (ec) break;
        } else {
            return fail(error, "the drive holds " + e.path + ", which is no file and no folder");
        }
        out.push_back(std::move(e));
    }
    // Each break above leaves its error in ec, as does a root that cannot be opened, so one test
    // covers them all.
    if (ec) return fail(error, "cannot list the drive's files: " + ec.message());
    return true;
}

bool FolderVolume::readFile(const std::string& path, const fs::path& to, FileFacts* facts, std::string* error) {
    std::error_code ec;
    const fs::path from = m_root / path;
    // The kernel opens the first entry of the folder whose name FAT takes for the same: a name
    // that differs from another only in letter case cannot be read by its name.
    const std::string folded = fatFold(from.filename().string());
    for (fs::directory_iterator it(from.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string other = it->path().filename().string();
        // The exact comparison skips the wanted entry itself. With "a.txt" wanted, an "A.TXT"
        // beside it folds to the same name and stops the read before `to` is touched.
        if (other != from.filename().string() && fatFold(other) == folded)
            return fail(error, "cannot read " + path + " from the mounted drive: its folder also holds " + other +
                                   ", which the drive answers to by the same name");
    }
    // `to` is in the back-up root, whose folders a group's members may write: opened there by
    // descriptor, never through a link, never a FIFO.
    const platform::Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!in || ::fstat(in.get(), &st) != 0)
        return fail(error, "cannot read " + path + " from the drive: " + errnoText());
    std::string why;
    platform::Descriptor out = platform::openFileAt(to, O_WRONLY | O_CREAT | O_TRUNC, st.st_mode & 0777, &why);
    if (!out) return fail(error, "cannot save " + path + ": " + why);
    // The close is tested too, because a write error may show only there.
    if (!platform::copyBytes(in.get(), out.get()) || !out.close())
        return fail(error, "cannot read " + path + " from the drive: " + errnoText());
    if (facts) {
        facts->size = std::uint64_t(st.st_size);
        facts->time = std::int64_t(st.st_mtim.tv_sec);
    }
    return true;
}

// A folder that is there already raises no error in create_directory, so a repeated call just sets
// its attributes again.
bool FolderVolume::makeFolder(const std::string& path, std::uint8_t attributes, std::string* error) {
    std::error_code ec;
    fs::create_directory(m_root / path, ec);
    if (ec) return fail(error, "cannot make the folder " + path + ": " + ec.message());
    if (!setFatAttributes(m_root / path, attributes & 0x27)) return fail(error, "cannot set the attributes of " + path);
    return true;
}

bool FolderVolume::writeFile(const std::string& path, const fs::path& from, std::int64_t time, std::uint8_t attributes,
                             std::string* error) {
    const fs::path to = m_root / path;
    // `from` is a copy in the back-up root: opened by descriptor, so no link a member put there
    // leads another file onto the drive.
    std::string why;
    const platform::Descriptor in = platform::openFileAt(from, O_RDONLY, 0, &why);
    struct stat st {};
    if (!in || ::fstat(in.get(), &st) != 0) return fail(error, "cannot read " + why);
    setFatAttributes(to, 0x20);  // a read-only file there would refuse the overwrite
    platform::Descriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777));
    if (!out || !platform::copyBytes(in.get(), out.get()) || !out.close())
        return fail(error, "cannot write " + path + " to the drive: " + errnoText());
    // Set after the data is written and the file closed, since writing would stamp it with the
    // present time. The first value is the access time, the second the modification time.
    const timespec times[2] = {{time, 0}, {time, 0}};
    if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) return fail(error, "cannot set the time of " + path);
    // Last of all, so that a read-only attribute cannot get in the way of the steps before.
    if (!setFatAttributes(to, attributes)) return fail(error, "cannot set the attributes of " + path);
    return true;
}

std::optional<VolumeSpace> FolderVolume::space(std::string* error) {
    struct statvfs st {};
    if (::statvfs(m_root.c_str(), &st) != 0) {
        fail(error, "cannot read the size of the drive's volume: " + errnoText());
        return std::nullopt;
    }
    VolumeSpace s;
    // f_blocks and f_bavail count units of f_frsize, not of f_bsize: 1000 blocks of 4096 bytes
    // give 4096000. The cast makes the product 64 bits wide.
    s.totalBytes = std::uint64_t(st.f_blocks) * st.f_frsize;
    s.freeBytes = std::uint64_t(st.f_bavail) * st.f_frsize;
    s.clusterBytes = std::uint32_t(st.f_bsize);
    return s;
}

std::optional<VolumeName> FolderVolume::name(std::string* error) {
    VolumeName n;
    // With a node given, a label that cannot be read fails the whole call. Without one the label
    // stays unset, which differs from an empty label.
    if (!m_node.empty()) {
        n.label = readFatLabel(m_node, error);
        if (!n.label) return std::nullopt;
    }
    const int fd = ::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::uint32_t id = 0;
    // The serial is optional: where the ioctl fails it stays unset and the call still succeeds.
    if (fd >= 0 && ::ioctl(fd, FAT_IOCTL_GET_VOLUME_ID, &id) == 0) n.serial = id;
    if (fd >= 0) ::close(fd);
    return n;
}

bool FolderVolume::sync(std::string* error) {
    const int fd = ::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // syncfs writes out the whole file system behind the folder, so one call covers every file
    // written before it.
    const bool ok = fd >= 0 && ::syncfs(fd) == 0;
    if (fd >= 0) ::close(fd);
    return ok || fail(error, "cannot write out the drive: " + errnoText());
}

// Matches partitions to mounts by device number ("8:33"), so the name a mount was made under does
// not matter. A partition mounted in several places gets all its mount points, in table order.
std::vector<DiskPartition> diskPartitions(const std::string& diskName, const std::string& sysfsRoot,
                                          const std::string& mountInfo) {
    std::vector<DiskPartition> parts;
    for (auto& node : platform::diskNodes(diskName, sysfsRoot)) parts.push_back({node.name, node.number, {}});
    if (parts.empty()) return parts;
    for (const auto& mount : platform::readMountTable(mountInfo))
        for (auto& p : parts)
            if (!p.number.empty() && p.number == mount.number) p.mountPoints.push_back(mount.mountPoint);
    return parts;
}

// Falls back to `diskName` alone whenever the sysfs path does not have the expected shape, so the
// result is never empty.
std::vector<std::string> lunDisks(const std::string& diskName, const std::string& sysfsRoot) {
    std::vector<std::string> disks{diskName};
    if (!platform::isPlainDeviceName(diskName)) return disks;
    std::error_code ec;
    // block/<disk>/device leads to the SCSI device "H:C:T:L" under its target's folder.
    const fs::path device = fs::canonical(fs::path(sysfsRoot) / "block" / diskName / "device", ec);
    if (ec) return disks;
    const std::string own = device.filename().string();
    // "6:0:0:1" gives "6:0:0:". Without a colon rfind gives npos, which plus one wraps to 0 and
    // leaves the target empty.
    const auto target = own.substr(0, own.rfind(':') + 1);  // "H:C:T:"
    if (target.empty() || std::count(own.begin(), own.end(), ':') != 3) return disks;
    std::vector<std::pair<unsigned long, std::string>> found;
    for (const auto& lun : fs::directory_iterator(device.parent_path(), ec)) {
        const std::string name = lun.path().filename().string();
        // Siblings of another target and other kinds of entries in the folder lack this prefix.
        if (name.rfind(target, 0) != 0) continue;
        const std::string number = name.substr(target.size());
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) continue;
        // Only direct-access LUNs (SCSI type 0) hold the user's volumes; the CD-ROM LUN is left alone.
        int type = 0;
        // A LUN whose type cannot be read is kept; only one that states another type is skipped.
        if (std::ifstream typeFile(lun.path() / "type"); typeFile >> type && type != 0) continue;
        for (const auto& block : fs::directory_iterator(lun.path() / "block", ec)) {
            const std::string disk = block.path().filename().string();
            if (platform::isPlainDeviceName(disk)) found.push_back({std::stoul(number), disk});
        }
    }
    if (found.empty()) return disks;
    // The LUN is compared as a number, so LUN 10 comes after LUN 2, which text order would
    // reverse.
    std::sort(found.begin(), found.end());
    disks.clear();
    for (auto& f : found) disks.push_back(std::move(f.second));
    return disks;
}

KernelMountService::KernelMountService(std::vector<std::string> disks) : m_disks(std::move(disks)) {}

KernelMountService::~KernelMountService() {
    release();
    unmountOwn();
}

// Covers only the folders this service made; mounts made by others are left to holdExclusive.
void KernelMountService::unmountOwn() {
    for (const auto& p : m_ownMounts) {
        ::umount2(p.c_str(), 0);
        std::error_code ec;
        // Removes an empty folder only. If the unmount failed, the removal fails as well and the
        // volume's files are untouched.
        fs::remove(p, ec);
    }
    m_ownMounts.clear();
}

// Gathers the partitions of all disks before mounting any, so a missing disk fails the call with
// nothing mounted. After a later failure no volumes are returned, but mounts already made stay in
// m_ownMounts until unmountOwn runs.
std::vector<std::unique_ptr<IVolume>> KernelMountService::mountAll(std::string* error) {
    std::vector<std::unique_ptr<IVolume>> volumes;
    std::vector<DiskPartition> parts;
    for (const auto& disk : m_disks) {
        const auto own = diskPartitions(disk, platform::sysfsRoot(), "/proc/self/mountinfo");
        if (own.empty() || own.front().number.empty()) {
            fail(error, "the drive's disk " + disk + " is gone");
            return volumes;
        }
        parts.insert(parts.end(), own.begin(), own.end());
    }
    for (const auto& p : parts) {
        const std::string node = "/dev/" + p.name;
        if (!p.mountPoints.empty()) {
            // A partition that is mounted already is used in place and not entered in m_ownMounts.
            volumes.push_back(std::make_unique<FolderVolume>(p.mountPoints.front(), node));
            continue;
        }
        // mkdtemp replaces the X's within this very string, so afterwards `pattern` is the path of
        // the new folder.
        std::string pattern = (fs::temp_directory_path() / ("mendline-" + p.name + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) {
            fail(error, "cannot make a mount folder: " + errnoText());
            return {};
        }
        if (::mount(node.c_str(), pattern.c_str(), "vfat", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                    "utf8=1,shortname=mixed,flush") != 0) {
            // Saved before rmdir, which may change errno.
            const std::string why = errnoText();
            ::rmdir(pattern.c_str());
            fail(error, "partition " + node + " cannot be mounted as a FAT volume: " + why);
            return {};
        }
        m_ownMounts.push_back(pattern);
        volumes.push_back(std::make_unique<FolderVolume>(pattern, node));
    }
    return volumes;
}

// Takes all disks or none: a failure on one drops the holds gained on those before it. Volumes
// unmounted by then are not mounted again.
bool KernelMountService::holdExclusive(std::string* error) {
    unmountOwn();
    for (const auto& disk : m_disks) {
        for (const auto& p : diskPartitions(disk, platform::sysfsRoot(), "/proc/self/mountinfo")) {
            // Every mount point must go, as a single one left would make the exclusive open below
            // fail.
            for (const auto& point : p.mountPoints)
                if (::umount2(point.c_str(), 0) != 0) {
                    release();
                    return fail(error, "the drive's volume on " + point + " cannot be unmounted: " + errnoText());
                }
        }
        // An exclusive open of a block device fails while any of it is mounted or held.
        const std::string node = "/dev/" + disk;
        const int hold = ::open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        if (hold < 0) {
            const std::string why = errnoText();
            release();
            return fail(error, node + " cannot be held exclusively: " + why);
        }
        m_holds.push_back(hold);
    }
    return true;
}

// The index runs on across the disks: with two partitions on the first disk, the second disk's
// first is number 2. The first failed check ends the walk, and the hold is released either way.
bool KernelMountService::checkEach(const std::function<bool(std::size_t index, const std::string& node)>& check,
                                   std::string* error) {
    // Only an unmounted volume shows what its device holds, and nothing changes it meanwhile.
    if (!holdExclusive(error)) return false;
    bool ok = true;
    std::size_t index = 0;
    for (const auto& disk : m_disks) {
        for (const auto& p : diskPartitions(disk, platform::sysfsRoot(), "/proc/self/mountinfo")) {
            ok = check(index++, "/dev/" + p.name);
            if (!ok) break;
        }
        if (!ok) break;
    }
    release();
    return ok;
}

bool KernelMountService::checkStructure(StructureCheck mode, const VolumeLabels& labels, std::string* error) {
    return checkEach(
        [&](std::size_t index, const std::string& node) {
            // A volume beyond the end of `labels` gets no label.
            const auto label = index < labels.size() ? labels[index] : std::nullopt;
            std::string finding;
            // The label is settled before the structure is checked, so the check sees the volume
            // as it will stay. Other modes skip the settling.
            if ((mode == StructureCheck::Settled && !settleFatLabel(node, label, nullptr, &finding)) ||
                !checkFatStructure(node, mode, &finding))
                return fail(error, node + ": " + finding);
            return true;
        },
        error);
}

bool KernelMountService::findDamage(std::vector<VolumeFinding>& found, std::string* error) {
    found.clear();
    return checkEach(
        [&](std::size_t index, const std::string& node) {
            std::vector<FatFinding> findings;
            std::string why;
            // Damage is a result, not a failure: only a volume that cannot be examined makes this
            // false and ends the walk.
            if (!findFatDamage(node, findings, &why)) return fail(error, node + ": " + why);
            for (auto& f : findings) found.push_back({index, std::move(f)});
            return true;
        },
        error);
}

// The count is compared before anything is unmounted or written. Serials go in by position, and a
// failed write ends the loop with the earlier ones already in place.
bool KernelMountService::markVolumes(const std::vector<std::uint32_t>& serials, std::string* error) {
    std::vector<std::string> nodes;
    for (const auto& disk : m_disks)
        for (const auto& p : diskPartitions(disk, platform::sysfsRoot(), "/proc/self/mountinfo"))
            nodes.push_back("/dev/" + p.name);
    if (nodes.size() != serials.size())
        return fail(error, "the drive holds " + std::to_string(nodes.size()) + " volumes, not " +
                               std::to_string(serials.size()));
    // Written on the nodes while nothing of the drive is mounted.
    if (!holdExclusive(error)) return false;
    bool ok = true;
    for (std::size_t i = 0; ok && i < nodes.size(); ++i) ok = writeFatSerial(nodes[i], 0, serials[i], error);
    release();
    return ok;
}

bool KernelMountService::blank(std::string* error) {
    auto empty = [](const std::string& node, std::string* why) {
        std::uint8_t sector[512];
        const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
        // A short read counts as a failed one, since the rest of the buffer would be unset.
        const bool read = fd >= 0 && ::pread(fd, sector, sizeof sector, 0) == ssize_t(sizeof sector);
        if (fd >= 0) ::close(fd);
        if (!read) return fail(why, node + " cannot be read");
        return std::all_of(sector, sector + sizeof sector, [](std::uint8_t b) { return b == 0; }) ||
               fail(why, node + " holds data");
    };
    for (const auto& disk : m_disks) {
        // A zeroed first sector settles the disk without a look at its partitions.
        if (empty("/dev/" + disk, nullptr)) continue;
        // A partition table whose every partition is blank is what a format cut short leaves.
        const auto parts = diskPartitions(disk, platform::sysfsRoot(), "/proc/self/mountinfo");
        // A disk without partitions is listed under its own name, so there is nothing further to
        // look into.
        if (parts.empty() || parts.front().name == disk) return fail(error, "/dev/" + disk + " holds data");
        for (const auto& p : parts)
            if (!empty("/dev/" + p.name, error)) return false;
    }
    return true;
}

// The answer is true when there is nothing to save, and `why` is filled in both cases. fail gives
// false, so its negation reports that finding as true.
bool KernelMountService::nothingToSave(std::string* why) {
    // A disk whose first sector answers no read at all holds nothing anybody can save.
    bool anyRead = false;
    for (const auto& disk : m_disks) {
        std::uint8_t sector[512];
        const std::string node = "/dev/" + disk;
        const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
        // One readable disk is enough to go on to blank, which then judges them all.
        anyRead = anyRead || (fd >= 0 && ::pread(fd, sector, sizeof sector, 0) == ssize_t(sizeof sector));
        if (fd >= 0) ::close(fd);
    }
    if (!anyRead) return !fail(why, "its store cannot be read");
    if (!blank(why)) return false;
    return !fail(why, "it holds no volume, nothing at all");
}

// Closing the descriptors ends the exclusive hold. With nothing held it does nothing, so it may be
// called at any time.
void KernelMountService::release() {
    for (int hold : m_holds) ::close(hold);
    m_holds.clear();
}

}  // namespace mendline
