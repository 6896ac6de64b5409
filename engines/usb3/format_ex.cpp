/*
 * Makes a FAT32 or exFAT volume by running the installed mkfs tool, then reads the boot sector
 * back through the device to confirm the result. FormatVolume_ByFormatEx first builds a trial
 * command, then takes one of two routes: a path starting with "sim:" goes through a temporary
 * image that is copied to the device, any other through a checked block device node. Both routes
 * learn the volume's size, have formatCommandFor build the real command and hand it to
 * runFormatter. Failures travel back as false with a text in *why. volumeOffsetOf stands apart and
 * locates a volume from the sector contents alone.
 */
#include "engines/usb3/format_ex.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "controller/scsi_io.h"
#include "fat/boot_sector.h"
#include "fat/dir_entry.h"
#include "fat/fat32_volume.h"
#include "fat/scsi_block_device.h"
#include "platform/process_start.h"
#include "platform/byte_order.h"

namespace usb3 {

namespace {

constexpr auto kFormatTimeout = std::chrono::minutes(10);

// Lets a failing step report and leave in one statement; a null why drops the text.
bool refuse(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

// toupper is undefined for negative values, which a plain char above 0x7F can be, hence the cast.
std::string upper(std::string text) {
    for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Looks in fixed directories instead of PATH, which for ordinary users often lacks the sbin
// directories. The first executable match wins; an empty string means not installed.
std::string installedTool(const char* name) {
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        const std::string path = std::string(dir) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// A missing or unreadable file gives an empty string, so callers can compare the result without a
// separate existence test.
std::string firstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    return line;
}

// Closes its descriptor at the end of the scope; a failed open (negative) is left alone. Keep one
// owner for each descriptor, since a copy would close it a second time.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The target goes last, after the options. The three outcomes are tested in this order because an
// exit code means something only for a tool that started and finished.
bool runFormatter(const TFormatCommand& command, const std::string& target, std::string* why) {
    std::vector<std::string> args = command.args;
    args.push_back(target);
    const platform::ProcessResult r =
        platform::startProcess(command.program, args, platform::ProcessOptions::waitAtMost(kFormatTimeout));
    if (!r.started) return refuse(why, command.program + " did not start: " + r.error);
    if (!r.finished) return refuse(why, command.program + " did not finish in time");
    if (r.exitCode != 0) return refuse(why, command.program + " failed with exit code " + std::to_string(r.exitCode));
    return true;
}

// A simulated device: the tool formats an image of the presented disk; what it wrote (from
// the start to the end of its last written extent) goes back to the device and is compared.
bool formatThroughImage(TScsiIo& device, const std::string& fileSystem, const std::string& label,
                        std::uint32_t clusterSize, std::string* why) {
    fat::ScsiBlockDevice disk(device);
    const std::uint64_t capacity = disk.sectorCount();
    if (capacity == 0) return refuse(why, "the device does not tell its capacity");
    TFormatCommand command;
    // Built before the image exists, so a refusal leaves no temporary file. The target will be a
    // regular file, hence wholeDisk is false.
    if (!formatCommandFor(fileSystem, label, clusterSize, capacity, false, command, why)) return false;
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-format-XXXXXX").string();
    // mkstemp replaces the X characters in pattern, so the path may be taken from it only after
    // this call.
    Fd image(::mkstemp(pattern.data()));
    if (image.fd < 0) return refuse(why, std::string("no image file for the format: ") + std::strerror(errno));
    const std::filesystem::path path = pattern;
    // Removes the image on each way out below. The error_code form keeps the destructor from
    // throwing.
    struct Remove {
        std::filesystem::path p;
        ~Remove() {
            std::error_code ec;
            std::filesystem::remove(p, ec);
        }
    } remove{path};
    // Gives the image its full size without writing data, so it starts as one hole and the search
    // below can tell what the tool wrote.
    if (::ftruncate(image.fd, off_t(capacity * fat::kSectorSize)) != 0)
        return refuse(why, std::string("the image file cannot be sized: ") + std::strerror(errno));
    if (!runFormatter(command, path.string(), why)) return false;

    off_t end = 0;
    // Hops from one data extent to the hole behind it until no data is left. With data at 0 to 64
    // KiB and at 1 to 1.25 MiB, end becomes 1.25 MiB. Gaps before end are copied too, as zeros, so
    // old device contents there do not survive.
    for (off_t at = 0;;) {
        const off_t data = ::lseek(image.fd, at, SEEK_DATA);
        if (data < 0) break;
        const off_t hole = ::lseek(image.fd, data, SEEK_HOLE);
        if (hole < 0) break;
        end = hole;
        at = hole;
    }
    const std::uint64_t sectors = (std::uint64_t(end) + fat::kSectorSize - 1) / fat::kSectorSize;
    std::vector<std::uint8_t> buffer(1024 * 1024), back(buffer.size());
    for (std::uint64_t lba = 0; lba < sectors;) {
        const std::uint32_t n = std::uint32_t(std::min<std::uint64_t>(buffer.size() / fat::kSectorSize, sectors - lba));
        const std::size_t bytes = std::size_t(n) * fat::kSectorSize;
        // A short read counts as a failure, since the rest of the buffer would still hold the
        // previous chunk.
        if (::pread(image.fd, buffer.data(), bytes, off_t(lba * fat::kSectorSize)) != ssize_t(bytes))
            return refuse(why, "the formatted image cannot be read");
        // Each chunk is read back into a second buffer before the next is written, so a mismatch
        // is reported close to where it occurred.
        if (!disk.writeSectors(lba, n, buffer.data()) || !disk.readSectors(lba, n, back.data()))
            return refuse(why, "writing the format to the device failed at sector " + std::to_string(lba));
        if (std::memcmp(buffer.data(), back.data(), bytes) != 0)
            return refuse(why, "the device does not read back the format at sector " + std::to_string(lba));
        lba += n;
    }
    return true;
}

// A real device: re-read its partition table, pick the partition, check that the node is the
// slot's own device and nothing of it is mounted, then format the node.
bool formatRealDevice(TScsiIo& device, const std::string& fileSystem, const std::string& label,
                      std::uint32_t clusterSize, std::uint32_t* volumeOffset, std::string* why) {
    std::string disk;
    // The name becomes part of a /dev path, so it has to be a plain device name.
    if (!device.findDriveLetter(disk) || !platform::isPlainDeviceName(disk))
        return refuse(why, "the device has no disk to format");
    std::string problem;
    if (!platform::lockVolumeForRawAccess(disk, &problem)) return refuse(why, problem);
    {
        // The inner scope closes the disk before the formatter opens it. The re-read comes before
        // the choice of target because sysfs shows the partitions the kernel knows, which may be
        // those of an older table.
        Fd whole(::open(("/dev/" + disk).c_str(), O_RDONLY | O_CLOEXEC));
        if (whole.fd < 0 || ::ioctl(whole.fd, BLKRRPART) != 0)
            return refuse(why, "the kernel cannot re-read the partition table of /dev/" + disk + ": " +
                                   std::strerror(errno));
    }
    TFormatTarget target;
    if (!chooseFormatTarget(disk, target, why)) return false;
    struct stat st {};
    // st_rdev is used below and identifies a device only when the node is a block device.
    if (::stat(target.node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return refuse(why, target.node + " is no block device");
    const platform::SysfsDrives drives;
    const auto ours = drives.sgNameForDisk(disk);
    const auto theirs = drives.sgNameForBlockDevice(st.st_rdev);
    // The node was found by name; this compares the SCSI devices behind the disk and behind the
    // node's device number. If either cannot be determined, the format is refused as well.
    if (!ours || !theirs || *ours != *theirs)
        return refuse(why, target.node + " does not belong to the slot's device " + disk);
    TFormatCommand command;
    // The tool runs only when the command could be built for the target's real size.
    if (!formatCommandFor(fileSystem, label, clusterSize, target.sectors, target.wholeDisk, command, why) ||
        !runFormatter(command, target.node, why))
        return false;
    *volumeOffset = target.volumeOffset;
    return true;
}

}  // namespace

std::uint32_t fat32ClusterSectorsFor(std::uint64_t sectors, std::uint32_t wanted) {
    // Starts at the wanted size, held between 1 and 128, and halves it until enough clusters fit.
    // For 1048576 sectors and 64 wanted, 16 gives two FATs of 513 sectors and 65469 clusters, too
    // few; 8 gives FATs of 1025 sectors and 130811 clusters, so 8 is returned.
    for (std::uint32_t spc = std::min<std::uint32_t>(std::max<std::uint32_t>(wanted, 1), 128); spc >= 1; spc /= 2) {
        // Four bytes per cluster plus the two reserved entries, rounded up to whole sectors.
        // Clusters are counted over the whole volume, so the FAT is estimated slightly large.
        const std::uint64_t fatSectors = ((sectors / spc + 2) * 4 + fat::kSectorSize - 1) / fat::kSectorSize;
        // Without this test the unsigned subtraction below would wrap for a tiny volume and look
        // like a huge one.
        if (sectors <= 32 + 2 * fatSectors) continue;
        // A margin for the tool's own rounding; the result is checked after the format.
        if ((sectors - 32 - 2 * fatSectors) / spc >= fat::kFat32MinClusters + 64) return spc;
    }
    return 0;
}

bool formatCommandFor(const std::string& fileSystem, const std::string& label, std::uint32_t clusterBytes,
                      std::uint64_t volumeSectors, bool wholeDisk, TFormatCommand& out, std::string* why) {
    fat::ShortName name;
    bool empty = false;
    // Runs for exFAT too, so both file systems accept the same labels. A refused label leaves out
    // unchanged.
    if (!fat::normalizeVolumeLabel(label, name, empty, why)) return false;
    std::string text(name.data(), name.size());
    while (!text.empty() && text.back() == ' ') text.pop_back();
    const std::string kind = upper(fileSystem);
    out = TFormatCommand{};
    if (kind == "FAT32") {
        out.program = installedTool("mkfs.fat");
        if (out.program.empty()) return refuse(why, "mkfs.fat is not installed (Debian package dosfstools)");
        // 32768 bytes become 64 sectors; a size below one sector becomes 0, which the search
        // raises to 1.
        const std::uint32_t spc = fat32ClusterSectorsFor(volumeSectors, clusterBytes / fat::kSectorSize);
        if (spc == 0)
            return refuse(why, "a volume of " + std::to_string(volumeSectors) + " sectors is too small for FAT32");
        out.args = {"-F", "32", "-s", std::to_string(spc)};
        // mkfs.fat refuses a whole disk unless -I is given.
        if (wholeDisk) out.args.push_back("-I");
        if (!empty) out.args.insert(out.args.end(), {"-n", text});
        return true;
    }
    if (kind == "EXFAT") {
        out.program = installedTool("mkfs.exfat");
        if (out.program.empty()) return refuse(why, "mkfs.exfat is not installed (Debian package exfatprogs)");
        // The size is passed in KiB: 32768 becomes "32K", and anything under 1024 becomes "1K".
        // The volume's size and wholeDisk play no part for exFAT.
        out.args = {"-c", std::to_string(std::max<std::uint32_t>(clusterBytes / 1024, 1)) + "K"};
        if (!empty) out.args.insert(out.args.end(), {"-L", text});
        return true;
    }
    return refuse(why, "the file system \"" + fileSystem + "\" cannot be formatted here (FAT32 or exFAT)");
}

bool chooseFormatTarget(const std::string& disk, TFormatTarget& out, std::string* why, const std::string& sysfsRoot) {
    if (!platform::isPlainDeviceName(disk)) return refuse(why, "\"" + disk + "\" is no disk name");
    const std::filesystem::path dir = std::filesystem::path(sysfsRoot) / "block" / disk;
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return refuse(why, "no disk " + disk + " in " + sysfsRoot);
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // A partition's directory has a "partition" file with its number; other entries such as
        // "queue" fail the name test.
        if (name.rfind(disk, 0) != 0 || firstLine(it->path() / "partition") != "1") continue;
        const std::string start = firstLine(it->path() / "start");
        // Digits only and at most ten of them, so stoull below can neither throw nor overflow. Ten
        // digits can still exceed 32 bits, which the next test catches.
        if (start.empty() || start.find_first_not_of("0123456789") != std::string::npos || start.size() > 10)
            return refuse(why, "partition " + name + " has no readable start");
        const unsigned long long sector = std::stoull(start);
        if (sector > 0xFFFFFFFFull) return refuse(why, "partition " + name + " starts past what the engine addresses");
        const std::string size = firstLine(it->path() / "size");
        // An unreadable size becomes 0, which formatCommandFor later refuses for FAT32 as too
        // small.
        out = {"/dev/" + name, std::uint32_t(sector), std::strtoull(size.c_str(), nullptr, 10), false};
        return true;
    }
    out = {"/dev/" + disk, 0, std::strtoull(firstLine(dir / "size").c_str(), nullptr, 10), true};
    return true;
}

bool FormatVolume_ByFormatEx(TScsiIo& device, const std::string& label, const std::string& fileSystem,
                             std::uint32_t clusterSize, std::uint32_t* volumeOffset, std::string* why) {
    std::uint32_t offset = 0;
    // Points a null argument at a local, so the code below can use the offset without testing it.
    if (!volumeOffset) volumeOffset = &offset;
    *volumeOffset = 0;
    // The name, the label and the tool, before the device is touched.
    TFormatCommand check;
    // The largest 32-bit size makes the FAT32 size test pass, leaving the name, the label and the
    // tool as possible reasons to fail. The result is dropped; each route builds its own command.
    if (!formatCommandFor(fileSystem, label, clusterSize, 0xFFFFFFFFull, false, check, why)) return false;
    const bool simulated = device.getDevicePath().rfind("sim:", 0) == 0;
    if (!(simulated ? formatThroughImage(device, fileSystem, label, clusterSize, why)
                    : formatRealDevice(device, fileSystem, label, clusterSize, volumeOffset, why)))
        return false;
    // What the tool made must be what was asked for.
    fat::ScsiBlockDevice disk(device);
    std::uint8_t boot[fat::kSectorSize];
    // Read through the device handle at the reported offset, so a wrong offset shows up here as
    // well as a bad format.
    if (!disk.readSectors(*volumeOffset, 1, boot)) return refuse(why, "the new volume cannot be read");
    if (upper(fileSystem) == "EXFAT") {
        if (std::memcmp(&boot[3], "EXFAT   ", 8) != 0) return refuse(why, "the new volume is not exFAT");
    } else {
        fat::Fat32Volume volume;
        std::string problem;
        if (!fat::parseFat32BootSector(boot, volume, &problem))
            return refuse(why, "the new volume is not FAT32: " + problem);
    }
    return true;
}

std::uint32_t volumeOffsetOf(fat::SectorDevice& device, std::uint64_t regionStart) {
    std::uint8_t s[fat::kSectorSize];
    // Boot sectors and master boot records both end in 55 AA; without it, or when the read fails,
    // the answer is 0.
    if (!device.readSectors(regionStart, 1, s) || s[510] != 0x55 || s[511] != 0xAA) return 0;
    const bool jump = s[0] == 0xEB || s[0] == 0xE9;
    const bool exfat = std::memcmp(&s[3], "EXFAT   ", 8) == 0;
    const bool bpb = platform::le16(&s[11]) == fat::kSectorSize && s[13] != 0;
    // The jump has to come with the exFAT name or with a plausible sector size and cluster size,
    // as boot code in a master boot record may begin with a jump too.
    if (jump && (exfat || bpb)) return 0;
    const std::uint8_t type = s[446 + 4];
    // Only the first partition entry is looked at, and type 0 marks it empty. The result counts
    // from the start of the region: type 0x0C with start 2048 gives 2048.
    const std::uint32_t start = platform::le32(&s[446 + 8]);
    return type != 0 ? start : 0;
}

}  // namespace usb3
