// The verifying phase of the CV4416A pipeline on a simulated drive, its waits injected as zero:
// the phase (random pattern written in windows of 240 sectors, read back and compared, then
// zeros written) beside the same WRITE(10)/READ(10) commands sent bare over the same range (the
// simulator's limit). Counter "vs_raw" = raw time / phase time (aim: at least 0.9).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "base/system_logger.h"
#include "config/config_manager.h"
#include "config/corvane_config_production.h"
#include "controller/corvane.h"
#include "controller/device_session.h"
#include "engines/production/verifying_phase.h"
#include "platform/scsi_transport.h"
#include "sim/sim_device.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kWindow = production::TProductionVerifying::kWindowSectors;

class NoWaits : public production::TPhaseClock {
public:
    std::uint32_t tick() override { return 0; }
    void sleepMs(std::uint32_t) override {}
};

// A formatted CV4416A drive of `sectors` sectors in memory, opened through an identified session.
struct SimDrive {
    std::shared_ptr<sim::SimDevice> device;
    TDeviceSession session;
    explicit SimDrive(std::uint32_t sectors) {
        sim::Profile p = sim::Profile::forFamily(sim::Family::C16);
        p.initialState = "formatted";
        p.capacity = sectors;
        device = sim::SimDevice::createInMemory(p);
        platform::sim_registry::add("verify-bench", device->connect());
        session.setChipId(p.chipId);
        session.setRevision(p.revision);
        session.identify();
        if (TCorvane* c = session.getController()) c->openByPath("sim:verify-bench");
    }
    ~SimDrive() {
        if (TCorvane* c = session.getController()) c->close();
        platform::sim_registry::remove("verify-bench");
    }
};

double phase(std::uint32_t sectors, std::uint32_t first, bool& ok) {
    SimDrive drive(sectors);
    TConfigManager config;
    config.getProduction()->setBurnInCatalog(0);
    config.getProduction()->setLoops(1);
    NoWaits clock;
    production::TProductionVerifying verifying;
    verifying.setDeviceSession(&drive.session);
    verifying.setConfig(&config);
    verifying.setClock(&clock);
    verifying.setStartLba(first);
    const auto start = Clock::now();
    ok = verifying.run() == 0;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The phase's commands alone: each window written and read back, then written with zeros.
double raw(std::uint32_t sectors, std::uint32_t first, bool& ok) {
    SimDrive drive(sectors);
    TScsiIo& io = *drive.session.getController();
    // Data of the same kind as the phase's (the store may treat uniform sectors differently),
    // made before the clock starts.
    std::vector<std::uint8_t> written(kWindow * 512), read(kWindow * 512), zeros(kWindow * 512, 0);
    std::uint32_t seed = 12345;
    for (auto& b : written) b = std::uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
    const std::uint32_t end = sectors - 2;  // the last LBA stays out, as in the phase
    ok = true;
    const auto start = Clock::now();
    for (int pass = 0; pass < 2 && ok; ++pass) {
        for (std::uint32_t lba = first; lba < end && ok; lba += kWindow) {
            const std::uint32_t bytes = std::min(kWindow, end - lba) * 512;
            ok = io.write10(lba, pass == 0 ? written.data() : zeros.data(), bytes);
            if (ok && pass == 0) ok = io.read10(lba, read.data(), bytes);
        }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void VerifyingPhase(benchmark::State& state) {
    const auto sectors = std::uint32_t(state.range(0)) * 2048;  // MiB
    const std::uint32_t first = 8194;
    TSystemLogger::instance().setFolder("");
    double a = 0, b = 0;
    bool okA = false, okB = false;
    for (auto _ : state) {
        // The best of three each, alternating, so a busy moment of the machine weighs on neither.
        a = b = 1e9;
        okA = okB = true;
        for (int round = 0; round < 3; ++round) {
            bool ok = false;
            a = std::min(a, phase(sectors, first, ok));
            okA = okA && ok;
            b = std::min(b, raw(sectors, first, ok));
            okB = okB && ok;
        }
        state.SetIterationTime(a);
    }
    if (!okA || !okB) state.SkipWithError(okA ? "raw commands failed" : "verifying phase failed");
    state.counters["phase_ms"] = a * 1000;
    state.counters["raw_ms"] = b * 1000;
    state.counters["vs_raw"] = a > 0 ? b / a : 0;
}

BENCHMARK(VerifyingPhase)->Arg(64)->Arg(256)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
