// FAT32 format of 8, 64 and 256 GiB regions on sparse image files: the USB 3.0 engine's writer
// (its whole first pass written and read back) beside `mkfs.fat -F 32` with the same cluster
// size on a file of the same size. One run each; the ratio is the counter "vs_mkfs".
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <stdlib.h>
#include <unistd.h>

#include "config/config_manager.h"
#include "config/corvane_config_mp_bin.h"
#include "engines/usb3/fat32_layout.h"
#include "engines/usb3/pre_copy.h"
#include "fat/sector_device.h"
#include "platform/process_start.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path scratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "fat32-bench-XXXXXX").string();
    return ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::temp_directory_path();
}

// The first of the two places that holds an executable wins; the path is empty when neither does.
std::string mkfsPath() {
    for (const char* p : {"/usr/sbin/mkfs.fat", "/sbin/mkfs.fat"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

// Creating the image stays outside the measured time, while the final sync is inside it, so the
// time includes getting the data to disk.
double ours(const fs::path& file, std::uint32_t sectors, TConfigManager& config, bool& ok) {
    auto device = fat::FileSectorDevice::create(file, sectors, nullptr);
    usb3::TPreCopyVolume volume;
    volume.setConfig(&config);
    volume.setDevice(device.get());
    std::uint32_t left = 0;
    const auto start = Clock::now();
    // The device test comes first, so a failed create gives false without calling format or sync.
    ok = device && volume.format("BENCH", 2, 0, sectors, &left, 0) && device->sync();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Makes an image of the same size before the clock starts, then times the whole child process, its
// start included, plus the sync.
double theirs(const fs::path& file, std::uint32_t sectors, std::uint8_t spc, bool& ok) {
    fat::FileSectorDevice::create(file, sectors, nullptr);
    const auto start = Clock::now();
    const auto r = platform::startProcess(
        mkfsPath(), {"-F", "32", "-s", std::to_string(spc), "-n", "BENCH", file.string()},
        platform::ProcessOptions::waitUntilDone());
    // Its writes reach the disk as ours do: the image file synced.
    auto written = fat::FileSectorDevice::open(file, nullptr);
    ok = r.finished && r.exitCode == 0 && written && written->sync();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void Format(benchmark::State& state) {
    const std::uint32_t gib = std::uint32_t(state.range(0));
    // A GiB is 2^21 sectors of 512 bytes, so 8 gives 16777216. The shift is done in 64 bits and
    // capped, as 2048 GiB would no longer fit in 32.
    const std::uint32_t sectors = std::uint32_t(std::min<std::uint64_t>(std::uint64_t(gib) << 21, 0xFFFFFFFF));
    const fs::path dir = scratchFolder();
    TConfigManager config;
    config.getMpBin()->setCluster32K(0);
    usb3::TArvoltFat32Layout layout;
    // Computed here only for the figures it yields: the cluster size handed to mkfs.fat and the
    // first pass size reported below.
    usb3::layoutArvoltFat32(sectors, 0, false, fat::padLabel("BENCH"), true, layout, nullptr);
    double a = 0, b = 0;
    bool okA = false, okB = false;
    for (auto _ : state) {
        a = ours(dir / "ours.img", sectors, config, okA);
        b = theirs(dir / "mkfs.img", sectors, layout.sectorsPerCluster, okB);
        // Only our own time becomes the benchmark's result; the other contender appears in the
        // counters alone.
        state.SetIterationTime(a);
    }
    if (!okA || !okB) state.SkipWithError(okA ? "mkfs.fat failed" : "our format failed");
    state.counters["ours_ms"] = a * 1000;
    state.counters["mkfs_ms"] = b * 1000;
    // Below 1 means our format was the faster one; 0 stands for no usable mkfs time.
    state.counters["vs_mkfs"] = b > 0 ? a / b : 0;
    state.counters["first_pass_MiB"] = double(layout.firstPassSectors()) / 2048;
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// The arguments are sizes in GiB. UseManualTime is needed for the time set in the loop to count.
BENCHMARK(Format)->Arg(8)->Arg(64)->Arg(256)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
