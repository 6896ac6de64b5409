// The read/write test on a simulated drive kept in files: the test (write the pattern, read it
// back, compare) beside the same D8 08 / D8 07 commands sent bare over the same range (the
// simulator's limit), and beside `badblocks -w -t 0x5a` on a file of the same size. Each size
// runs several rounds (CORVANE_BENCH_ROUNDS, default 15), the test and the bare commands in turn,
// alternating which goes first; the counters are medians. "vs_raw" = the median over the rounds
// of raw time / test time (aim: at least 0.9), "vs_raw_cpu" the same of the calling thread's CPU
// time (the simulator answers in that thread; what the machine's other load takes away is not
// in it), "vs_badblocks" = test time / badblocks time, "load" = the one-minute load average
// during the run. The label names the width of the check this processor runs.
//
// On the shared 8-core machine with an AMD EPYC of family 26 (AVX-512; time stamp counter
// 2.1 GHz), medians of 31 rounds, check 512-bit: at load average 10 to 14, 64 MiB test 3.87 to
// 4.01 ms against bare 2.93 to 3.21 ms, vs_raw 0.68 to 0.79 (vs_raw_cpu 0.75 to 0.79), 256 MiB
// 14.6 to 16.6 ms against 13.2 to 13.9 ms, vs_raw 0.83 to 0.93 (vs_raw_cpu 0.83 to 0.84); at load
// 18 to 25, 0.70 to 0.84 and 0.72 to 0.81. The code before (one 64-byte vector for every width,
// a new buffer each stage), same session, load 15 to 26: 0.63 to 0.70 and 0.66 to 0.81. Per
// chunk of 128 sectors here (medians inside the run): the bare write 1.36 us, the bare read
// 0.62 us, the check 0.41 us, which reads the 64 KiB once, from the second-level cache, at about
// the speed the simulator fills it: a check of every byte after each read costs about a fifth
// of the simulator's transfers on this processor, so about 0.83 is its ceiling here. The 256-
// and 128-bit checks forced on this processor (rounds without badblocks): 0.78 to 0.87 and 0.70
// to 0.76. On a processor without AVX-512 the check before ran its 256- or 128-bit form through
// the stack: 30,000 time stamp counter ticks a chunk against 1,000 now (measured here), 58 ms
// for 256 MiB, as the 58 to 66 ms (vs_raw 0.19 to 0.26) taken on a machine of this kind. Earlier,
// on the machine of that name at load 3 (processor not noted), 64 MiB 2.90 ms against 2.79 ms,
// 0.95; 256 MiB 11.4 ms against 11.2 ms, 0.98.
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
#include "engines/usb3/pattern_check.h"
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

// Wall and CPU seconds of one contender's run (the simulator answers in the calling thread).
struct Timing {
    double wall = 0, cpu = 0;
};

template <class F>
Timing timed(F&& run) {
    const auto start = Clock::now();
    const double cpu = bench::threadCpuSeconds();
    run();
    return {std::chrono::duration<double>(Clock::now() - start).count(), bench::threadCpuSeconds() - cpu};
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

Timing ours(const fs::path& folder, std::uint32_t sectors, bool& ok) {
    SimDrive drive(folder, sectors);
    mpInfoStruct info;
    usb3::TRWtest test;
    test.bind(&drive.io, &info, "B", nullptr);
    test.setStagePause(std::chrono::milliseconds(0));
    return timed([&] { ok = drive.device && test.ReadWriteTest(nullptr, nullptr, 1, sectors, 1, 100); });
}

// The same commands without the test around them: one buffer written, then read back.
Timing raw(const fs::path& folder, std::uint32_t sectors, bool& ok) {
    SimDrive drive(folder, sectors);
    // Aligned as the test's own buffer is.
    std::unique_ptr<std::uint8_t, decltype(&std::free)> aligned(static_cast<std::uint8_t*>(std::aligned_alloc(64, 128 * 512)),
                                                                &std::free);
    std::uint8_t* const buffer = aligned.get();
    std::memset(buffer, 0x5A, 128 * 512);
    ok = bool(drive.device);
    return timed([&] {
        for (int write = 1; write >= 0 && ok; --write) {
            for (std::uint32_t lba = 0; lba < sectors && ok; lba += 128) {
                const auto n = std::uint8_t(std::min<std::uint32_t>(128, sectors - lba));
                const usb3::Cdb16 block = write ? usb3::cdb::memoryWrite(lba, n) : usb3::cdb::memoryRead(lba, n);
                ok = drive.io.passThrough(write ? TScsiIo::kDataOut : TScsiIo::kDataIn, block.bytes.data(),
                                          std::uint8_t(block.bytes.size()), buffer, n * 512u,
                                          TScsiIo::kDefaultTimeout);
            }
        }
    });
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
    std::vector<double> a, b, c, ratio, cpuRatio, load;
    bool ok = true, okC = true;
    for (auto _ : state) {
        bool okA = false, okB = false;
        // One round unmeasured: the first touch of the code and the buffers is nobody's cost.
        ours(dir / "ours", sectors, okA);
        raw(dir / "raw", sectors, okB);
        ok = okA && okB;
        for (int round = 0; round < rounds && ok; ++round) {
            Timing tA, tB;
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
            a.push_back(tA.wall);
            b.push_back(tB.wall);
            c.push_back(tC);
            ratio.push_back(tA.wall > 0 ? tB.wall / tA.wall : 0);
            cpuRatio.push_back(tA.cpu > 0 ? tB.cpu / tA.cpu : 0);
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
    state.counters["vs_raw_cpu"] = bench::median(cpuRatio);
    state.counters["vs_badblocks"] = medC > 0 ? medA / medC : 0;
    state.counters["load"] = bench::median(load);
    state.SetLabel(std::string("check ") + usb3::patternChecksHere().front().name);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

BENCHMARK(ReadWriteTest)->Arg(64)->Arg(256)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
