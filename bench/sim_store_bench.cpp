// A simulated device holding 1 GiB of written sectors and 128 MiB of programmed NAND pages:
// what reopening it costs (time, and the memory the process grows by), and what a flush
// costs after one 64 KiB write. Neither should follow the data held. Also what one 64 KiB
// WRITE(10) costs a device kept in a folder, whose every command's effect is in its files
// when the command completes, beside one in memory.
// Figures of 2026-12-15 (8 cores, load average 9 to 20; medians of 5, two rounds each), with
// the store saving only when the device closed (before) and saving every command (after):
//   BM_WriteCommand/1       before 7.2 and 8.8 us, after 9.2 and 7.4 us (in memory 10 to 12 us)
//   BM_ReopenWriteAndFlush  before 2.9 and 0.56 ms, after 0.64 and 0.78 ms
//   BM_ReopenWrittenDevice  0.09 to 0.15 ms both, no memory growth
//   BM_EraseEveryBlock/1    before 38 and 36 ms, after 29 and 33 ms
// At load average 2 to 3: BM_WriteCommand/1 before 3.40 us, after 3.41 us (in memory 4.5 us).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sim/sim_device.h"

namespace {

constexpr std::uint64_t kWrittenBytes = 1ull << 30;
constexpr std::size_t kCommandBytes = 64 * 1024;

std::uint64_t residentKiB() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * std::uint64_t(::sysconf(_SC_PAGESIZE)) / 1024;
}

bool write10(sim::SimDevice& d, std::uint32_t lba, std::vector<std::uint8_t>& data) {
    std::uint8_t cdb[12] = {0x2A, 0, std::uint8_t(lba >> 24), std::uint8_t(lba >> 16), std::uint8_t(lba >> 8),
                            std::uint8_t(lba), 0, std::uint8_t((data.size() / 512) >> 8), std::uint8_t(data.size() / 512)};
    platform::ScsiCommand c;
    c.cdb = cdb;
    c.cdbLength = sizeof cdb;
    c.direction = platform::DataDirection::Out;
    c.data = data.data();
    c.dataLength = data.size();
    auto r = d.execute(c);
    return r.accepted() && r.scsiStatus == platform::kScsiGood;
}

// The device folder, written once per run and removed at exit.
class WrittenDevice {
public:
    static WrittenDevice& get() {
        static WrittenDevice d;
        return d;
    }
    const std::filesystem::path& folder() const { return folder_; }
    const std::string& error() const { return error_; }
    ~WrittenDevice() {
        std::error_code ec;
        std::filesystem::remove_all(folder_.parent_path(), ec);
    }

private:
    WrittenDevice() {
        folder_ = std::filesystem::temp_directory_path() / ("corvane-store-bench-" + std::to_string(::getpid())) / "dev";
        sim::Profile p = sim::Profile::forFamily(sim::Family::U3);
        p.capacity = 8ull * 1024 * 1024;  // 4 GiB
        auto dev = sim::SimDevice::create(folder_, p, &error_);
        if (!dev) return;
        std::vector<std::uint8_t> data(kCommandBytes);
        for (std::uint64_t at = 0; at < kWrittenBytes; at += kCommandBytes) {
            // Distinct bytes in every chunk, so that each one is stored as data.
            for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t((at >> 16) + i * 7 + (i >> 9));
            if (!write10(*dev, std::uint32_t(at / 512), data)) {
                error_ = "a WRITE(10) failed while filling the device";
                return;
            }
        }
        sim::NandModel& nand = dev->nand();
        std::vector<std::uint8_t> page(std::size_t(nand.sectorsPerPage()) * 512, 0x3C);
        for (int block = 0; block < nand.blocksPerPlane(); ++block)
            for (int pg = 0; pg < nand.pagesPerBlock(); ++pg) {
                page[0] = std::uint8_t(pg);
                nand.program({0, 0, block, pg}, 0, nand.sectorsPerPage(), page.data(), nullptr);
            }
        if (!dev->flush(&error_)) return;
    }
    std::filesystem::path folder_;
    std::string error_;
};

void reportMemory(benchmark::State& state, std::uint64_t growthKiB) {
    state.counters["rss_growth_KiB"] = double(growthKiB);
    state.counters["data_held_MiB"] = double(kWrittenBytes >> 20) + 128.0;
}

// Open the device (as a process does when it first sends to it) and release it.
void BM_ReopenWrittenDevice(benchmark::State& state) {
    auto& written = WrittenDevice::get();
    if (!written.error().empty()) return state.SkipWithError(written.error().c_str());
    std::uint64_t growth = 0;
    for (auto _ : state) {
        std::uint64_t before = residentKiB();
        std::string error;
        auto dev = sim::SimDevice::open(written.folder(), &error);
        if (!dev) return state.SkipWithError(error.c_str());
        growth = std::max(growth, residentKiB() - std::min(before, residentKiB()));
    }
    reportMemory(state, growth);
}
BENCHMARK(BM_ReopenWrittenDevice)->Unit(benchmark::kMillisecond);

// Open, write 64 KiB, flush, release: the flush writes that chunk and the state file.
void BM_ReopenWriteAndFlush(benchmark::State& state) {
    auto& written = WrittenDevice::get();
    if (!written.error().empty()) return state.SkipWithError(written.error().c_str());
    std::vector<std::uint8_t> data(kCommandBytes, 0);
    std::uint64_t growth = 0;
    std::uint32_t lba = 0;
    for (auto _ : state) {
        std::uint64_t before = residentKiB();
        std::string error;
        auto dev = sim::SimDevice::open(written.folder(), &error);
        if (!dev) return state.SkipWithError(error.c_str());
        data[0] = std::uint8_t(lba);
        if (!write10(*dev, lba, data)) return state.SkipWithError("WRITE(10) failed");
        if (!dev->flush(&error)) return state.SkipWithError(error.c_str());
        growth = std::max(growth, residentKiB() - std::min(before, residentKiB()));
        lba = (lba + 1024) % std::uint32_t(kWrittenBytes / 512);
    }
    reportMemory(state, growth);
}
BENCHMARK(BM_ReopenWriteAndFlush)->Unit(benchmark::kMillisecond);

// One 64 KiB WRITE(10) after another over the first 64 MiB of a device, as a format or a
// pre-copy sends them: in memory (arg 0) or kept in a device folder (arg 1), where each
// command's effect reaches the files before it completes.
void BM_WriteCommand(benchmark::State& state) {
    const bool persisted = state.range(0) != 0;
    sim::Profile p = sim::Profile::forFamily(sim::Family::U3);
    p.capacity = 8ull * 1024 * 1024;
    const auto folder = std::filesystem::temp_directory_path() / ("corvane-write-bench-" + std::to_string(::getpid()));
    std::string error;
    auto dev = persisted ? sim::SimDevice::create(folder / "dev", p, &error) : sim::SimDevice::createInMemory(p);
    if (!dev) return state.SkipWithError(error.c_str());
    std::vector<std::uint8_t> data(kCommandBytes);
    std::uint32_t lba = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < data.size(); i += 512) data[i] = std::uint8_t(lba + i);
        if (!write10(*dev, lba, data)) return state.SkipWithError("WRITE(10) failed");
        lba = (lba + std::uint32_t(kCommandBytes / 512)) % (64u << 11);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kCommandBytes));
    dev.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}
BENCHMARK(BM_WriteCommand)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Erase every block of a blank NAND, then every block again after one page of each was
// programmed: what a production run's full erase costs the simulator (the geometry of the
// shipped end-to-end profile: 4096 blocks of 256 pages).
void BM_EraseEveryBlock(benchmark::State& state) {
    sim::Profile p = sim::Profile::forFamily(sim::Family::U3);
    p.ces = {0, 1};
    p.planes = 2;
    p.blocksPerDie = 1024;
    p.pagesPerBlock = 256;
    p.sectorsPerPage = 8;
    const bool written = state.range(0) != 0;
    for (auto _ : state) {
        state.PauseTiming();
        sim::NandModel nand(p);
        std::vector<std::uint8_t> page(std::size_t(nand.sectorsPerPage()) * 512, 0x3C);
        if (written)
            for (int ce : nand.ces())
                for (int plane = 0; plane < nand.planes(); ++plane)
                    for (int block = 0; block < nand.blocksPerPlane(); ++block)
                        nand.program({ce, plane, block, 0}, 0, nand.sectorsPerPage(), page.data(), nullptr);
        state.ResumeTiming();
        for (int ce : nand.ces())
            for (int plane = 0; plane < nand.planes(); ++plane)
                for (int block = 0; block < nand.blocksPerPlane(); ++block) nand.erase({ce, plane, block});
    }
}
BENCHMARK(BM_EraseEveryBlock)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
