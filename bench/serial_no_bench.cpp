// Serial numbers drawn per second from one configuration file: one thread alone, and 16
// threads in each of 2 processes at once, each process under a runtime folder of its own (two
// stations). Every draw reads the counter from the file and writes the next one under the
// cross-process lock "SerialNoMutex" kept beside the file, so the shared figure shows what the
// lock and the durable write cost when the whole line finishes together.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "config/corvane_config_vendor.h"

namespace {

namespace fs = std::filesystem;

constexpr int kThreads = 16;
constexpr int kDrawsPerThread = 8;

// A private folder with the configuration file and the two stations' runtime folders.
struct Line {
    fs::path folder;
    std::string cfg;

    Line() {
        std::string pattern = (fs::temp_directory_path() / "serial-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        folder = pattern;
        for (const char* run : {"run", "run-b"}) {
            fs::create_directories(folder / run);
            fs::permissions(folder / run, fs::perms::owner_all, fs::perm_options::replace);
        }
        ::setenv("CORVANE_RUNTIME_DIR", (folder / "run").c_str(), 1);
        cfg = (folder / "line.cfg").string();
        std::ofstream(cfg) << "[VENDOR]\r\nUSB_SN_MODE=0\r\nUSB_SN_FORMAT=SN$9nd\r\nUSB_SN_CURRENT=0\r\n";
    }
    ~Line() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

// 16 threads draw from their own section object on the file; answers the numbers not given.
int drawWithThreads(const std::string& cfg) {
    TCorvaneConfigVendor vendor;
    vendor.load(cfg);
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&vendor, &failed, t] {
            for (int i = 0; i < kDrawsPerThread; ++i) {
                if (!vendor.drawSerialNo(t).accepted()) ++failed;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    return failed.load();
}

void BM_DrawOneThread(benchmark::State& state) {
    Line line;
    TCorvaneConfigVendor vendor;
    vendor.load(line.cfg);
    for (auto _ : state) {
        const TSerialNoDraw draw = vendor.drawSerialNo(0);
        if (!draw.accepted()) state.SkipWithError(draw.error.c_str());
        benchmark::DoNotOptimize(draw.serialNo);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DrawOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Draw16ThreadsIn2Processes(benchmark::State& state) {
    Line line;
    std::int64_t drawn = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = ::fork();
        if (child == 0) {
            ::setenv("CORVANE_RUNTIME_DIR", (line.folder / "run-b").c_str(), 1);
            _exit(drawWithThreads(line.cfg) == 0 ? 0 : 1);
        }
        const int failed = drawWithThreads(line.cfg);
        int status = 0;
        ::waitpid(child, &status, 0);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        if (failed != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("a draw failed");
        }
        drawn += 2 * kThreads * kDrawsPerThread;
    }
    state.SetItemsProcessed(drawn);
    state.counters["draws_per_iteration"] = 2 * kThreads * kDrawsPerThread;
}
BENCHMARK(BM_Draw16ThreadsIn2Processes)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
