/*
 * Builds simulated drives with FAT volumes for the tests, damages or relabels them, reads them
 * back, and stands in for a recovery step and for mounts that fail on cue. A volume is made as an
 * image file in a temporary folder by mkfs.fat, filled by mtools or the engine's own writer, and
 * then copied into the drive's store at a fixed sector. Reading goes the other way: the store is
 * exported to an image, which the FAT tools then inspect. Later changes to a drive's files or
 * labels run through one export, edit and write-back helper. The settings blob UBLOCK_PAGE1
 * carries the serial and the partition table beside the store, so code that lays out a drive anew
 * keeps the two in step.
 */
#include "mendline_test_support.h"

#include <algorithm>
#include <fstream>

#include "fat/dir_entry.h"
#include "fat/fat32_volume.h"
#include "fat/sector_device.h"
#include "fat/tree_writer.h"
#include "mendline/backup_manifest.h"
#include "mendline/backup_root.h"
#include "mendline/file_digest.h"
#include "mendline/sim_mount_service.h"
#include "mendline/volume_serial.h"
#include "platform/scsi_transport.h"
#include "sim/bytes.h"

namespace mendline_test {

namespace {

// Copies a volume image into the store at `first`, leaving its zero runs sparse.
void writeArea(sim::SimDevice& dev, const std::filesystem::path& image, std::uint64_t first, std::uint64_t sectors) {
    std::ifstream in(image, std::ios::binary);
    std::vector<std::uint8_t> chunk(128 * 512);
    // Works in chunks of 128 sectors, the last one shorter: 300 sectors go as 128, 128 and 44. A
    // chunk of zeros is not written, so the target area must have been reset before, or its old
    // data would show through.
    for (std::uint64_t at = 0; at < sectors; at += 128) {
        const std::uint64_t n = std::min<std::uint64_t>(128, sectors - at);
        in.read(reinterpret_cast<char*>(chunk.data()), std::streamsize(n * 512));
        // Looks at the n sectors just read and no further: past them a short last chunk still
        // holds bytes of the chunk before.
        if (std::any_of(chunk.begin(), chunk.begin() + std::ptrdiff_t(n * 512), [](auto b) { return b != 0; }))
            dev.store().write(first + at, n, chunk.data());
    }
}

// LUN0's disk: an MBR with one FAT32 (LBA) partition at kVolumeStart of the area at `first`.
void writeVolumeImage(sim::SimDevice& dev, const std::filesystem::path& image, std::uint64_t first = 0,
                      std::uint64_t sectors = kVolumeSectors) {
    std::vector<std::uint8_t> mbr(512, 0);
    std::uint8_t* e = mbr.data() + 446;
    e[4] = 0x0C;
    e[4] = sectors < kVolumeSectors ? 0x06 : 0x0C;
    for (int i = 0; i < 4; ++i) {
        // Start and count are little-endian, least significant byte first. The start counts from
        // the disk's own sector 0, which lies at `first` in the store, so `first` is added where
        // the volume is written below but not here.
        e[8 + i] = std::uint8_t(kVolumeStart >> (8 * i));
        e[12 + i] = std::uint8_t(sectors >> (8 * i));
    }
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    dev.store().write(first, 1, mbr.data());
    writeArea(dev, image, first + kVolumeStart, sectors);
}

// Copies `tree` into the FAT32 volume of `image` with the engine's own writer.
void writeTree(const std::filesystem::path& image, const std::filesystem::path& tree) {
    std::string error;
    auto device = fat::FileSectorDevice::open(image, &error);
    if (!device) throw std::runtime_error(error);
    std::uint8_t boot[512];
    fat::Fat32Volume geometry;
    if (!device->readSectors(0, 1, boot) || !fat::parseFat32BootSector(boot, geometry, &error))
        throw std::runtime_error("no FAT32 volume: " + error);
    // The writer takes its layout from the boot sector that mkfs.fat wrote, so the image must be
    // formatted before this. A failed sync counts as a failed copy, since the image is read again
    // through another stream.
    fat::Fat32TreeWriter writer(*device, geometry);
    if (!writer.copyFolder(tree, &error) || !device->sync()) throw std::runtime_error(error);
}

// Copies the folder's entries onto the volume in the order of their names, so a drive's order
// (which decides which of two names that differ in letter case keeps its own) is the same on
// every file system the tree was written on.
void copyInNameOrder(const std::filesystem::path& image, const std::filesystem::path& folder, const std::string& to) {
    std::vector<std::filesystem::path> files, folders;
    for (const auto& e : std::filesystem::directory_iterator(folder)) (e.is_directory() ? folders : files).push_back(e.path());
    std::sort(files.begin(), files.end());
    std::sort(folders.begin(), folders.end());
    // mcopy needs at least one source file, so a folder that holds only folders, or nothing, skips
    // the call. All files of a folder go in one call, in sorted order, before its subfolders are
    // made.
    if (!files.empty()) {
        std::vector<std::string> args = {"-i", image.string(), "-m", "-Q"};
        for (const auto& f : files) args.push_back(f.string());
        args.push_back(to);
        const auto copy = fat_test::runTool(fat_test::toolPath("mcopy"), args);
        if (copy.exitCode != 0) throw std::runtime_error(copy.output);
    }
    for (const auto& f : folders) {
        // `to` ends in a slash: from "::/" the folder docs is made as "::/docs", and its contents
        // are then copied to "::/docs/". The folder is made even when it is empty.
        const std::string inside = to + f.filename().string();
        const auto made = fat_test::runTool(fat_test::toolPath("mmd"), {"-i", image.string(), inside});
        if (made.exitCode != 0) throw std::runtime_error(made.output);
        copyInNameOrder(image, f, inside + "/");
    }
}

// Returns a formatted image of `sectors` sectors inside `temp`, which must outlive every use of
// the image. With mtools an empty path or an empty folder as `tree` leaves the volume bare.
// Clusters are one sector long, so cluster counts follow directly from file sizes. A tool that
// fails to format or copy throws.
std::filesystem::path makeImage(const fat_test::TempFolder& temp, const std::filesystem::path& tree,
                                std::uint64_t sectors = kVolumeSectors, const char* fatBits = "32",
                                const char* name = "volume.img", Writer writer = Writer::Mtools) {
    const auto image = temp / name;
    std::ofstream(image, std::ios::binary | std::ios::trunc).close();
    std::filesystem::resize_file(image, sectors * 512);
    // The serial number the card engine gives every volume it formats.
    const auto mkfs = fat_test::runTool(fat_test::toolPath("mkfs.fat"), {"-F", fatBits, "-s", "1", "-n", "MENDTEST", "-i",
                                                                         kEngineVolumeSerial, image.string()});
    if (mkfs.exitCode != 0) throw std::runtime_error(mkfs.output);
    if (writer == Writer::Engine) {
        writeTree(image, tree);
    } else if (!tree.empty() && !std::filesystem::is_empty(tree)) {
        copyInNameOrder(image, tree, "::/");
        // The result is not looked at: trees without notes/secret.txt make mattrib fail, and that
        // is no error here.
        fat_test::runTool(fat_test::toolPath("mattrib"), {"-i", image.string(), "+r", "+h", "::/notes/secret.txt"});
    }
    return image;
}

// A 512-byte page with the serial right-aligned in bytes 18 to 42 and padded with '0' in front.
// "SN1000" lands in bytes 37 to 42, with 19 zeros before it. Serials may have up to 25 characters.
// Bytes 0 and 1 stay zero, so this page carries no partition table mark; fillTwoLunDrive adds one.
std::vector<std::uint8_t> settingsPage(const std::string& serial) {
    std::vector<std::uint8_t> page(512, 0);
    for (std::size_t i = 0; i < 25; ++i) page[18 + i] = '0';
    for (std::size_t i = 0; i < serial.size() && i < 25; ++i) page[43 - serial.size() + i] = std::uint8_t(serial[i]);
    sim::putLe16(page.data() + 2, kUsbVid);
    sim::putLe16(page.data() + 4, kUsbPid);
    return page;
}

// Entry j takes 13 bytes from byte 60 on: a type byte and three big-endian numbers, unlike the
// little-endian USB ids in the same page. Entry 2 runs from byte 86 to 98, so three entries end
// just before byte 99, the bound formatEmpty clears up to. The count in byte 59 is the caller's to
// set.
void putPartition(std::vector<std::uint8_t>& page, int j, std::uint8_t type, std::uint64_t start,
                  std::uint64_t publicSize, std::uint64_t privateSize) {
    std::uint8_t* e = page.data() + 60 + 13 * j;
    e[0] = type;
    sim::putBe32(e + 1, std::uint32_t(start));
    sim::putBe32(e + 5, std::uint32_t(publicSize));
    sim::putBe32(e + 9, std::uint32_t(privateSize));
}

}  // namespace

sim::Profile driveProfile() {
    sim::Profile profile = sim::Profile::forFamily(sim::Family::U3);
    // The capacity is the sum of the three areas, so the layout of fillTwoLunDrive fits exactly. A
    // change to one of these sizes changes the capacity of one-volume drives too.
    profile.capacity = kLun0Sectors + kLun1PublicSectors + kLun1PrivateSectors;
    return profile;
}

SimDrive::SimDrive(const std::string& driveName, const std::string& serial, const std::filesystem::path& tree)
    : name(driveName) {
    device = sim::SimDevice::createInMemory(driveProfile());
    // The drive is filled before it is registered, so whoever finds it by name finds its files and
    // serial in place.
    fillDrive(*device, serial, tree);
    platform::sim_registry::add(name, device);
}

void fillDrive(sim::SimDevice& drive, const std::string& serial, const std::filesystem::path& tree, Writer writer) {
    fat_test::TempFolder temp("mendline-image");
    const auto image = makeImage(temp, tree, kVolumeSectors, "32", "volume.img", writer);
    drive.withLock([&](sim::SimDevice& d) {
        d.persistent().setBlob("UBLOCK_PAGE1", settingsPage(serial));
        if (!d.storeFormatted()) d.setStoreFormatted(true, d.profile().capacity);  // left unreadable before
        // The reset has to come before the image: writeArea leaves out chunks of zeros, and a
        // drive filled a second time would otherwise keep old sectors there.
        d.store().reset(d.store().capacity());
        writeVolumeImage(d, image);
        return true;
    });
}

// Lays the store out as the CD-ROM area, then the rest of LUN0, then LUN1's public and private
// areas from kLun0Sectors on. The same bounds go into the settings page and into the writes, and
// must agree. LUN0 gets an MBR in front of its volume; the two LUN1 volumes (FAT16 and FAT12)
// begin at the first sector of their areas, without one.
void fillTwoLunDrive(sim::SimDevice& drive, const std::string& serial, const std::filesystem::path& lun0,
                     const std::filesystem::path& lun1, const std::filesystem::path& lun1Private) {
    fat_test::TempFolder temp("mendline-image");
    const auto image0 = makeImage(temp, lun0);
    const auto image1 = makeImage(temp, lun1, kLun1PublicSectors, "16", "lun1.img");
    const auto image2 = makeImage(temp, lun1Private, kLun1PrivateSectors, "12", "lun1-private.img");
    auto page = settingsPage(serial);
    // These two bytes mark a page that has a partition table; formatEmpty tests the first of them
    // before it rewrites the table. Byte 59 is the number of entries that follow.
    page[0] = 0x55;
    page[1] = 0xAA;
    page[59] = 3;
    putPartition(page, 0, 5, 0, kCdromSectors, 0);
    putPartition(page, 1, 0x00, kCdromSectors, kLun0Sectors - kCdromSectors, 0);
    putPartition(page, 2, 0x20, kLun0Sectors, kLun1PublicSectors, kLun1PrivateSectors);
    drive.withLock([&](sim::SimDevice& d) {
        d.persistent().setBlob("UBLOCK_PAGE1", page);
        d.store().reset(d.store().capacity());
        // The CD-ROM area holds the engine's image, no user files: any bytes do.
        std::vector<std::uint8_t> iso(512, 0xCD);
        d.store().write(0, 1, iso.data());
        writeVolumeImage(d, image0, kCdromSectors);
        writeArea(d, image1, kLun0Sectors, kLun1PublicSectors);
        writeArea(d, image2, kLun0Sectors + kLun1PublicSectors, kLun1PrivateSectors);
        return true;
    });
}

SimDrive::~SimDrive() { platform::sim_registry::remove(name); }

bool SimDrive::extract(const std::filesystem::path& into) { return extractDrive(*device, into); }

// Reads the volume at its fixed place, kVolumeStart, without asking the partition table. False
// means that the export, the listing or the extraction failed. Files already in `into` are not
// removed first, so callers pass a fresh folder.
bool extractDrive(sim::SimDevice& drive, const std::filesystem::path& into) {
    fat_test::TempFolder temp("mendline-extract");
    const auto image = temp / "drive.img";
    std::string error;
    if (!drive.withLock([&](sim::SimDevice& d) {
            return d.store().exportImage(image, kVolumeStart, kVolumeSectors, &error);
        }))
        return false;
    std::filesystem::create_directories(into);
    const auto listed = fat_test::listVolume(image);
    if (listed.exitCode != 0) return false;
    // A volume without files is a success with an empty `into`; it returns here because there is
    // nothing to extract.
    if (listed.output.find("No files") != std::string::npos) return true;
    return fat_test::extractVolume(image, 0, into).exitCode == 0;
}

// Returns one line for each thing wrong, and an empty list when nothing is lost. A file counts as
// kept when its content is on the drive under the same path, or when a back-up in one of the
// states below lists that path with the same SHA-256.
std::vector<std::string> filesLost(sim::SimDevice& drive, const std::filesystem::path& source,
                                   const std::filesystem::path& backupRoot) {
    namespace fs = std::filesystem;
    fat_test::TempFolder temp("mendline-lost");
    const fs::path onDrive = temp / "drive";
    const bool readable = extractDrive(drive, onDrive);  // the store, plugged in or not
    std::vector<std::string> lost;
    std::vector<mendline::BackupManifest> verified;
    std::error_code ec;
    // With an error code given, a back-up root that does not exist yields no entries instead of
    // throwing: then the drive alone must hold the files.
    for (const auto& e : fs::directory_iterator(backupRoot, ec)) {
        const auto state = mendline::BackupRoot::readState(e.path());
        // The states in which a back-up must be able to stand in for the drive. One in any other
        // state, such as Incomplete or Restored, is passed over, so the files it holds do not
        // count as kept.
        if (state != mendline::BackupState::Verified && state != mendline::BackupState::Erasing &&
            state != mendline::BackupState::Recovered && state != mendline::BackupState::Restoring)
            continue;
        auto text = mendline::readSmallFile(e.path() / "manifest", 1 << 20);
        auto manifest = text ? mendline::parseManifest(*text, nullptr) : std::nullopt;
        if (!manifest) {
            lost.push_back(e.path().string() + ": the manifest of a verified back-up cannot be read");
            continue;
        }
        // Each copied file is hashed again and compared with its manifest entry, even if the drive
        // still holds the file. That lets the search below go by the manifest alone: a copy that
        // has changed on disk has already added its line here.
        for (const auto& m : manifest->entries) {
            const auto copy = e.path() / "files" / ("v" + std::to_string(m.volume)) / m.storedPath();
            if (!m.folder && mendline::fileSha256(copy, nullptr) != m.sha256) lost.push_back(copy.string() + " differs from its manifest");
        }
        verified.push_back(*manifest);
    }
    for (const auto& f : fs::recursive_directory_iterator(source)) {
        if (!f.is_regular_file()) continue;
        const std::string rel = fs::relative(f.path(), source).string();
        const auto hash = mendline::fileSha256(f.path(), nullptr);
        bool found = readable && fs::exists(onDrive / rel) && mendline::fileSha256(onDrive / rel, nullptr) == hash;
        for (const auto& m : verified)
            for (const auto& e : m.entries) found = found || (e.path == rel && e.sha256 == hash);
        if (!found) lost.push_back(rel + " is neither on the drive nor in a verified back-up");
    }
    return lost;
}

void setSerial(sim::SimDevice& drive, const std::string& serial) {
    drive.withLock([&](sim::SimDevice& d) {
        const auto* old = d.persistent().blob("UBLOCK_PAGE1");
        // A page of the right size is kept and only its serial, bytes 18 to 42, is replaced, so a
        // partition table in it survives. Without such a page a whole new one is written.
        auto page = old && old->size() == 512 ? *old : settingsPage(serial);
        const auto fresh = settingsPage(serial);
        std::copy(fresh.begin() + 18, fresh.begin() + 43, page.begin() + 18);
        d.persistent().setBlob("UBLOCK_PAGE1", page);
        return true;
    });
}

bool volumePassesFsck(sim::SimDevice& drive, std::string* report) {
    fat_test::TempFolder temp("mendline-fsck");
    const auto image = temp / "volume.img";
    std::string error;
    // The first partition of the table in sector 0, wherever the format put it.
    const bool exported = drive.withLock([&](sim::SimDevice& d) {
        std::uint8_t mbr[512];
        if (!d.store().read(0, 1, mbr)) return false;
        // The start and the sector count of the first partition entry, at bytes 8 and 12 of the
        // 16-byte entry at 446, as writeVolumeImage writes them. A zero count, as on a store just
        // reset, is reported as "no partition".
        const std::uint64_t first = sim::le32(mbr + 446 + 8), count = sim::le32(mbr + 446 + 12);
        if (count == 0) {
            error = "no partition";
            return false;
        }
        return d.store().exportImage(image, first, count, &error);
    });
    if (!exported) {
        if (report) *report = error;
        return false;
    }
    const auto run = fat_test::fsckVolume(image);
    if (report) *report = run.output;
    return fat_test::fsckFoundNothing(run, true);
}

// Runs `change` on an image of the drive's volume and writes what it changed back to the store.
void changeVolume(sim::SimDevice& drive, const std::function<void(const std::filesystem::path&)>& change) {
    fat_test::TempFolder temp("mendline-change");
    const auto image = temp / "volume.img";
    std::string error;
    if (!drive.withLock([&](sim::SimDevice& d) { return d.store().exportImage(image, kVolumeStart, kVolumeSectors, &error); }))
        throw std::runtime_error(error);
    // The lock is not held while `change` runs, so nothing else may write to the volume meanwhile.
    // `change` must have closed its streams on the image when it returns, because the image is
    // read again below. If it throws, the drive is left as it was.
    change(image);
    // What the change touched goes back, zeros included.
    drive.withLock([&](sim::SimDevice& d) {
        std::ifstream in(image, std::ios::binary);
        std::vector<std::uint8_t> mine(128 * 512), theirs(mine.size());
        for (std::uint64_t at = 0; at < kVolumeSectors; at += 128) {
            const std::uint64_t n = std::min<std::uint64_t>(128, kVolumeSectors - at);
            in.read(reinterpret_cast<char*>(mine.data()), std::streamsize(n * 512));
            // Only chunks that differ are written, so callers that merely look at the image leave
            // the store as it was. A chunk that cannot be read from the store counts as different.
            if (!d.store().read(kVolumeStart + at, n, theirs.data()) ||
                !std::equal(mine.begin(), mine.begin() + std::ptrdiff_t(n * 512), theirs.begin()))
                d.store().write(kVolumeStart + at, n, mine.data());
        }
        return true;
    });
}

namespace {

std::string runOrThrow(const std::string& tool, const std::vector<std::string>& args) {
    const auto run = fat_test::runTool(fat_test::toolPath(tool), args);
    if (run.exitCode != 0) throw std::runtime_error(tool + ": " + run.output);
    return run.output;
}

}  // namespace

void damageChain(sim::SimDevice& drive, const std::string& path, ChainDamage damage, const std::string& other) {
    changeVolume(drive, [&](const std::filesystem::path& image) {
        // "::/docs/photo.raw <1234-1834>": the first cluster of the chain.
        auto firstOf = [&](const std::string& file) {
            const std::string shown = runOrThrow("mshowfat", {"-i", image.string(), "::/" + file});
            const auto open = shown.find('<');
            if (open == std::string::npos) throw std::runtime_error("mshowfat: " + shown);
            return std::uint32_t(std::stoul(shown.substr(open + 1)));
        };
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        std::uint8_t boot[512];
        f.read(reinterpret_cast<char*>(boot), sizeof boot);
        // Fields of the FAT32 boot sector: reserved sectors at 14, number of FATs at 16, sectors
        // in one FAT at 36. With 32 reserved sectors the entry of cluster 5 in the first FAT is at
        // 32 * 512 + 5 * 4 = 16404.
        const std::uint32_t reserved = sim::le16(boot + 14), fats = boot[16], fatSectors = sim::le32(boot + 36);
        auto entry = [&](std::uint32_t cluster) { return std::streamoff((reserved * 512) + cluster * 4); };
        auto chain = [&](std::uint32_t first) {
            std::vector<std::uint32_t> out{first};
            for (;;) {
                std::uint8_t next[4];
                f.seekg(entry(out.back()));
                f.read(reinterpret_cast<char*>(next), 4);
                // The top four bits of a FAT32 entry are not part of the cluster number. A value
                // below 2 or an end mark, 0x0FFFFFF8 and up, ends the walk. The chain must be
                // sound at this point, as one that looped would never end.
                const std::uint32_t n = sim::le32(next) & 0x0FFFFFFF;
                if (n < 2 || n >= 0x0FFFFFF8) return out;
                out.push_back(n);
            }
        };
        // Writes `value` as the FAT entry of `cluster`, in both FATs (or the second only).
        auto set = [&](std::uint32_t cluster, std::uint32_t value) {
            std::uint8_t bytes[4];
            sim::putLe32(bytes, value);
            for (std::uint32_t k = damage == ChainDamage::CutInSecondFat ? 1 : 0; k < fats; ++k) {
                // The FATs lie one behind the other, so copy k begins k * fatSectors sectors after
                // the first. Starting at k = 1 leaves the first FAT whole, and the two then
                // disagree.
                f.seekp(entry(cluster) + std::streamoff(k * fatSectors * 512));
                f.write(reinterpret_cast<const char*>(bytes), 4);
            }
        };
        const auto clusters = chain(firstOf(path));
        switch (damage) {
        case ChainDamage::Cut:
        // The end mark goes on the first cluster, so the chain becomes one cluster long while the
        // directory entry keeps the full size. The file must span at least two clusters for this
        // to change anything.
        case ChainDamage::CutInSecondFat: set(clusters.front(), 0x0FFFFFFF); break;
        // For the sample photo.raw, 601 clusters long, this frees the cluster at index 300: the
        // chain runs into a free entry halfway.
        case ChainDamage::FreeInside: set(clusters[clusters.size() / 2], 0); break;
        // The last cluster of `other` is linked to the middle of `path`, so both chains share the
        // clusters from there to the end. `path` itself still reads as before.
        case ChainDamage::RunsInto: set(chain(firstOf(other)).back(), clusters[clusters.size() / 2]); break;
        }
    });
}

void setLabel(sim::SimDevice& drive, const std::string& label, const std::optional<std::string>& boot) {
    changeVolume(drive, [&](const std::filesystem::path& image) {
        if (label.empty()) runOrThrow("mlabel", {"-c", "-i", image.string(), "::"});
        else runOrThrow("mlabel", {"-i", image.string(), "::" + label});
        if (!boot) return;
        std::string bytes = boot->substr(0, 11);
        // The field is 11 bytes wide and padded with spaces: "DATA" is followed by seven of them.
        // It is written after mlabel has run, so it holds `boot` whatever the tool put there.
        bytes.resize(11, ' ');
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        // Sector 6 holds the copy of a FAT32 boot sector, and the label is at byte 71 of both:
        // offsets 71 and 3143 in the image.
        for (std::streamoff sector : {0, 6}) {
            f.seekp(sector * 512 + 71);
            f.write(bytes.data(), 11);
        }
    });
}

std::optional<std::uint32_t> volumeSerial(sim::SimDevice& drive) {
    std::optional<std::uint32_t> serial;
    changeVolume(drive, [&](const std::filesystem::path& image) { serial = mendline::readFatSerial(image, 0, nullptr); });
    return serial;
}

// First the label in the root folder, second the one in the boot sector. An empty string means
// that there is none.
std::pair<std::string, std::string> labelsOf(sim::SimDevice& drive) {
    std::pair<std::string, std::string> out;
    changeVolume(drive, [&](const std::filesystem::path& image) {
        const std::string root = runOrThrow("mlabel", {"-s", "-i", image.string(), "::"});
        const std::string prefix = "Volume label is ";
        if (const auto at = root.find(prefix); at != std::string::npos)
            out.first = root.substr(at + prefix.size(), root.find_first_of("\r\n", at) - at - prefix.size());
        const std::string info = runOrThrow("minfo", {"-i", image.string(), "::"});
        if (const auto at = info.find("disk label=\""); at != std::string::npos) out.second = info.substr(at + 12, 11);
        // The padding has to go first: only then does the boot sector's "NO NAME" with its four
        // spaces equal the text compared below, which stands for no label.
        for (auto* s : {&out.first, &out.second})
            while (!s->empty() && s->back() == ' ') s->pop_back();
        if (out.second == "NO NAME") out.second.clear();
    });
    return out;
}

namespace {

// Where the long-name entries of `name` begin in the image, whatever their checksum; npos: nowhere.
std::size_t findLongName(const std::vector<char>& bytes, const std::vector<fat::EntryBytes>& wanted) {
    // Directory entries are 32 bytes long and aligned, hence the steps of 32. Byte 13 is the
    // checksum of the short name, unknown to the caller, and is left out of the comparison. A
    // deleted entry does not match, as its first byte is 0xE5. The entries of the name must lie
    // next to each other in the image.
    for (std::size_t at = 0; at + 32 * wanted.size() <= bytes.size(); at += 32) {
        bool all = true;
        for (std::size_t k = 0; all && k < wanted.size(); ++k)
            for (std::size_t b = 0; all && b < 32; ++b)
                all = b == 13 || std::uint8_t(bytes[at + 32 * k + b]) == wanted[k][b];
        if (all) return at;
    }
    return std::string::npos;
}

std::vector<fat::EntryBytes> longEntries(const std::string& name, std::uint8_t checksum = 0) {
    std::u16string units;
    if (!fat::utf8ToUtf16(name, units)) throw std::runtime_error("no UTF-8: " + name);
    return fat::longNameEntries(units, checksum);
}

std::vector<char> bytesOf(const std::filesystem::path& image) {
    std::ifstream in(image, std::ios::binary);
    std::vector<char> bytes(std::filesystem::file_size(image));
    in.read(bytes.data(), std::streamsize(bytes.size()));
    return bytes;
}

}  // namespace

bool holdsLongName(sim::SimDevice& drive, const std::string& name) {
    bool found = false;
    changeVolume(drive, [&](const std::filesystem::path& image) {
        found = findLongName(bytesOf(image), longEntries(name)) != std::string::npos;
    });
    return found;
}

void renameOnDrive(sim::SimDevice& drive, const std::string& from, const std::string& to) {
    changeVolume(drive, [&](const std::filesystem::path& image) {
        const auto bytes = bytesOf(image);
        const std::size_t at = findLongName(bytes, longEntries(from));
        if (at == std::string::npos) throw std::runtime_error("no entry named " + from);
        // The short name stays as it is, so its checksum is carried over from the old entries;
        // with another one, readers would drop the long name as not belonging to the file.
        const auto entries = longEntries(to, std::uint8_t(bytes[at + 13]));
        // The new entries overwrite the old ones in place, so both names must take the same
        // number. One entry holds 13 UTF-16 units: names of 10 and 13 characters can be swapped,
        // while one of 14 needs a second entry.
        if (entries.size() != longEntries(from).size()) throw std::runtime_error("names of other lengths");
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(std::streamoff(at));
        for (const auto& e : entries) f.write(reinterpret_cast<const char*>(e.data()), 32);
    });
}

void formatEmpty(sim::SimDevice& device, std::uint64_t sectors) {
    fat_test::TempFolder temp("mendline-image");
    const auto image = sectors < kVolumeSectors ? makeImage(temp, {}, sectors, "12") : makeImage(temp, {});
    {
        // The boot sector (and its copy, for FAT32) says "NO NAME"; the root keeps the label.
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        // FAT12 keeps the label at byte 43 of its boot sector, FAT32 at byte 71. A small volume
        // has no boot sector copy, and sector 6 holds other data there, so it is skipped below.
        const std::streamoff at = sectors < kVolumeSectors ? 43 : 71;
        for (std::streamoff sector : {0, 6}) {
            if (sector == 6 && sectors < kVolumeSectors) continue;
            f.seekp(sector * 512 + at);
            f.write("NO NAME    ", 11);
        }
    }
    device.withLock([&](sim::SimDevice& d) {
        d.store().reset(d.store().capacity());
        writeVolumeImage(d, image, 0, sectors);
        // As the engine leaves it: one public partition over the whole drive.
        if (const auto* old = d.persistent().blob("UBLOCK_PAGE1"); old && old->size() == 512 && (*old)[0] == 0x55) {
            auto page = *old;
            // Clears the room of three entries, bytes 60 to 98, so that none of a former layout is
            // left behind the single new one. Pages without the table mark are not touched.
            std::fill(page.begin() + 60, page.begin() + 99, 0);
            page[59] = 1;
            putPartition(page, 0, 0, 0, d.store().capacity(), 0);
            d.persistent().setBlob("UBLOCK_PAGE1", page);
        }
        return true;
    });
}

void leaveUnreadable(sim::SimDevice& device) {
    device.withLock([](sim::SimDevice& d) {
        // From here on the store answers no read, until fillDrive or SimRecoveryStep::recover
        // marks it formatted again.
        d.setStoreFormatted(false, 0);
        return true;
    });
}

void writeSampleTree(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    fs::create_directories(root / "docs" / "deep folder");
    fs::create_directories(root / "notes");
    fs::create_directories(root / "empty");
    std::ofstream(root / "readme.txt") << "the drive's own files\n";
    std::ofstream(root / "empty.dat");
    std::ofstream(root / "docs" / "plan [v2].txt") << "brackets in a name\n";
    std::ofstream(root / "docs" / "deep folder" / "Résumé été.txt") << "accents\n";
    // makeImage marks this file read-only and hidden by its path; if it is renamed here, the
    // attributes are silently no longer set.
    std::ofstream(root / "notes" / "secret.txt") << "read-only and hidden\n";
    // 307217 bytes: 600 full clusters of 512 bytes and 17 bytes in one more, long enough for
    // damageChain to cut, free or link inside the chain.
    fat_test::writePatternFile(root / "docs" / "photo.raw", 300 * 1024 + 17, 7);
}

bool SimRecoveryStep::ready(std::string* error) {
    if (refuse && error) *error = "the card library has no recovery export";
    return !refuse;
}

bool SimRecoveryStep::recover(std::string* error) {
    // Failed runs are counted as well. The modes stop at successive points: before the erase with
    // the drive untouched, after it with a blank store, or after it with the drive unplugged too.
    // The remaining modes go on to an empty volume.
    ++runs;
    if (mode == Mode::FailBeforeErase) {
        *error = "error code 6001";
        return false;
    }
    // The low-level format makes a store that answers no read (an erase cut short) one again.
    device->withLock([](sim::SimDevice& d) {
        if (!d.storeFormatted()) d.setStoreFormatted(true, d.profile().capacity);
        return d.store().reset(d.store().capacity());
    });
    if (mode == Mode::FailAfterErase) {
        *error = "error code 6203";
        return false;
    }
    if (mode == Mode::UnplugAfterErase) {
        device->unplug();
        *error = "the drive was removed";
        return false;
    }
    // 512 sectors are 262144 bytes, less than the sample photo.raw alone, so with RebuildSmall the
    // files of that tree cannot all go back.
    formatEmpty(*device, mode == Mode::RebuildSmall ? 512 : kVolumeSectors);
    return true;
}

namespace {

// Passes calls on to the real volume, but asks its owner first on reads and writes. It keeps a
// reference to the owner, which must outlive the volumes it has handed out.
class FaultyVolume : public mendline::IVolume {
public:
    FaultyVolume(std::unique_ptr<mendline::IVolume> inner, FaultyMounts& owner)
        : m_inner(std::move(inner)), m_owner(owner) {}
    bool list(std::vector<mendline::VolumeEntry>& out, std::string* error) override {
        return m_inner->list(out, error);
    }
    bool readFile(const std::string& path, const std::filesystem::path& to, mendline::FileFacts* facts,
                  std::string* error) override {
        if (!m_owner.before(FaultyMounts::Op::Read)) return fail(error);
        const bool read = m_inner->readFile(path, to, facts, error);
        if (read && m_owner.afterRead) {
            m_owner.afterRead(to);
            // The hook may have changed the copy, so its size is measured again and agrees with
            // the file. Whatever else is in `facts` stays as the real read gave it.
            if (facts) facts->size = std::filesystem::file_size(to);
        }
        return read;
    }
    bool makeFolder(const std::string& path, std::uint8_t attributes, std::string* error) override {
        return m_inner->makeFolder(path, attributes, error);
    }
    bool writeFile(const std::string& path, const std::filesystem::path& from, std::int64_t time,
                   std::uint8_t attributes, std::string* error) override {
        // The fault comes before the real write, so a failed write has not touched the volume
        // through this call.
        if (!m_owner.before(FaultyMounts::Op::Write)) return fail(error);
        return m_inner->writeFile(path, from, time, attributes, error);
    }
    std::optional<mendline::VolumeSpace> space(std::string* error) override { return m_inner->space(error); }
    std::optional<mendline::VolumeName> name(std::string* error) override { return m_inner->name(error); }
    bool sync(std::string* error) override { return m_inner->sync(error); }

private:
    static bool fail(std::string* error) {
        if (error) *error = "injected I/O error";
        return false;
    }
    std::unique_ptr<mendline::IVolume> m_inner;
    FaultyMounts& m_owner;
};

}  // namespace

std::vector<std::unique_ptr<mendline::IVolume>> FaultyMounts::mountAll(std::string* error) {
    ++mounts;
    auto volumes = inner.mountAll(error);
    for (auto& v : volumes) v = std::make_unique<FaultyVolume>(std::move(v), *this);
    return volumes;
}

std::vector<std::unique_ptr<mendline::IVolume>> FaultyMounts::mountAsFoundNow(std::string* error) {
    ++looks;
    // Runs before the real look, so a change that the hook makes to the drive is already there to
    // be found.
    if (beforeLook) beforeLook();
    auto volumes = inner.mountAsFoundNow(error);
    for (auto& v : volumes) v = std::make_unique<FaultyVolume>(std::move(v), *this);
    return volumes;
}

WatchedMounts::WatchedMounts(std::shared_ptr<sim::SimDevice> device)
    : inner(std::make_unique<mendline::SimMountService>(std::move(device))), faulty(*inner) {}

bool FaultyMounts::before(Op op) {
    // Calls are counted from 0 for each kind of operation, across all volumes of this object:
    // faultAt = 2 hits the third. The count goes on after the fault, so a retry passes. `fault`
    // decides the outcome: false makes the operation fail, true lets it go on after whatever the
    // hook did.
    const int n = calls[int(op)]++;
    if (op == faultOp && n == faultAt && fault) return fault();
    return true;
}

}  // namespace mendline_test
