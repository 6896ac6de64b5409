// The simulated USB line: hubs, ports, plug and unplug, seen by this and other processes.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/scsi_transport.h"
#include "sim/sim_line_registry.h"
#include "sim/usb_line.h"
#include "sim_test_support.h"

using namespace simtest;
using namespace std::chrono_literals;
using sim::Family;
using sim::Profile;

namespace {

std::filesystem::path cli() { return binDir() / "corvane-sim"; }

platform::ScsiResult chipIdRead(platform::ScsiTransport& t, std::vector<std::uint8_t>* reply = nullptr) {
    std::vector<std::uint8_t> id(512);
    auto ca = cdb({0xCA});
    platform::ScsiCommand c;
    c.cdb = ca.data();
    c.cdbLength = ca.size();
    c.direction = platform::DataDirection::In;
    c.data = id.data();
    c.dataLength = id.size();
    auto r = t.execute(c);
    if (reply) *reply = id;
    return r;
}

TEST(SimUsbLineTest, PortsPlugAndUnplugWithChangesToSubscribers) {
    TempDir tmp;
    std::string error;
    ASSERT_TRUE(sim::UsbLine::create(tmp.path(), {2, 4}, &error)) << error;
    EXPECT_FALSE(sim::UsbLine::create(tmp.path(), {2, 4}, &error)) << "one line per folder";
    auto line = sim::UsbLine::open(tmp.path(), &error);
    ASSERT_TRUE(line) << error;
    std::vector<sim::LineChange> seen;
    std::mutex m;
    int id = line->subscribe([&](const sim::LineChange& c) {
        std::lock_guard lock(m);
        seen.push_back(c);
    });

    Profile p = Profile::forFamily(Family::U3);
    ASSERT_TRUE(line->addDevice("a", p, 1, 2, &error)) << error;
    EXPECT_FALSE(line->addDevice("b", p, 1, 2, &error)) << "port taken";
    EXPECT_FALSE(line->addDevice("b", p, 3, 1, &error)) << "no hub 3";
    EXPECT_FALSE(line->addDevice("../x", p, 0, 0, &error)) << "names become folder names";
    ASSERT_TRUE(line->addDevice("b", p, 0, 0, &error)) << error;
    EXPECT_FALSE(line->plug("b", 1, 2, &error));
    ASSERT_TRUE(line->plug("b", 2, 4, &error)) << error;
    ASSERT_TRUE(line->plug("a", 2, 1, &error)) << error;  // a move: removed from 1:2, arrived at 2:1
    ASSERT_TRUE(line->unplug("b", &error)) << error;

    auto s = line->state();
    EXPECT_EQ(s.hubs.size(), 2u);
    EXPECT_EQ(s.hubs[1].path, "sim-hub-2");
    EXPECT_EQ(s.deviceAt(2, 1)->name, "a");
    EXPECT_FALSE(s.device("b")->plugged());
    line->unsubscribe(id);
    ASSERT_TRUE(line->touch(&error));

    std::lock_guard lock(m);
    ASSERT_EQ(seen.size(), 5u) << "one change per successful edit, none after unsubscribe";
    EXPECT_EQ(seen[0].arrived.size(), 1u);
    EXPECT_EQ(seen[2].arrived[0].name, "b");
    EXPECT_EQ(seen[2].arrived[0].port, 4);
    EXPECT_EQ(seen[3].removed[0].port, 2);
    EXPECT_EQ(seen[3].arrived[0].port, 1);
    EXPECT_EQ(seen[4].removed[0].name, "b");
    EXPECT_LT(seen[0].generation, seen[4].generation);
}

TEST(SimUsbLineTest, DamagedLineFileGivesAClearError) {
    for (const char* text : {"[LINE]\nGENERATION=x\nHUBS=1\n", "[LINE]\nGENERATION=1\nHUBS=1\n[HUB1]\nPORTS=4\n[DEVICES]\na=1:9\n",
                             "[LINE]\nGENERATION=1\nHUBS=1\n[HUB1]\nPORTS=4\n[DEVICES]\na=1:1\nb=1:1\n", "junk"}) {
        TempDir tmp;
        std::ofstream(tmp.path() / "line.ini") << text;
        std::string error;
        EXPECT_FALSE(sim::UsbLine::open(tmp.path(), &error)) << text;
        EXPECT_NE(error.find("line.ini"), std::string::npos) << error;
    }
}

TEST(SimUsbLineTest, CommandBuildsALineOfSixteenDevices) {
    TempDir tmp;
    std::string output;
    ASSERT_EQ(run(cli(), {"--line", tmp.path().string(), "create", "--hubs", "2", "--ports", "8", "--devices", "16",
                          "--profile", "c21"}, &output), 0);
    auto line = sim::UsbLine::open(tmp.path(), nullptr);
    ASSERT_TRUE(line);
    auto s = line->state();
    ASSERT_EQ(s.devices.size(), 16u);
    EXPECT_EQ(s.deviceAt(2, 8)->name, "dev16");
    ASSERT_EQ(run(cli(), {"--line", tmp.path().string(), "list"}, &output), 0);
    EXPECT_NE(output.find("port 8: dev16 CV4421 sim:dev16"), std::string::npos) << output;
    EXPECT_NE(run(cli(), {"--line", tmp.path().string(), "plug", "nosuch"}, &output), 0);
    EXPECT_NE(run(cli(), {"--line", tmp.path().string(), "create", "--hubs", "1", "--ports", "1"}, &output), 0)
        << "the folder holds a line already";
}

TEST(SimUsbLineTest, PlugAndUnplugByAnotherProcessReachThisOne) {
    TempDir tmp;
    std::string out;
    ASSERT_EQ(run(cli(), {"--line", tmp.path().string(), "create", "--hubs", "2", "--ports", "4", "--devices", "3"}, &out), 0);
    std::string error;
    ASSERT_TRUE(sim::attachLine(tmp.path(), &error)) << error;
    auto line = sim::attachedLine();
    auto handle = platform::openScsiTransport("sim:dev02", &error);
    ASSERT_TRUE(handle) << error;
    ASSERT_TRUE(chipIdRead(*handle).accepted());

    auto before = line->generation();
    ASSERT_EQ(run(cli(), {"--line", tmp.path().string(), "unplug", "dev02"}), 0);
    ASSERT_TRUE(line->waitForGeneration(before, 10s)) << "the watcher saw the other process's change";
    EXPECT_FALSE(line->state().device("dev02")->plugged());
    EXPECT_EQ(chipIdRead(*handle).status, platform::TransportStatus::Gone);
    EXPECT_FALSE(platform::openScsiTransport("sim:dev02", &error));

    before = line->generation();
    ASSERT_EQ(run(cli(), {"--line", tmp.path().string(), "plug", "dev02", "2", "3"}), 0);
    ASSERT_TRUE(line->waitForGeneration(before, 10s));
    EXPECT_EQ(line->state().deviceAt(2, 3)->name, "dev02");
    auto again = platform::openScsiTransport("sim:dev02", &error);
    ASSERT_TRUE(again) << error;
    EXPECT_TRUE(chipIdRead(*again).accepted());

    // A fault written by the command reaches the device this process holds.
    before = line->generation();
    ASSERT_EQ(run(cli(), {"--line", tmp.path().string(), "fault", "dev02", "op=0xCA", "nth=1", "action=fail"}), 0);
    ASSERT_TRUE(line->waitForGeneration(before, 10s));
    EXPECT_EQ(chipIdRead(*again).status, platform::TransportStatus::Failed);
    EXPECT_TRUE(chipIdRead(*again).accepted());

    sim::detachLine();
    platform::sim_registry::remove("dev01");
    platform::sim_registry::remove("dev02");
}

TEST(SimUsbLineTest, DataWrittenHereIsSeenByTheCommandAfterwards) {
    TempDir tmp;
    ASSERT_EQ(run(cli(), {"--line", tmp.path().string(), "create", "--hubs", "1", "--ports", "2", "--devices", "1",
                          "--profile", "c16"}), 0);
    {
        std::string error;
        auto dev = sim::SimDevice::open(tmp.path() / "devices" / "dev01", &error);
        ASSERT_TRUE(dev) << error;
        std::vector<std::uint8_t> block(512, 0x05);
        ASSERT_TRUE(out(*dev, cdb({0xD3, 0, 0, 0, 0, 7}), block).good());
    }
    std::string dump;
    ASSERT_EQ(run(cli(), {"--line", tmp.path().string(), "dump", "dev01"}, &dump), 0);
    EXPECT_NE(dump.find("block INFO.7 (512 bytes)"), std::string::npos) << dump;
    EXPECT_NE(dump.find("CV4416AA"), std::string::npos) << dump;
}

}  // namespace

