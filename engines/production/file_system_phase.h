#pragma once
// The file-system phase of the CV4416A pipeline: the capacity the firmware offers (bounded by
// what the system block records), the configuration's capacity rule, the super-page, the areas
// (hidden, LUN0 and LUN1 with their private parts, no CD-ROM), the FAT volume on LUN0 public,
// and the device-information block with the USB identity, a serial number of its own and the
// LUN table.
#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "engines/production/card_phases.h"
#include "engines/production/phase_records.h"
#include "engines/production/production.h"

class TConfigManager;

namespace production {

using TDeviceInfoBlock = std::array<std::uint8_t, 512>;

// The device-information block of a layout: identity and texts from the configuration, the
// serial number, the areas and the sort-result values (none: bytes 338-342 stay 0).
TDeviceInfoBlock buildDeviceInfoBlock(TConfigManager& config, const TFileSystemResult& result,
                                      const std::string& serialNo, const std::optional<TSortResultValues>& sort);

// The areas of a total capacity by the PARTITION settings; false when the settings do not fit
// the capacity (a hidden area larger than the device, ratios above 100).
bool layoutAreas(TConfigManager& config, std::uint32_t total, TFileSystemResult& result, std::string* why = nullptr);

class TProductionFileSystem : public TProduction {
public:
    TProductionFileSystem();
    void setParameters(const FileSystemParameterBlock& block) { m_block = block; }
    // The values written into the information block; none clears them.
    void setSortResult(const std::optional<TSortResultValues>& values) { m_sort = values; }
    int run() override;
    TFileSystemResult* result() { return &m_result; }

    // The BIN rule of option 2: the first bin at most the capacity (in sectors or MiB); a fixed
    // bin gives its own capacity. False when no bin matches.
    bool applyBin(std::uint32_t& capacity);
    // Lays the FAT volume of one LUN at its start; false when it cannot be laid out or written.
    bool formatLun(const TLunArea& lun, const std::string& label);
    // Tests pin the time the volume is stamped with.
    void setFormatTime(std::time_t moment) { m_formatTime = moment; }

private:
    bool calculateCapacity(std::string& line);
    bool changeCapacityByConfig();
    bool calculateAlignFactor(std::string& line);
    bool calculateLunInfo();
    bool formatLun0();
    bool updateUserBlock();

    FileSystemParameterBlock m_block{};
    TFileSystemResult m_result{};
    std::optional<TSortResultValues> m_sort;
    std::uint32_t m_measured = 0;
    std::uint8_t m_reservedSectors = 0;
    std::uint8_t m_clusterSize = 0;
    std::time_t m_formatTime = 0;
};

}  // namespace production
