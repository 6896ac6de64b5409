// Device state in its folder: it survives the object and the process, damaged files are
// refused with a clear error, and a process has one state per device.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/scsi_transport.h"
#include "sim/sim_line_registry.h"
#include "sim/usb_line.h"
#include "sim_test_support.h"

using namespace simtest;
using sim::Family;
using sim::Profile;

namespace {

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::uint8_t(seed ^ (i * 13) ^ (i >> 8));
    return v;
}

TEST(SimPersistenceTest, StateSurvivesReopen) {
    TempDir tmp;
    auto folder = tmp.path() / "dev";
    Profile p = Profile::forFamily(Family::C16);
    p.capacity = 10000;
    auto data = pattern(4 * 512, 5);
    // Information block 1 with its LUN table: LUN0 public is the whole store.
    std::vector<std::uint8_t> block(512, 0x42);
    block[0] = 0x05;
    block[1] = 0xFA;
    for (std::size_t i = 61; i < 73; ++i) block[i] = 0;
    block[67] = 10000 >> 8;
    block[68] = 10000 & 0xFF;
    {
        std::string error;
        auto dev = sim::SimDevice::create(folder, p, &error);
        ASSERT_TRUE(dev) << error;
        ASSERT_TRUE(out(*dev, write10(777, 4), data).good());
        ASSERT_TRUE(out(*dev, cdb({0xD3, 0, 0, 0, 0, 1}), block).good());
        std::vector<std::uint8_t> page(4096, 0x3C);
        auto r = dev->nand().program({0, 0, 5, 3}, 0, 8, page.data(), nullptr);
        ASSERT_TRUE(r.stored);
        dev->nand().markGrownBad({0, 0, 9});
        // Not flushed here: releasing the device saves it.
    }
    std::string error;
    auto dev = sim::SimDevice::open(folder, &error);
    ASSERT_TRUE(dev) << error;
    EXPECT_EQ(in(*dev, read10(777, 4), 4 * 512).data, data);
    EXPECT_EQ(in(*dev, cdb({0xD4, 0, 0, 0, 0, 1}), 512).data, block);
    std::vector<std::uint8_t> back(4096);
    ASSERT_TRUE(dev->nand().read({0, 0, 5, 3}, 0, 8, back.data(), nullptr));
    EXPECT_EQ(back, std::vector<std::uint8_t>(4096, 0x3C));
    EXPECT_EQ(dev->nand().blockClass({0, 0, 9}), sim::BlockClass::GrownBad);
    EXPECT_EQ(dev->nand().totalPrograms(), 1u);
}

TEST(SimPersistenceTest, DamagedFilesAreRefusedWithAClearErrorAndLeftAlone) {
    struct Case {
        const char* file;
        std::string content;
        const char* expected;
    };
    std::vector<Case> cases = {
        {"state.ini", "garbage", "corrupt state file"},
        {"state.ini", "CORVANE-SIM-STATE 1\nvalue STORE_FORMATTED 1\n", "corrupt state file"},  // cut short
        {"nand.img", "CVNAND01 truncated", "corrupt image"},
        {"store.img", std::string("CVSTORE1") + std::string(20, '\0'), "corrupt image"},
        {"profile.ini", "[DEVICE]\nFAMILY=0x9999\n", "FAMILY"},
        {"store.img", std::string("CVCHUNK1STORE") + std::string(100, '\x01'), "corrupt image"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        auto folder = tmp.path() / "dev";
        ASSERT_TRUE(sim::SimDevice::create(folder, Profile::forFamily(Family::U3), nullptr));
        {
            std::ofstream f(folder / c.file, std::ios::binary | std::ios::trunc);
            f << c.content;
        }
        std::string error;
        EXPECT_FALSE(sim::SimDevice::open(folder, &error)) << c.file;
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        EXPECT_NE(error.find(c.file), std::string::npos) << error;
        EXPECT_EQ(*sim::readFile(folder / c.file, nullptr), c.content) << "a refused file is not rewritten";
    }
    // A flipped bit in a good state file is caught by its checksum.
    TempDir tmp;
    auto folder = tmp.path() / "dev";
    ASSERT_TRUE(sim::SimDevice::create(folder, Profile::forFamily(Family::U3), nullptr));
    auto text = *sim::readFile(folder / "state.ini", nullptr);
    text[text.find("STORE_FORMATTED 1") + 16] = '0';
    std::ofstream(folder / "state.ini", std::ios::binary | std::ios::trunc) << text;
    std::string error;
    EXPECT_FALSE(sim::SimDevice::open(folder, &error));
    EXPECT_NE(error.find("checksum"), std::string::npos) << error;
}

// A process that dies (no destructor, no flush) leaves a device that opens, with everything
// it flushed and at most its last unflushed changes lost.
TEST(SimPersistenceTest, AProcessThatDiesLosesAtMostWhatItDidNotFlush) {
    TempDir tmp;
    auto folder = tmp.path() / "dev";
    Profile p = Profile::forFamily(Family::U3);
    p.capacity = 100000;
    ASSERT_TRUE(sim::SimDevice::create(folder, p, nullptr));
    auto flushed = pattern(8 * 512, 1), later = pattern(8 * 512, 2), fresh = pattern(8 * 512, 3);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto dev = sim::SimDevice::open(folder, nullptr);
        bool ok = dev && out(*dev, write10(1000, 8), flushed).good() && out(*dev, write10(50000, 8), flushed).good() &&
                  dev->flush() && out(*dev, write10(1000, 8), later).good() && out(*dev, write10(70000, 8), fresh).good();
        std::vector<std::uint8_t> page(4096, 0x00);
        ok = ok && dev->nand().program({0, 0, 3, 0}, 0, 8, page.data(), nullptr).stored;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string error;
    auto dev = sim::SimDevice::open(folder, &error);
    ASSERT_TRUE(dev) << error;
    EXPECT_EQ(in(*dev, read10(50000, 8), 8 * 512).data, flushed);
    auto rewritten = in(*dev, read10(1000, 8), 8 * 512).data;
    EXPECT_TRUE(rewritten == flushed || rewritten == later) << "a chunk holds its old or its new bytes";
    auto added = in(*dev, read10(70000, 8), 8 * 512).data;
    EXPECT_TRUE(added == fresh || added == std::vector<std::uint8_t>(8 * 512, 0));
}

// Opening and flushing a device that did not change writes no file of it.
TEST(SimPersistenceTest, AnUnchangedDeviceIsNotWrittenAgain) {
    TempDir tmp;
    auto folder = tmp.path() / "dev";
    Profile p = Profile::forFamily(Family::U3);
    p.capacity = 100000;
    {
        auto dev = sim::SimDevice::create(folder, p, nullptr);
        ASSERT_TRUE(dev);
        ASSERT_TRUE(out(*dev, write10(64, 16), pattern(16 * 512, 4)).good());
    }
    auto stamp = [&](const char* file) {
        struct stat st {};
        ::stat((folder / file).c_str(), &st);
        return std::pair(std::int64_t(st.st_mtim.tv_sec), std::int64_t(st.st_mtim.tv_nsec));
    };
    auto before = std::vector{stamp("state.ini"), stamp("nand.img"), stamp("store.img")};
    {
        auto dev = sim::SimDevice::open(folder, nullptr);
        ASSERT_TRUE(dev);
        EXPECT_EQ(in(*dev, read10(64, 16), 16 * 512).data, pattern(16 * 512, 4));
        ASSERT_TRUE(dev->flush());
    }
    EXPECT_EQ((std::vector{stamp("state.ini"), stamp("nand.img"), stamp("store.img")}), before);
}

TEST(SimPersistenceTest, CreateRefusesAFolderThatHoldsADevice) {
    TempDir tmp;
    ASSERT_TRUE(sim::SimDevice::create(tmp.path() / "dev", Profile::forFamily(Family::U3), nullptr));
    std::string error;
    EXPECT_FALSE(sim::SimDevice::create(tmp.path() / "dev", Profile::forFamily(Family::C16), &error));
    EXPECT_NE(error.find("already"), std::string::npos);
}

class SimRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        line = tmp.path() / "line";
        std::string error;
        ASSERT_TRUE(sim::UsbLine::create(line, {1, 4}, &error)) << error;
        auto l = sim::UsbLine::open(line, &error);
        ASSERT_TRUE(l) << error;
        Profile p = Profile::forFamily(Family::U3);
        p.capacity = 2048;
        ASSERT_TRUE(l->addDevice("devA", p, 1, 1, &error)) << error;
        ASSERT_TRUE(l->addDevice("devB", Profile::forFamily(Family::C21), 0, 0, &error)) << error;
        ASSERT_TRUE(sim::attachLine(line, &error)) << error;
    }
    void TearDown() override {
        sim::detachLine();
        platform::sim_registry::remove("devA");
        platform::sim_registry::remove("devB");
    }
    TempDir tmp;
    std::filesystem::path line;
};

TEST_F(SimRegistryTest, TwoHandlesInOneProcessSeeOneState) {
    std::string error;
    auto first = platform::openScsiTransport("sim:devA", &error);
    auto second = platform::openScsiTransport("sim:devA", &error);
    ASSERT_TRUE(first && second) << error;
    auto direct = sim::openDevice(line / "devices" / "devA", &error);
    ASSERT_TRUE(direct);
    ASSERT_TRUE(platform::sim_registry::find("devA"));

    auto data = pattern(512, 77);
    platform::ScsiCommand w;
    auto wcdb = write10(5, 1);
    w.cdb = wcdb.data();
    w.cdbLength = wcdb.size();
    w.direction = platform::DataDirection::Out;
    w.data = data.data();
    w.dataLength = data.size();
    ASSERT_TRUE(first->execute(w).accepted());

    std::vector<std::uint8_t> back(512);
    platform::ScsiCommand r;
    auto rcdb = read10(5, 1);
    r.cdb = rcdb.data();
    r.cdbLength = rcdb.size();
    r.direction = platform::DataDirection::In;
    r.data = back.data();
    r.dataLength = back.size();
    ASSERT_TRUE(second->execute(r).accepted());
    EXPECT_EQ(back, data);
}

TEST_F(SimRegistryTest, OnlyPluggedDevicesResolveAndAnUnplugReachesOpenHandles) {
    std::string error;
    EXPECT_FALSE(platform::openScsiTransport("sim:devB", &error)) << "devB sits on no port";
    EXPECT_FALSE(platform::openScsiTransport("sim:nosuch", &error));
    EXPECT_FALSE(platform::openScsiTransport("sim:../line", &error));

    auto handle = platform::openScsiTransport("sim:devA", &error);
    ASSERT_TRUE(handle) << error;
    auto l = sim::attachedLine();
    ASSERT_TRUE(l);
    ASSERT_TRUE(l->unplug("devA", &error)) << error;
    EXPECT_EQ(chipIdRead(*handle).status, platform::TransportStatus::Gone);
    EXPECT_FALSE(platform::sim_registry::findRegistered("devA"));
    EXPECT_FALSE(platform::openScsiTransport("sim:devA", &error)) << "new opens of an unplugged device fail";

    ASSERT_TRUE(l->plug("devB", 0, 0, &error)) << error;
    ASSERT_TRUE(l->plug("devA", 1, 4, &error)) << error;
    EXPECT_EQ(l->state().device("devB")->port, 1) << "the first free port";
    auto again = platform::openScsiTransport("sim:devA", &error);
    ASSERT_TRUE(again) << error;
    EXPECT_TRUE(chipIdRead(*again).accepted());
    EXPECT_EQ(chipIdRead(*handle).status, platform::TransportStatus::Gone) << "a handle does not survive its device's removal";
    EXPECT_EQ(platform::driveNameOf(*handle), "");
    EXPECT_EQ(platform::driveNameOf(*again), "devA");
}

}  // namespace

namespace {

TEST(SimPersistenceTest, OddNamesAndValuesCannotBreakTheStateFile) {
    sim::PersistentState s;
    s.setText("code mode", "two\nlines");
    s.setBlob("bank 8", {1, 2, 3});
    s.setBlob("empty", {});
    std::string error;
    auto back = sim::PersistentState::parse(s.serialize(), &error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->getText("code mode"), "two lines");
    ASSERT_TRUE(back->blob("bank 8"));
    EXPECT_EQ(*back->blob("bank 8"), (std::vector<std::uint8_t>{1, 2, 3}));
    ASSERT_TRUE(back->blob("empty"));
    EXPECT_TRUE(back->blob("empty")->empty());
}

}  // namespace
