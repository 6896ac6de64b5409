/*
 * Checks the USB topology, production target and serial port code against a fake sysfs, device
 * folder and mount table, so the expected hubs, disks and ports are fixed. The Sysfs tests build a
 * SysfsUsbTopology on that tree and compare its snapshot and its refusal reasons. The record tests
 * go through the fixed-size C-style arrays instead, and the change tests push notifications by
 * hand through a scripted source. The monitor test needs a real udev monitor and skips without
 * one. The process-wide source is set and cleared again within a single test.
 */
#include "platform/usb_topology.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace platform;

namespace {

// The fake line is described in fixtures/usb/make_tree.sh.
std::string fixture(const std::string& name) {
    // CORVANE_SOURCE_DIR must be set before the tests run: getenv gives null for an unset
    // variable, and a std::string cannot be built from null.
    return std::string(std::getenv("CORVANE_SOURCE_DIR")) + "/platform/tests/fixtures/usb/" + name;
}

// The mount table is picked by file name, so a test can change what counts as mounted while the
// devices stay the same.
SysfsLocation fakeLine(const std::string& mountInfo = "mountinfo") {
    return {fixture("sys"), fixture("dev"), fixture(mountInfo)};
}

// Hub paths as the snapshot reports them; the tests match hubs by these rather than by sysfs names
// such as "1-1".
const std::string kRootHub = "0000:00:14.0-usb-0";
const std::string kHub = "0000:00:14.0-usb-1";

// A USB 3 hub shows up in sysfs as two hubs, one per speed. The size of 2 (root hub and external
// hub) proves the halves were merged, and asking for the "-ss" path gives 0 ports because the
// SuperSpeed half is no hub of its own.
TEST(UsbTopologySysfs, TwinHubHalvesAreOneHubUnderTheUsb2Path) {
    SysfsUsbTopology source(fakeLine());
    UsbTopology topology = source.snapshot();
    ASSERT_EQ(topology.hubs.size(), 2u);
    EXPECT_EQ(topology.hubs[0].path, kRootHub);
    EXPECT_EQ(topology.hubs[0].sysName, "usb1");
    EXPECT_EQ(topology.hubs[0].portCount, 4);
    EXPECT_EQ(topology.hubs[1].path, kHub);
    EXPECT_EQ(topology.hubs[1].sysName, "1-1");
    EXPECT_EQ(topology.hubs[1].name, "GenesysLogic USB2.1 Hub");
    EXPECT_EQ(source.hubPortCount(kHub), 4);
    EXPECT_EQ(source.hubPortCount("0000:00:14.0-usb-1-ss"), 0);
}

TEST(UsbTopologySysfs, StorageDevicesWithTheirNodesAndTwinPorts) {
    SysfsUsbTopology source(fakeLine());
    UsbTopology topology = source.snapshot();
    // The keyboard, the serial adapter and the card reader without a disk are no devices.
    ASSERT_EQ(topology.devices.size(), 2u);
    const auto& usb2 = topology.devices[0];
    EXPECT_EQ(usb2.hubPath, kHub);
    EXPECT_EQ(usb2.hubPort, 1);
    EXPECT_EQ(usb2.devicePath, fixture("dev") + "/sdc");
    EXPECT_EQ(usb2.sgNode, fixture("dev") + "/sg2");
    EXPECT_EQ(usb2.description, "Corvane Flash Disk");
    EXPECT_EQ(usb2.interfaceKind, kUsbInterfaceDisk);
    // Plugged into the SuperSpeed half at port 2: counted on the twin port of the USB 2 half.
    const auto& usb3 = topology.devices[1];
    EXPECT_EQ(usb3.hubPath, kHub);
    EXPECT_EQ(usb3.hubPort, 2);
    // The sysfs name stays that of the SuperSpeed half (bus 2), although the hub path and port are
    // given as on the USB 2 half.
    EXPECT_EQ(usb3.sysName, "2-1.2");
    EXPECT_EQ(usb3.devicePath, fixture("dev") + "/sdd");
    EXPECT_EQ(usb3.sgNode, fixture("dev") + "/sg3");

    // A mounted disk is not dropped silently: it moves to the refused list with its port and a
    // reason naming the mount point.
    ASSERT_EQ(topology.refused.size(), 1u);
    EXPECT_EQ(topology.refused[0].devicePath, fixture("dev") + "/sde");
    EXPECT_EQ(topology.refused[0].hubPort, 3);
    EXPECT_NE(topology.refused[0].reason.find("/media/backup"), std::string::npos);
}

// With a mount table that does not exist nothing counts as mounted, so sde moves from the refused
// list to the devices and their number goes from 2 to 3.
TEST(UsbTopologySysfs, UnmountedDiskIsOffered) {
    SysfsUsbTopology source(fakeLine("no-such-mountinfo"));
    UsbTopology topology = source.snapshot();
    ASSERT_EQ(topology.devices.size(), 3u);
    EXPECT_EQ(topology.devices[2].devicePath, fixture("dev") + "/sde");
    EXPECT_TRUE(topology.refused.empty());
}

TEST(UsbTopologySysfs, MissingTreeGivesAnEmptyLine) {
    SysfsUsbTopology source({"/nonexistent/sys", "/dev", "/nonexistent/mountinfo"});
    UsbTopology topology = source.snapshot();
    EXPECT_TRUE(topology.hubs.empty());
    EXPECT_TRUE(topology.devices.empty());
    // Starts at -1 so that the 0 expected below shows the call wrote the count. An empty line is a
    // success, not a failure.
    std::int32_t count = -1;
    UsbDeviceRecord records[kMaxUsbRecords];
    EXPECT_TRUE(source.enumerateDevicesInformation(records, &count));
    EXPECT_EQ(count, 0);
}

// An empty reason means accepted. A generic SCSI node is judged by the disk behind it, so sg4 is
// refused as mounted just as sde is, and a "sim:" target passes without any node. "/tmp/sdc" has a
// fitting name but lies outside the device folder.
TEST(UsbTopologySysfs, RefusesWhatIsNoProductionTarget) {
    SysfsUsbTopology source(fakeLine());
    const std::string dev = fixture("dev") + "/";
    struct Case {
        std::string path;
        const char* refusal;  // nullptr: accepted; else a word of the reason
    } cases[] = {
        {dev + "sdc", nullptr},
        {dev + "sdd", nullptr},
        {dev + "sg2", nullptr},
        {"sim:line-1", nullptr},
        {dev + "sdc1", "partition"},
        {dev + "sda", "not a USB"},
        {dev + "sg0", "not a USB"},
        {dev + "sde", "mounted"},
        {dev + "sg4", "mounted"},
        {dev + "ttyS0", "neither"},
        {"/tmp/sdc", "no device node"},
        {"", "no device node"},
    };
    // A device root written with a trailing slash must still match "<dev>/sdc", which has a single
    // slash there.
    SysfsLocation slashed = fakeLine();
    slashed.devRoot += "/";
    EXPECT_EQ(SysfsUsbTopology(slashed).checkProductionTarget(dev + "sdc"), "");
    for (const auto& c : cases) {
        std::string reason = source.checkProductionTarget(c.path);
        if (!c.refusal) {
            EXPECT_EQ(reason, "") << c.path;
        } else {
            EXPECT_NE(reason.find(c.refusal), std::string::npos) << c.path << ": " << reason;
        }
    }
}

// The flat records must carry the same merged view as the snapshot: the drive on the SuperSpeed
// half again appears at port 2 of the USB 2 path. An unknown or null hub path gives 0 ports.
TEST(UsbTopologyRecords, RecordsCarryTheFieldsTheEnumeratorReads) {
    SysfsUsbTopology source(fakeLine());
    UsbDeviceRecord devices[kMaxUsbRecords];
    std::int32_t count = -1;
    ASSERT_TRUE(source.enumerateDevicesInformation(devices, &count));
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(devices[1].hubPath, kHub.c_str());
    EXPECT_EQ(devices[1].hubPort, 2);
    EXPECT_STREQ(devices[1].devicePath, (fixture("dev") + "/sdd").c_str());
    EXPECT_EQ(devices[1].classCode, kUsbClassMassStorage);
    EXPECT_EQ(devices[1].interfaceKind, kUsbInterfaceDisk);

    UsbHubRecord hubs[kMaxUsbRecords];
    ASSERT_TRUE(source.enumerateHubInfo(hubs, &count));
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(hubs[1].hubPath, kHub.c_str());
    EXPECT_STREQ(hubs[1].hubName, "GenesysLogic USB2.1 Hub");
    EXPECT_EQ(source.getUsbHubPorts(kHub.c_str()), 4);
    EXPECT_EQ(source.getUsbHubPorts("no hub"), 0);
    EXPECT_EQ(source.getUsbHubPorts(nullptr), 0);
}

// A source whose line the test writes directly.
class ScriptedSource : public UsbTopologySource {
public:
    // Tests fill this directly and snapshot() hands out a copy. With notifyChange made public
    // below, a test can also raise changes itself, without a monitor thread.
    UsbTopology line;
    UsbTopology snapshot() override { return line; }
    bool startMonitor(std::string*) override { return true; }
    void stopMonitor() override {}
    using UsbTopologySource::notifyChange;
};

// The count tells the full number, 20, while only the 16 records that fit are written, so a caller
// must not index the array by the count alone.
TEST(UsbTopologyRecords, MoreDevicesThanRecordsFillSixteenAndTellTheCount) {
    ScriptedSource source;
    for (int i = 0; i < 20; ++i) {
        UsbStorageDevice d;
        d.hubPath = std::string(400, 'h');  // longer than the field
        d.hubPort = i + 1;
        d.devicePath = "sim:d" + std::to_string(i);
        source.line.devices.push_back(d);
    }
    // The guard has the type of the records and follows them directly, so a seventeenth record
    // would land on it.
    struct {
        UsbDeviceRecord records[kMaxUsbRecords];
        UsbDeviceRecord guard;
    } buffer;
    // Each byte becomes 0x5a, so an untouched guard still reads 0x5a5a5a5a as its hubPort below.
    std::memset(&buffer.guard, 0x5a, sizeof buffer.guard);
    std::int32_t count = 0;
    ASSERT_TRUE(source.enumerateDevicesInformation(buffer.records, &count));
    EXPECT_EQ(count, 20);
    EXPECT_EQ(buffer.records[15].hubPort, 16);
    // The 400-character path is cut to the field size less one, which leaves room for the
    // terminating zero.
    EXPECT_EQ(std::strlen(buffer.records[0].hubPath), sizeof buffer.records[0].hubPath - 1);
    EXPECT_EQ(buffer.guard.hubPort, 0x5a5a5a5a);
}

TEST(UsbTopologyChanges, HandlersSeeChangesUntilRemoved) {
    ScriptedSource source;
    int first = 0, second = 0;
    // The returned id is what removes this handler later. The first notification reaches both
    // handlers (1 and 1), the second only the one left (1 and 2).
    int id1 = source.addChangeHandler([&](const DeviceChange&) { ++first; });
    source.addChangeHandler([&](const DeviceChange& c) {
        ++second;
        EXPECT_EQ(c.code, kDeviceRemoveComplete);
    });
    source.notifyChange({kDeviceRemoveComplete, "sim:a", "a"});
    source.removeChangeHandler(id1);
    source.notifyChange({kDeviceRemoveComplete, "sim:a", "a"});
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
}

TEST(UsbTopologyChanges, HandlerMayRemoveItselfWhileRunning) {
    ScriptedSource source;
    int calls = 0;
    // Declared before the handler and captured by reference, because the real id is known only
    // once addChangeHandler has returned. A copy would still hold 0 when the handler removes
    // itself.
    int id = 0;
    id = source.addChangeHandler([&](const DeviceChange&) {
        ++calls;
        source.removeChangeHandler(id);
    });
    source.notifyChange({});
    source.notifyChange({});
    EXPECT_EQ(calls, 1);
}

// A plugged drive is a device-nodes change (its USB device, then its disk) and, once its disk
// is there, an arrival; a pulled one a device-nodes change and one removal.
TEST(UsbTopologyChanges, KernelEventsThatMatter) {
    struct Case {
        const char* action;
        const char* subsystem;
        const char* devtype;
        std::vector<std::uint32_t> codes;
    } cases[] = {
        {"add", "usb", "usb_device", {kDeviceNodesChanged}},
        {"remove", "usb", "usb_device", {kDeviceNodesChanged}},
        {"add", "block", "disk", {kDeviceNodesChanged, kDeviceArrival}},
        {"change", "block", "disk", {kDeviceNodesChanged}},
        {"remove", "block", "disk", {kDeviceRemoveComplete}},
        {"change", "usb", "usb_device", {}},
        {"bind", "usb", "usb_device", {}},
        {"add", "usb", "usb_interface", {}},
        {"add", "block", "partition", {}},
        {"add", "tty", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.subsystem + " " + c.devtype);
        const auto changes = deviceChangesFromUevent(c.action, c.subsystem, c.devtype, "/dev/sdc");
        // Compared as a whole sequence, so the order counts too: for an added disk the
        // device-nodes change must come before the arrival.
        std::vector<std::uint32_t> codes;
        for (const auto& change : changes) {
            codes.push_back(change.code);
            EXPECT_EQ(change.devicePath, "/dev/sdc");
        }
        EXPECT_EQ(codes, c.codes);
    }
}

TEST(UsbTopologyChanges, MonitorStopsAndJoinsOnDestruction) {
    // Atomic because the handler may run on the monitor's thread, and declared outside the block
    // so that it outlives the source.
    std::atomic<int> events{0};
    {
        SysfsUsbTopology source(fakeLine());
        source.addChangeHandler([&](const DeviceChange&) { ++events; });
        std::string error;
        // Where the monitor cannot start, the test is skipped with the error rather than failed.
        if (!source.startMonitor(&error)) GTEST_SKIP() << "no udev monitor here: " << error;
        EXPECT_TRUE(source.startMonitor());  // already running
        // Stopping must leave the source fit to start again, which the next line checks.
        source.stopMonitor();
        ASSERT_TRUE(source.startMonitor(&error)) << error;
        // Destroyed while running: the destructor stops and joins the thread.
    }
    SUCCEED();
}

TEST(UsbTopologyProcess, SettingNullLeavesTheEnumerationUnbound) {
    auto scripted = std::make_shared<ScriptedSource>();
    setUsbTopologySource(scripted);
    EXPECT_EQ(usbTopologySource(), scripted);
    // Also keeps the scripted source from staying bound for later tests in the same process.
    setUsbTopologySource(nullptr);
    EXPECT_EQ(usbTopologySource(), nullptr);
}

// Each kind of port has 32 numbers: ttyS from 1, ttyUSB from 33, ttyACM from 65, so ttyUSB31 is 33
// + 31 = 64. An index above 31 has no number, and neither has one with a leading zero, which keeps
// ttyS01 from sharing a number with ttyS1.
TEST(SerialPorts, ComNumbersAreFixedPerDeviceName) {
    struct Case {
        const char* tty;
        int com;
    } cases[] = {
        {"ttyS0", 1}, {"ttyS31", 32}, {"ttyUSB0", 33}, {"ttyUSB31", 64}, {"ttyACM0", 65},
        {"ttyACM31", 96}, {"ttyS32", 0}, {"ttyUSB40", 0}, {"ttyS01", 0}, {"tty0", 0},
        {"ttyS", 0}, {"ttyUSB-1", 0}, {"", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(comNumberForTtyName(c.tty), c.com) << c.tty;
        // Names that have a number must also come back from it unchanged; 0 stands for no number
        // and has no way back.
        if (c.com) {
            EXPECT_EQ(ttyNameForComNumber(c.com), c.tty);
        }
    }
    EXPECT_EQ(ttyNameForComNumber(0), "");
    EXPECT_EQ(ttyNameForComNumber(97), "");
    EXPECT_EQ(ttyNameForComNumber(-1), "");
}

TEST(SerialPorts, ListsThePresentPortsByComNumber) {
    auto ports = listSerialPorts(fixture("dev"), fixture("sys"));
    // ttyS1 has no UART behind it; ttyUSB40, ttyS01 and tty0 have no COM number.
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0].comNumber, 1);
    EXPECT_EQ(ports[0].ttyName, "ttyS0");
    EXPECT_EQ(ports[0].kind, SerialPortKind::Builtin);
    EXPECT_EQ(ports[1].comNumber, 33);
    EXPECT_EQ(ports[1].node, fixture("dev") + "/ttyUSB0");
    EXPECT_EQ(ports[1].description, "FTDI FT232R USB UART");
    EXPECT_EQ(ports[2].comNumber, 65);
    EXPECT_EQ(ports[2].kind, SerialPortKind::UsbModem);
    EXPECT_EQ(ports[2].description, "USB modem");
    EXPECT_TRUE(listSerialPorts("/nonexistent", "/nonexistent").empty());
}

}  // namespace
