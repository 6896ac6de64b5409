/*
 * These tests check that a simulated line looks to its users like real USB hardware: a snapshot of
 * hubs and devices, fixed-size device records, and change events. Edits go in through a UsbLine
 * and are observed through a SimUsbTopology built on the same line, so each test drives one side
 * and reads the other. Events arrive at a handler, possibly on another thread, and are collected
 * in a recorder that the test waits on before it reads. The handler must be added and the monitor
 * started before an edit whose events are to be seen.
 */
#include "sim/usb_topology_sim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "sim_test_support.h"

namespace {

using platform::DeviceChange;

// The members are destroyed in reverse order: first the source, then this handle on the line, and
// the temporary folder last, so neither of the first two outlives the files it works on.
struct SimLine {
    simtest::TempDir dir;
    std::shared_ptr<sim::UsbLine> line;
    std::unique_ptr<sim::SimUsbTopology> source;

    explicit SimLine(sim::LineLayout layout = {}) {
        std::string error;
        EXPECT_TRUE(sim::UsbLine::create(dir.path() / "line", layout, &error)) << error;
        line = sim::UsbLine::open(dir.path() / "line", &error);
        EXPECT_TRUE(line) << error;
        source = std::make_unique<sim::SimUsbTopology>(line);
    }
    void add(const std::string& name, int hub, int port) {
        std::string error;
        // ASSERT_TRUE returns from add alone, not from the calling test, which goes on after a
        // failed add.
        ASSERT_TRUE(line->addDevice(name, sim::Profile{}, hub, port, &error)) << error;
    }
};

// The handler keeps a pointer to this object, so a recorder has to be declared before the source
// that calls it and must not move.
struct Recorder {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<DeviceChange> changes;
    platform::DeviceChangeHandler handler() {
        return [this](const DeviceChange& c) {
            std::lock_guard lock(mutex);
            changes.push_back(c);
            arrived.notify_all();
        };
    }
    bool waitFor(std::size_t n) {
        std::unique_lock lock(mutex);
        // The condition is tested under the lock before any waiting, so events that came earlier
        // are not missed. It asks for at least n, and an exact count has to be checked after take.
        return arrived.wait_for(lock, std::chrono::seconds(10), [&] { return changes.size() >= n; });
    }
    std::vector<DeviceChange> take() {
        std::lock_guard lock(mutex);
        // The list is emptied as it is handed over, so the next waitFor counts from zero again.
        return std::exchange(changes, {});
    }
};

TEST(SimUsbTopology, SixteenDevicesOnTwoHubs) {
    SimLine s;
    // Plugged out of order: the records come by hub, then port.
    for (int i = 15; i >= 0; --i) s.add("d" + std::to_string(i), i / 8 + 1, i % 8 + 1);
    platform::UsbTopology topology = s.source->snapshot();
    ASSERT_EQ(topology.hubs.size(), 2u);
    EXPECT_EQ(topology.hubs[1].path, "sim-hub-2");
    EXPECT_EQ(topology.hubs[1].portCount, 8);
    EXPECT_EQ(s.source->hubPortCount("sim-hub-1"), 8);
    // A hub that does not exist has 0 ports; the question itself is no error.
    EXPECT_EQ(s.source->hubPortCount("sim-hub-3"), 0);
    ASSERT_EQ(topology.devices.size(), 16u);
    // With i / 8 + 1 and i % 8 + 1 as hub and port, sorting by hub and port gives back the order
    // of i. Device d9 is on hub 2 port 2 and comes at index 9, which the record check below relies
    // on too.
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(topology.devices[i].hubPath, i < 8 ? "sim-hub-1" : "sim-hub-2");
        EXPECT_EQ(topology.devices[i].hubPort, i % 8 + 1);
        EXPECT_EQ(topology.devices[i].devicePath, "sim:d" + std::to_string(i));
        EXPECT_EQ(topology.devices[i].interfaceKind, platform::kUsbInterfaceDisk);
    }
    platform::UsbDeviceRecord records[platform::kMaxUsbRecords];
    std::int32_t count = 0;
    ASSERT_TRUE(s.source->enumerateDevicesInformation(records, &count));
    EXPECT_EQ(count, 16);
    EXPECT_STREQ(records[9].hubPath, "sim-hub-2");
    EXPECT_EQ(records[9].hubPort, 2);
    EXPECT_EQ(records[9].classCode, platform::kUsbClassMassStorage);
}

TEST(SimUsbTopology, PlugAndUnplugAreDeviceChanges) {
    Recorder recorder;  // outlives the source that calls it
    SimLine s;
    // The device is added, unplugged, before the handler exists, so the recorder starts out empty.
    s.add("a", 0, 0);
    s.source->addChangeHandler(recorder.handler());
    std::string error;
    ASSERT_TRUE(s.source->startMonitor(&error)) << error;

    ASSERT_TRUE(s.line->plug("a", 2, 3, &error)) << error;
    // An empty text means that the device may be used. A name not on the line, a path that is no
    // sim: path and, further down, an unplugged device each get a reason instead.
    EXPECT_EQ(s.source->checkProductionTarget("sim:a"), "");
    EXPECT_NE(s.source->checkProductionTarget("sim:nobody"), "");
    EXPECT_NE(s.source->checkProductionTarget("/dev/sdc"), "");
    // The line's watcher may deliver a change before the caller does: wait for it. A plug is
    // a device-nodes change and an arrival, as a plugged drive is on a real line.
    ASSERT_TRUE(recorder.waitFor(2));
    auto changes = recorder.take();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].code, platform::kDeviceNodesChanged);
    EXPECT_EQ(changes[1].code, platform::kDeviceArrival);
    EXPECT_EQ(changes[0].devicePath, "sim:a");
    EXPECT_EQ(changes[1].devicePath, "sim:a");
    EXPECT_EQ(s.source->snapshot().devices.at(0).hubPort, 3);

    // A move is a removal from the old port and an arrival at the new one.
    ASSERT_TRUE(s.line->plug("a", 1, 1, &error)) << error;
    ASSERT_TRUE(recorder.waitFor(3));
    changes = recorder.take();
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].code, platform::kDeviceRemoveComplete);
    EXPECT_EQ(changes[1].code, platform::kDeviceNodesChanged);
    EXPECT_EQ(changes[2].code, platform::kDeviceArrival);

    ASSERT_TRUE(s.line->unplug("a", &error)) << error;
    // An unplug gives a single event, without the device-nodes change that comes with a plug.
    ASSERT_TRUE(recorder.waitFor(1));
    changes = recorder.take();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].code, platform::kDeviceRemoveComplete);
    EXPECT_EQ(changes[0].sysName, "a");
    EXPECT_TRUE(s.source->snapshot().devices.empty());
    EXPECT_NE(s.source->checkProductionTarget("sim:a"), "");

    s.source->stopMonitor();
    // The plug still succeeds on the line; stopping the monitor ends the reports, not the edits.
    ASSERT_TRUE(s.line->plug("a", 1, 1, &error)) << error;
    EXPECT_TRUE(recorder.take().empty());
}

TEST(SimUsbTopology, ChangeByAnotherProcessIsSeen) {
    Recorder recorder;  // outlives the source that calls it
    SimLine s;
    s.add("b", 0, 0);
    s.source->addChangeHandler(recorder.handler());
    ASSERT_TRUE(s.source->startMonitor());
    // A second handle on the folder stands for another process.
    std::string error;
    auto other = sim::UsbLine::open(s.dir.path() / "line", &error);
    ASSERT_TRUE(other) << error;
    ASSERT_TRUE(other->plug("b", 1, 5, &error)) << error;
    // The watcher delivers the change; a snapshot reads the line again in any case.
    ASSERT_TRUE(recorder.waitFor(2));
    EXPECT_EQ(s.source->snapshot().devices.at(0).hubPort, 5);
    auto changes = recorder.take();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].devicePath, "sim:b");
}

TEST(SimUsbTopology, WithoutLineNothingIsThere) {
    // A source without a line is allowed: it answers with empty results and refuses to start a
    // monitor.
    sim::SimUsbTopology source(nullptr);
    EXPECT_TRUE(source.snapshot().hubs.empty());
    EXPECT_EQ(source.hubPortCount("sim-hub-1"), 0);
    EXPECT_FALSE(source.startMonitor());
}

}  // namespace
