#pragma once
// The USB 3.0 engine's FAT32 volumes: the format of a region (and its check), the pre-copy of
// a folder of this PC through an image that every device of a batch receives, and the check
// of a produced device against that image.
//
// The volume never passes through the operating system: sectors go out with the engine's
// vendor sector commands (TSectorAccess), or through any other sector device a caller sets.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "fat/fat32_volume.h"
#include "fat/sector_device.h"
#include "engines/usb3/fat32_layout.h"

class TScsiIo;
class TConfigManager;

namespace usb3 {

// The device's logical sectors through the vendor memory commands (D8 08 writes, D8 07 reads,
// at most 128 sectors a command). A command counts only when the device answered GOOD with all
// its data.
class TSectorAccess : public fat::SectorDevice {
public:
    static constexpr std::uint32_t kMaxSectorsPerCommand = 128;

    void setScsiIo(TScsiIo* io) { io_ = io; }
    TScsiIo* scsiIo() const { return io_; }
    // The device's capacity in sectors when the engine knows it (0: unknown); nothing is
    // written or read past it.
    void setCapacity(std::uint64_t sectors) { capacity_ = sectors; }

    bool readSectors(std::uint64_t lba, std::uint32_t count, void* buffer) override;
    bool writeSectors(std::uint64_t lba, std::uint32_t count, const void* buffer) override;
    std::uint64_t sectorCount() const override { return capacity_; }

private:
    bool transfer(std::uint8_t sub, std::uint64_t lba, std::uint32_t count, std::uint8_t* data);

    TScsiIo* io_ = nullptr;
    std::uint64_t capacity_ = 0;
};

// The geometry of a device's volume as its boot sector gives it, placed on the device.
struct FATInfo {
    fat::Fat32Volume volume;
    std::uint32_t partitionStart = 0;  // first sector of the region (the image's origin)
    std::uint32_t bootOffset = 0;      // sectors between the region start and the boot sector

    std::uint64_t bootLba() const { return std::uint64_t(partitionStart) + bootOffset; }
    std::uint64_t fat1Lba() const { return bootLba() + volume.fatStart(0); }
    std::uint64_t dataAreaLba() const { return bootLba() + volume.firstDataSector(); }
    // Sectors from the region start to the end of the FATs plus the root cluster.
    std::uint64_t bootAreaSectors() const {
        return std::uint64_t(bootOffset) + volume.firstDataSector() + volume.sectorsPerCluster;
    }
};

// Results of the pre-copy check.
namespace precopy {
inline constexpr int kMatched = 0x206;        // the device holds exactly the image
inline constexpr int kEmpty = 0x205;          // pre-copy off and the volume empty
inline constexpr int kNotChecked = 0x207;     // nothing could be compared: the format check decides
inline constexpr int kBootUnreadable = 0x1FA;
inline constexpr int kNotEmpty = 0x6301;      // pre-copy off but the volume holds something
inline constexpr int kCompareFailed = 0x6302;
inline constexpr int kSourceMissing = 0x6303;
inline constexpr int kImageNotBuilt = 0x6304;
inline constexpr int kImageNotCreated = 0x6306;
}  // namespace precopy

class TPreCopyVolume {
public:
    TPreCopyVolume();
    ~TPreCopyVolume();
    TPreCopyVolume(const TPreCopyVolume&) = delete;
    TPreCopyVolume& operator=(const TPreCopyVolume&) = delete;

    void setConfig(TConfigManager* config) { config_ = config; }
    TSectorAccess& sectorAccess() { return access_; }
    // Another sector device instead of the vendor commands (an image, a test store).
    void setDevice(fat::SectorDevice* device) { device_ = device ? device : &access_; }
    // The production port for the log lines (" -- usb:%02X").
    void setPort(int port) { port_ = port; }

    // Lays a FAT32 volume onto the region [start, start + sectors) with `bootOffset` hidden
    // sectors (0, or 128 behind a master boot record), reads the whole pass back and compares
    // it. `kind` must be 2 (FAT32). *sectorsLeft: the region's sectors past the first pass.
    bool format(const std::string& label, int kind, std::uint32_t start, std::uint32_t sectors,
                std::uint32_t* sectorsLeft, std::uint32_t bootOffset);
    // The same layout compared with the device (label sector, region start, boot sector,
    // FSInfo); nothing written.
    bool verifyFormat(const std::string& label, int kind, std::uint32_t start, std::uint32_t sectors,
                      std::uint32_t* sectorsLeft, std::uint32_t bootOffset);

    // Puts the folder onto the formatted volume at `partitionStart` (+ `bootOffset`) through the
    // shared image. `regionSectors`: the region's size when format() laid the volume down here
    // (the image's boot area is then this writer's own layout); 0 for a volume another
    // formatter made (the boot area is copied from the device).
    bool DoPreCopy(const std::string& folder, std::uint32_t partitionStart, std::uint32_t bootOffset,
                   const std::string& label, std::uint32_t regionSectors = 0);
    // Checks the device against the pre-copy settings; one of the precopy:: results. With
    // `regionSectors` the reference is built from this writer's layout and the folder, never
    // from the device under check.
    int CheckPreCopy(const std::string& folder, std::uint32_t partitionStart, std::uint32_t bootOffset,
                     const std::string& label, std::uint32_t regionSectors = 0);

    // Reads and checks the boot sector of the volume described by `info` (boot offset preset).
    bool parseBootSector(FATInfo& info, const std::uint8_t* bootSector, std::uint32_t partitionStart,
                         std::string* why = nullptr);
    // FAT entry 0 is F8 FF FF 0F, entry 2 ends the root's chain, and the root cluster holds
    // nothing but a volume label.
    bool checkFatEmpty(const FATInfo& info);

    // What format() laid down last.
    const TArvoltFat32Layout& layout() const { return layout_; }
    std::uint32_t hiddenSectors() const { return layout_.hiddenSectors; }
    std::uint32_t fatSize() const { return layout_.fatSize; }
    std::uint32_t dataOffset() const { return layout_.dataOffset(); }
    std::uint8_t sectorsPerCluster() const { return layout_.sectorsPerCluster; }
    std::uint32_t clusterCount() const { return layout_.clusterCount; }

    // "C:\Cor-Image\Image.bin" and "C:\Cor-File" as paths of this machine.
    static std::filesystem::path imagePath();
    static std::filesystem::path defaultSourceFolder();

private:
    // The image opened for reading under the lock: a rebuild by another slot never changes it.
    struct Image {
        int fd = -1;
        std::uint64_t bytes = 0;
        Image() = default;
        Image(const Image&) = delete;
        Image& operator=(const Image&) = delete;
        ~Image();
    };

    fat::SectorDevice& device() { return *device_; }
    bool planLayout(const std::string& label, int kind, std::uint32_t sectors, std::uint32_t bootOffset,
                    TArvoltFat32Layout& layout);
    bool readVolume(std::uint32_t partitionStart, std::uint32_t bootOffset, FATInfo& info, std::string* why,
                    bool* readFailed);
    bool ownLayoutFor(const FATInfo& info, const std::string& label, std::uint32_t regionSectors,
                      TArvoltFat32Layout& layout, std::string* why);
    // The image for this source and layout, built under the image lock when missing or stale.
    std::unique_ptr<Image> imageFor(const std::filesystem::path& source, const FATInfo& info,
                                    const TArvoltFat32Layout* own, const std::string& label, bool mayBuild,
                                    int* failure, std::string* why);
    bool WriteImgToUFD(Image& image, std::uint32_t partitionStart, std::string* why);
    bool CheckPreCopyImg(Image& image, std::uint32_t partitionStart, std::string* why);
    bool cluster32k() const;
    void log(int level, const std::string& text) const;

    TConfigManager* config_ = nullptr;
    TSectorAccess access_;
    fat::SectorDevice* device_ = &access_;
    int port_ = 0;
    TArvoltFat32Layout layout_;
};

}  // namespace usb3
