// libKeffle.so loaded by an outside program on a simulated line: with no list of its own it
// finds the line's devices through the process's USB topology source and reaches them by their
// "sim:" names, as the rest of the suite does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "libs/keffle/keffle.h"
#include "platform/library_loader.h"
#include "platform/program_folder.h"
#include "platform/scsi_transport.h"
#include "platform/tests/temp_folder.h"
#include "platform/usb_topology.h"
#include "sim/sim_line_registry.h"
#include "sim/usb_topology_sim.h"

namespace {

TEST(KeffleLibraryTest, WorksOnTheDevicesOfASimulatedLine) {
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    platform::setProgramFolder(bin);
    platform::test_support::TempFolder tmp("keffle-line");
    std::string error;
    ASSERT_TRUE(sim::UsbLine::create(tmp.path(), {1, 4}, &error)) << error;
    ASSERT_TRUE(sim::attachLine(tmp.path(), &error)) << error;
    std::shared_ptr<sim::UsbLine> line = sim::attachedLine();
    ASSERT_TRUE(line);
    ASSERT_TRUE(line->addDevice("kfl-u3", sim::Profile::forFamily(sim::Family::U3), 1, 1, &error)) << error;
    ASSERT_TRUE(line->addDevice("kfl-alien", sim::Profile::forFamily(sim::Family::Foreign), 1, 2, &error)) << error;
    platform::setUsbTopologySource(std::make_shared<sim::SimUsbTopology>(line));

    {
        auto library = platform::DynamicLibrary::open(keffle::kLibrary, &error);
        ASSERT_TRUE(library) << error;
        auto setHint = library->function<keffle::SetPasswordHintFn>(keffle::kSetPasswordHint);
        auto getHint = library->function<keffle::GetPasswordHintFn>(keffle::kGetPasswordHint);
        auto toggle = library->function<keffle::SwitchPublicPrivateFn>(keffle::kSwitchPublicPrivate);
        auto disable = library->function<keffle::DisableDiskFn>(keffle::kDisableDisk);
        ASSERT_TRUE(setHint && getHint && toggle && disable);

        EXPECT_TRUE(setHint("kfl-u3", "pw", "line hint"));
        char password[17], hint[33];
        ASSERT_TRUE(getHint("kfl-u3", password, sizeof password, hint, sizeof hint));
        EXPECT_STREQ(hint, "line hint");
        EXPECT_TRUE(toggle("kfl-u3"));
        EXPECT_FALSE(toggle("kfl-alien"));
        EXPECT_TRUE(disable());

        auto device = sim::openDevice(line->deviceFolder("kfl-u3"), &error);
        ASSERT_TRUE(device) << error;
        std::size_t writes = 0;
        for (const sim::LogEntry& e : device->log()) writes += e.opcode() == 0xC1;
        EXPECT_EQ(writes, 3u);
        auto alien = sim::openDevice(line->deviceFolder("kfl-alien"), &error);
        ASSERT_TRUE(alien) << error;
        for (const sim::LogEntry& e : alien->log()) EXPECT_NE(e.opcode(), 0xC1);
    }
    platform::setUsbTopologySource(nullptr);
    sim::detachLine();
    for (const char* name : {"kfl-u3", "kfl-alien"}) platform::sim_registry::remove(name);
    platform::setProgramFolder({});
}

}  // namespace
