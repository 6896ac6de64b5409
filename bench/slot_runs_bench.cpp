// Slots running card flows, against the scripted card library of the frame tests:
//  - Waiting: 16 slots whose library takes its time (10 s by default, the argument in ms); the
//    process's CPU time over that wait, per slot, in percent of one core. A waiting slot blocks
//    in its worker on the library call and polls nothing, so this is close to 0 (aim: < 1 %).
//  - Parallel: the wall time of 16 scripted runs started together against one run alone (aim:
//    at most 1.2 times); the counter "ratio" is the quotient.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>

#include "base/run_settings.h"
#include "frame_test_support.h"

namespace {

using namespace frametest;

double processCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// `count` slots on devices of their own, each with the given script.
struct Line {
    TProgramFolder folder;
    TRecordingHost host;
    std::vector<std::unique_ptr<TUsbSlot>> slots;

    Line(int count, const std::string& script) {
        TRunSettings::instance().setMpOption(1);
        for (int i = 0; i < count; ++i) {
            const std::string path = folder.addDevice("b" + std::to_string(i));
            folder.arvolt().script(card_library::kOpenCardForUsb3, path, script);
            slots.push_back(makeSlot(folder, host, i));
            slots.back()->setDevicePath(path);
        }
    }
    // Starts every slot and waits for all ends; answers the wall time in seconds.
    double runAll() {
        const int before = host.ended();
        const auto start = std::chrono::steady_clock::now();
        for (auto& slot : slots) slot->start();
        host.waitEnded(before + int(slots.size()), std::chrono::minutes(5));
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

void Waiting(benchmark::State& state) {
    const int waitMs = int(state.range(0));
    double perSlot = 0;
    for (auto _ : state) {
        Line line(16, "2 ms=" + std::to_string(waitMs) + " 200");
        const double cpu = processCpuSeconds();
        const double wall = line.runAll();
        perSlot = (processCpuSeconds() - cpu) / wall / 16 * 100;
        if (line.slots[0]->getState() != TUsbSlot::kFinished) state.SkipWithError("the runs did not pass");
    }
    state.counters["cpu_percent_per_slot"] = perSlot;
}
BENCHMARK(Waiting)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void Parallel(benchmark::State& state) {
    const std::string script = "2 ms=20 40 ms=20 80 ms=20 120 ms=20 160 ms=20 200";
    double ratio = 0;
    for (auto _ : state) {
        Line one(1, script);
        Line sixteen(16, script);
        const double alone = one.runAll();
        const double together = sixteen.runAll();
        ratio = together / alone;
        if (sixteen.slots[0]->getState() != TUsbSlot::kFinished) state.SkipWithError("the runs did not pass");
    }
    state.counters["ratio"] = ratio;
}
BENCHMARK(Parallel)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
