/*
 * Serves the FAT volumes of a simulated drive through image files: it finds the volumes in the
 * drive's store, copies each into a scratch folder, and reads or changes the copy there. Changes
 * reach the drive when a volume's sync compares its image with the store and sends the differing
 * blocks as SCSI writes. Mounting, checking and marking share this path, one scratch folder and
 * one counter for image names. The layout is read inside the device's withLock. Volumes handed out
 * lean on images in the scratch folder, which goes away with the service.
 */
#include "mendline/sim_mount_service.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "mendline/drive_layout.h"
#include "mendline/failure.h"
#include "mendline/mtools_volume.h"
#include "mendline/volume_serial.h"
#include "platform/folder_handle.h"
#include "platform/runtime_folder.h"
#include "platform/scsi_transport.h"
#include "sim/bytes.h"
#include "sim/sim_device.h"

namespace mendline {

namespace {

// Extents and areas count in these sectors, and a boot sector must state the same size to be taken
// for one.
constexpr std::uint64_t kSector = 512;

// Only the transport's answer counts: a drive that takes the command but reports a SCSI error is
// still plugged in. writeSectors looks at the SCSI status as well.
bool stillThere(platform::ScsiTarget& handle) {
    std::uint8_t cdb[6] = {};  // TEST UNIT READY
    platform::ScsiCommand tur{};
    tur.cdb = cdb;
    tur.cdbLength = sizeof cdb;
    tur.direction = platform::DataDirection::None;
    return handle.execute(tur).status == platform::TransportStatus::Accepted;
}

// WRITE(10) of `sectors` at `lba` through the drive's handle.
bool writeSectors(platform::ScsiTarget& handle, std::uint64_t lba, std::uint32_t sectors, const std::uint8_t* data,
                  std::string* why) {
    // The command has four bytes for the start and two for the count; the casts below would cut a
    // larger value and the write would land on another sector. A count of 128 becomes 0x00 in byte
    // 7 and 0x80 in byte 8.
    if (lba + sectors > 0xFFFFFFFFull || sectors > 0xFFFF) return fail(why, "sector " + std::to_string(lba) + " lies beyond WRITE(10)");
    std::uint8_t cdb[10] = {0x2A};
    sim::putBe32(cdb + 2, std::uint32_t(lba));
    cdb[7] = std::uint8_t(sectors >> 8);
    cdb[8] = std::uint8_t(sectors);
    platform::ScsiCommand write{};
    write.cdb = cdb;
    write.cdbLength = sizeof cdb;
    write.direction = platform::DataDirection::Out;
    write.data = const_cast<std::uint8_t*>(data);
    write.dataLength = std::size_t(sectors) * kSector;
    write.timeoutMs = 30000;
    const auto r = handle.execute(write);
    if (r.status == platform::TransportStatus::Gone) return fail(why, "the drive was removed");
    if (!r.accepted() || r.scsiStatus != platform::kScsiGood)
        return fail(why, "the drive did not take the write of sector " + std::to_string(lba) +
                             (r.error.empty() ? "" : " (" + r.error + ")"));
    return true;
}

// A run of sectors, counted from the start of the whole store and not of the area it lies in.
struct Extent {
    std::uint64_t first = 0, count = 0;
};

// FAT12, FAT16 and FAT32 types, with CHS or LBA addressing. Extended partitions are not among
// them, so findVolumes fails on one instead of passing over the volumes inside it.
bool isFatPartitionType(std::uint8_t type) {
    return type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0B || type == 0x0C || type == 0x0E;
}

// A partition table ends in the same 0x55 0xAA, so the signature alone does not tell the two
// apart: the x86 jump at the start and the 512 bytes per sector at offset 11 do. The buffer must
// hold a whole sector.
bool looksLikeBootSector(const std::uint8_t* s) {
    return s[510] == 0x55 && s[511] == 0xAA && (s[0] == 0xEB || s[0] == 0xE9) && sim::le16(s + 11) == 512;
}

// The volumes of one area of the store: the used entries of its partition table, or the whole
// area when its first sector is itself a boot sector. A used entry of another type cannot be read.
bool findVolumes(const std::uint8_t* mbr, const Extent& area, const std::string& where, std::vector<Extent>& out,
                 std::string* error) {
    // Asked before the table is read, since a boot sector has code or other data where the four
    // entries would stand, and that would be taken for partitions.
    if (looksLikeBootSector(mbr)) {
        out.push_back(area);
        return true;
    }
    if (mbr[510] != 0x55 || mbr[511] != 0xAA)
        return fail(error, where + " holds no partition table and no volume");
    // The list may already hold the volumes of earlier areas, so an area without any shows by the
    // list not having grown, not by its being empty.
    const std::size_t before = out.size();
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t* e = mbr + 446 + 16 * i;
        const std::uint8_t type = e[4];
        const std::uint64_t first = sim::le32(e + 8), count = sim::le32(e + 12);
        // An unused slot is skipped but keeps its number: with slots 1 and 3 in use, an error
        // speaks of partition 3, though its volume is the second one found.
        if (type == 0 || count == 0) continue;
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", type);
        const std::string name = "partition " + std::to_string(i + 1) + " of " + where;
        if (!isFatPartitionType(type)) return fail(error, name + " (type " + hex + ") is no FAT volume");
        // The order matters: the subtraction is unsigned and would wrap if the start lay beyond
        // the area. In an area of 5000 sectors, a start of 1000 allows a count of up to 4000. A
        // start of 0 would put the volume over the table itself.
        if (first == 0 || first >= area.count || count > area.count - first)
            return fail(error, name + " lies outside it");
        // Entries count from the start of their area: an entry at 63 in an area that begins at
        // 1000 gives a volume at 1063 of the store.
        out.push_back({area.first + first, count});
    }
    if (out.size() == before) return fail(error, "the partition table of " + where + " holds no volume");
    return true;
}

// The areas of the drive the engine laid out, each a disk of its own; a drive without that
// layout is one disk over the whole store.
bool findAreas(sim::SimDevice& d, std::vector<DriveArea>& out, std::string* error) {
    const std::uint64_t capacity = d.store().capacity();
    const auto* page = d.persistent().blob("UBLOCK_PAGE1");
    if (page && page->size() == 512 && !laidOutAreas(page->data(), capacity, out, error)) return false;
    // No areas can mean a drive without the layout, which is taken as one disk, or a signed
    // settings page whose byte 59 is set and which still yielded none. The second is an error, so
    // that such a drive is not read as a single disk.
    if (out.empty()) {
        if (page && page->size() == 512 && (*page)[0] == 0x55 && (*page)[1] == 0xAA && (*page)[59] != 0)
            return fail(error, "the drive's settings block lists no data partition");
        out.push_back({0, capacity, 0, false, "the drive"});
    }
    return true;
}

// Every FAT volume of the drive, in partition order.
bool findExtents(sim::SimDevice& d, std::vector<Extent>& extents, std::string* error) {
    // The caller holds the device's lock. The order in which volumes are added here is their
    // number everywhere else: in image names, messages, labels, serials and findings.
    if (!d.mediaReady()) return fail(error, "the drive's store cannot be read");
    std::vector<DriveArea> areas;
    if (!findAreas(d, areas, error)) return false;
    for (const DriveArea& area : areas) {
        std::uint8_t first[kSector];
        if (!d.store().read(area.first, 1, first)) return fail(error, area.name + " cannot be read");
        if (!findVolumes(first, {area.first, area.count}, area.name, extents, error)) return false;
    }
    return true;
}

// One volume, worked on in its image. The image is a file of this machine and would go on
// answering after the drive is pulled, so each operation first asks the drive whether it is there.
// What is written changes the image alone until sync; a read-only volume refuses before the drive
// is asked.
class SimVolume : public MtoolsVolume {
public:
    // `readOnly`: a volume to look at, which takes no write (its device is a look at the drive).
    SimVolume(std::filesystem::path image, std::shared_ptr<sim::SimDevice> device,
              std::shared_ptr<platform::ScsiTarget> handle, Extent extent, bool readOnly = false)
        : MtoolsVolume(std::move(image), 0), m_device(std::move(device)), m_handle(std::move(handle)), m_extent(extent),
          m_readOnly(readOnly) {}

    bool list(std::vector<VolumeEntry>& out, std::string* error) override {
        return present(error) && MtoolsVolume::list(out, error);
    }
    bool readFile(const std::string& path, const std::filesystem::path& to, FileFacts* facts,
                  std::string* error) override {
        return present(error) && MtoolsVolume::readFile(path, to, facts, error);
    }
    bool makeFolder(const std::string& path, std::uint8_t attributes, std::string* error) override {
        return writable(error) && present(error) && MtoolsVolume::makeFolder(path, attributes, error);
    }
    bool writeFile(const std::string& path, const std::filesystem::path& from, std::int64_t time,
                   std::uint8_t attributes, std::string* error) override {
        return writable(error) && present(error) && MtoolsVolume::writeFile(path, from, time, attributes, error);
    }
    std::optional<VolumeSpace> space(std::string* error) override {
        if (!present(error)) return std::nullopt;
        return MtoolsVolume::space(error);
    }
    std::optional<VolumeName> name(std::string* error) override {
        if (!present(error)) return std::nullopt;
        return MtoolsVolume::name(error);
    }
    // The image's data runs that differ from the store go to the drive, which is then flushed.
    bool sync(std::string* error) override {
        // applyTimes comes before the image is opened and compared, so whatever it changes in the
        // image goes to the drive in the same pass.
        if (!writable(error) || !present(error) || !applyTimes(error)) return false;
        const int fd = ::open(image().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fail(error, "cannot read " + image().string());
        const off_t end = off_t(m_extent.count * kSector);
        // Blocks of 128 sectors, 65536 bytes, which keeps each write well under the 0xFFFF sectors
        // that writeSectors accepts.
        std::vector<std::uint8_t> mine(128 * kSector), theirs(mine.size());
        std::string why;
        bool ok = true;
        for (off_t at = 0; ok && at < end;) {
            const off_t data = ::lseek(fd, at, SEEK_DATA);
            // Holes in the image are passed over. A failed seek ends the walk too, which is how
            // lseek answers when no data follows.
            if (data < 0 || data >= end) break;
            off_t hole = ::lseek(fd, data, SEEK_HOLE);
            if (hole < 0 || hole > end) hole = end;
            // A data run need not begin on a sector boundary, so the start is rounded down: data
            // at byte 1300 is compared from byte 1024. As the end is a whole number of sectors as
            // well, n is too.
            for (off_t p = data - data % off_t(kSector); ok && p < hole;) {
                // A block may reach past the hole's start, where the image reads as zeros; these
                // are compared like the rest. Only the image's end shortens it.
                const std::size_t n = std::size_t(std::min<off_t>(off_t(mine.size()), end - p));
                // With a volume at sector 2048, byte 65536 of the image is sector 2048 + 128 =
                // 2176 of the drive.
                const std::uint64_t lba = m_extent.first + std::uint64_t(p) / kSector, sectors = n / kSector;
                ok = ::pread(fd, mine.data(), n, p) == ssize_t(n);
                if (!ok) why = "cannot read " + image().string();
                bool same = false;
                if (ok) {
                    // The lock covers only the look at the store; the write below goes through the
                    // drive's handle once the lock is released.
                    ok = m_device->withLock([&](sim::SimDevice& d) {
                        if (!d.store().read(lba, sectors, theirs.data())) return fail(&why, d.store().lastError());
                        same = std::memcmp(mine.data(), theirs.data(), n) == 0;
                        return true;
                    });
                }
                // An equal block is left alone, so an unchanged image causes no write. One
                // differing byte sends the whole block.
                if (ok && !same) ok = writeSectors(*m_handle, lba, std::uint32_t(sectors), mine.data(), &why);
                p += off_t(n);
            }
            at = hole;
        }
        ::close(fd);
        if (ok) ok = m_device->flush(&why);
        return ok || fail(error, "cannot write to the drive: " + why);
    }

private:
    bool present(std::string* error) {
        return stillThere(*m_handle) || fail(error, "the drive was removed");
    }
    bool writable(std::string* error) const {
        return !m_readOnly || fail(error, "the drive's volume was opened to look at it only");
    }

    // Shared, so the device and the connection last as long as the volume does, even when the
    // service has dropped them.
    std::shared_ptr<sim::SimDevice> m_device;
    std::shared_ptr<platform::ScsiTarget> m_handle;
    Extent m_extent;
    bool m_readOnly = false;
};

}  // namespace

// Takes paths such as "sim:abc", where "abc" is looked up in the registry. Without the prefix, or
// with no simulated device behind the target, the answer is null and *error names the path.
std::unique_ptr<SimMountService> SimMountService::forDevicePath(const std::string& devicePath, std::string* error,
                                                                const std::filesystem::path& scratchParent) {
    const std::string prefix = "sim:";
    auto target = devicePath.rfind(prefix, 0) == 0 ? platform::sim_registry::find(devicePath.substr(prefix.size()))
                                                   : nullptr;
    auto device = sim::SimDevice::behind(target);
    if (!device) {
        fail(error, "no simulated drive " + devicePath);
        return nullptr;
    }
    return std::make_unique<SimMountService>(std::move(device), scratchParent);
}

namespace {

// Turns the exception of runtimeFolder into an error text, so callers need no handler of their
// own. `error` may be null, as removeDeadImages passes it.
std::optional<std::filesystem::path> scratchParentOr(const std::filesystem::path& given, std::string* error) {
    if (!given.empty()) return given;
    try {
        return platform::runtimeFolder();
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
}

}  // namespace

// A missing scratch folder does not fail the construction: the reason is kept in m_scratchProblem,
// m_scratch stays null, and each method that needs an image reports it when called.
SimMountService::SimMountService(std::shared_ptr<sim::SimDevice> device, const std::filesystem::path& scratchParent)
    : m_device(std::move(device)) {
    if (auto parent = scratchParentOr(scratchParent, &m_scratchProblem)) {
        m_scratch = std::make_unique<ScratchFolder>(*parent, kScratchPrefix, &m_scratchProblem);
        if (m_scratch->path().empty()) m_scratch.reset();
    }
}

// Destroying m_scratch removes its folder with the images in it, so volumes from mountAll or
// mountAsFoundNow must not be used after this.
SimMountService::~SimMountService() = default;

// Looks for the same prefix the constructor uses. Folders of running services are locked and stay;
// without a parent folder the answer is empty.
std::vector<std::filesystem::path> SimMountService::removeDeadImages(const std::filesystem::path& scratchParent) {
    const auto parent = scratchParentOr(scratchParent, nullptr);
    return parent ? removeDeadScratch(*parent, kScratchPrefix) : std::vector<std::filesystem::path>{};
}

std::vector<std::unique_ptr<IVolume>> SimMountService::mountAll(std::string* error) {
    return mountOf(m_device, "mount", false, error);
}

std::vector<std::unique_ptr<IVolume>> SimMountService::mountAsFoundNow(std::string* error) {
    // A drive of this process alone (a test's) has no files that another program could open.
    if (m_device->folder().empty()) return mountOf(m_device, "found", true, error);
    // Opened anew from its files, as another program opens it: a state this program's device does
    // not have (another holder's write since, over the one it wrote) shows.
    std::string why;
    std::shared_ptr<sim::SimDevice> found = sim::SimDevice::inspect(m_device->folder(), &why);
    if (!found) {
        fail(error, "the drive cannot be opened as another program finds it: " + why);
        return {};
    }
    return mountOf(found, "found", true, error);
}

// Layout and contents come from `device`, while presence is asked of m_device: for mountAsFoundNow
// these are two objects, for mountAll the same one. The answer is all or nothing, so one
// unreadable volume gives an empty list.
std::vector<std::unique_ptr<IVolume>> SimMountService::mountOf(const std::shared_ptr<sim::SimDevice>& device,
                                                               const char* kind, bool readOnly, std::string* error) {
    std::vector<std::unique_ptr<IVolume>> volumes;
    if (!m_scratch) {
        fail(error, "no room for the drive's images: " + m_scratchProblem);
        return volumes;
    }
    auto handle = m_device->connect();
    if (!handle || !stillThere(*handle)) {
        fail(error, "the drive was removed");
        return volumes;
    }
    std::vector<Extent> extents;
    std::vector<std::filesystem::path> images;
    // Checks and marks draw on this counter too, so a later image does not overwrite that of a
    // volume still in use. The third use, if a mount, writes "mount3-volume1.img" first.
    const int mount = ++m_mounts;
    // One lock over the layout and all the copies, so the images show the drive at a single
    // moment.
    const bool ok = device->withLock([&](sim::SimDevice& d) {
        if (!findExtents(d, extents, error)) return false;
        for (std::size_t i = 0; i < extents.size(); ++i) {
            const auto image =
                m_scratch->path() / (kind + std::to_string(mount) + "-volume" + std::to_string(i + 1) + ".img");
            std::string why;
            if (!d.store().exportImage(image, extents[i].first, extents[i].count, &why))
                return fail(error, "cannot copy volume " + std::to_string(i + 1) + ": " + why);
            images.push_back(image);
        }
        return true;
    });
    if (!ok) return volumes;
    for (std::size_t i = 0; i < extents.size(); ++i) {
        auto volume = std::make_unique<SimVolume>(images[i], device, handle, extents[i], readOnly);
        std::string why;
        if (!volume->readable(&why)) {
            fail(error, "volume " + std::to_string(i + 1) + " cannot be read as a FAT file system (" + why + ")");
            return {};
        }
        volumes.push_back(std::move(volume));
    }
    return volumes;
}

bool SimMountService::holdExclusive(std::string* error) {
    // Nothing else mounts a simulated drive; holding it means it is still there.
    return m_device->plugged() || fail(error, "the drive was removed");
}

// holdExclusive takes nothing, so there is nothing to give back.
void SimMountService::release() {}

// Runs `check` on a fresh image of each volume in turn and stops at the first that fails; `check`
// must set the error itself. The lock is held for the layout and for each copy but not while
// `check` runs. The image is deleted whether or not the check passed.
bool SimMountService::checkEach(const VolumeCheck& check, std::string* error) {
    if (!m_scratch) return fail(error, "no room for the drive's images: " + m_scratchProblem);
    auto handle = m_device->connect();
    if (!handle || !stillThere(*handle)) return fail(error, "the drive was removed");
    std::vector<Extent> extents;
    if (!m_device->withLock([&](sim::SimDevice& d) { return findExtents(d, extents, error); })) return false;
    const int round = ++m_mounts;
    for (std::size_t i = 0; i < extents.size(); ++i) {
        const std::string volume = "volume " + std::to_string(i + 1);
        const auto image = m_scratch->path() / ("check" + std::to_string(round) + "-volume" + std::to_string(i + 1) + ".img");
        auto exportNow = [&] {
            std::string why;
            return m_device->withLock([&](sim::SimDevice& d) {
                       return d.store().exportImage(image, extents[i].first, extents[i].count, &why);
                   }) ||
                   fail(error, "cannot copy " + volume + ": " + why);
        };
        // What changed in the image goes to the drive, which is then copied again.
        auto writeBack = [&] { return SimVolume(image, m_device, handle, extents[i]).sync(error) && exportNow(); };
        const bool ok = exportNow() && check(i, image, writeBack);
        platform::unlinkAt(image);
        if (!ok) return false;
    }
    return true;
}

bool SimMountService::checkStructure(StructureCheck mode, const VolumeLabels& labels, std::string* error) {
    return checkEach(
        [&](std::size_t i, const std::filesystem::path& image, const std::function<bool()>& writeBack) {
            if (mode == StructureCheck::Settled) {
                bool changed = false;
                // A volume beyond the end of the list is settled without a label: with two labels
                // given, the third volume gets none.
                const auto label = i < labels.size() ? labels[i] : std::nullopt;
                if (!settleFatLabel(image.string(), label, &changed, error)) return false;
                // Written back before the structure is checked, and copied anew by that, so the
                // check below judges what the drive now holds and not the edited image.
                if (changed && !writeBack()) return false;
            }
            std::string finding;
            return checkFatStructure(image.string(), mode, &finding) ||
                   fail(error, "volume " + std::to_string(i + 1) + ": " + finding);
        },
        error);
}

// Damage found is still a true answer; false means that a volume could not be examined, and
// `found` may then hold the findings of the volumes before it.
bool SimMountService::findDamage(std::vector<VolumeFinding>& found, std::string* error) {
    found.clear();
    return checkEach(
        [&](std::size_t i, const std::filesystem::path& image, const std::function<bool()>&) {
            std::vector<FatFinding> findings;
            if (!findFatDamage(image.string(), findings, error)) return false;
            for (auto& f : findings) found.push_back({i, std::move(f)});
            return true;
        },
        error);
}

bool SimMountService::markVolumes(const std::vector<std::uint32_t>& serials, std::string* error) {
    if (!m_scratch) return fail(error, "no room for the drive's images: " + m_scratchProblem);
    auto handle = m_device->connect();
    if (!handle || !stillThere(*handle)) return fail(error, "the drive was removed");
    std::vector<Extent> extents;
    if (!m_device->withLock([&](sim::SimDevice& d) { return findExtents(d, extents, error); })) return false;
    // Serials are matched to volumes by position alone, so a differing count is refused before
    // anything is written. A failure later in the loop leaves the volumes before it marked.
    if (extents.size() != serials.size())
        return fail(error, "the drive holds " + std::to_string(extents.size()) + " volumes, not " +
                               std::to_string(serials.size()));
    const int mark = ++m_mounts;
    for (std::size_t i = 0; i < extents.size(); ++i) {
        const auto image = m_scratch->path() / ("mark" + std::to_string(mark) + "-volume" + std::to_string(i + 1) + ".img");
        std::string why;
        bool ok = m_device->withLock([&](sim::SimDevice& d) {
                      return d.store().exportImage(image, extents[i].first, extents[i].count, &why);
                  }) ||
                  fail(error, "cannot copy volume " + std::to_string(i + 1) + ": " + why);
        // The changed sectors go to the drive as writes of its own.
        ok = ok && writeFatSerial(image.string(), 0, serials[i], error) &&
             SimVolume(image, m_device, handle, extents[i]).sync(error);
        platform::unlinkAt(image);
        if (!ok) return false;
    }
    return true;
}

// True means there is nothing to back up, and *why then gives the reason for that yes; hence the
// negated fail, which sets the text and is false. When blank finds something, *why says what and
// the answer is false.
bool SimMountService::nothingToSave(std::string* why) {
    if (!m_device->withLock([](sim::SimDevice& d) { return d.mediaReady(); }))
        return !fail(why, "its store cannot be read");
    if (!blank(why)) return false;
    return !fail(why, "it holds no volume, nothing at all");
}

// Judges by first sectors only: that of each area and, where it holds a partition table, that of
// each used partition. A table whose partitions all begin with zeros therefore still counts as
// blank.
bool SimMountService::blank(std::string* error) {
    return m_device->withLock([&](sim::SimDevice& d) {
        if (!d.mediaReady()) return fail(error, "the drive's store cannot be read");
        std::vector<DriveArea> areas;
        if (!findAreas(d, areas, error)) return false;
        std::uint8_t sector[kSector];
        auto empty = [&](std::uint64_t lba) {
            return d.store().read(lba, 1, sector) &&
                   std::all_of(sector, sector + kSector, [](std::uint8_t b) { return b == 0; });
        };
        for (const DriveArea& area : areas) {
            if (empty(area.first)) continue;
            if (looksLikeBootSector(sector) || sector[510] != 0x55 || sector[511] != 0xAA)
                return fail(error, area.name + " holds data");
            // `empty` reads into `sector`, so the table is copied first; otherwise the first
            // partition looked at would overwrite the entries still to come.
            std::uint8_t table[kSector];
            std::memcpy(table, sector, kSector);
            for (int k = 0; k < 4; ++k) {
                const std::uint8_t* e = table + 446 + 16 * k;
                const std::uint64_t first = sim::le32(e + 8), count = sim::le32(e + 12);
                if (e[4] == 0 || count == 0) continue;
                // A start outside the area counts as data without being read, so the look stays
                // within the area. In an area at 1000, an entry starting at 63 has sector 1063
                // read.
                if (first >= area.count || !empty(area.first + first))
                    return fail(error, "partition " + std::to_string(k + 1) + " of " + area.name + " holds data");
            }
        }
        return true;
    });
}

}  // namespace mendline
