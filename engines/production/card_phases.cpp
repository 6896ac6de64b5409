/*
 * Owns the six production phases and starts them one at a time for the pipeline. Each run method
 * notes its phase as the current one, hands over the parameters and runs it; abandonRunning relies
 * on that note to know which phase to fail. Stops and per-run data are cleared through one table
 * of base pointers, while results stay inside the phase objects and are lent out as pointers until
 * clearDeviceResults wipes them.
 */
#include "engines/production/card_phases.h"

#include <cstring>
#include <string>

#include "engines/production/fdm_phase.h"
#include "engines/production/file_system_phase.h"
#include "engines/production/sorting_phase.h"
#include "engines/production/verifying_phase.h"

namespace production {
namespace {

// The code of each phase's first step, which a run that cannot start fails with.
constexpr std::uint16_t kFirstCodes[TCv4416APhases::kCount] = {1000, 1200, 1400, 1600, 1800, 2000};

}  // namespace

// The pointer table must keep the order of Index, because the same number also selects the entry
// in kFirstCodes. The pointers lead to members of this very object, so an Impl must not be copied.
struct TCv4416APhases::Impl {
    TProductionSorting sorting;
    TProductionErasing erasing;
    TProductionLlfing llf;
    TProductionFdming fdm;
    TProductionFileSystem fileSystem;
    TProductionVerifying verifying;
    TProduction* all[kCount] = {&sorting, &erasing, &llf, &fdm, &fileSystem, &verifying};
    int current = -1;  // the phase last started
};

TCv4416APhases::TCv4416APhases() : m_impl(std::make_unique<Impl>()) {}
TCv4416APhases::~TCv4416APhases() = default;

// The index is not checked; it must lie between 0 and kCount - 1.
TProduction& TCv4416APhases::phase(int index) { return *m_impl->all[index]; }

std::uint16_t TCv4416APhases::firstCode(int index) { return kFirstCodes[index]; }

void TCv4416APhases::clearStops() {
    for (TProduction* p : m_impl->all) p->clearStop();
}

bool TCv4416APhases::stoppedBefore(int index) {
    TProduction& p = *m_impl->all[index];
    if (!p.stopRequested()) return false;
    m_impl->current = index;
    p.stopUnstarted();
    return true;
}

// The phase is noted before its parameters are set, so an exception thrown by either call is
// charged to it.
int TCv4416APhases::runSorting(const TSortParameters& block) {
    m_impl->current = kSorting;
    m_impl->sorting.setParameters(block);
    return m_impl->sorting.run();
}
int TCv4416APhases::runErasing(const ErasingParameterBlock& block) {
    m_impl->current = kErasing;
    m_impl->erasing.setParameters(block);
    return m_impl->erasing.run();
}
int TCv4416APhases::runLlf(const LlfParameterBlock& block) {
    m_impl->current = kLlf;
    m_impl->llf.setParameters(block);
    return m_impl->llf.run();
}
int TCv4416APhases::runFdm(const FdmParameterBlock& block) {
    m_impl->current = kFdm;
    m_impl->fdm.setParameters(block);
    return m_impl->fdm.run();
}
void TCv4416APhases::setSortResult(const std::optional<TSortResultValues>& values) {
    m_impl->fileSystem.setSortResult(values);
}
int TCv4416APhases::runFileSystem(const FileSystemParameterBlock& block) {
    m_impl->current = kFileSystem;
    m_impl->fileSystem.setParameters(block);
    return m_impl->fileSystem.run();
}
int TCv4416APhases::runVerifying(std::uint32_t startLba) {
    m_impl->current = kVerifying;
    m_impl->verifying.setStartLba(startLba);
    return m_impl->verifying.run();
}

const std::uint8_t* TCv4416APhases::flashParameters() const { return m_impl->erasing.result().parameters.data(); }
// Borrowed from the erasing phase and null while it holds no volume. The next erase run or
// clearDeviceResults resets the owner, so the pointer must not be kept across them.
const TVolume* TCv4416APhases::volume() const { return m_impl->erasing.result().volume.get(); }
void TCv4416APhases::closeVolume() { m_impl->erasing.closeVolume(); }

TSortingResult* TCv4416APhases::sortingResult() { return const_cast<TSortingResult*>(&m_impl->sorting.result()); }
TFileSystemResult* TCv4416APhases::fileSystemResult() { return m_impl->fileSystem.result(); }

// Before any phase was noted the index is -1 and nothing happens. With the erasing phase current,
// it is abandoned with code 1200.
void TCv4416APhases::abandonRunning() {
    if (m_impl->current >= 0) m_impl->all[m_impl->current]->abandon(kFirstCodes[m_impl->current]);
}

void TCv4416APhases::clearDeviceResults() {
    for (TProduction* p : m_impl->all) p->clearRun();
    m_impl->erasing.clearResult();
    // Both result types have to stay plain data for this byte-wise clearing to be valid.
    std::memset(sortingResult(), 0, sizeof(TSortingResult));
    std::memset(fileSystemResult(), 0, sizeof(TFileSystemResult));
    m_impl->fileSystem.setSortResult(std::nullopt);
}


}  // namespace production
