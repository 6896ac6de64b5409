// The device scan against a line a test writes: which slot gets which device, which slots are
// told their device is gone, what is written to the port-map file, and what the operator is told
// when the line does not fit the production ports.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "base/hub_port_mapper.h"
#include "base/tests/fake_usb_topology.h"
#include "base/usb_device_enumerator.h"
#include "frame/device_scan.h"
#include "frame_test_support.h"
#include "platform/path_resolver.h"

using namespace frametest;

namespace {

class RecordingTarget : public IScanTarget {
public:
    int slots = 16;
    std::map<int, std::string> devices;  // last path handed to each slot
    std::map<int, TDevicePlace> places;  // and where it was found
    int handOvers = 0;
    int count = -1;
    bool cleared = false;
    std::vector<std::string> notices;

    int slotCount() const override { return slots; }
    void setSlotDevice(int slot, const std::string& path, const TDevicePlace& place) override {
        ASSERT_GE(slot, 0);
        ASSERT_LT(slot, 16);
        devices[slot] = path;
        places[slot] = place;
        ++handOvers;
    }
    void setDeviceCount(int n) override { count = n; }
    void clearCurrentSetting() override { cleared = true; }
    void notice(const std::string& caption, const std::string&, unsigned) override { notices.push_back(caption); }
};

class ScanTest : public ::testing::Test {
protected:
    ScanTest()
        : topology(std::make_shared<FakeUsbTopology>()),
          enumerator(topology),
          mapper(topology),
          scan(enumerator, mapper, *folder.config().getPortMapping()) {
        topology->addHub("hub-a", 8, "Hub A");
        topology->addHub("hub-b", 8, "Hub B");
        enumerator.setLogSink([](std::int32_t, const std::string&) {});
        mapper.setLogSink([](std::int32_t, const std::string&) {});
    }
    void plug(const std::string& hub, int port, const std::string& path) { topology->addDevice(hub, port, path); }
    std::string mapFile() const {
        std::ifstream in(platform::findPath(TConfigManager::kPortMapFile));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    TProgramFolder folder;
    std::shared_ptr<FakeUsbTopology> topology;
    TUsbDeviceEnumerator enumerator;
    THubPortMapper mapper;
    TDeviceScan scan;
    RecordingTarget target;
};

TEST_F(ScanTest, EachDeviceGetsTheSlotOfItsHubPortAndTheMappingIsWritten) {
    plug("hub-a", 1, "/dev/sda");
    plug("hub-a", 3, "/dev/sdb");
    plug("hub-b", 2, "/dev/sdc");
    const auto result = scan.scan(target);
    EXPECT_EQ(result.outcome, TDeviceScan::Outcome::Mapped);
    EXPECT_EQ(target.count, 3);
    EXPECT_EQ(target.devices[0], "/dev/sda");
    EXPECT_EQ(target.devices[2], "/dev/sdb");
    EXPECT_EQ(target.devices[9], "/dev/sdc");
    EXPECT_EQ(target.places[9].hubPath, "hub-b");
    EXPECT_EQ(target.places[9].hubPort, 2);
    for (int slot : {1, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15}) {
        EXPECT_EQ(target.devices[slot], "") << slot;
        EXPECT_EQ(target.places[slot].hubPath, "") << slot;
    }
    const std::string file = mapFile();
    EXPECT_NE(file.find("P10_HUB_PATH=hub-b"), std::string::npos) << file;
    EXPECT_NE(file.find("P10_HUB_NAME=Hub B"), std::string::npos) << file;
    EXPECT_NE(file.find("P03_PORT=3"), std::string::npos) << file;
}

// While the map's writes are held (its question is open) a scan hands every device to its slot
// as ever but leaves the file as it is, byte for byte, also when it numbers the ports anew;
// once they are free the next scan writes.
TEST_F(ScanTest, HeldMapWritesLeaveTheFileAsItIs) {
    const TCorvanePortMapping gone("Hub X", "hub-not-here", 2);
    folder.config().getPortMapping()->setMapping(1, &gone, true);
    mapper.loadFromRecords({{"hub-not-here", 2}});
    const std::string before = mapFile();
    plug("hub-a", 2, "/dev/sda");
    scan.holdMapWrites(true);
    const auto result = scan.scan(target);
    EXPECT_EQ(result.outcome, TDeviceScan::Outcome::Mapped);
    EXPECT_EQ(target.devices[1], "/dev/sda");
    EXPECT_EQ(mapFile(), before);

    scan.holdMapWrites(false);
    scan.scan(target);
    EXPECT_NE(mapFile().find("P02_HUB_PATH=hub-a"), std::string::npos) << mapFile();
}

TEST_F(ScanTest, NoDeviceTellsEverySlotAndEmptiesTheSettingTexts) {
    const auto result = scan.scan(target);
    EXPECT_EQ(result.outcome, TDeviceScan::Outcome::NoDevice);
    EXPECT_TRUE(target.cleared);
    EXPECT_EQ(target.count, 0);
    EXPECT_EQ(target.devices.size(), 16u);
    for (const auto& [slot, path] : target.devices) EXPECT_EQ(path, "");
}

TEST_F(ScanTest, SeventeenDevicesChangeNothingButTheCountAndANotice) {
    topology->addHub("hub-c", 4, "Hub C");
    for (int i = 0; i < 17; ++i) plug(i < 8 ? "hub-a" : i < 16 ? "hub-b" : "hub-c", i % 8 + 1, "/dev/sd" + std::string(1, char('a' + i)));
    const auto result = scan.scan(target);
    EXPECT_EQ(result.outcome, TDeviceScan::Outcome::TooMany);
    EXPECT_EQ(target.count, 17);
    EXPECT_EQ(target.handOvers, 0);
    EXPECT_EQ(target.notices, std::vector<std::string>{"Please plug-out some UFD"});
}

TEST_F(ScanTest, DeviceMovedToAnotherPortLeavesItsOldSlot) {
    plug("hub-a", 2, "/dev/sda");
    scan.scan(target);
    EXPECT_EQ(target.devices[1], "/dev/sda");
    topology->line.devices.clear();
    plug("hub-a", 5, "/dev/sda");
    scan.scan(target);
    EXPECT_EQ(target.devices[4], "/dev/sda");
    EXPECT_EQ(target.devices[1], "");
}

// The map knows only hub A; a device on hub B makes the scan number the ports again, once.
TEST_F(ScanTest, DeviceOnAnUnmappedPortRenumbersOnceAndKeepsTheOperatorsFile) {
    const TCorvanePortMapping a1("Hub A", "hub-a", 1), other("Hub X", "hub-x", 4);
    folder.config().getPortMapping()->setMapping(0, &a1, true);
    folder.config().getPortMapping()->setMapping(14, &other, true);  // the operator's, unused now
    mapper.loadFromRecords({{"hub-a", 1}});
    topology->addHub("hub-c", 4, "Hub C");
    plug("hub-a", 1, "/dev/sda");
    plug("hub-c", 4, "/dev/sdb");
    // Under the map, hub C's ports come after the listed hubs and stay within the 16 ports.
    auto result = scan.scan(target);
    EXPECT_EQ(result.outcome, TDeviceScan::Outcome::Mapped);

    // A hub far down the line: port 16 of its own lies beyond the production ports even after
    // renumbering.
    topology->addHub("hub-d", 16, "Hub D");
    plug("hub-d", 16, "/dev/sdc");
    target.notices.clear();
    result = scan.scan(target);
    EXPECT_TRUE(result.renumbered);
    EXPECT_EQ(result.outcome, TDeviceScan::Outcome::OutOfRange);
    EXPECT_EQ(target.notices, std::vector<std::string>{"Out of range of production port"});
    const std::string file = mapFile();
    EXPECT_NE(file.find("P15_HUB_PATH=hub-x"), std::string::npos) << file;  // never thrown away
}

// The map puts hub A's port 3 on slot 6; a device on a hub the map does not know makes the scan
// renumber, and hub A's port 3 becomes slot 3. Slot 6, handed the device before the renumbering,
// must not keep it: the flags of the old numbering go.
TEST_F(ScanTest, RenumberingLeavesNoSlotWithTheDeviceOfAnother) {
    mapper.loadFromRecords({{}, {}, {}, {}, {}, {}, {"hub-a", 3}});
    topology->addHub("hub-c", 4, "Hub C");
    plug("hub-a", 3, "/dev/sda");
    plug("hub-c", 1, "/dev/sdc");
    const auto result = scan.scan(target);
    ASSERT_TRUE(result.renumbered);
    EXPECT_EQ(result.outcome, TDeviceScan::Outcome::Mapped);
    EXPECT_EQ(target.devices[2], "/dev/sda");
    EXPECT_EQ(target.devices[6], "");
    EXPECT_EQ(target.devices[8], "/dev/sdc");
}

TEST_F(ScanTest, EightSlotPageTreatsPortNineAsUnmapped) {
    target.slots = 8;
    plug("hub-a", 1, "/dev/sda");
    plug("hub-b", 1, "/dev/sdb");  // production port 8 under the numbering
    const auto result = scan.scan(target);
    EXPECT_TRUE(result.renumbered);
    EXPECT_EQ(result.outcome, TDeviceScan::Outcome::OutOfRange);
    EXPECT_EQ(target.devices.count(8), 0u);
}

TEST_F(ScanTest, TwoHubPortsOnOneProductionPortAreRefusedWithANotice) {
    mapper.loadFromRecords({{"hub-a", 1}});
    mapper.assign(THubPort("hub-b", 1), 0);  // a second hub port mapped to the same slot
    plug("hub-a", 1, "/dev/sda");
    plug("hub-b", 1, "/dev/sdb");
    const auto result = scan.scan(target);
    EXPECT_EQ(result.outcome, TDeviceScan::Outcome::DoubleClaim);
    EXPECT_EQ(target.notices, std::vector<std::string>{"Double port occupied"});
    for (const auto& [slot, path] : target.devices) EXPECT_GE(slot, 0);
}

}  // namespace
