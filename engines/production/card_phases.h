#pragma once
// The phases an open-card object owns, behind what its pipeline needs of each: run with the
// parameter block it built, and the results the later phases and the slot read. The binding
// (session, window, port, configuration, clock) goes to every phase alike.
#include <cstdint>
#include <memory>
#include <optional>

#include "engines/production/erasing_phase.h"
#include "engines/production/llf_phase.h"
#include "engines/production/phase_records.h"
#include "engines/production/sorting_phase.h"
#include "engines/production/production.h"

namespace production {

// The sort-result values the file-system phase writes into the device's information block.
struct TSortResultValues {
    std::uint16_t count;
    std::uint8_t first;
    std::uint8_t second;
    bool operator==(const TSortResultValues&) const = default;
};

class TCv4416APhases {
public:
    enum Index : int { kSorting = 0, kErasing, kLlf, kFdm, kFileSystem, kVerifying, kCount };

    TCv4416APhases();
    ~TCv4416APhases();
    TCv4416APhases(const TCv4416APhases&) = delete;
    TCv4416APhases& operator=(const TCv4416APhases&) = delete;

    TProduction& phase(int index);
    // The code a phase fails with when it cannot start (its first step's code).
    static std::uint16_t firstCode(int index);

    // A new run: stops asked before it are forgotten.
    void clearStops();
    // True when a stop() came before phase `index` starts: that phase then ends stopped (900)
    // without starting.
    bool stoppedBefore(int index);

    int runSorting(const TSortParameters& block);
    int runErasing(const ErasingParameterBlock& block);
    int runLlf(const LlfParameterBlock& block);
    int runFdm(const FdmParameterBlock& block);
    // The sort-result values the file-system phase writes into the device (none: cleared).
    void setSortResult(const std::optional<TSortResultValues>& values);
    int runFileSystem(const FileSystemParameterBlock& block);
    int runVerifying(std::uint32_t startLba);

    // The flash parameter block the erasing phase sent; zeros before a successful erase.
    const std::uint8_t* flashParameters() const;
    const TVolume* volume() const;
    // Dismounts, unlocks and closes what the erasing phase opened; nothing when it holds none.
    void closeVolume();

    TSortingResult* sortingResult();
    TFileSystemResult* fileSystemResult();
    // After an exception out of a run: the phase that was running ends failed with its first code.
    void abandonRunning();

    // Forget what the phases learnt of a device: results (the erase's parameter block and held
    // drive included) and elapsed times.
    void clearDeviceResults();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};


}  // namespace production
