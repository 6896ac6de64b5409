/*
 * Lays FAT32 volumes on the data partitions of a card and checks them afterwards, with one shared
 * walk over the partition records behind both jobs. The walk readies the volume object with the
 * engine's configuration, device, capacity and port, then hands each data partition with its label
 * and hidden sector count to a step. A step adds its outcome to a common flag, or answers a result
 * that ends the walk. The rest adapts the card run's engine to the interface the walk needs, and
 * handles a leading CD-ROM partition.
 */
#include "engines/usb3/fat32_step.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/system_logger.h"
#include "config/config_manager.h"
#include "config/corvane_config_mp_bin.h"
#include "config/corvane_config_partition.h"
#include "engines/usb3/card_exports.h"
#include "engines/usb3/format_ex.h"

namespace usb3 {

namespace {

constexpr std::uint32_t kFormatExClusterSize = 0x8000;
// Hidden sectors in front of the boot sector when ENABLE_MBR is set; without it the volumes start
// at the first sector of their area.
constexpr std::uint32_t kMbrBootOffset = 128;

struct Settings {
    std::string lun0Label, lun1Label, precopyFolder, publicFs;
    bool enableMbr = false, publicByFormatEx = false, precopyEnabled = false;
};

// Returns before the first assignment when the configuration or either part is missing, so s holds
// its defaults or a full set.
bool readSettings(TConfigManager* config, Settings& s) {
    if (!config || !config->getPartition() || !config->getMpBin()) return false;
    const TCorvaneConfigPartition& p = *config->getPartition();
    s.lun0Label = p.getLun0Label();
    s.lun1Label = p.getLun1Label();
    s.precopyFolder = p.getLun0Precopy();
    s.publicFs = p.getLun0PublicFs();
    s.publicByFormatEx = p.getLun0PublicExfat();
    s.precopyEnabled = p.getLun0PrecopyEn();
    s.enableMbr = config->getMpBin()->getEnableMbr() != 0;
    return true;
}

void logFailure(const char* text) { TSystemLogger::instance().log(3, "FormatFat32_WithPreCopy", 0, text); }

// One data partition as the walk hands it to a step.
struct DataPartition {
    // Counts skipped records too, while dataIndex counts data partitions only. If record 0 is no
    // data partition, the first data partition has pos 1 and dataIndex 0: it gets the pre-copy but
    // not the operating system's formatter.
    std::size_t pos;  // record index
    int dataIndex;
    // This and the label refer to locals of the walk, so a step must not keep them after it
    // returns.
    const PartitionRecord& record;
    const std::string& label;
    std::uint32_t mbrOffset;  // hidden sectors of this writer's volumes
};

// Calls `step` for each data partition in record order; a step that answers a result ends the
// walk with it. False (logged) when the engine gives no configuration or device.
template <class Step>
std::optional<bool> walkDataPartitions(IFat32StepEngine& engine, TPreCopyVolume& volume, Settings& s, Step step) {
    // The steps dereference the device without a check of their own, so a null one must be stopped
    // here.
    if (!readSettings(engine.configuration(), s) || !engine.device()) {
        logFailure("FAT32 step: no configuration or device");
        return false;
    }
    volume.setConfig(engine.configuration());
    volume.sectorAccess().setScsiIo(engine.device());
    volume.sectorAccess().setCapacity(engine.capacity());
    volume.setPort(engine.port());
    std::string label;
    int dataIndex = 0;
    // One copy serves the whole walk, so the references given to the steps stay valid even when a
    // step restarts the controller.
    const std::vector<PartitionRecord> records = engine.partitionRecords();
    for (std::size_t pos = 0; pos < records.size(); ++pos) {
        if (!isDataPartition(records[pos])) continue;
        // Data partition 0 takes LUN0's label, 1 LUN1's, a later one the label before it.
        if (dataIndex == 0) label = s.lun0Label;
        if (dataIndex == 1) label = s.lun1Label;
        if (const std::optional<bool> end =
                step(DataPartition{pos, dataIndex, records[pos], label, s.enableMbr ? kMbrBootOffset : 0u}))
            return end;
        ++dataIndex;
    }
    return std::nullopt;
}

}  // namespace

// Each call below stands to the left of "&& ok", so it still runs after an earlier failure and the
// failure is kept.
bool FormatFat32_WithPreCopy(IFat32StepEngine& engine) {
    TPreCopyVolume volume;
    Settings s;
    bool ok = true;
    const auto end = walkDataPartitions(engine, volume, s, [&](const DataPartition& p) -> std::optional<bool> {
        const PartitionRecord& r = p.record;
        std::uint32_t bootOffset = p.mbrOffset;
        std::uint32_t ownRegion = r.publicSize;  // the region's size when this writer laid the volume down
        std::uint32_t left = 0;
        if (s.publicByFormatEx && p.pos == 0) {
            ok = engine.restartController() && ok;
            std::string why;
            std::uint32_t offset = 0;
            if (!FormatVolume_ByFormatEx(*engine.device(), p.label, s.publicFs, kFormatExClusterSize, &offset, &why)) {
                logFailure(("FAT32 step: " + why).c_str());
                ok = false;
            }
            // Done after a failed format too, since the restart above has already taken place.
            engine.setDiskRegisters(true, false);
            // The pre-copy finds the volume where the formatter put it, whatever ENABLE_MBR says.
            bootOffset = offset;
            // Zero tells the pre-copy that the volume is not of this writer's layout.
            ownRegion = 0;
        } else {
            ok = volume.format(p.label, 2, r.start, r.publicSize, &left, bootOffset) && ok;
        }
        // The private area follows the public one directly: start 0 with 1000000 public sectors
        // puts it at 1000000. It takes p.mbrOffset, because bootOffset may be the formatter's own
        // choice for the public volume.
        if (r.privateSize != 0)
            ok = volume.format(p.label, 2, r.start + r.publicSize, r.privateSize, &left, p.mbrOffset) && ok;
        if (!s.precopyFolder.empty() && s.precopyEnabled && p.dataIndex == 0)
            ok = volume.DoPreCopy(s.precopyFolder, r.start, bootOffset, p.label, ownRegion) && ok;
        return std::nullopt;  // a failure does not stop the walk
    });
    // The steps here answer no result, so end holds a value only when the walk could not start,
    // and that value is false.
    return end.value_or(true) && ok;
}

// The code is cleared first, so the caller reads 0 when the walk cannot start or meets no data
// partition.
bool CheckFat32_AndPreCopy(IFat32StepEngine& engine, int* preCopyCode) {
    if (preCopyCode) *preCopyCode = 0;
    TPreCopyVolume volume;
    Settings s;
    bool ok = true;
    const auto end = walkDataPartitions(engine, volume, s, [&](const DataPartition& p) -> std::optional<bool> {
        const PartitionRecord& r = p.record;
        const bool byFormatEx = s.publicByFormatEx && p.pos == 0;
        std::uint32_t left = 0;
        if (p.dataIndex == 0) {
            // The offset found while formatting is not handed over to the check, so it is looked
            // up again through the sector access.
            const std::uint32_t bootOffset = byFormatEx ? volumeOffsetOf(volume.sectorAccess(), r.start) : p.mbrOffset;
            const int code =
                volume.CheckPreCopy(s.precopyFolder, r.start, bootOffset, p.label, byFormatEx ? 0 : r.publicSize);
            if (preCopyCode) *preCopyCode = code;
            // Ends the walk with success: neither this partition's private area nor later
            // partitions go through verifyFormat.
            if (code == precopy::kMatched) return true;
            if (code == precopy::kCompareFailed || code == precopy::kNotEmpty || code == precopy::kImageNotBuilt ||
                code == precopy::kBootUnreadable)
                return false;
        }
        // The formatter's volume is left out, as this writer did not lay it down; its private area
        // is still verified below.
        if (!byFormatEx) ok = volume.verifyFormat(p.label, 2, r.start, r.publicSize, &left, p.mbrOffset) && ok;
        if (r.privateSize != 0)
            ok = volume.verifyFormat(p.label, 2, r.start + r.publicSize, r.privateSize, &left, p.mbrOffset) && ok;
        return std::nullopt;
    });
    return end.value_or(true) && ok;
}

namespace {

// The step's view of a card run's engine.
class EngineOfRun : public IFat32StepEngine {
public:
    // Owns neither the engine nor the device; both must outlive this object.
    EngineOfRun(CBadBlockSorting& engine, TScsiIo* device) : engine_(engine), device_(device) {}
    std::vector<PartitionRecord> partitionRecords() override {
        int count = 0;
        const std::uint8_t* bytes = engine_.getIdRecord(count);
        // The clamp bounds the copy below: a negative count gives no records, and one above 3
        // gives 3.
        std::vector<PartitionRecord> records(std::size_t(std::clamp(count, 0, 3)));
        if (!records.empty()) std::memcpy(records.data(), bytes, records.size() * sizeof(PartitionRecord));
        return records;
    }
    TConfigManager* configuration() override { return engine_.getConfig(); }
    TScsiIo* device() override { return device_; }
    std::uint32_t capacity() override { return engine_.capacity(); }
    int port() override { return engine_.usbIndex(); }
    bool restartController() override { return engine_.restartController(); }
    void setDiskRegisters(bool setControl, bool clearBit9) override {
        SetDiskRegisters(setControl, clearBit9, engine_);
    }

private:
    CBadBlockSorting& engine_;
    TScsiIo* device_;
};

// The count is tested before the bytes are touched; the record is copied out rather than cast, so
// the buffer's alignment does not matter.
bool firstIsCdrom(CBadBlockSorting& engine) {
    int count = 0;
    const std::uint8_t* bytes = engine.getIdRecord(count);
    if (count < 1) return false;
    PartitionRecord first;
    std::memcpy(&first, bytes, sizeof first);
    return first.type == kPartitionCdrom && first.publicSize > 0;
}

}  // namespace

bool FormatFat32_WithPreCopy(CBadBlockSorting& engine, TScsiIo* device) {
    EngineOfRun run(engine, device);
    return FormatFat32_WithPreCopy(run);
}

bool CheckFat32_AndPreCopy(CBadBlockSorting& engine, TScsiIo* device, int* preCopyCode) {
    EngineOfRun run(engine, device);
    return CheckFat32_AndPreCopy(run, preCopyCode);
}

// The image is written only when the first test finds a CD-ROM partition; otherwise the short
// circuit gives true.
bool WriteCdromIfPresent(CBadBlockSorting& engine) { return !firstIsCdrom(engine) || engine.writeCdromIso(); }
bool VerifyCdromIfPresent(CBadBlockSorting& engine) { return !firstIsCdrom(engine) || engine.verifyCdromIso(); }

}  // namespace usb3
