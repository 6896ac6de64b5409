// The read/write test on a simulated drive kept in files: the test (write the pattern, read it
// back, compare) beside the same D8 08 / D8 07 commands sent bare over the same range (the
// simulator's limit), and beside `badblocks -w -t 0x5a` on a file of the same size. Each size
// runs several rounds (CORVANE_BENCH_ROUNDS, default 15), the test and the bare commands in turn,
// alternating which goes first; the counters are medians. "vs_raw" = the median over the rounds
// of raw time / test time (aim: at least 0.9), "vs_badblocks" = test time / badblocks time,
// "load" = the one-minute load average during the run.
//
// On the shared 8-core build machine, medians of 15 rounds at load average 3: 64 MiB test
// 2.90 ms, bare 2.79 ms, vs_raw 0.95; 256 MiB test 11.4 ms, bare 11.2 ms, vs_raw 0.98 (at load
// 4 to 5: 0.93 to 0.97 and 0.91 to 1.01 over three runs). Before, with a second buffer of the
// pattern compared by memcmp, six single runs at load 13 to 20: 0.58 to 0.75 at 64 MiB, 0.64
// to 0.75 at 256 MiB (one 0.91). With the simulator writing each command's effect to its files
// at once, load 2.5: 64 MiB 3.28 ms against 3.15 ms, 0.97; 256 MiB 12.6 ms against 12.5 ms, 1.00.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "bench/bench_support.h"
#include "base/system_logger.h"
#include "controller/scsi_io.h"
#include "engines/usb3/engine_cdb.h"
#include "engines/usb3/rw_test.h"
#include "platform/process_start.h"
#include "platform/scsi_transport.h"
#include "sim/sim_device.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path scratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "rwtest-bench-XXXXXX").string();
    return ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::temp_directory_path();
}

std::string badblocksPath() {
    for (const char* p : {"/usr/sbin/badblocks", "/sbin/badblocks"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

// A new drive for each run, gone with it.
struct SimDrive {
    std::shared_ptr<sim::SimDevice> device;
    TScsiIo io;
    fs::path folder;
    SimDrive(const fs::path& where, std::uint32_t sectors) : folder(where) {
        std::error_code ec;
        fs::remove_all(folder, ec);
        sim::Profile p = sim::Profile::forFamily(sim::Family::U3);
        p.capacity = sectors;
        std::string error;
        device = sim::SimDevice::create(folder, p, &error);
        if (device) platform::sim_registry::add("rw-bench", device);
        if (device) io.openByPath("sim:rw-bench");
    }
    ~SimDrive() {
        io.close();
        platform::sim_registry::remove("rw-bench");
        device.reset();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

double ours(const fs::path& folder, std::uint32_t sectors, bool& ok) {
    SimDrive drive(folder, sectors);
    mpInfoStruct info;
    usb3::TRWtest test;
    test.bind(&drive.io, &info, "B", nullptr);
    test.setStagePause(std::chrono::milliseconds(0));
    const auto start = Clock::now();
    ok = drive.device && test.ReadWriteTest(nullptr, nullptr, 1, sectors, 1, 100);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The same commands without the test around them: one buffer written, then read back.
double raw(const fs::path& folder, std::uint32_t sectors, bool& ok) {
    SimDrive drive(folder, sectors);
    // Aligned as the test's own buffer is.
    std::unique_ptr<std::uint8_t, decltype(&std::free)> aligned(static_cast<std::uint8_t*>(std::aligned_alloc(64, 128 * 512)),
                                                                &std::free);
    std::uint8_t* const buffer = aligned.get();
    std::memset(buffer, 0x5A, 128 * 512);
    ok = bool(drive.device);
    const auto start = Clock::now();
    for (int write = 1; write >= 0 && ok; --write) {
        for (std::uint32_t lba = 0; lba < sectors && ok; lba += 128) {
            const auto n = std::uint8_t(std::min<std::uint32_t>(128, sectors - lba));
            const usb3::Cdb16 block = write ? usb3::cdb::memoryWrite(lba, n) : usb3::cdb::memoryRead(lba, n);
            ok = drive.io.passThrough(write ? TScsiIo::kDataOut : TScsiIo::kDataIn, block.bytes.data(),
                                      std::uint8_t(block.bytes.size()), buffer, n * 512u,
                                      TScsiIo::kDefaultTimeout);
        }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double badblocks(const fs::path& file, std::uint32_t sectors, bool& ok) {
    {
        std::error_code ec;
        fs::remove(file, ec);
        const int fd = ::creat(file.c_str(), 0644);
        ok = fd >= 0 && ::ftruncate(fd, off_t(sectors) * 512) == 0;
        if (fd >= 0) ::close(fd);
    }
    const auto start = Clock::now();
    const auto r = platform::startProcess(
        badblocksPath(), {"-w", "-t", "0x5a", "-b", "512", "-c", "128", file.string(), std::to_string(sectors - 1)},
        platform::ProcessOptions::waitUntilDone());
    ok = ok && r.finished && r.exitCode == 0;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void ReadWriteTest(benchmark::State& state) {
    const auto sectors = std::uint32_t(state.range(0)) * 2048;  // MiB
    const fs::path dir = scratchFolder();
    TSystemLogger::instance().setFolder("");
    const int rounds = bench::rounds(15);
    std::vector<double> a, b, c, ratio, load;
    bool ok = true, okC = true;
    for (auto _ : state) {
        bool okA = false, okB = false;
        // One round unmeasured: the first touch of the code and the buffers is nobody's cost.
        ours(dir / "ours", sectors, okA);
        raw(dir / "raw", sectors, okB);
        ok = okA && okB;
        for (int round = 0; round < rounds && ok; ++round) {
            double tA = 0, tB = 0;
            if (round % 2 == 0) {
                tA = ours(dir / "ours", sectors, okA);
                tB = raw(dir / "raw", sectors, okB);
            } else {
                tB = raw(dir / "raw", sectors, okB);
                tA = ours(dir / "ours", sectors, okA);
            }
            bool okRound = false;
            const double tC = badblocks(dir / "badblocks.img", sectors, okRound);
            okC = okC && okRound;
            ok = okA && okB;
            a.push_back(tA);
            b.push_back(tB);
            c.push_back(tC);
            ratio.push_back(tA > 0 ? tB / tA : 0);
            load.push_back(bench::loadAverage());
        }
        state.SetIterationTime(bench::median(a));
    }
    if (!ok) state.SkipWithError("the read/write test or the raw commands failed");
    else if (!okC) state.SkipWithError("badblocks failed (e2fsprogs installed?)");
    const double medA = bench::median(a), medC = bench::median(c);
    state.counters["rounds"] = double(a.size());
    state.counters["ours_ms"] = medA * 1000;
    state.counters["raw_ms"] = bench::median(b) * 1000;
    state.counters["badblocks_ms"] = medC * 1000;
    state.counters["vs_raw"] = bench::median(ratio);
    state.counters["vs_badblocks"] = medC > 0 ? medA / medC : 0;
    state.counters["load"] = bench::median(load);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

BENCHMARK(ReadWriteTest)->Arg(64)->Arg(256)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
