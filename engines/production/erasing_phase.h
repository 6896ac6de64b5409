#pragma once
// The erasing phase of the CV4416A pipeline (phase id 20): binds the session to its CODE_BASE
// folders, builds and adjusts the flash parameter block, trims the oscillator, takes the slot's
// drive for raw work, runs the erase code image over the flash and checks that no system block
// with the maker signature survived. The later phases get the block and the held drive from
// the result record.
#include <array>
#include <cstdint>
#include <memory>

#include "engines/production/phase_device.h"
#include "engines/production/production.h"
#include "engines/production/system_block.h"
#include "engines/production/volume_control.h"

class TFlashListUsb2;

namespace production {

// Filled by the owner before each run.
struct ErasingParameterBlock {
    std::int32_t matchIndex = 0;     // matched flash list and its entry
    std::int32_t skipFdm = 0;        // low byte: byte 5 of the erase command
    std::int32_t density = -1;       // -1 keeps the list's density
    std::int32_t codeBaseIndex = 0;  // CODE_BASE entry 0-6
    std::int32_t densityOption = 0;  // low byte: parameter byte 0x13 with a density
};
static_assert(sizeof(ErasingParameterBlock) == 20);

struct ErasingResultRecord {
    FlashAccessRegisterSave registers;
    std::unique_ptr<TVolume> volume;  // held from "wait for disk drive ready" to closeVolume
    std::array<std::uint8_t, 512> parameters{};  // the block as sent with the erase command
};

class TProductionErasing : public TProduction {
public:
    TProductionErasing() : TProduction(20) {}

    int run() override;
    // Releases the drive the run took (unmount state is left to the system).
    void closeVolume() { m_result.volume.reset(); }
    // Forgets the last run's record: its drive, parameter block and saved registers.
    void clearResult();

    void setParameters(const ErasingParameterBlock& parameters) { m_parameters = parameters; }
    const ErasingResultRecord& result() const { return m_result; }
    const std::array<std::uint8_t, 512>& parameterBlock() const { return m_block; }
    void setVolumeControl(TVolumeControl* control) { m_volumes = control ? control : &systemVolumeControl(); }
    // Busy erase polls before the phase gives up with 1219.
    void setBusyPollLimit(std::uint32_t polls) { m_busyPollLimit = polls; }

    // The oscillator trim window of a T factor (parameter byte 0x9F): the target count, its
    // accepted range and the two limits the block stores.
    struct OscTarget {
        std::uint32_t target, low, high, upper, lower;
    };
    static OscTarget oscTarget(std::uint8_t factor);
    // Bytes 0xCA-0xCB of a measured count.
    static std::uint32_t oscTiming(std::uint32_t count);

private:
    bool load();
    bool modifyFlashList();
    bool modifyInterleaveFactor();
    bool calculateReserveBound();
    bool userDefineDensity();
    bool calculatePhysicalProgramPageNumber();
    bool waitForDiskDriveReady();
    bool lockVolume();
    bool updateControllerMemory();
    bool adjustOsc();
    void storeOscTiming();
    bool disableCodeSwap();
    bool dismountCodeBank();
    bool loadCodeBank();
    bool mountCodeBank();
    bool checkOdbt();
    bool erase();
    MarkerPoll pollEraseStatus();
    bool enableEcc();
    bool backupSBlock();
    bool makeSureSBlockClean();
    bool restoreSBlock();

    bool measureOscCount(std::uint16_t& count);

    ErasingParameterBlock m_parameters;
    ErasingResultRecord m_result;
    std::array<std::uint8_t, 512> m_block{};
    TFlashListUsb2* m_list = nullptr;
    TCv2316* m_controller = nullptr;
    TVolumeControl* m_volumes = &systemVolumeControl();
    std::uint32_t m_busyPollLimit = kDefaultBusyPollLimit;
};

}  // namespace production
