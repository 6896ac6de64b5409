/*
 * Checks how a hub port, a hub path with a port number, is turned into one of sixteen production
 * ports, 0 to 15. A port in the map gets its mapped number; another is numbered from the base of
 * its hub. getProductionPort also claims the number for the hub port, so the order of calls
 * matters: a different hub port that reaches a claimed number is refused. Most rules run as table
 * rows through one parameterised test, with a fake topology supplying the port counts.
 */
#include "base/hub_port_mapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "fake_usb_topology.h"

namespace {

constexpr int kOut = THubPortMapper::kOutOfRange;
constexpr int kDouble = THubPortMapper::kDoubleClaim;

// index is both the record's place in the sixteen-entry list and the production port it maps to,
// counted from 0.
struct Configured {
    int index;
    const char* hubPath;
    std::uint16_t port;
};
struct Assigned {
    const char* hubPath;
    int port;
    int productionPort;
};
struct Query {
    const char* hubPath;
    int port;
    int expected;
};
struct MapperCase {
    const char* name;
    std::map<std::string, int> portCounts;  // what the topology says of each hub
    std::vector<Configured> configured;
    std::vector<Assigned> assigned;
    std::vector<Query> queries;  // asked in order, without a reset between them
    // A mapping alone sets no flag: in the last row "H1 : 1" is mapped to 0 but not asked for, so
    // 0 is missing from the list.
    std::vector<int> used;       // production ports flagged afterwards
};

// An unmapped port gets base + port - 1. With H1 and H2 of 4 ports each and no map, H1 starts at 0
// and H2 at 4, so "H2 : 4" gives 4 + 4 - 1 = 7. With H1 of 12 ports, "H2 : 4" gives 15 and H3
// starts at 16, which is out of range. A count of -5 is taken as 0, so H2 then also starts at 0.
// Where only "H1 : 2" is assigned, to 6, that 6 serves as H1's base and "H1 : 3" gives 8.
const MapperCase kCases[] = {
    {"ConfiguredRecordWithoutPathOrPortIsIgnored",
     {{"H1", 4}},
     {{0, "", 3}, {1, "H1", 0}},
     {},
     {{"H1", 1, 0}},
     {0}},
    {"UnmappedPortOfAConfiguredHubIsNumberedFromItsBase",
     {{"H1", 4}},
     {{4, "H1", 1}, {5, "H1", 2}},
     {},
     {{"H1", 1, 4}, {"H1", 2, 5}, {"H1", 3, 2}},
     {2, 4, 5}},
    {"EmptyMapNumbersHubsInTheOrderSeen",
     {{"H1", 4}, {"H2", 4}},
     {},
     {},
     {{"H1", 1, 0}, {"H1", 4, 3}, {"H2", 1, 4}, {"H2", 4, 7}, {"H1", 2, 1}},
     {0, 1, 3, 4, 7}},
    {"PortPastSixteenIsOutOfRangeAndMarksNothing",
     {{"H1", 12}, {"H2", 4}, {"H3", 4}},
     {},
     {},
     {{"H1", 1, 0}, {"H2", 4, 15}, {"H3", 1, kOut}, {"H1", 17, kOut}},
     {0, 15}},
    {"NegativeOrZeroPortGivesNoSlot",
     {{"H1", 4}, {"H2", 4}},
     {},
     {},
     {{"H1", 1, 0}, {"H2", -1, kOut}, {"H2", 0, kOut}, {"H2", -2147483647 - 1, kOut}},
     {0}},
    {"NegativePortCountFromOutsideCountsAsNone",
     {{"H1", -5}, {"H2", 4}},
     {},
     {},
     {{"H1", 1, 0}, {"H2", 2, 1}},
     {0, 1}},
    {"HugePortCountFromOutsideIsClampedToSixteen",
     {{"H1", 1000000000}, {"H2", 1000000000}, {"H3", 4}},
     {},
     {},
     {{"H1", 16, 15}, {"H2", 1, kOut}, {"H3", 1, kOut}},
     {15}},
    {"AssignedPortOfAnUnlistedHubGivesTheBase",
     {{"H1", 4}},
     {},
     {{"H1", 2, 6}},
     {{"H1", 3, 8}, {"H1", 2, 6}},
     {6, 8}},
    {"UnmatchedHubBesideAMapIsNumberedPastEveryListedHub",
     {{"H1", 4}, {"H2", 4}},
     {{0, "H1", 1}},
     {},
     {{"H2", 1, 8}, {"H1", 1, 0}},
     {0, 8}},
    {"SecondHubPortOnOneProductionPortIsRefused",
     {{"H1", 4}, {"H2", 4}},
     {},
     {{"H1", 1, 3}, {"H2", 1, 3}},
     {{"H1", 1, 3}, {"H2", 1, kDouble}, {"H1", 1, 3}},
     {3}},
    {"NumberedPortTakenByAMappedPortIsRefused",
     {{"H1", 4}},
     {{0, "H1", 1}, {1, "H2", 1}},
     {},
     {{"H2", 1, 1}, {"H1", 2, kDouble}, {"H2", 1, 1}},
     {1}},
};

class MapperTable : public ::testing::TestWithParam<MapperCase> {};

TEST_P(MapperTable, MapsAsTheRulesSay) {
    const MapperCase& c = GetParam();
    auto topology = std::make_shared<FakeUsbTopology>();
    topology->portCounts = c.portCounts;
    THubPortMapper mapper(topology);
    LogLines log;
    mapper.setLogSink(log.sink());
    std::vector<THubPortMapper::TConfiguredPort> records(16);
    for (const auto& r : c.configured) records[r.index] = {r.hubPath, r.port};
    mapper.loadFromRecords(records);
    for (const auto& a : c.assigned) mapper.assign(THubPort(a.hubPath, a.port), a.productionPort);
    // Each query may claim a port, so the order within a row matters. In the last row "H2 : 1"
    // takes 1 first, and "H1 : 2", numbered 0 + 2 - 1 = 1, is refused; asking again for "H2 : 1"
    // still gives 1 because it is the holder.
    for (const auto& q : c.queries)
        EXPECT_EQ(mapper.getProductionPort(THubPort(q.hubPath, q.port)), q.expected)
            << q.hubPath << " : " << q.port;
    unsigned char used[16];
    mapper.getUsedPorts(used, 16);
    for (int p = 0; p < 16; ++p) {
        bool expected = std::find(c.used.begin(), c.used.end(), p) != c.used.end();
        EXPECT_EQ(used[p], expected ? 1 : 0) << "production port " << p;
    }
}

INSTANTIATE_TEST_SUITE_P(HubPortMapper, MapperTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HubPort, KeyText) {
    EXPECT_EQ(THubPort("0000:00:14.0-usb-1", 3).key(), "0000:00:14.0-usb-1 : 3");
    // Without a hub path there is no key at all, even with a port set; the port itself is printed
    // as it stands, a negative number included.
    EXPECT_EQ(THubPort("", 3).key(), "");
    THubPort port;
    port.setHubPath("H");
    port.setPort(-4);
    EXPECT_EQ(port.key(), "H : -4");
    EXPECT_EQ(port.getPort(), -4);
}

TEST(HubPortMapper, BuildListsEachConfiguredHubOnceWithItsBase) {
    auto topology = std::make_shared<FakeUsbTopology>();
    topology->portCounts = {{"H1", 4}, {"H2", 7}};
    THubPortMapper mapper(topology);
    std::vector<THubPortMapper::TConfiguredPort> records(16);
    records[0] = {"H1", 1};
    records[1] = {"H1", 2};
    records[2] = {"H2", 1};
    records[3] = {"H2", 1};  // same key again: the later production port holds it
    mapper.loadFromRecords(records);
    // H2 starts where H1 ends, at 0 + 4, and appears once although two records name it.
    std::vector<THubPortMapper::THubRecord> hubs{{"H1", 0, 4}, {"H2", 4, 7}};
    EXPECT_EQ(mapper.getHubList(), hubs);
    std::map<std::string, int> map{{"H1 : 1", 0}, {"H1 : 2", 1}, {"H2 : 1", 3}};
    EXPECT_EQ(mapper.getPortMap(), map);
}

// What the map, or the numbering of a hub seen so far, gives a hub port, without claiming it; none
// for a hub not seen yet or a port past sixteen.
TEST(HubPortMapper, AKnownProductionPortIsAnsweredWithoutClaimingIt) {
    auto topology = std::make_shared<FakeUsbTopology>();
    topology->portCounts = {{"H1", 4}, {"H2", 4}};
    THubPortMapper mapper(topology);
    std::vector<THubPortMapper::TConfiguredPort> records(16);
    records[5] = {"H2", 2};
    mapper.loadFromRecords(records);
    EXPECT_EQ(mapper.knownProductionPort(THubPort("H2", 2)), 5);
    EXPECT_EQ(mapper.knownProductionPort(THubPort("H1", 1)), std::nullopt) << "a hub not seen yet";
    const int first = mapper.getProductionPort(THubPort("H1", 1));
    ASSERT_GE(first, 0);
    EXPECT_EQ(mapper.knownProductionPort(THubPort("H1", 1)), first);
    // Asking for one port of H1 gave the whole hub its base, so its second port is known although
    // nobody claimed it.
    EXPECT_EQ(mapper.knownProductionPort(THubPort("H1", 2)), first + 1);
    EXPECT_EQ(mapper.knownProductionPort(THubPort("H1", 0)), std::nullopt);
    EXPECT_EQ(mapper.knownProductionPort(THubPort("H1", 17)), std::nullopt);
    unsigned char used[16];
    mapper.getUsedPorts(used, 16);
    // The lookups that answered 5 and first + 1 must leave no flag; only the getProductionPort
    // call sets one.
    for (int p = 0; p < 16; ++p) EXPECT_EQ(used[p], p == first ? 1 : 0) << "production port " << p;
}

TEST(HubPortMapper, AssignUnassignAndClear) {
    auto topology = std::make_shared<FakeUsbTopology>();
    topology->portCounts = {{"H1", 4}};
    THubPortMapper mapper(topology);
    // Production ports outside 0 to 15 and an empty hub path are refused, so the map stays empty.
    mapper.assign(THubPort("H1", 1), 16);
    mapper.assign(THubPort("H1", 1), -1);
    mapper.assign(THubPort("", 1), 2);
    EXPECT_TRUE(mapper.getPortMap().empty());
    mapper.assign(THubPort("H1", 1), 9);
    mapper.assign(THubPort("H1", 1), 10);  // replaces
    EXPECT_EQ(mapper.getProductionPort(THubPort("H1", 1)), 10);
    mapper.unassign(THubPort("H1", 1));
    mapper.unassign(THubPort("H9", 1));
    EXPECT_TRUE(mapper.getPortMap().empty());

    // The used flags outlive clear, but a rebuilt map may hand their ports to other hub ports.
    mapper.assign(THubPort("H1", 2), 0);
    EXPECT_EQ(mapper.getProductionPort(THubPort("H1", 2)), 0);
    mapper.clear();
    EXPECT_TRUE(mapper.getPortMap().empty());
    EXPECT_TRUE(mapper.getHubList().empty());
    // Production port 0 was claimed by "H1 : 2" before clear. Now H1 is numbered afresh from 0 and
    // "H1 : 1" gives 0 + 1 - 1 = 0; it is accepted because clear dropped the old holder, though
    // flag 0 is still set.
    EXPECT_EQ(mapper.getProductionPort(THubPort("H1", 1)), 0);
    unsigned char used[16];
    mapper.getUsedPorts(used, 16);
    EXPECT_EQ(used[0], 1);
    EXPECT_EQ(used[10], 1);
    mapper.resetUsedPorts();
    mapper.getUsedPorts(used, 16);
    for (unsigned char flag : used) EXPECT_EQ(flag, 0);
}

TEST(HubPortMapper, UsedPortsCopyStaysInsideSixteen) {
    THubPortMapper mapper(nullptr);
    mapper.assign(THubPort("H1", 1), 15);
    EXPECT_EQ(mapper.getProductionPort(THubPort("H1", 1)), 15);
    unsigned char buffer[20];
    std::memset(buffer, 0xee, sizeof buffer);
    // The buffer has 20 bytes and the request says 40, yet only the first 16 may be written; byte
    // 16 keeping 0xee shows that.
    mapper.getUsedPorts(buffer, 40);
    EXPECT_EQ(buffer[15], 1);
    EXPECT_EQ(buffer[16], 0xee);
    mapper.getUsedPorts(buffer, -1);
    mapper.getUsedPorts(nullptr, 16);
}

TEST(HubPortMapper, WithoutTopologyHubsHaveNoPorts) {
    THubPortMapper mapper(nullptr);
    // With no topology to ask, H1 counts 0 ports and starts at 0, so port 2 gives 0 + 2 - 1 = 1:
    // the count does not limit the port number.
    EXPECT_EQ(mapper.getProductionPort(THubPort("H1", 2)), 1);
    EXPECT_EQ(mapper.getHubList().front().portCount, 0);
}

TEST(HubPortMapper, RefusalsAreLogged) {
    auto topology = std::make_shared<FakeUsbTopology>();
    topology->portCounts = {{"H1", 16}, {"H2", 4}};
    THubPortMapper mapper(topology);
    LogLines log;
    mapper.setLogSink(log.sink());
    mapper.assign(THubPort("H2", 1), 0);
    mapper.assign(THubPort("H2", 2), 0);
    EXPECT_EQ(mapper.getProductionPort(THubPort("H2", 1)), 0);
    EXPECT_EQ(mapper.getProductionPort(THubPort("H2", 2)), kDouble);
    // The log counts production ports from 1, so production port 0 appears as 1.
    EXPECT_TRUE(log.contains("Production port 1 is taken by \"H2 : 1\" and claimed again by \"H2 : 2\""));
    EXPECT_EQ(log.lines.back().first, 3);
    EXPECT_EQ(mapper.getProductionPort(THubPort("H1", 17)), kOut);
    EXPECT_TRUE(log.contains("\"H1 : 17\" lies beyond production port 16"));
    EXPECT_EQ(mapper.getProductionPort(THubPort("H1", -3)), kOut);
    EXPECT_TRUE(log.contains("\"H1 : -3\" has no port number"));
}

// The section's own records, as the configuration hands them out.
struct SectionRecord {
    std::string path;
    std::uint16_t port;
    std::string getHubPath() const { return path; }
    std::uint16_t getPort() const { return port; }
};
// loadFromConfig has to accept both shapes of getMapping: a pointer that may be null, as here, and
// a plain reference, as in ValueSection.
struct PointerSection {
    std::array<std::shared_ptr<const SectionRecord>, 16> records;
    std::shared_ptr<const SectionRecord> getMapping(int i) const { return records[i]; }
};
struct ValueSection {
    std::array<SectionRecord, 16> records;
    const SectionRecord& getMapping(int i) const { return records[i]; }
};

TEST(HubPortMapper, LoadsFromTheSectionRecords) {
    auto topology = std::make_shared<FakeUsbTopology>();
    topology->portCounts = {{"H1", 4}};
    PointerSection pointers;
    pointers.records[7] = std::make_shared<SectionRecord>(SectionRecord{"H1", 3});
    THubPortMapper a(topology);
    a.loadFromConfig(pointers);  // null records are skipped
    EXPECT_EQ(a.getProductionPort(THubPort("H1", 3)), 7);

    ValueSection values;
    values.records[2] = {"H1", 1};
    THubPortMapper b(topology);
    b.loadFromConfig(values);
    EXPECT_EQ(b.getProductionPort(THubPort("H1", 1)), 2);
}

}  // namespace
