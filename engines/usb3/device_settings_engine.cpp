// The engine's settings block from the slot's configuration, and the CD-ROM image.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "config/config_manager.h"
#include "engines/usb3/bad_block_sorting.h"
#include "platform/folder_handle.h"
#include "platform/path_resolver.h"

namespace usb3 {

namespace {

// Bytes of the files under a folder, as the pre-copy will need them: size >> 9, plus 2. The
// folder is walked as the pre-copy walks it: by descriptor, no link followed.
std::uint32_t folderSectors(const std::string& stored) {
    // An empty setting needs no sectors at all, so it returns here instead of getting the 2 extra
    // ones added below.
    if (stored.empty()) return 0;
    const std::uint64_t bytes = platform::bytesOfFilesUnder(platform::findPath(stored));
    // For 1000000 bytes in total, 1953 whole sectors plus 2 give 1955. The sum stays in 64 bits
    // and is capped before the cast, because a wrapped value would make a huge folder look small.
    return std::uint32_t(std::min<std::uint64_t>((bytes >> 9) + 2, 0xFFFFFFFFu));
}

}  // namespace

// Gathers the slot's settings into one SettingsInput and has buildDeviceSettings fill
// settingsArea_ and layout_ from it. cdromPass reads layout_, so this has to succeed before the
// CD-ROM image is written or verified. A configuration section that is absent leaves its fields at
// the defaults of SettingsInput, for example a lun01Ration of "100".
bool CBadBlockSorting::buildInfoBlock() {
    SettingsInput in;
    in.capacity = capacity_;
    if (config_) {
        if (auto* v = config_->getVendor()) {
            in.usbVid = v->getUsbVid();
            in.usbPid = v->getUsbPid();
            in.inquiryVendor = v->getInquiryVendor();
            in.inquiryRevision = v->getInquiryRevision();
            in.inquiryProduct = v->getInquiryProduct();
            in.usbManufacture = v->getUsbManufacture();
            in.usbProduct = v->getUsbProduct();
        }
        if (auto* m = config_->getMpBin()) {
            in.enableWp = m->getEnableWp();
            in.u2Power = m->getU2Power();
            in.u3Power = m->getU3Power();
            in.cluster32k = m->getCluster32K();
        }
        if (auto* led = config_->getLed()) {
            in.ledStrength = led->getStrength();
            in.ledIdle = led->getIdle();
        }
        if (auto* p = config_->getPartition()) {
            in.hidden = p->getHidden();
            in.cdrom = p->getCdrom();
            in.cdromOnly = p->getCdromOnly();
            in.cdromSize = p->getCdromSize();
            in.lun0WriteProtect = p->getLun0WriteProtect();
            // The pre-copy folder is walked only when LUN 0 is write protected; otherwise
            // precopySectors stays 0, even if a folder is configured.
            if (in.lun0WriteProtect != 0) in.precopySectors = folderSectors(p->getLun0Precopy());
            in.lun01Ration = p->getLun01Ration();
            in.lun0PrivateRation = p->getLun0PrivateRation();
            in.lun1PrivateRation = p->getLun1PrivateRation();
            in.lun0Type = p->getLun0Type();
            in.lun1Type = p->getLun1Type();
            in.lun0Password = p->getLun0Password();
            in.lun0Hint = p->getLun0Hint();
            in.lun1Password = p->getLun1Password();
            in.lun1Hint = p->getLun1Hint();
        }
    }
    in.variantA = variant_.version2;
    in.word192 = llf_.record.word(192);
    in.word200 = llf_.record.word(200);
    in.word204 = llf_.record.word(204);
    if (info_) {
        // Both texts are fixed-size fields that may fill their whole width without a terminating
        // zero, so the length is bounded by strnlen and not left to the string constructor.
        in.partName = std::string(info_->partName, strnlen(info_->partName, 32));
        in.configName = std::string(info_->versionText, strnlen(info_->versionText, 10));
    }
    in.creationTime = std::uint32_t(std::time(nullptr));
    std::string why;
    if (!buildDeviceSettings(in, settingsArea_, layout_, &why)) {
        log("Device settings refused: " + why + " -- usb:" + std::to_string(port_));
        return false;
    }
    return true;
}

namespace {
// 65536 bytes are 128 sectors, the most writeMemory and readMemory put into one command, so a
// chunk never needs more than one command each way.
constexpr std::size_t kIsoChunk = 65536;
}

// The image goes to the CD-ROM partition from its first sector; the last sector is padded with
// zeros. An image that is missing or larger than the partition fails the step.
bool CBadBlockSorting::cdromPass(bool write) {
    // A layout without a CD-ROM in its first record has nothing to write or compare, and the step
    // counts as passed.
    if (layout_.count == 0 || layout_.records[0].type != kPartitionCdrom) return true;
    const std::string stored = config_ && config_->getPartition() ? config_->getPartition()->getCdromIso() : "";
    // Opened as every file a setting names: never through another user's link, never waiting on a
    // FIFO, a regular file or nothing.
    std::string why = "no CDROM_ISO set";
    // With no image configured the descriptor stays empty and why keeps its initial text, which
    // the log line below then shows.
    const platform::Descriptor in = stored.empty() ? platform::Descriptor()
                                                   : platform::openFileAt(platform::findFromProgramFolder(stored), O_RDONLY, 0, &why, true);
    struct stat info {};
    if (!in || ::fstat(in.get(), &info) != 0) {
        log("CD-ROM image \"" + stored + "\" cannot be read (" + why +
            "): name a readable image in [PARTITION] CDROM_ISO -- usb:" + std::to_string(port_));
        return false;
    }
    const std::uint64_t size = std::uint64_t(info.st_size);
    // Sizes are compared in whole sectors, rounded up: an image of 2049 bytes takes 5 sectors. The
    // check comes before the first write, so an image that is too large leaves the partition
    // untouched.
    if ((size + 511) / 512 > layout_.records[0].publicSize) {
        log("CD-ROM image larger than CDROM_SIZE -- usb:" + std::to_string(port_));
        return false;
    }
    std::vector<std::uint8_t> chunk(kIsoChunk), back(kIsoChunk);
    for (std::uint64_t done = 0; done < size;) {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(size - done, kIsoChunk));
        const std::uint32_t sectors = std::uint32_t((n + 511) / 512);
        // Clearing the buffer before each read is what pads the last sector: without it, the tail
        // would hold bytes of the previous chunk.
        std::fill(chunk.begin(), chunk.end(), 0);
        for (std::size_t got = 0; got < n;) {
            const ssize_t r = ::read(in.get(), chunk.data() + got, n - got);
            // A read may return fewer bytes than asked or be interrupted by a signal, so the loop
            // goes on until the chunk is full.
            if (r < 0 && errno == EINTR) continue;
            // A result of 0 here means the file ended before the size fstat gave, so it has shrunk
            // since; that fails the step like a read error.
            if (r <= 0) return false;
            got += std::size_t(r);
        }
        // The division is exact, because every chunk before the last is a full 65536 bytes: the
        // second chunk starts at sector start + 128.
        const std::uint32_t sector = layout_.records[0].start + std::uint32_t(done / 512);
        if (write && !writeMemory(chunk.data(), sector, sectors)) return false;
        // The read-back and compare run in both modes, so a writing pass also proves each chunk
        // before going to the next. Whole sectors are compared, zero padding included.
        if (!readMemory(back.data(), sector, sectors)) return false;
        if (std::memcmp(chunk.data(), back.data(), std::size_t(sectors) * 512) != 0) return false;
        done += n;
    }
    return true;
}

bool CBadBlockSorting::writeCdromIso() { return cdromPass(true); }
bool CBadBlockSorting::verifyCdromIso() { return cdromPass(false); }

}  // namespace usb3
