/*
 * Drives the USB enumerator and the hub port mapper with a fake topology held in memory or with a
 * fixture tree laid out like sysfs, and checks what they keep, refuse, number and log. A test
 * changes the topology, calls enumerateDevices or enumerateHubs, and then reads the records by
 * index. The hub path and hub port of a device record form the THubPort that the mapper turns into
 * a zero-based production port or an error code. Records date from the last enumeration, so a
 * change in the topology shows in them only after another call. Both classes report refusals
 * through a log sink, which the tests capture and search.
 */
#include "base/usb_device_enumerator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

#include "fake_usb_topology.h"
#include "base/hub_port_mapper.h"

using platform::UsbStorageDevice;

namespace {

// Builds an absolute path into the fixture tree. The environment variable must be set before the
// tests run: getenv returns null for an unset name, and a std::string cannot be built from null.
std::string fixture(const std::string& name) {
    return std::string(std::getenv("CORVANE_SOURCE_DIR")) + "/platform/tests/fixtures/usb/" + name;
}

// The enumerator shares the topology with the test, so a test can still change the line after
// construction. Member order matters: topology is initialised first because the enumerator's
// initialiser takes it, and the sink is attached in the constructor body, when log exists as well.
struct Enumerated {
    std::shared_ptr<FakeUsbTopology> topology = std::make_shared<FakeUsbTopology>();
    std::unique_ptr<TUsbDeviceEnumerator> enumerator = std::make_unique<TUsbDeviceEnumerator>(topology);
    LogLines log;
    Enumerated() { enumerator->setLogSink(log.sink()); }

    // Walks the records until getDevice answers false. It does not enumerate, so it shows what the
    // last enumerateDevices call left, in index order.
    std::vector<std::string> keptPaths() const {
        std::vector<std::string> paths;
        TUsbDeviceRecord record;
        for (int i = 0; enumerator->getDevice(i, &record); ++i) paths.push_back(record.devicePath);
        return paths;
    }
};

TEST(UsbDeviceEnumerator, KeepsMassStorageThatIsNoHub) {
    Enumerated e;
    // The rows vary interface kind, class code and description around an accepted device. In the
    // USB standard class 8 is mass storage, 3 is HID and 9 is a hub. The row "sim:hub" has a
    // storage class and a disk interface, so its description alone gets it refused.
    struct Case {
        const char* path;
        std::uint8_t kind;
        std::uint8_t classCode;
        const char* description;
        bool kept;
    } cases[] = {
        {"sim:disk", platform::kUsbInterfaceDisk, 8, "Flash Disk", true},
        {"sim:cdrom", platform::kUsbInterfaceCdRom, 8, "Flash Disk", true},
        {"sim:other", platform::kUsbInterfaceOtherStorage, 8, "Flash Disk", true},
        {"sim:no-interface", platform::kUsbInterfaceNone, 8, "Flash Disk", false},
        {"sim:hub", platform::kUsbInterfaceDisk, 8, "Generic USB Hub", false},
        {"sim:hid", platform::kUsbInterfaceDisk, 3, "Flash Disk", false},
        {"sim:class-9", platform::kUsbInterfaceDisk, 9, "Flash Disk", false},
    };
    // Gives each device a hub port of its own, because a second device on the same port would be
    // dropped for that reason and blur the result.
    int port = 1;
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        auto& d = e.topology->addDevice("H1", port++, c.path);
        d.interfaceKind = c.kind;
        d.classCode = c.classCode;
        d.description = c.description;
        if (c.kept) expected.push_back(c.path);
    }
    ASSERT_TRUE(e.enumerator->enumerateDevices());
    EXPECT_EQ(e.keptPaths(), expected);
    EXPECT_EQ(e.enumerator->getDeviceCount(), 3);

    TUsbDeviceRecord record;
    // Index 1 is the second kept device, "sim:cdrom", which was added second and so sits on port
    // 2. With three records the valid indexes are 0 to 2; 3, -1 and a null record pointer are
    // answered with false.
    ASSERT_TRUE(e.enumerator->getDevice(1, &record));
    EXPECT_STREQ(record.hubPath, "H1");
    EXPECT_EQ(record.hubPort, 2);
    EXPECT_FALSE(e.enumerator->getDevice(3, &record));
    EXPECT_FALSE(e.enumerator->getDevice(-1, &record));
    EXPECT_FALSE(e.enumerator->getDevice(0, nullptr));
}

TEST(UsbDeviceEnumerator, FailedCallEmptiesTheList) {
    Enumerated e;
    e.topology->addDevice("H1", 1, "sim:a");
    ASSERT_TRUE(e.enumerator->enumerateDevices());
    ASSERT_EQ(e.enumerator->getDeviceCount(), 1);
    // The first enumeration left one record, so this failure shows that old records are dropped
    // and not served again: the count falls from 1 to 0.
    e.topology->failDevices = true;
    EXPECT_FALSE(e.enumerator->enumerateDevices());
    EXPECT_EQ(e.enumerator->getDeviceCount(), 0);
    TUsbDeviceRecord record;
    EXPECT_FALSE(e.enumerator->getDevice(0, &record));
}

TEST(UsbDeviceEnumerator, WithoutTopologyNothingIsEnumerated) {
    // A null topology is accepted at construction. Here enumerateHubs answers false, whereas with
    // a topology whose hub query fails it answers true with no hubs.
    TUsbDeviceEnumerator enumerator(nullptr);
    EXPECT_FALSE(enumerator.enumerateDevices());
    EXPECT_FALSE(enumerator.enumerateHubs());
    EXPECT_EQ(enumerator.getDeviceCount(), 0);
    EXPECT_EQ(enumerator.getHubCount(), 0);
}

TEST(UsbDeviceEnumerator, MoreThanSixteenDevicesShowAsTooMany) {
    Enumerated e;
    for (int i = 0; i < 17; ++i) e.topology->addDevice(i < 8 ? "H1" : "H2", i % 8 + 1, "sim:d" + std::to_string(i));
    ASSERT_TRUE(e.enumerator->enumerateDevices());
    // The count may be larger than the number of records handed out: it says 17, yet index 15 is
    // the last that getDevice serves. A caller that loops up to the count must still check each
    // result, while a loop that ends on the first false stops by itself.
    EXPECT_EQ(e.enumerator->getDeviceCount(), 17);
    TUsbDeviceRecord record;
    EXPECT_TRUE(e.enumerator->getDevice(15, &record));
    EXPECT_STREQ(record.devicePath, "sim:d15");
    EXPECT_FALSE(e.enumerator->getDevice(16, &record));
    EXPECT_TRUE(e.log.contains("holds 17 USB storage devices"));
}

// A fresh look tells whether the line changed since the last enumeration (a device came, went,
// moved or another took its port) and leaves the kept records alone. A hub port looked at alone
// answers the device there now.
TEST(UsbDeviceEnumerator, AFreshLookTellsAChangeSinceTheLastEnumeration) {
    Enumerated e;
    e.topology->addDevice("H1", 1, "sim:a");
    ASSERT_TRUE(e.enumerator->enumerateDevices());
    EXPECT_FALSE(e.enumerator->changedSinceEnumeration());
    using Ports = std::vector<TUsbPortDevice>;
    // Each case applies one change to the same starting line, "sim:a" on port 1 of H1. The
    // expected ports are compared as an ordered vector, so a move lists the newly occupied port 4
    // before the vacated port 1. An empty path marks a port that holds nothing now. No value at
    // all means the line could not be read, which differs from an empty list, meaning no change.
    const struct {
        const char* what;
        std::function<void(FakeUsbTopology&)> change;
        std::optional<Ports> ports;  // the ports that changed, with what they hold now
    } cases[] = {
        {"a device came", [](FakeUsbTopology& t) { t.addDevice("H1", 3, "sim:b"); }, Ports{{"H1", 3, "sim:b"}}},
        {"a device went", [](FakeUsbTopology& t) { t.line.devices.clear(); }, Ports{{"H1", 1, ""}}},
        {"a device moved", [](FakeUsbTopology& t) { t.line.devices[0].hubPort = 4; },
         Ports{{"H1", 4, "sim:a"}, {"H1", 1, ""}}},
        {"another device on the port", [](FakeUsbTopology& t) { t.line.devices[0].devicePath = "sim:c"; },
         Ports{{"H1", 1, "sim:c"}}},
        {"the line cannot be read", [](FakeUsbTopology& t) { t.failDevices = true; }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy of the line, put back after the checks so that each case starts from the
        // enumerated state. The failure flag is not part of the line and has to be reset
        // separately.
        const platform::UsbTopology before = e.topology->line;
        c.change(*e.topology);
        // An unreadable line also counts as changed, so a true answer does not prove that the list
        // of changed ports has a value.
        EXPECT_TRUE(e.enumerator->changedSinceEnumeration());
        EXPECT_EQ(e.enumerator->portsChangedSinceEnumeration(), c.ports);
        EXPECT_EQ(e.keptPaths(), std::vector<std::string>{"sim:a"}) << "the kept records stay";
        e.topology->line = before;
        e.topology->failDevices = false;
        // The comparison is with the last enumeration and not with the last look. Once the old
        // line is back there is no change to report, although the look just before saw one.
        EXPECT_FALSE(e.enumerator->changedSinceEnumeration());
        EXPECT_EQ(e.enumerator->portsChangedSinceEnumeration(), Ports{});
    }
    // Three answers to tell apart: a path for an occupied port, an empty path for a free one, and
    // a result that tests false when there is no source to ask.
    EXPECT_EQ(e.enumerator->devicePathAt("H1", 1), "sim:a");
    EXPECT_EQ(e.enumerator->devicePathAt("H1", 5), "");
    EXPECT_FALSE(TUsbDeviceEnumerator(nullptr).devicePathAt("H1", 1)) << "no source, no answer";
}

TEST(UsbDeviceEnumerator, HubRecords) {
    Enumerated e;
    e.topology->addHub("H1", 4, "First Hub");
    e.topology->addHub("H2", 7, "Second Hub");
    ASSERT_TRUE(e.enumerator->enumerateHubs());
    EXPECT_EQ(e.enumerator->getHubCount(), 2);
    TUsbHubRecord hub;
    ASSERT_TRUE(e.enumerator->getHub(1, &hub));
    EXPECT_STREQ(hub.hubName, "Second Hub");
    ASSERT_TRUE(e.enumerator->findHub("H1", &hub));
    EXPECT_STREQ(hub.hubName, "First Hub");
    // "H" begins both hub paths but equals neither, so the search must compare the whole path. A
    // null path finds nothing and does no harm.
    EXPECT_FALSE(e.enumerator->findHub("H", &hub));
    EXPECT_FALSE(e.enumerator->findHub(nullptr, &hub));
    EXPECT_FALSE(e.enumerator->getHub(2, &hub));

    // A failed call leaves no hub; the operation itself succeeds.
    e.topology->failHubs = true;
    EXPECT_TRUE(e.enumerator->enumerateHubs());
    EXPECT_EQ(e.enumerator->getHubCount(), 0);
    EXPECT_FALSE(e.enumerator->findHub("H1", &hub));

    e.topology->failHubs = false;
    // H1 and H2 are still in the topology, so 22 hubs are offered and 16 are kept. Unlike the
    // device count, the hub count stops at the limit.
    for (int i = 0; i < 20; ++i) e.topology->addHub("X" + std::to_string(i), 4);
    ASSERT_TRUE(e.enumerator->enumerateHubs());
    EXPECT_EQ(e.enumerator->getHubCount(), 16);
}

// A source that offers device nodes of the fake tree as if they were USB disks on hub ports.
class OfferingSysfs : public platform::SysfsUsbTopology {
public:
    // Only snapshot is replaced. Whatever else the enumerator asks of this source is answered by
    // the base class from the fixture tree, which lets offered nodes be checked against real
    // fixture entries.
    OfferingSysfs() : SysfsUsbTopology({fixture("sys"), fixture("dev"), fixture("mountinfo")}) {}
    platform::UsbTopology line;
    void offer(const std::string& node) {
        platform::UsbStorageDevice d;
        d.hubPath = "H1";
        // Numbers the ports by order of offering, 1 for the first node, 2 for the second, so that
        // no node is refused for sharing a port.
        d.hubPort = static_cast<int>(line.devices.size()) + 1;
        d.devicePath = node;
        d.description = "Flash Disk";
        line.devices.push_back(d);
    }
    platform::UsbTopology snapshot() override { return line; }
};

// Whatever is not a whole USB disk on a hub port of its own never reaches a slot.
TEST(UsbProductionTargets, RefusalTable) {
    // A disk of this PC: sde holds a mounted file system; sda is SATA; sdc1 a partition.
    auto line = std::make_shared<platform::SysfsUsbTopology>(
        platform::SysfsLocation{fixture("sys"), fixture("dev"), fixture("mountinfo")});
    TUsbDeviceEnumerator enumerator(line);
    LogLines log;
    enumerator.setLogSink(log.sink());
    ASSERT_TRUE(enumerator.enumerateDevices());
    ASSERT_EQ(enumerator.getDeviceCount(), 2);
    EXPECT_TRUE(log.contains(fixture("dev") + "/sde on \"0000:00:14.0-usb-1 : 3\" is no production target"));
    EXPECT_TRUE(log.contains("mounted on this PC (/media/backup)"));

    // Whatever a source offers, the enumerator keeps only whole USB disks of no mounted file
    // system (checked against the same fake tree).
    auto offered = std::make_shared<OfferingSysfs>();
    // Four nodes that must be refused come before the one whole USB disk, so a refusal must not
    // end the pass over the line.
    for (const char* node : {"sdc1", "sda", "sde", "sg0", "sdc"})
        offered->offer(fixture("dev") + "/" + node);
    TUsbDeviceEnumerator gate(offered);
    LogLines gateLog;
    gate.setLogSink(gateLog.sink());
    ASSERT_TRUE(gate.enumerateDevices());
    EXPECT_EQ(gate.getDeviceCount(), 1);
    TUsbDeviceRecord kept;
    ASSERT_TRUE(gate.getDevice(0, &kept));
    EXPECT_EQ(std::string(kept.devicePath), fixture("dev") + "/sdc");
    struct Refused {
        const char* node;
        const char* reason;
    } refusedNodes[] = {{"sdc1", "is a partition"}, {"sda", "is not a USB device"},
                        {"sde", "mounted on this PC"}, {"sg0", "is not a USB device"}};
    // Level, node and reason must all appear in one log line, so a reason logged for another node
    // does not count. The slash before the name and the " on" after it make the match cover the
    // whole node name.
    for (const auto& r : refusedNodes) {
        bool found = false;
        for (const auto& [level, text] : gateLog.lines)
            found |= level == 3 && text.find("/" + std::string(r.node) + " on") != std::string::npos &&
                     text.find(r.reason) != std::string::npos;
        EXPECT_TRUE(found) << r.node;
    }

    // Two devices on one hub port: the second is dropped.
    Enumerated twice;
    // The order of the two calls decides the outcome: the device listed first keeps the port, and
    // the log line names both devices.
    twice.topology->addDevice("H1", 2, "sim:first");
    twice.topology->addDevice("H1", 2, "sim:second");
    ASSERT_TRUE(twice.enumerator->enumerateDevices());
    EXPECT_EQ(twice.keptPaths(), std::vector<std::string>{"sim:first"});
    EXPECT_TRUE(twice.log.contains("sim:second sits on \"H1 : 2\" with sim:first"));

    // Two hub ports on one production port, a port past 16, no port number.
    auto topology = std::make_shared<FakeUsbTopology>();
    topology->portCounts = {{"H1", 16}};
    THubPortMapper mapper(topology);
    LogLines mapLog;
    mapper.setLogSink(mapLog.sink());
    // Both hub ports are assigned production port 4. H2 port 1 comes first in the assignments and
    // in the lookups and gets the port; H2 port 2 gets kDoubleClaim.
    mapper.assign(THubPort("H2", 1), 4);
    mapper.assign(THubPort("H2", 2), 4);
    struct Case {
        THubPort port;
        int expected;
        const char* logged;
    } cases[] = {
        {{"H2", 1}, 4, nullptr},
        {{"H2", 2}, THubPortMapper::kDoubleClaim, "claimed again"},
        {{"H1", 17}, THubPortMapper::kOutOfRange, "beyond production port 16"},
        {{"H1", -1}, THubPortMapper::kOutOfRange, "has no port number"},
    };
    for (const auto& c : cases) {
        // Emptied before each lookup, so that a message found belongs to this case and a good
        // mapping can be shown to log nothing.
        mapLog.lines.clear();
        EXPECT_EQ(mapper.getProductionPort(c.port), c.expected) << c.port.key();
        if (c.logged) {
            EXPECT_TRUE(mapLog.contains(c.logged)) << c.port.key();
        } else {
            EXPECT_TRUE(mapLog.lines.empty()) << c.port.key();
        }
    }
}

TEST(UsbProductionTargets, RefusedDeviceIsLoggedOncePerPlugIn) {
    Enumerated e;
    platform::UsbRefusal refusal{"/dev/sdb", "H1", 1, "holds a file system mounted on this PC (/)"};
    e.topology->line.refused.push_back(refusal);
    // Two enumerations with the same refusal in the line write a single message, so repeated
    // polling does not flood the log.
    e.enumerator->enumerateDevices();
    e.enumerator->enumerateDevices();
    EXPECT_EQ(e.log.lines.size(), 1u);
    e.topology->line.refused.clear();
    // This enumeration sees the line without the refused device. It is needed for the second
    // message: without it the returning device would look like the one already reported.
    e.enumerator->enumerateDevices();
    e.topology->line.refused.push_back(refusal);
    e.enumerator->enumerateDevices();
    EXPECT_EQ(e.log.lines.size(), 2u);
    EXPECT_EQ(e.log.lines[0].first, 3);
}

TEST(UsbDeviceEnumerator, SysfsLineMapsTwinPortsOnTheirHub) {
    auto line = std::make_shared<platform::SysfsUsbTopology>(
        platform::SysfsLocation{fixture("sys"), fixture("dev"), fixture("mountinfo")});
    TUsbDeviceEnumerator enumerator(line);
    // Discards the messages, since this test reads only records and slots.
    enumerator.setLogSink([](std::int32_t, const std::string&) {});
    THubPortMapper mapper(line);
    ASSERT_TRUE(enumerator.enumerateDevices());
    ASSERT_TRUE(enumerator.enumerateHubs());
    // The USB 2 device on hub port 1 and the USB 3 device on the twin of port 2.
    std::vector<int> slots;
    TUsbDeviceRecord record;
    // Looks up the slot and the hub of each record in turn. The mapper and the enumerator share
    // one topology, so the hub paths in the records are the ones the mapper knows. The device on
    // the twin port must lead to the same hub name as the other, and not to a hub of its own.
    for (int i = 0; enumerator.getDevice(i, &record); ++i) {
        slots.push_back(mapper.getProductionPort(THubPort(record.hubPath, record.hubPort)));
        TUsbHubRecord hub;
        ASSERT_TRUE(enumerator.findHub(record.hubPath, &hub));
        EXPECT_STREQ(hub.hubName, "GenesysLogic USB2.1 Hub");
    }
    // With an empty map the mapper numbers the hubs in the order it meets them.
    EXPECT_EQ(slots, (std::vector<int>{0, 1}));
}

}  // namespace

namespace {

// A line of 16 devices on two 8-port hubs, as the simulator shows it.
std::shared_ptr<FakeUsbTopology> sixteenOnTwoHubs() {
    auto topology = std::make_shared<FakeUsbTopology>();
    topology->addHub("sim-hub-1", 8);
    topology->addHub("sim-hub-2", 8);
    // Devices 0 to 7 take ports 1 to 8 of the first hub and 8 to 15 those of the second. Device 9,
    // for example, sits on port 2 of sim-hub-2.
    for (int i = 0; i < 16; ++i)
        topology->addDevice(i < 8 ? "sim-hub-1" : "sim-hub-2", i % 8 + 1, "sim:d" + std::to_string(i));
    return topology;
}

// Enumerates and then maps each record in index order, so slots[i] belongs to record i.
// EXPECT_TRUE is used because the fatal ASSERT macros of GoogleTest work only in functions that
// return void.
std::vector<int> scan(TUsbDeviceEnumerator& enumerator, THubPortMapper& mapper) {
    std::vector<int> slots;
    EXPECT_TRUE(enumerator.enumerateDevices());
    TUsbDeviceRecord record;
    for (int i = 0; enumerator.getDevice(i, &record); ++i)
        slots.push_back(mapper.getProductionPort(THubPort(record.hubPath, record.hubPort)));
    return slots;
}

TEST(UsbLineMapping, SixteenDevicesOnTwoHubsLandAsThePortMapSays) {
    auto topology = sixteenOnTwoHubs();
    TUsbDeviceEnumerator enumerator(topology);
    THubPortMapper mapper(topology);
    // Production ports alternate between the hubs, last port first.
    std::vector<THubPortMapper::TConfiguredPort> map(16);
    // The index is the zero-based production port. Entry 0 is port 8 of sim-hub-1, entry 1 is port
    // 8 of sim-hub-2, and entry 15 is port 1 of sim-hub-2.
    for (int p = 0; p < 16; ++p)
        map[p] = {p % 2 ? "sim-hub-2" : "sim-hub-1", static_cast<std::uint16_t>(8 - p / 2)};
    mapper.loadFromRecords(map);
    std::vector<int> slots = scan(enumerator, mapper);
    // Fatal on purpose, because the loop below indexes slots up to 15.
    ASSERT_EQ(slots.size(), 16u);
    for (int i = 0; i < 16; ++i) {
        // Inverts the formula that filled the map. Device 9 has hub 1 and port 2, which gives 2 *
        // (8 - 2) + 1 = 13, and map[13] is indeed sim-hub-2 with port 8 - 13 / 2 = 2.
        int hub = i / 8, port = i % 8 + 1;
        EXPECT_EQ(slots[i], 2 * (8 - port) + hub) << "device " << i;
    }
    unsigned char used[16];
    // The lookups made by scan set these flags. Sixteen devices on sixteen different slots leave
    // none unset.
    mapper.getUsedPorts(used, 16);
    for (unsigned char flag : used) EXPECT_EQ(flag, 1);
}

TEST(UsbLineMapping, WithoutAMapHubsAreNumberedInTurn) {
    auto topology = sixteenOnTwoHubs();
    TUsbDeviceEnumerator enumerator(topology);
    THubPortMapper mapper(topology);
    std::vector<int> expected(16);
    // With no map the first hub met takes slots 0 to 7 and the second 8 to 15. Device 9 on port 2
    // of the second hub thus gets 8 + 1 = 9, its own index.
    for (int i = 0; i < 16; ++i) expected[i] = i;
    EXPECT_EQ(scan(enumerator, mapper), expected);
    // The next scan, after the flags were read and reset, maps the same way.
    mapper.resetUsedPorts();
    EXPECT_EQ(scan(enumerator, mapper), expected);
}

}  // namespace
