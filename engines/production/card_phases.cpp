#include "engines/production/card_phases.h"

#include <cstring>
#include <string>

#include "engines/production/fdm_phase.h"
#include "engines/production/file_system_phase.h"

namespace production {
namespace {

// A phase this library does not carry yet: every run fails at once with the phase's first code,
// so a pipeline that reaches it ends failed, never passed without it.
class TPendingPhase : public TProduction {
public:
    TPendingPhase(std::uint16_t phaseId, std::uint16_t code, const char* name)
        : TProduction(phaseId), m_code(code), m_name(name) {}
    int run() override { return refuse(m_code, std::string(m_name) + " is not available"); }

private:
    std::uint16_t m_code;
    const char* m_name;
};

struct PhaseRow {
    std::uint16_t id;
    std::uint16_t firstCode;
    const char* name;
};
constexpr PhaseRow kRows[TCv4416APhases::kCount] = {
    {10, 1000, "sorting"},    {20, 1200, "erasing"},     {30, 1400, "low level format"},
    {40, 1600, "fdm"},        {50, 1800, "file system"}, {60, 2000, "verifying"},
};

}  // namespace

struct TCv4416APhases::Impl {
    TPendingPhase sorting{kRows[kSorting].id, kRows[kSorting].firstCode, kRows[kSorting].name};
    TProductionErasing erasing;
    TProductionLlfing llf;
    TProductionFdming fdm;
    TProductionFileSystem fileSystem;
    TPendingPhase verifying{kRows[kVerifying].id, kRows[kVerifying].firstCode, kRows[kVerifying].name};
    TProduction* all[kCount] = {&sorting, &erasing, &llf, &fdm, &fileSystem, &verifying};

    TSortingResult sortingResult{};
};

TCv4416APhases::TCv4416APhases() : m_impl(std::make_unique<Impl>()) {}
TCv4416APhases::~TCv4416APhases() = default;

TProduction& TCv4416APhases::phase(int index) { return *m_impl->all[index]; }

std::uint16_t TCv4416APhases::firstCode(int index) { return kRows[index].firstCode; }

int TCv4416APhases::runSorting(const TSortParameters&) { return m_impl->sorting.run(); }
int TCv4416APhases::runErasing(const ErasingParameterBlock& block) {
    m_impl->erasing.setParameters(block);
    return m_impl->erasing.run();
}
int TCv4416APhases::runLlf(const LlfParameterBlock& block) {
    m_impl->llf.setParameters(block);
    return m_impl->llf.run();
}
int TCv4416APhases::runFdm(const FdmParameterBlock& block) {
    m_impl->fdm.setParameters(block);
    return m_impl->fdm.run();
}
void TCv4416APhases::setSortResult(const std::optional<TSortResultValues>& values) {
    m_impl->fileSystem.setSortResult(values);
}
int TCv4416APhases::runFileSystem(const FileSystemParameterBlock& block) {
    m_impl->fileSystem.setParameters(block);
    return m_impl->fileSystem.run();
}
int TCv4416APhases::runVerifying(std::uint32_t) { return m_impl->verifying.run(); }

const std::uint8_t* TCv4416APhases::flashParameters() const { return m_impl->erasing.result().parameters.data(); }
const TVolume* TCv4416APhases::volume() const { return m_impl->erasing.result().volume.get(); }
void TCv4416APhases::closeVolume() { m_impl->erasing.closeVolume(); }

TSortingResult* TCv4416APhases::sortingResult() { return &m_impl->sortingResult; }
TFileSystemResult* TCv4416APhases::fileSystemResult() { return m_impl->fileSystem.result(); }

void TCv4416APhases::clearDeviceResults() {
    for (TProduction* p : m_impl->all) p->clearRun();
    std::memset(sortingResult(), 0, sizeof(TSortingResult));
    std::memset(fileSystemResult(), 0, sizeof(TFileSystemResult));
    m_impl->fileSystem.setSortResult(std::nullopt);
}


}  // namespace production
