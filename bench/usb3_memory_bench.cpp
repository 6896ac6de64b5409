// D8 08 and D8 07 (the USB 3.0 engine's logical-sector commands) at 64 KiB, sequential over a
// window of the store: through the engine and TScsiIo into the simulator, beside the same
// commands handed to the device model directly. The ratio is what the host side costs
// (aim: at least 0.8).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "controller/scsi_io.h"
#include "engines/usb3/bad_block_sorting.h"
#include "engines/usb3/engine_cdb.h"
#include "platform/scsi_transport.h"
#include "sim/sim_device.h"

namespace {

constexpr std::uint32_t kChunkSectors = 128;                       // 64 KiB
// 131072 sectors, a whole multiple of kChunkSectors (1024 chunks), so no command straddles the end
// of the window.
constexpr std::uint32_t kWindowSectors = 64 * 1024 * 1024 / 512;  // 64 MiB, cycled

// Members are destroyed in reverse order, so the engine, which is given a pointer to io, goes
// before io does. The shared device lets the direct runs reach the same model that io opens by
// name.
struct Bench {
    std::shared_ptr<sim::SimDevice> device;
    TScsiIo io;
    usb3::CBadBlockSorting engine;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kChunkSectors * 512);

    Bench() {
        sim::Profile p = sim::Profile::forFamily(sim::Family::U3);
        p.capacity = 4ull * 1024 * 1024;  // 2 GiB
        device = sim::SimDevice::createInMemory(p);
        // The name has to be registered before openByPath looks it up behind the "sim:" prefix.
        platform::sim_registry::add("bench-usb3-memory", device);
        io.openByPath("sim:bench-usb3-memory");
        engine.setScsiIo(&io);
        // The i >> 9 term makes neighbouring sectors differ: 512 * 7 is 0 modulo 256, so without
        // it byte 0 of each sector would be 0; with it, sector 1 starts with 1.
        for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = std::uint8_t(i * 7 + (i >> 9));
        // Fills the whole window before timing starts, so the read runs fetch written data.
        for (std::uint32_t s = 0; s < kWindowSectors; s += kChunkSectors) engine.writeMemory(buffer.data(), s, kChunkSectors);
    }
    ~Bench() {
        io.close();
        platform::sim_registry::remove("bench-usb3-memory");
    }
};

// Bench is built outside the timed loop, and its destructor frees the registry name for the next
// call.
void run(benchmark::State& state, bool write, bool direct) {
    Bench b;
    std::uint32_t sector = 0;
    for (auto _ : state) {
        bool ok;
        if (direct) {
            // Must outlive execute(), since c.cdb points into its bytes.
            usb3::Cdb16 cdb = write ? usb3::cdb::memoryWrite(sector, kChunkSectors) : usb3::cdb::memoryRead(sector, kChunkSectors);
            platform::ScsiCommand c;
            c.cdb = cdb.bytes.data();
            c.cdbLength = 16;
            c.direction = write ? platform::DataDirection::Out : platform::DataDirection::In;
            c.data = b.buffer.data();
            c.dataLength = b.buffer.size();
            ok = b.device->execute(c).accepted();
        } else {
            ok = write ? b.engine.writeMemory(b.buffer.data(), sector, kChunkSectors)
                       : b.engine.readMemory(b.buffer.data(), sector, kChunkSectors);
        }
        if (!ok) state.SkipWithError("command failed");
        // From the last chunk, 130944 + 128 = 131072 wraps to 0.
        sector = (sector + kChunkSectors) % kWindowSectors;
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(b.buffer.size()));
}

void D8_08_Engine(benchmark::State& s) { run(s, true, false); }
void D8_08_Model(benchmark::State& s) { run(s, true, true); }
void D8_07_Engine(benchmark::State& s) { run(s, false, false); }
void D8_07_Model(benchmark::State& s) { run(s, false, true); }
BENCHMARK(D8_08_Engine);
BENCHMARK(D8_08_Model);
BENCHMARK(D8_07_Engine);
BENCHMARK(D8_07_Model);

}  // namespace

BENCHMARK_MAIN();
