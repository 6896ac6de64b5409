// The engine's settings block from the slot's configuration, and the CD-ROM image.
#include <cstring>
#include <ctime>
#include <fstream>

#include "config/config_manager.h"
#include "engines/usb3/bad_block_sorting.h"
#include "platform/path_resolver.h"
#include "platform/program_folder.h"

namespace usb3 {

namespace {

// Bytes of the files under a folder, as the pre-copy will need them: size >> 9, plus 2.
std::uint32_t folderSectors(const std::string& stored) {
    if (stored.empty()) return 0;
    std::error_code ec;
    std::uint64_t bytes = 0;
    const std::filesystem::path folder = platform::findPath(stored);
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec); !ec && it != std::filesystem::end(it);
         it.increment(ec)) {
        if (it->is_regular_file(ec)) bytes += it->file_size(ec);
    }
    return std::uint32_t(std::min<std::uint64_t>((bytes >> 9) + 2, 0xFFFFFFFFu));
}

std::filesystem::path isoPath(const std::string& stored) {
    const std::filesystem::path resolved = platform::resolvePath(stored);
    if (resolved.is_absolute()) return platform::findPath(stored);
    return platform::findPath((platform::programFolder() / resolved).string());
}

}  // namespace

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
constexpr std::size_t kIsoChunk = 65536;
}

// The image goes to the CD-ROM partition from its first sector; the last sector is padded with
// zeros. An image that is missing or larger than the partition fails the step.
bool CBadBlockSorting::cdromPass(bool write) {
    if (layout_.count == 0 || layout_.records[0].type != kPartitionCdrom) return true;
    const std::string stored = config_ && config_->getPartition() ? config_->getPartition()->getCdromIso() : "";
    const std::filesystem::path path = isoPath(stored);
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    const std::uint64_t size = stored.empty() ? 0 : std::filesystem::file_size(path, ec);
    if (stored.empty() || !in || ec) {
        log("CD-ROM image \"" + stored + "\" cannot be read -- usb:" + std::to_string(port_));
        return false;
    }
    if ((size + 511) / 512 > layout_.records[0].publicSize) {
        log("CD-ROM image larger than CDROM_SIZE -- usb:" + std::to_string(port_));
        return false;
    }
    std::vector<std::uint8_t> chunk(kIsoChunk), back(kIsoChunk);
    for (std::uint64_t done = 0; done < size;) {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(size - done, kIsoChunk));
        const std::uint32_t sectors = std::uint32_t((n + 511) / 512);
        std::fill(chunk.begin(), chunk.end(), 0);
        if (!in.read(reinterpret_cast<char*>(chunk.data()), std::streamsize(n))) return false;
        const std::uint32_t sector = layout_.records[0].start + std::uint32_t(done / 512);
        if (write && !writeMemory(chunk.data(), sector, sectors)) return false;
        if (!readMemory(back.data(), sector, sectors)) return false;
        if (std::memcmp(chunk.data(), back.data(), std::size_t(sectors) * 512) != 0) return false;
        done += n;
    }
    return true;
}

bool CBadBlockSorting::writeCdromIso() { return cdromPass(true); }
bool CBadBlockSorting::verifyCdromIso() { return cdromPass(false); }

}  // namespace usb3
