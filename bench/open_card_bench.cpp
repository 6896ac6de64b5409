// The whole open-card flow of the USB 3.0 engine on simulated drives of the "e2e" profile (the
// engine's files made by the generator, as the simulated line has them), one run each:
//  - Stages/<plan>/<kept>: the time of each stage of the plan ("Erase + MP" 0, read/write test
//    90, "Sorting" 5), counters in ms; kept 0: the device in memory, 1: in a device folder, as
//    the simulated line keeps it (every command's effect in the files when it completes).
//  - SixteenAgainstOne/<model>: 16 drives produced at once, one thread each as the slots run
//    them, against one drive alone; "ratio" = 16-drive wall time / one-drive wall time (aim: at
//    most 1.2). Model 0: the simulator answers at once, so the figure is bound by the machine's
//    cores. Model 1: each command takes a device's time (1 ms plus 30 ms a MiB), which is what
//    runs overlap on a line; it shows whether the slots wait for one another. "cpu_ms_one" and
//    "cpu_ms_each_of_16" (thread CPU time of a run alone and among sixteen) show contention.
// Figures of 2026-12-14 on the shared 8-core machine (load average 9 to 23 from other work; 20
// runs over 40 minutes):
//  - model 1: ratio 0.93 to 1.24, median 1.05, 19 of the 20 at most 1.2; 1.01 and 1.03 at the
//    lowest load (9 to 11); pinned to 4 cores (taskset -c 4-7) 1.03, no better. One drive takes
//    3.2 to 4.2 s for its 2.58 s of device time: the rest is late wake-ups after its 2036
//    commands' sleeps, which is also all that sixteen add. A run among sixteen takes no more CPU
//    than alone, and lock waits are 0.25% of a profile: no slot waits for another.
//  - model 0: ratio 5 to 15, bound by the cores (16 runs of 30 to 40 ms CPU beside other work).
//  - Stages: plan 0 35 to 60 ms (erase 11 to 23, llf 11 to 26, fat32 5 to 6), plan 90 25 to
//    42 ms (rw_test 3 to 10), plan 5 2.4 to 3.1 s (sorting 2.2 to 2.9 s).
// Figures of 2026-12-15 (load average 9 to 20), Stages/<plan>/1, a device kept in a folder,
// medians of 5 rounds of 5 to 7 runs, the store saving only when the device closed (before)
// against saving every command's effect as it completes (after): plan 0 13.1 ms before,
// 11.8 ms after (rounds 10.1 to 14.2 and 10.1 to 16.3); plan 90 16.3 and 14.8 ms; plan 5
// 1224 and 1241 ms (3 rounds). A drive's production costs the same within the machine's
// noise (aim: at most 1.2 times). Kept in memory (kept 0) plan 0 takes 7.6 to 12.5 ms.
// Again at load average 2 to 3, with a second holder's commands followed before each command:
// plan 0 9.19 ms before, 9.54 ms after (3 rounds of 7: 8.52 to 9.46, 9.46 to 9.93), 1.04
// times; plan 90 11.3 and 11.7 ms, 1.04 times; plan 5 1071 and 1065 ms.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/system_logger.h"
#include "bench/bench_support.h"
#include "config/config_manager.h"
#include "config/corvane_config_mp_bin.h"
#include "config/corvane_config_partition.h"
#include "config/corvane_config_production.h"
#include "engines/usb3/card_exports.h"
#include "engines/usb3/progress_plan.h"
#include "platform/path_resolver.h"
#include "platform/program_folder.h"
#include "platform/scsi_transport.h"
#include "sim/fixture_generator.h"
#include "sim/sim_device.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A program folder with the engine's files for the e2e profile and a configuration of one
// public FAT32 partition and a small read/write test.
class ProgramFolder {
public:
    ProgramFolder() {
        std::string pattern = (fs::temp_directory_path() / "open-card-bench-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
        auto g = sim::loadGeometryDescription(fs::path(CORVANE_SOURCE_DIR) / "data/sim/usb3-e2e.ini", &error_);
        if (root_.empty() || !g) return;
        g->profile.initialState = "blank";
        profile_ = g->profile;
        if (!sim::generateFixture(*g, root_ / "generated", {}, &error_)) return;
        std::error_code ec;
        fs::copy(root_ / "generated/Arvolt", root_, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
        if (ec) {
            error_ = ec.message();
            return;
        }
        platform::setProgramFolder(root_);
        platform::setDriveRoot(root_ / "drives");
        // The engine's lines go to a log folder of this program folder's own (the default one is
        // taken from the first program folder the process saw, which an earlier fixture removed).
        fs::create_directories(root_ / "log", ec);
        TSystemLogger::instance().setFolder((root_ / "log").string());
        config_ = std::make_unique<TConfigManager>();
        config_->getPartition()->setLun01Ration("100");
        config_->getPartition()->setLun0PrivateRation("0");
        config_->getPartition()->setLun1PrivateRation("0");
        config_->getPartition()->setLun0Label("BENCH");
        config_->getMpBin()->setEnableMbr(1);
        config_->getProduction()->setReadWriteTestPartition(4);
        config_->getProduction()->setReadWriteTestTestSize(1.0);
        ready_ = true;
    }
    ~ProgramFolder() {
        config_.reset();
        platform::setProgramFolder({});
        TSystemLogger::instance().setFolder("");
        platform::setDriveRoot({});
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }
    bool ready() const { return ready_; }
    const std::string& error() const { return error_; }
    const sim::Profile& profile() const { return profile_; }
    TConfigManager& config() { return *config_; }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
    sim::Profile profile_;
    std::unique_ptr<TConfigManager> config_;
    std::string error_;
    bool ready_ = false;
};

// One drive's run: its simulated device, the slot's record and the reports with their times.
struct Run {
    struct Report {
        Clock::time_point at;
        std::string text;
        int value;
    };
    std::string name;
    std::shared_ptr<sim::SimDevice> device;
    mpInfoStruct info;
    TProgressWrapper wrapper;
    char serial[64] = {};
    std::vector<Report> reports;
    Clock::time_point start, end;
    double cpuSeconds = 0;  // of the run's thread

    // persisted: the device keeps its state in a folder, as the simulated line's drives do.
    Run(ProgramFolder& folder, int slot, bool deviceTime, bool persisted = false)
        : name("open-card-bench" + std::to_string(slot)) {
        if (persisted) {
            const fs::path at = folder.root() / "devices" / name;
            std::error_code ec;
            fs::remove_all(at, ec);
            std::string error;
            device = sim::SimDevice::create(at, folder.profile(), &error);
            if (!device) std::fprintf(stderr, "open_card_bench: %s\n", error.c_str());
        }
        if (!device) device = sim::SimDevice::createInMemory(folder.profile());
        if (deviceTime) {
            // Every command 1 ms plus 30 ms a MiB of data, slept in real time.
            sim::FaultRule rule;
            rule.opcode = -1;
            rule.nth = 1;
            rule.count = 0;
            rule.action = sim::FaultAction::Delay;
            rule.delayMs = 1;
            rule.msPerMiB = 30;
            device->addFault(rule);
            device->setRealTime(true, 1.0);
        }
        platform::sim_registry::add(name, device);
        info.slotIndex = slot;
        info.serialNumber = serial;
        info.config = &folder.config();
        info.expectedCeCount = int(folder.profile().ces.size());
        std::snprintf(info.partName, sizeof info.partName, "%s", folder.profile().partName.c_str());
    }
    ~Run() { platform::sim_registry::remove(name); }

    static thread_local Run* current;
    static void progress(TProgressWrapper* w, int value, _WrapperProgressInfo*) {
        if (w) w->value = value;
        if (current) current->reports.push_back({Clock::now(), w ? w->getStageText() : std::string(), value});
    }
    bool go() {
        current = this;
        std::string path = "sim:" + name;
        const double cpu = bench::threadCpuSeconds();
        start = Clock::now();
        OpenCardForUsb3(1, 0, path.data(), &wrapper, &Run::progress, &info, nullptr);
        end = Clock::now();
        cpuSeconds = bench::threadCpuSeconds() - cpu;
        current = nullptr;
        return !reports.empty() && reports.back().value == 200 && info.errorCode == 0;
    }
    double seconds() const { return std::chrono::duration<double>(end - start).count(); }
};
thread_local Run* Run::current = nullptr;

// A stage ends at the first report of `value` under the stage text `text` after the end of
// the stage before.
struct StageEnd {
    const char* label;
    const char* text;
    int value;
};

std::vector<StageEnd> stagesOf(int plan) {
    switch (plan) {
    case 0:
        return {{"identify", "", 2}, {"erase", "Erasing", 160}, {"llf", "Low Level Format", 180},
                {"fat32", "Low Level Format", 200}};
    case 90:
        return {{"identify", "", 2},
                {"erase", "Erasing", 160},
                {"llf", "Low Level Format", 203},
                {"rw_test", "Low Level Format", 210},
                {"fat32", "Low Level Format", 215}};
    case 5:
        return {{"identify", "", 2},
                {"erase1", "Erasing", 197},
                {"sorting", "Sorting", 197},
                {"erase2", "Erasing", 182},
                {"write_dblk", "Write DBLK", 200}};
    }
    return {};
}

void Stages(benchmark::State& state) {
    const int plan = int(state.range(0));
    const bool persisted = state.range(1) != 0;
    ProgramFolder folder;
    if (!folder.ready()) {
        state.SkipWithError(("no program folder: " + folder.error()).c_str());
        return;
    }
    folder.config().getProduction()->setEnableReadWriteTest(plan == 90 ? 1 : 0);
    const std::vector<StageEnd> stages = stagesOf(plan);
    for (auto _ : state) {
        usb3::setProgressPlan(std::uint32_t(plan), 0, 200);
        Run run(folder, 0, false, persisted);
        if (!run.go()) {
            state.SkipWithError(("the run failed, code " + std::to_string(run.info.errorCode)).c_str());
            break;
        }
        state.SetIterationTime(run.seconds());
        Clock::time_point from = run.start;
        std::size_t next = 0;
        for (const Run::Report& r : run.reports) {
            if (next < stages.size() && r.value == stages[next].value && r.text == stages[next].text) {
                state.counters[stages[next].label] = std::chrono::duration<double, std::milli>(r.at - from).count();
                from = r.at;
                ++next;
            }
        }
        if (next != stages.size()) state.SkipWithError("a stage's end was not reported");
        state.counters["total"] = run.seconds() * 1000;
    }
    usb3::resetProgressPlan();
}

// `count` drives produced at once, one thread each: the wall time, and the thread CPU time,
// commands and device time (what the model charged) of one run on average.
struct LineResult {
    bool passed = false;
    double wall = 0, cpuPerRun = 0, commandsPerRun = 0, deviceMsPerRun = 0;
};
LineResult produce(ProgramFolder& folder, int count, bool deviceTime) {
    std::vector<std::unique_ptr<Run>> runs;
    for (int i = 0; i < count; ++i) runs.push_back(std::make_unique<Run>(folder, i, deviceTime));
    std::vector<char> passed(std::size_t(count), 0);
    const auto start = Clock::now();
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < count; ++i)
            threads.emplace_back([&, i] { passed[std::size_t(i)] = runs[std::size_t(i)]->go(); });
    }
    LineResult r;
    r.wall = std::chrono::duration<double>(Clock::now() - start).count();
    r.passed = std::all_of(passed.begin(), passed.end(), [](char p) { return p != 0; });
    for (const auto& run : runs) {
        r.cpuPerRun += run->cpuSeconds / count;
        r.commandsPerRun += double(run->device->commandCount()) / count;
        r.deviceMsPerRun += double(run->device->clockMs()) / count;
    }
    return r;
}

// The machine is shared: other work only ever adds time, so each side is taken at its best of
// a few rounds, one and sixteen taking turns.
constexpr int kRounds = 3;

void SixteenAgainstOne(benchmark::State& state) {
    const bool deviceTime = state.range(0) != 0;
    ProgramFolder folder;
    if (!folder.ready()) {
        state.SkipWithError(("no program folder: " + folder.error()).c_str());
        return;
    }
    LineResult one, sixteen;
    std::vector<double> ratios;
    for (auto _ : state) {
        usb3::setProgressPlan(0, 0, 200);
        for (int round = 0; round < kRounds; ++round) {
            const LineResult a = produce(folder, 1, deviceTime);
            const LineResult b = produce(folder, 16, deviceTime);
            if (!a.passed || !b.passed) {
                state.SkipWithError("a run failed");
                return;
            }
            if (round == 0 || a.wall < one.wall) one = a;
            if (round == 0 || b.wall < sixteen.wall) sixteen = b;
            ratios.push_back(b.wall / a.wall);
        }
        state.SetIterationTime(sixteen.wall);
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["one_ms"] = one.wall * 1000;
    state.counters["sixteen_ms"] = sixteen.wall * 1000;
    state.counters["ratio"] = one.wall > 0 ? sixteen.wall / one.wall : 0;
    // The rounds' own ratios: how much the machine's other work moved the figure.
    state.counters["ratio_round_min"] = ratios.front();
    state.counters["ratio_round_max"] = ratios.back();
    // CPU a run takes alone and among sixteen: equal when the runs do not contend.
    state.counters["cpu_ms_one"] = one.cpuPerRun * 1000;
    state.counters["cpu_ms_each_of_16"] = sixteen.cpuPerRun * 1000;
    state.counters["commands"] = one.commandsPerRun;
    // The device time of a run: the least a drive can take, alone or among sixteen.
    state.counters["device_ms"] = one.deviceMsPerRun;
    state.counters["cores"] = double(std::thread::hardware_concurrency());
    usb3::resetProgressPlan();
}

BENCHMARK(Stages)->ArgsProduct({{0, 90, 5}, {0, 1}})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SixteenAgainstOne)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
