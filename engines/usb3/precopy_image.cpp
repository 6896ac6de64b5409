// The pre-copy image: a raw copy of the start of a produced volume with the source folder laid
// into it, built once for a batch and written to every device.
//
// The image is kept beside a key of what it was built from: the volume's layout (its boot
// sector without the serial number, the master boot record in front of it, the hidden sectors)
// and the source tree (names, sizes, times and file identities: a change to a file's content
// changes its change time). An image whose key differs is rebuilt, so no device ever receives a
// file system made for another geometry or an older folder. It is built under a temporary
// name, synced and renamed, all under the image lock, which every process that reaches the
// folder shares; a reader opens it under the lock and keeps its handle, so a rebuild by another
// slot or station never changes what it reads.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/precopy_image_lock.h"
#include "config/config_manager.h"
#include "config/corvane_config_partition.h"
#include "config/crypto_md5.h"
#include "fat/sector_plan.h"
#include "fat/tree_writer.h"
#include "engines/usb3/pre_copy.h"
#include "platform/named_lock.h"
#include "platform/path_resolver.h"
#include "platform/shared_files.h"

namespace usb3 {

namespace {

constexpr const char* kImageKeyVersion = "arvolt-precopy-image 1";
// Four commands a transfer: larger pieces cost more to move through the page cache than they save.
constexpr std::size_t kTransferBytes = 256 * 1024;
// A key's temp whose writer died, taken for left over once unchanged this long.
constexpr std::chrono::seconds kLeftTempAge{60};

std::string hex(const std::uint8_t* p, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s.push_back(kDigits[p[i] >> 4]);
        s.push_back(kDigits[p[i] & 15]);
    }
    return s;
}

// One line per entry of the tree, in name order, each reached as the copy reaches it.
void describeTree(const platform::FolderHandle& folder, const std::string& relative, std::ostringstream& out,
                  int depth) {
    std::vector<std::string> names;
    if (const auto entries = folder.list()) {
        for (const auto& e : *entries) names.push_back(e.name);
    } else {
        out << "unlisted " << relative << '\n';
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const std::string rel = relative + "/" + name;
        struct stat st {};
        if (!fat::lookAtSource(folder, name, st, nullptr)) {
            out << "unreadable " << rel << '\n';
            continue;
        }
        out << (S_ISDIR(st.st_mode) ? 'd' : 'f') << ' ' << rel << '\0' << st.st_size << ' ' << st.st_mode << ' '
            << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec << ' ' << st.st_ctim.tv_sec << '.' << st.st_ctim.tv_nsec
            << ' ' << st.st_dev << ':' << st.st_ino << '\n';
        // A folder linked into itself is refused by the copy; its description stops here.
        if (S_ISDIR(st.st_mode) && depth < 256)
            if (const auto below = fat::openSourceFolder(folder, name, nullptr))
                describeTree(below, rel, out, depth + 1);
    }
}

// The key's text, read through the image folder's descriptor (a link or FIFO there is no key).
bool readKey(const platform::FolderHandle& folder, const std::string& name, std::string& text) {
    const platform::Descriptor f = folder.openFile(name, O_RDONLY);
    if (!f) return false;
    char buffer[256];
    text.clear();
    for (;;) {
        const ssize_t n = ::read(f.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buffer, std::size_t(n));
        if (text.size() > 4096) return false;
    }
}

// Writes the key durably beside the image: a temp of its own, synced, renamed, the folder synced.
bool writeKey(const platform::FolderHandle& folder, const std::string& name, const std::string& text) {
    return platform::replaceFile(
               folder, name, text,
               [](int fd, const platform::FolderHandle& at, const std::string& target) {
                   return platform::keepWhoMayUse(fd, at, target);
               },
               kLeftTempAge) &&
           folder.sync();
}

bool allZero(const std::uint8_t* p, std::size_t n) {
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

// The image file written behind: every so many bytes the disk is set to work on what has been
// written so far. Without it the whole image waits in memory, the final sync waits for all of
// it, and the system holds back every other writer (the device's own transfers included)
// meanwhile.
class WriteBehindFile : public fat::SectorDevice {
public:
    explicit WriteBehindFile(fat::FileSectorDevice& file) : file_(file) {}
    bool readSectors(std::uint64_t lba, std::uint32_t count, void* buffer) override {
        return file_.readSectors(lba, count, buffer);
    }
    bool writeSectors(std::uint64_t lba, std::uint32_t count, const void* buffer) override {
        if (!file_.writeSectors(lba, count, buffer)) return false;
        pending_ += std::uint64_t(count) * fat::kSectorSize;
        if (pending_ >= kWindow) {
            // Only a start: the writes go on while the disk works; a failure shows at the sync.
            ::sync_file_range(file_.descriptor(), 0, 0, SYNC_FILE_RANGE_WRITE);
            pending_ = 0;
        }
        return true;
    }
    std::uint64_t sectorCount() const override { return file_.sectorCount(); }

private:
    static constexpr std::uint64_t kWindow = 32ull << 20;
    fat::FileSectorDevice& file_;
    std::uint64_t pending_ = 0;
};

}  // namespace

TPreCopyVolume::Image::~Image() {
    if (fd >= 0) ::close(fd);
}

namespace {

std::filesystem::path keyPathOf(const std::filesystem::path& image) {
    std::filesystem::path key = image;
    key.replace_extension(".key");
    return key;
}

}  // namespace

std::unique_ptr<TPreCopyVolume::Image> TPreCopyVolume::imageFor(const std::filesystem::path& source,
                                                                const FATInfo& info, const TArvoltFat32Layout* own,
                                                                const std::string& label, bool mayBuild,
                                                                int* failure, std::string* why) {
    *failure = precopy::kImageNotBuilt;
    // Where the boot area comes from: this writer's own layout, or the device itself.
    fat::SectorPlan plan;
    std::unique_ptr<fat::SectorDevice> planDevice;
    fat::OffsetSectorDevice onDevice(device(), info.partitionStart);
    fat::SectorDevice* bootArea = &onDevice;
    if (own) {
        plan = own->plan();
        planDevice = std::make_unique<fat::PlanSectorDevice>(plan);
        bootArea = planDevice.get();
    }
    FATInfo geometry = info;
    std::uint8_t boot[fat::kSectorSize], front[fat::kSectorSize] = {};
    if (!bootArea->readSectors(info.bootOffset, 1, boot) ||
        (info.bootOffset != 0 && !bootArea->readSectors(0, 1, front))) {
        if (why) *why = "the boot area cannot be read";
        return nullptr;
    }
    if (!parseBootSector(geometry, boot, info.partitionStart, why)) return nullptr;

    std::ostringstream text;
    std::uint8_t masked[fat::kSectorSize];
    std::memcpy(masked, boot, sizeof masked);
    std::memset(masked + 67, 0, 4);  // the volume serial may differ from device to device
    text << kImageKeyVersion << '\n'
         << "offset " << info.bootOffset << '\n'
         << "boot " << hex(masked, sizeof masked) << '\n'
         << "front " << hex(front, sizeof front) << '\n'
         << "label " << label << '\n';
    if (const auto top = platform::FolderHandle::open(source)) describeTree(top, "", text, 0);
    const std::string key = TCryptoMd5::digestOf(text.str());
    if (key.empty()) {
        if (why) *why = "the image key cannot be computed";
        return nullptr;
    }

    // The image folder is shared by the drive root's group: everything in it is done through
    // the folder's descriptor, so a link or FIFO another member puts there leads nowhere.
    const std::filesystem::path image = imagePath();
    const std::string imageName = image.filename().string();
    const std::string keyName = keyPathOf(image).filename().string();
    const std::string partName = imageName + ".part";
    auto result = std::make_unique<Image>();
    try {
        const auto lock = precopyImageLock();
        std::lock_guard guard(*lock);
        std::string folderWhy;
        const platform::FolderHandle folder = platform::FolderHandle::open(image.parent_path(), &folderWhy);
        std::string stored;
        if (folder && readKey(folder, keyName, stored) && stored == key) {
            platform::Descriptor kept = folder.openFile(imageName, O_RDONLY);
            struct stat st {};
            if (kept && ::fstat(kept.get(), &st) == 0) {
                result->fd = kept.release();
                result->bytes = std::uint64_t(st.st_size);
                return result;
            }
        }
        if (!mayBuild) {
            if (why) *why = "no pre-copy image of this folder for this volume, and none may be built from it";
            return nullptr;
        }
        if (!folder) {
            *failure = precopy::kImageNotCreated;
            if (why) *why = "Create Image File :Fail !!! " + folderWhy;
            return nullptr;
        }
        // Build: the old key goes first, so a build cut short never pairs with it. Whatever
        // stands at the temporary name goes too: the image is made new there, never written
        // into a file that has another name as well.
        folder.unlink(keyName);
        folder.unlink(partName);
        platform::Descriptor out = folder.openFile(partName, O_RDWR | O_CREAT | O_EXCL, 0666);
        if (!out) {
            *failure = precopy::kImageNotCreated;
            if (why) *why = "Create Image File :Fail !!! " + folder.refusal(partName, errno);
            return nullptr;
        }
        auto fail = [&](const std::string& text) {
            folder.unlink(partName);
            if (why) *why = text;
            return nullptr;
        };
        // What is read later is the file built here, whatever stands at its name by then.
        platform::Descriptor built(::fcntl(out.get(), F_DUPFD_CLOEXEC, 0));
        if (!built) return fail("the image cannot be opened: " + std::string(std::strerror(errno)));
        const std::uint64_t regionSectors = std::uint64_t(info.bootOffset) + geometry.volume.totalSectors;
        fat::FileSectorDevice file(out.release(), regionSectors, folder.pathOf(partName));
        WriteBehindFile behind(file);
        // WriteFATInfoToImgFile: the sectors up to the end of the FATs and the root cluster;
        // zero runs stay holes of the new file.
        std::vector<std::uint8_t> chunk(128 * fat::kSectorSize);
        for (std::uint64_t at = 0; at < geometry.bootAreaSectors(); at += 128) {
            const std::uint32_t n = std::uint32_t(std::min<std::uint64_t>(128, geometry.bootAreaSectors() - at));
            if (!bootArea->readSectors(at, n, chunk.data()))
                return fail("WriteFATInfoToImgFile():Fail !!! reading sector " + std::to_string(at));
            if (!allZero(chunk.data(), std::size_t(n) * fat::kSectorSize) && !behind.writeSectors(at, n, chunk.data()))
                return fail("WriteFATInfoToImgFile():Fail !!! writing the image");
        }
        fat::OffsetSectorDevice volume(behind, info.bootOffset);
        fat::Fat32TreeWriter writer(volume, geometry.volume);
        std::string problem;
        if (!writer.copyFolder(source, &problem)) return fail("FnCopyDir():Fail !!! " + problem);
        const std::uint64_t end =
            (std::uint64_t(info.bootOffset) + geometry.volume.clusterSector(writer.nextFreeCluster())) *
            fat::kSectorSize;
        if (::ftruncate(file.descriptor(), off_t(end)) != 0 || !file.sync())
            return fail("the image cannot be written: " + std::string(std::strerror(errno)));
        // Any user of the image folder's group builds the next image over it.
        if (!platform::keepWhoMayUse(file.descriptor(), folder, imageName))
            return fail("the image's mode cannot be set: " + std::string(std::strerror(errno)));
        if (!folder.rename(partName, folder, imageName) || !writeKey(folder, keyName, key))
            return fail("the image cannot be put in place: " + std::string(std::strerror(errno)));
        log(1, "pre-copy image built: " + std::to_string(writer.filesCopied()) + " files, " +
                   std::to_string(writer.foldersCopied()) + " folders, " + std::to_string(end) + " bytes");
        result->fd = built.release();
        result->bytes = end;
        return result;
    } catch (const std::exception& e) {
        if (why) *why = std::string("the image lock cannot be taken: ") + e.what();
        return nullptr;
    }
}

bool TPreCopyVolume::WriteImgToUFD(Image& image, std::uint32_t partitionStart, std::string* why) {
    std::vector<std::uint8_t> buffer(kTransferBytes);
    for (std::uint64_t at = 0; at < image.bytes;) {
        const std::size_t want = std::size_t(std::min<std::uint64_t>(buffer.size(), image.bytes - at));
        const ssize_t n = ::pread(image.fd, buffer.data(), want, off_t(at));
        if (n != ssize_t(want)) {
            if (why) *why = "the image cannot be read";
            return false;
        }
        const std::uint32_t sectors = std::uint32_t((want + fat::kSectorSize - 1) / fat::kSectorSize);
        std::memset(buffer.data() + want, 0, std::size_t(sectors) * fat::kSectorSize - want);
        if (!device().writeSectors(partitionStart + at / fat::kSectorSize, sectors, buffer.data())) {
            if (why) *why = "writing sector " + std::to_string(partitionStart + at / fat::kSectorSize) + " failed";
            return false;
        }
        at += want;
    }
    return true;
}

bool TPreCopyVolume::CheckPreCopyImg(Image& image, std::uint32_t partitionStart, std::string* why) {
    std::vector<std::uint8_t> expected(kTransferBytes), actual(kTransferBytes);
    for (std::uint64_t at = 0; at < image.bytes;) {
        const std::size_t want = std::size_t(std::min<std::uint64_t>(expected.size(), image.bytes - at));
        if (::pread(image.fd, expected.data(), want, off_t(at)) != ssize_t(want)) {
            if (why) *why = "the image cannot be read";
            return false;
        }
        const std::uint32_t sectors = std::uint32_t((want + fat::kSectorSize - 1) / fat::kSectorSize);
        const std::uint64_t lba = partitionStart + at / fat::kSectorSize;
        if (!device().readSectors(lba, sectors, actual.data())) {
            if (why) *why = "reading sector " + std::to_string(lba) + " failed";
            return false;
        }
        if (std::memcmp(expected.data(), actual.data(), want) != 0) {
            std::size_t i = 0;
            while (expected[i] == actual[i]) ++i;
            if (why) *why = "sector " + std::to_string(lba + i / fat::kSectorSize) + " differs from the image";
            return false;
        }
        at += want;
    }
    return true;
}

bool TPreCopyVolume::ownLayoutFor(const FATInfo& info, const std::string& label, std::uint32_t regionSectors,
                                  TArvoltFat32Layout& layout, std::string* why) {
    fat::ShortName name;
    bool empty = false;
    return fat::normalizeVolumeLabel(label, name, empty, why) &&
           layoutArvoltFat32(regionSectors, info.bootOffset, cluster32k(), name, !empty, layout, why);
}

bool TPreCopyVolume::DoPreCopy(const std::string& folder, std::uint32_t partitionStart, std::uint32_t bootOffset,
                               const std::string& label, std::uint32_t regionSectors) {
    TCorvaneConfigPartition* partition = config_ ? config_->getPartition() : nullptr;
    if (!partition) {
        log(3, "pre-copy: no configuration");
        return false;
    }
    if (!partition->getLun0PrecopyEn()) return true;
    const std::filesystem::path source = folder.empty() ? defaultSourceFolder() : platform::findPath(folder);
    std::error_code ec;
    if (!std::filesystem::is_directory(source, ec)) {
        log(3, "pre-copy: the folder " + source.string() + " does not exist (or is no folder)");
        return false;
    }
    FATInfo info;
    std::string why;
    bool readFailed = false;
    if (!readVolume(partitionStart, bootOffset, info, &why, &readFailed)) {
        log(3, readFailed ? "pre-copy: " + why : "pre-copy: the volume is not FAT32 (" + why + "): nothing copied");
        return false;
    }
    if (!partition->getLun0PrecopyImgEn()) {
        log(1, "pre-copy: image mode is off, nothing copied");
        return true;
    }
    TArvoltFat32Layout layout;
    if (regionSectors != 0) {
        if (!ownLayoutFor(info, label, regionSectors, layout, &why)) {
            log(3, "pre-copy: " + why);
            return false;
        }
        std::uint8_t boot[fat::kSectorSize];
        const fat::Sector expected = layout.bootSector();
        if (!device().readSectors(info.bootLba(), 1, boot) || !std::equal(expected.begin(), expected.end(), boot)) {
            log(3, "pre-copy: the device does not hold the volume just formatted");
            return false;
        }
    }
    int failure = 0;
    auto image = imageFor(source, info, regionSectors != 0 ? &layout : nullptr, label, true, &failure, &why);
    if (!image) {
        log(3, why);
        return false;
    }
    if (!WriteImgToUFD(*image, partitionStart, &why)) {
        log(3, "WriteImgToUFD():Fail !!! " + why);
        return false;
    }
    if (!CheckPreCopyImg(*image, partitionStart, &why)) {
        log(3, "CheckPreCopyImg():Fail !!! " + why);
        return false;
    }
    return true;
}

}  // namespace usb3
