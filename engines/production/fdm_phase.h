#pragma once
// The FDM phase of the CV4416A pipeline: the flash part's FDM code image from the code bank,
// stamped with a header (where and when it was produced, two check values), written into the two
// flash blocks the controller names, each header page read back, then the closing commands that
// leave the controller to boot from them.
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "engines/production/phase_records.h"
#include "engines/production/production.h"

namespace production {

// The FDM header: bytes 304-511 of the image.
inline constexpr std::size_t kFdmHeaderAt = 304;
inline constexpr std::size_t kFdmHeaderEnd = 512;
// The CRC-16 covers the image's first 2048 bytes; the blocks hold its first 61440.
inline constexpr std::size_t kFdmMinImage = 2048;
inline constexpr std::size_t kFdmMaxImage = 61440;

struct TFdmStampFields {
    std::string imagePath;
    std::string fdmPath;  // only its base name goes in
    std::string secondFdmPath;
    std::string flashId;
    std::string partNumber;
    std::time_t moment = 0;
};

// A copy of the image with its header filled in: both check values over the image with the
// header zeroed, the texts cut at their fields' ends. The image must hold kFdmMinImage bytes.
std::vector<std::uint8_t> stampFdmImage(const std::vector<std::uint8_t>& image, const TFdmStampFields& fields);

struct FdmResultRecord {
    std::vector<std::uint8_t> image;
    std::string imagePath;
    std::vector<std::uint8_t> stamped;
    std::uint16_t firstBlock = 0;
    std::uint16_t secondBlock = 0;
};

class TProductionFdming : public TProduction {
public:
    TProductionFdming();
    // The owner's block for the next run (copied).
    void setParameters(const FdmParameterBlock& block) { m_block = block; }
    int run() override;
    const FdmResultRecord& result() const { return m_result; }
    // Tests pin the header's time.
    void setStampTime(std::time_t moment) { m_stampTime = moment; }

private:
    bool initialFdm();
    bool loadFdmCodeBank();
    bool updatePresslineInfo();
    bool enableOnfi();
    bool writeFirstFdm() { return writeFdmBlock(m_result.firstBlock); }
    bool writeSecondFdm() { return writeFdmBlock(m_result.secondBlock); }
    bool verifyFirstFdm() { return verifyFdmBlock(m_result.firstBlock); }
    bool mountCodeBank();
    bool disableOnfi();
    bool reduceFrequency();
    bool initialFdmData();
    bool buildWindowHeader();
    bool verifySecondFdm() { return verifyFdmBlock(m_result.secondBlock); }
    bool backupRdt() { return true; }

    bool writeFdmBlock(std::uint16_t block);
    bool verifyFdmBlock(std::uint16_t block);
    // A block number the controller gave: not 0, addressable, below the device's blocks.
    bool blockOnDevice(std::uint16_t block);
    // First sector of a block; 0 when the page step is unknown.
    std::uint32_t blockAddress(std::uint16_t block);
    bool onfiWanted() const { return (m_block.flashParameters[24] & 1) != 0; }

    FdmParameterBlock m_block{};
    FdmResultRecord m_result;
    std::string m_loadedPath;
    std::int32_t m_secondChannel = 0xFF;
    std::int32_t m_ceCount = 0xFF;
    std::time_t m_stampTime = 0;
};

}  // namespace production
