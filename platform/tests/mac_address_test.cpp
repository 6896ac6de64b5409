// Which network adapter names the PC, from a fake sysfs network class folder.
#include "platform/mac_address.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using platform::test_support::TempFolder;

// One adapter folder as makeTree lays it out. `index`, `flags` and `type` become files of text;
// `flags` is kept as a string so that a case writes it in hex just as it is to be read.
struct FakeAdapter {
    const char* name;
    // An empty string is a different case from nullptr: the file then exists but holds only a
    // newline.
    const char* address;  // nullptr: no address file
    int index;
    const char* flags;
    int type;
    bool device;
};

// The newline ends the text as sysfs attributes do, so the reader under test has to cope with it.
void writeFile(const fs::path& file, const std::string& text) {
    std::ofstream(file) << text << "\n";
}

class MacAddressTest : public ::testing::Test {
protected:
    // The folder setting outlives the fixture, so it is reset here, before `folder_` is destroyed;
    // otherwise later tests would still read this test's tree.
    void TearDown() override { platform::setNetworkClassFolder({}); }

    void makeTree(std::initializer_list<FakeAdapter> adapters) {
        const fs::path net = folder_.path() / "net";
        // ChoiceTable calls this once per case on the same `folder_`; adapters left from the
        // previous case would compete in the next one.
        fs::remove_all(net);
        fs::create_directories(net);
        for (const FakeAdapter& a : adapters) {
            const fs::path dir = net / a.name;
            fs::create_directories(dir);
            if (a.address) writeFile(dir / "address", a.address);
            writeFile(dir / "ifindex", std::to_string(a.index));
            writeFile(dir / "flags", a.flags);
            writeFile(dir / "type", std::to_string(a.type));
            // In sysfs `device` is a link to the hardware's own folder; an empty directory is
            // enough to mark the adapter as a device here.
            if (a.device) fs::create_directories(dir / "device");
        }
        platform::setNetworkClassFolder(net);
    }

    TempFolder folder_{"mac-test"};
};

TEST_F(MacAddressTest, ChoiceTable) {
    struct Case {
        const char* name;
        // The list only refers to its elements. They live as long as `cases` because it is
        // initialised in place; a Case filled from a temporary list elsewhere would dangle.
        std::initializer_list<FakeAdapter> adapters;
        const char* expected;  // nullptr: no adapter
    };
    const FakeAdapter lo{"lo", "00:00:00:00:00:00", 1, "0x9", 772, false};
    // Expected order: devices before virtual ones, then lower index, then name. So eth0 (4) beats
    // ifb0 (2), and "a" beats "b" at index 5 though listed second. In the last case only veth1 is
    // left, which shows that a virtual adapter is taken when no device is usable.
    const Case cases[] = {
        {"only loopback", {lo}, nullptr},
        {"nothing at all", {}, nullptr},
        // A virtual adapter with a lower index does not win over the network card.
        {"device before virtual", {lo, {"ifb0", "f6:f7:ee:68:6d:41", 2, "0x82", 1, false},
                                   {"eth0", "02:fc:00:00:00:01", 4, "0x1003", 1, true}},
         "02FC00000001"},
        {"lower index among devices", {{"enp3s0", "aa:bb:cc:dd:ee:02", 3, "0x1003", 1, true},
                                       {"enp2s0", "aa:bb:cc:dd:ee:01", 2, "0x1003", 1, true}},
         "AABBCCDDEE01"},
        {"name breaks a tie", {{"b", "00:00:00:00:00:0b", 5, "0x1003", 1, true},
                               {"a", "00:00:00:00:00:0a", 5, "0x1003", 1, true}},
         "00000000000A"},
        // Loopback by flag alone, zero and odd-sized addresses, unreadable or malformed text.
        {"unusable adapters skipped", {{"lo2", "11:22:33:44:55:66", 1, "0x9", 1, true},
                                       {"zero", "00:00:00:00:00:00", 2, "0x1003", 1, true},
                                       {"ib0", "80:00:00:48:fe:80:00:00:00:00:00:00:00:00:00:00:00:00:00:01", 3,
                                        "0x1003", 32, true},
                                       {"noaddr", nullptr, 4, "0x1003", 1, true},
                                       {"junk", "zz:11:22:33:44:55", 5, "0x1003", 1, true},
                                       {"tun0", "", 6, "0x1091", 65534, false},
                                       {"veth1", "de:ad:be:ef:00:07", 9, "0x1003", 1, false}},
         "DEADBEEF0007"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeTree(c.adapters);
        const auto mac = platform::firstAdapterMacText();
        if (c.expected) {
            // ASSERT, since the next line dereferences the optional; a failure ends the whole
            // test, and later cases do not run.
            ASSERT_TRUE(mac.has_value());
            EXPECT_EQ(*mac, c.expected);
        } else {
            EXPECT_FALSE(mac.has_value());
        }
    }
}

TEST_F(MacAddressTest, SameAnswerOnEveryCall) {
    // Equal indexes, with the names in reverse order of creation, so the answer must not hang on
    // directory order.
    makeTree({{"eth1", "02:00:00:00:00:22", 7, "0x1003", 1, true},
              {"eth0", "02:00:00:00:00:11", 7, "0x1003", 1, true}});
    const auto first = platform::firstAdapterMacText();
    ASSERT_TRUE(first.has_value());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(platform::firstAdapterMacText(), first);
}

// Without the sysfs folder the adapters come from getifaddrs: the answer, when there is one,
// has the same form.
TEST_F(MacAddressTest, FallbackWithoutSysfs) {
    platform::setNetworkClassFolder(folder_.path() / "missing");
    const auto adapters = platform::listNetworkAdapters();
    const auto mac = platform::firstAdapterMacText();
    // A machine may have no usable adapter, so an empty answer passes; otherwise six bytes give 12
    // hex digits.
    if (mac) {
        EXPECT_EQ(mac->size(), 12u);
        EXPECT_EQ(mac->find_first_not_of("0123456789ABCDEF"), std::string::npos);
    }
    for (const auto& a : adapters) EXPECT_FALSE(a.physical) << a.name;
}

}  // namespace
