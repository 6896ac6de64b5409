// USB topology on the simulated line: enumerate and map a line of 16 devices on 2 hubs, and
// the time from a plug or unplug to the scan that shows it (the settling delay of the main
// window not included).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/hub_port_mapper.h"
#include "base/usb_device_enumerator.h"
#include "sim/usb_topology_sim.h"

namespace {

namespace fs = std::filesystem;

// A line folder of 2 hubs x 8 ports with a device on every port.
struct SimulatedLine {
    fs::path folder;
    std::shared_ptr<sim::UsbLine> line;
    std::shared_ptr<sim::SimUsbTopology> source;
    std::string error;

    SimulatedLine() {
        char pattern[] = "/tmp/corvane-usb-bench-XXXXXX";
        if (!mkdtemp(pattern)) {
            error = "mkdtemp failed";
            return;
        }
        folder = pattern;
        if (!sim::UsbLine::create(folder / "line", {2, 8}, &error)) return;
        line = sim::UsbLine::open(folder / "line", &error);
        if (!line) return;
        for (int i = 0; i < 16; ++i)
            if (!line->addDevice("d" + std::to_string(i), sim::Profile{}, i / 8 + 1, i % 8 + 1, &error)) {
                line.reset();
                return;
            }
        source = std::make_shared<sim::SimUsbTopology>(line);
    }
    ~SimulatedLine() {
        source.reset();
        line.reset();
        std::error_code ec;
        if (!folder.empty()) fs::remove_all(folder, ec);
    }
    bool ok() const { return source != nullptr; }
};

// One device scan: enumerate, map each device, read and reset the used flags. Answers the
// slot of each device path's number, -1 where none.
int scanLine(TUsbDeviceEnumerator& enumerator, THubPortMapper& mapper, int* slots) {
    for (int i = 0; i < 16; ++i) slots[i] = -1;
    enumerator.enumerateDevices();
    int mapped = 0;
    TUsbDeviceRecord record;
    for (int i = 0; enumerator.getDevice(i, &record); ++i) {
        int p = mapper.getProductionPort(THubPort(record.hubPath, record.hubPort));
        int device = std::atoi(record.devicePath + 5);  // "sim:d<n>"
        if (p >= 0 && device >= 0 && device < 16) {
            slots[device] = p;
            ++mapped;
        }
    }
    unsigned char used[16];
    mapper.getUsedPorts(used, 16);
    mapper.resetUsedPorts();
    return mapped;
}

// Production port p holds hub (p % 2) + 1, port 8 - p / 2.
std::vector<THubPortMapper::TConfiguredPort> interleavedPortMap() {
    std::vector<THubPortMapper::TConfiguredPort> map(16);
    for (int p = 0; p < 16; ++p)
        map[p] = {p % 2 ? "sim-hub-2" : "sim-hub-1", static_cast<std::uint16_t>(8 - p / 2)};
    return map;
}

// The line with a scanner's enumerator and mapper, the mapper loaded with the port map.
struct MappedLine : SimulatedLine {
    TUsbDeviceEnumerator enumerator{source};
    THubPortMapper mapper{source};
    MappedLine() {
        enumerator.setLogSink([](std::int32_t, const std::string&) {});
        mapper.setLogSink([](std::int32_t, const std::string&) {});
        mapper.loadFromRecords(interleavedPortMap());
    }
};

void BM_EnumerateAndMapSixteenOnTwoHubs(benchmark::State& state) {
    MappedLine line;
    if (!line.ok()) {
        state.SkipWithError(line.error.c_str());
        return;
    }
    auto& enumerator = line.enumerator;
    auto& mapper = line.mapper;
    int slots[16];
    if (scanLine(enumerator, mapper, slots) != 16) {
        state.SkipWithError("not every device was mapped");
        return;
    }
    for (int i = 0; i < 16; ++i)
        if (slots[i] != 2 * (8 - (i % 8 + 1)) + i / 8) {
            state.SkipWithError("a device landed on another slot than the port map says");
            return;
        }
    for (auto _ : state) benchmark::DoNotOptimize(scanLine(enumerator, mapper, slots));
    state.counters["devices"] = 16;
}
BENCHMARK(BM_EnumerateAndMapSixteenOnTwoHubs)->Unit(benchmark::kMicrosecond);

// A scanner thread stands for the main window: each device change wakes it and it scans.
void BM_DeviceChangeToMapped(benchmark::State& state) {
    MappedLine line;
    if (!line.ok()) {
        state.SkipWithError(line.error.c_str());
        return;
    }
    auto& enumerator = line.enumerator;
    auto& mapper = line.mapper;

    std::mutex mutex;
    std::condition_variable cv;
    std::uint64_t changes = 0, scanned = 0;
    int slotOfD0 = -1;
    bool stop = false;
    int handler = line.source->addChangeHandler([&](const platform::DeviceChange&) {
        std::lock_guard lock(mutex);
        ++changes;
        cv.notify_all();
    });
    std::string error;
    if (!line.source->startMonitor(&error)) {
        line.source->removeChangeHandler(handler);
        state.SkipWithError(error.c_str());
        return;
    }
    std::thread scanner([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            cv.wait(lock, [&] { return stop || changes > scanned; });
            if (stop) return;
            std::uint64_t upTo = changes;
            lock.unlock();
            int slots[16];
            scanLine(enumerator, mapper, slots);
            lock.lock();
            scanned = upTo;
            slotOfD0 = slots[0];
            cv.notify_all();
        }
    });

    bool plugged = true;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        bool ok = plugged ? line.line->unplug("d0", &error) : line.line->plug("d0", 1, 1, &error);
        if (!ok) {
            state.SkipWithError(error.c_str());
            break;
        }
        plugged = !plugged;
        int expected = plugged ? 14 : -1;  // hub 1 port 1 is production port 14
        std::unique_lock lock(mutex);
        bool seen = cv.wait_for(lock, std::chrono::seconds(10),
                                [&] { return scanned == changes && slotOfD0 == expected; });
        lock.unlock();
        if (!seen) {
            state.SkipWithError("the change was not seen within 10 s");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    {
        std::lock_guard lock(mutex);
        stop = true;
        cv.notify_all();
    }
    scanner.join();
    line.source->stopMonitor();
    line.source->removeChangeHandler(handler);
}
BENCHMARK(BM_DeviceChangeToMapped)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
