// The read/write test on a simulated drive kept in files, one run each: the test (write the
// pattern, read it back, compare) beside the same D8 08 / D8 07 commands sent bare over the same
// range (the simulator's limit), and beside `badblocks -w -t 0x5a` on a file of the same size.
// Counters: "vs_raw" = raw time / test time (aim: at least 0.9), "vs_badblocks" = test time /
// badblocks time (aim: at most 1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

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

struct SimDrive {
    std::shared_ptr<sim::SimDevice> device;
    TScsiIo io;
    SimDrive(const fs::path& folder, std::uint32_t sectors) {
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
    std::vector<std::uint8_t> buffer(128 * 512, 0x5A);
    ok = bool(drive.device);
    const auto start = Clock::now();
    for (int write = 1; write >= 0 && ok; --write) {
        for (std::uint32_t lba = 0; lba < sectors && ok; lba += 128) {
            const auto n = std::uint8_t(std::min<std::uint32_t>(128, sectors - lba));
            const usb3::Cdb16 block = write ? usb3::cdb::memoryWrite(lba, n) : usb3::cdb::memoryRead(lba, n);
            ok = drive.io.passThrough(write ? TScsiIo::kDataOut : TScsiIo::kDataIn, block.bytes.data(),
                                      std::uint8_t(block.bytes.size()), buffer.data(), n * 512u,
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
    double a = 0, b = 0, c = 0;
    bool okA = false, okB = false, okC = false;
    for (auto _ : state) {
        a = ours(dir / "ours", sectors, okA);
        b = raw(dir / "raw", sectors, okB);
        c = badblocks(dir / "badblocks.img", sectors, okC);
        state.SetIterationTime(a);
    }
    if (!okA || !okB) state.SkipWithError(okA ? "raw commands failed" : "read/write test failed");
    else if (!okC) state.SkipWithError("badblocks failed (e2fsprogs installed?)");
    state.counters["ours_ms"] = a * 1000;
    state.counters["raw_ms"] = b * 1000;
    state.counters["badblocks_ms"] = c * 1000;
    state.counters["vs_raw"] = a > 0 ? b / a : 0;
    state.counters["vs_badblocks"] = c > 0 ? a / c : 0;
    std::error_code ec;
    fs::remove_all(dir, ec);
}

BENCHMARK(ReadWriteTest)->Arg(64)->Arg(256)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
