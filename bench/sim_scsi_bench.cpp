// READ(10) and WRITE(10) into a simulated device: through TScsiIo (the host's pass-through
// over the "sim:" transport) beside the same commands handed to the device model directly.
// The ratio of the two (commands per second, MiB/s) is the cost of the transport layers.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "controller/scsi_io.h"
#include "platform/scsi_transport.h"
#include "sim/sim_device.h"

namespace {

constexpr std::uint32_t kWindowSectors = 64 * 1024 * 1024 / 512;  // cycle over 64 MiB of the store

struct Bench {
    std::shared_ptr<sim::SimDevice> device;
    TScsiIo io;
    std::vector<std::uint8_t> buffer;

    explicit Bench(std::size_t bytes) : buffer(bytes) {
        sim::Profile p = sim::Profile::forFamily(sim::Family::U3);
        p.capacity = 4ull * 1024 * 1024;  // 2 GiB
        device = sim::SimDevice::createInMemory(p);
        platform::sim_registry::add("bench-sim", device);
        io.openByPath("sim:bench-sim");
        // Distinct bytes, so the store keeps real chunks rather than uniform ones.
        for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = std::uint8_t(i * 7 + (i >> 9));
        for (std::uint32_t lba = 0; lba < kWindowSectors; lba += std::uint32_t(bytes / 512))
            io.write10(lba, buffer.data(), std::uint32_t(bytes));
    }
    ~Bench() {
        io.close();
        platform::sim_registry::remove("bench-sim");
    }
};

// The CDB TScsiIo builds for READ(10)/WRITE(10).
platform::ScsiCommand command(std::uint8_t* cdb, std::uint8_t opcode, std::uint32_t lba, std::uint8_t* data,
                              std::size_t bytes) {
    std::memset(cdb, 0, 12);
    cdb[0] = opcode;
    cdb[2] = std::uint8_t(lba >> 24);
    cdb[3] = std::uint8_t(lba >> 16);
    cdb[4] = std::uint8_t(lba >> 8);
    cdb[5] = std::uint8_t(lba);
    std::uint16_t count = std::uint16_t(bytes / 512);
    cdb[7] = std::uint8_t(count >> 8);
    cdb[8] = std::uint8_t(count);
    platform::ScsiCommand c;
    c.cdb = cdb;
    c.cdbLength = 12;
    c.direction = opcode == 0x28 ? platform::DataDirection::In : platform::DataDirection::Out;
    c.data = data;
    c.dataLength = bytes;
    return c;
}

void finish(benchmark::State& state, std::size_t bytes) {
    state.SetItemsProcessed(std::int64_t(state.iterations()));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
}

// The host's road: TScsiIo::read10 / write10 over the "sim:" transport.
void throughScsiIo(benchmark::State& state, bool write) {
    const auto bytes = std::size_t(state.range(0));
    Bench b(bytes);
    std::uint32_t lba = 0;
    for (auto _ : state) {
        bool ok = write ? b.io.write10(lba, b.buffer.data(), std::uint32_t(bytes))
                        : b.io.read10(lba, b.buffer.data(), std::uint32_t(bytes));
        if (!ok) state.SkipWithError("TScsiIo command failed");
        lba = (lba + std::uint32_t(bytes / 512)) % kWindowSectors;
    }
    finish(state, bytes);
}

// The same CDBs handed to the device model.
void intoModel(benchmark::State& state, std::uint8_t opcode) {
    const auto bytes = std::size_t(state.range(0));
    Bench b(bytes);
    std::uint8_t cdb[12];
    std::uint32_t lba = 0;
    for (auto _ : state) {
        auto c = command(cdb, opcode, lba, b.buffer.data(), bytes);
        if (!b.device->execute(c).accepted()) state.SkipWithError("model command failed");
        lba = (lba + std::uint32_t(bytes / 512)) % kWindowSectors;
    }
    finish(state, bytes);
}

void BM_Read10_Model(benchmark::State& state) { intoModel(state, 0x28); }
void BM_Read10_TScsiIo(benchmark::State& state) { throughScsiIo(state, false); }
void BM_Write10_Model(benchmark::State& state) { intoModel(state, 0x2A); }
void BM_Write10_TScsiIo(benchmark::State& state) { throughScsiIo(state, true); }

// 512 bytes shows the per-command cost, 64 KiB the data path.
BENCHMARK(BM_Read10_Model)->Arg(512)->Arg(65536);
BENCHMARK(BM_Read10_TScsiIo)->Arg(512)->Arg(65536);
BENCHMARK(BM_Write10_Model)->Arg(512)->Arg(65536);
BENCHMARK(BM_Write10_TScsiIo)->Arg(512)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
