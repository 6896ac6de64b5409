// Pre-copy of a 1 GiB tree onto an 8 GiB FAT32 volume in a sparse image: the USB 3.0 engine's
// pre-copy (the first device builds the image, writes and compares it; a later device only
// writes and compares) beside `mcopy -s` of the same tree into a same-size image, and beside the
// floor: the image's bytes written once to a new device and read back once, nothing compared.
// Every contender ends with its image synced. Several rounds (CORVANE_BENCH_ROUNDS, default 5),
// the order within a round alternating; the counters are medians ("*_vs_*": the median of each
// round's ratio), "load" the one-minute load average. Aims: later_vs_mcopy at most 1,
// first_vs_mcopy at most 1.5.
//
// On the shared 8-core build machine, medians of 7 rounds at load average 2: later device 0.98 s,
// 0.74 times mcopy (1.34 s) and 0.91 times the floor (1.13 s); first device 1.76 s, 1.32 times
// mcopy. At load 3.5: later 0.95 s, 0.68 times mcopy (1.39 s); first 2.29 s, 1.66 times. The
// first device writes the image to this machine's disk as well as the device, twice what mcopy
// writes, and the copies into new page-cache pages are what slow it when the other engineers'
// builds hold the machine's memory (at load 7: 2.3 to 2.5 times). Before (1 MiB pieces, the
// image synced only at its end), one run at load 11: later 4.2 s (2.4 times mcopy), first 5.6 s
// (3.3 times).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <stdlib.h>
#include <unistd.h>

#include "bench/bench_support.h"
#include "config/config_manager.h"
#include "config/corvane_config_mp_bin.h"
#include "config/corvane_config_partition.h"
#include "engines/usb3/pre_copy.h"
#include "fat/sector_device.h"
#include "platform/path_resolver.h"
#include "platform/process_start.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRegion = 8u << 21;  // 8 GiB

std::string tool(const char* name) {
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        const std::string p = std::string(dir) + "/" + name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
}

void writeFile(const fs::path& p, std::uint64_t size, unsigned seed) {
    std::ofstream out(p, std::ios::binary);
    std::minstd_rand rng(seed);
    std::vector<char> block(1 << 20);
    for (auto& c : block) c = char(rng());
    for (std::uint64_t done = 0; done < size;) {
        const auto n = std::min<std::uint64_t>(block.size(), size - done);
        block[0] = char(done >> 20);
        out.write(block.data(), std::streamsize(n));
        done += n;
    }
}

// 1 GiB: four large files, a few hundred medium ones, a thousand small ones in nested folders.
std::uint64_t makeTree(const fs::path& root) {
    std::uint64_t total = 0;
    fs::create_directories(root / "video");
    for (int i = 0; i < 4; ++i) total += 200ull << 20, writeFile(root / "video" / ("clip " + std::to_string(i) + ".mp4"), 200ull << 20, i);
    for (int d = 0; d < 10; ++d) {
        const fs::path dir = root / ("documents " + std::to_string(d)) / "year 2024";
        fs::create_directories(dir);
        for (int i = 0; i < 20; ++i) {
            const std::uint64_t size = (1ull << 20) + std::uint64_t(i) * 4099;
            writeFile(dir / ("report number " + std::to_string(i) + ".pdf"), size, 100 + d * 20 + i);
            total += size;
        }
        for (int i = 0; i < 100; ++i) {
            writeFile(dir / ("note" + std::to_string(i) + ".txt"), 3000 + std::uint64_t(i), 10000 + i);
            total += 3000 + std::uint64_t(i);
        }
    }
    return total;
}

struct Scene {
    fs::path dir;
    std::uint64_t bytes = 0;
    TConfigManager config;
    Scene() {
        std::string pattern = (fs::temp_directory_path() / "precopy-bench-XXXXXX").string();
        dir = ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::temp_directory_path() / "precopy-bench";
        platform::setDriveRoot(dir / "drives");
        fs::create_directories(dir / "drives/c/Cor-Image");
        bytes = makeTree(dir / "drives/c/Cor-File");
        config.getMpBin()->setCluster32K(0);
        config.getMpBin()->setEnableMbr(0);
        config.getPartition()->setLun0PrecopyEn(true);
        config.getPartition()->setLun0PrecopyImgEn(true);
    }
    ~Scene() {
        std::error_code ec;
        fs::remove_all(dir, ec);
        platform::setDriveRoot({});
    }
};

Scene& scene() {
    static Scene s;
    return s;
}

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void removeFile(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// A new 8 GiB device in a sparse file, gone with the object.
struct ScratchDevice {
    fs::path path;
    std::unique_ptr<fat::FileSectorDevice> device;
    explicit ScratchDevice(fs::path p) : path(std::move(p)), device(fat::FileSectorDevice::create(path, kRegion, nullptr)) {}
    ~ScratchDevice() {
        device.reset();
        removeFile(path);
    }
};

// Our format and pre-copy onto a new device; the seconds of the pre-copy alone.
double preCopy(Scene& s, const char* name, bool& ok) {
    ScratchDevice scratch(s.dir / name);
    fat::FileSectorDevice* device = scratch.device.get();
    usb3::TPreCopyVolume volume;
    volume.setConfig(&s.config);
    volume.setDevice(device);
    std::uint32_t left = 0;
    ok = device && volume.format("BENCH", 2, 0, kRegion, &left, 0) && device->sync();
    ::sync();  // each phase starts with nothing left to flush from the one before
    const auto start = Clock::now();
    ok = ok && volume.DoPreCopy("C:\\Cor-File", 0, 0, "BENCH", kRegion) && device->sync();
    return seconds(start);
}

// The floor: the image's bytes onto a new device and back, in the pre-copy's own pieces,
// nothing compared.
double floorOf(Scene& s, bool& ok) {
    ScratchDevice scratch(s.dir / "floor.img");
    fat::FileSectorDevice* device = scratch.device.get();
    auto image = fat::FileSectorDevice::openReadOnly(s.dir / "drives/c/Cor-Image/Image.bin", nullptr);
    ok = device && image;
    if (!ok) return 0;
    const std::uint64_t sectors = image->sectorCount();
    std::vector<std::uint8_t> buffer(256 * 1024);
    const auto chunk = std::uint32_t(buffer.size() / 512);
    ::sync();
    const auto start = Clock::now();
    for (std::uint64_t at = 0; at < sectors && ok; at += chunk) {
        const auto n = std::uint32_t(std::min<std::uint64_t>(chunk, sectors - at));
        ok = image->readSectors(at, n, buffer.data()) && device->writeSectors(at, n, buffer.data());
    }
    for (std::uint64_t at = 0; at < sectors && ok; at += chunk) {
        const auto n = std::uint32_t(std::min<std::uint64_t>(chunk, sectors - at));
        ok = device->readSectors(at, n, buffer.data());
    }
    ok = ok && device->sync();
    return seconds(start);
}

double mcopy(Scene& s, bool& ok) {
    const fs::path image = s.dir / "mcopy.img";
    fat::FileSectorDevice::create(image, kRegion, nullptr);
    auto r = platform::startProcess(tool("mkfs.fat"), {"-F", "32", "-s", "16", "-n", "BENCH", image.string()},
                                    platform::ProcessOptions::waitUntilDone());
    ::sync();
    std::vector<std::string> args{"-i", image.string(), "-s", "-Q"};
    for (const auto& e : fs::directory_iterator(s.dir / "drives/c/Cor-File")) args.push_back(e.path().string());
    args.push_back("::/");
    const auto start = Clock::now();
    r = platform::startProcess(tool("mcopy"), args, platform::ProcessOptions::waitUntilDone());
    auto written = fat::FileSectorDevice::open(image, nullptr);
    ok = r.finished && r.exitCode == 0 && written && written->sync();
    const double t = seconds(start);
    written.reset();
    removeFile(image);
    return t;
}

void PreCopy(benchmark::State& state) {
    Scene& s = scene();
    const int rounds = bench::rounds(5);
    std::vector<double> first, later, tool, floor, firstVsTool, laterVsTool, firstVsFloor, laterVsFloor, load;
    bool ok = true;
    for (auto _ : state) {
        for (int round = 0; round < rounds && ok; ++round) {
            removeFile(s.dir / "drives/c/Cor-Image/Image.bin");
            removeFile(s.dir / "drives/c/Cor-Image/Image.key");
            bool okFirst = false, okLater = false, okTool = false, okFloor = false;
            double f = 0, l = 0, t = 0, b = 0;
            // The first device builds the image the later one and the floor use; in every other
            // round mcopy goes first and the floor before the later device.
            if (round % 2 == 1) t = mcopy(s, okTool);
            f = preCopy(s, "first.img", okFirst);
            if (round % 2 == 1) b = floorOf(s, okFloor);
            l = preCopy(s, "later.img", okLater);
            if (round % 2 == 0) b = floorOf(s, okFloor);
            if (round % 2 == 0) t = mcopy(s, okTool);
            ok = okFirst && okLater && okTool && okFloor;
            first.push_back(f);
            later.push_back(l);
            tool.push_back(t);
            floor.push_back(b);
            firstVsTool.push_back(t > 0 ? f / t : 0);
            laterVsTool.push_back(t > 0 ? l / t : 0);
            firstVsFloor.push_back(b > 0 ? f / b : 0);
            laterVsFloor.push_back(b > 0 ? l / b : 0);
            load.push_back(bench::loadAverage());
        }
        state.SetIterationTime(bench::median(first));
    }
    if (!ok) state.SkipWithError("a pre-copy, the floor or mcopy failed");
    state.counters["rounds"] = double(first.size());
    state.counters["tree_MiB"] = double(s.bytes) / (1 << 20);
    state.counters["first_device_ms"] = bench::median(first) * 1000;
    state.counters["later_device_ms"] = bench::median(later) * 1000;
    state.counters["mcopy_ms"] = bench::median(tool) * 1000;
    state.counters["floor_ms"] = bench::median(floor) * 1000;
    state.counters["first_vs_mcopy"] = bench::median(firstVsTool);
    state.counters["later_vs_mcopy"] = bench::median(laterVsTool);
    state.counters["first_vs_floor"] = bench::median(firstVsFloor);
    state.counters["later_vs_floor"] = bench::median(laterVsFloor);
    state.counters["load"] = bench::median(load);
}

BENCHMARK(PreCopy)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
