#pragma once
// Fixtures of the controller-class tests: expected CDBs, a scripted device the class under test
// is opened on, and a simulated drive registered under a per-test name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/scsi_test_device.h"
#include "sim/sim_device.h"

namespace controller_test {

using Bytes = std::vector<std::uint8_t>;

// A CDB of `length` bytes starting with `head`, the rest 0.
inline Bytes cdb(std::initializer_list<std::uint8_t> head, std::size_t length = 10) {
    Bytes c(head);
    c.resize(length, 0);
    return c;
}

inline std::uint32_t be32At(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// `prefix` followed by the running test's name: a registry name no other test uses.
inline std::string testName(const char* prefix) {
    return std::string(prefix) + ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// `io` opened on a scripted device registered as "sim:<prefix><test name>" during the test.
template <class Io>
class ScriptedDeviceTest : public ::testing::Test {
protected:
    explicit ScriptedDeviceTest(const char* prefix) : prefix_(prefix) {}
    void SetUp() override {
        name = testName(prefix_);
        platform::sim_registry::add(name, device);
        ASSERT_TRUE(io.openByPath("sim:" + name));
    }
    void TearDown() override { platform::sim_registry::remove(name); }

    std::string name;
    std::shared_ptr<platform::ScsiTestDevice> device = std::make_shared<platform::ScsiTestDevice>();
    Io io;

private:
    const char* prefix_;
};

// What the CV23xx families lack answers false (the extension hook true) at once: nothing reaches
// the device, and no large write is ever reported as written.
template <class Io>
void expectLackedOperationsSendNothing(Io& io, const platform::ScsiTestDevice& device, bool e3Second, bool e3Third) {
    std::uint8_t data[512] = {};
    std::string s;
    std::uint32_t a, b;
    std::uint8_t c, d;
    EXPECT_FALSE(io.commandD1(0, 0, 0, data));
    EXPECT_FALSE(io.hasInfoBlock());
    EXPECT_FALSE(io.readDeviceString(s));
    EXPECT_FALSE(io.readCounterPair(&a, &b));
    EXPECT_FALSE(io.readStatusPair(&c, &d));
    EXPECT_FALSE(io.commandDA());
    EXPECT_FALSE(io.commandE3(true, e3Second, e3Third));
    EXPECT_FALSE(io.commandE4(true, e3Second, e3Third));
    EXPECT_TRUE(io.extensionHook());
    EXPECT_FALSE(io.writeLarge(0, data, 512));
    EXPECT_EQ(device.attempts(), 0u);
}

// A simulated drive reachable as "sim:<prefix><test name>" while the object lives.
struct SimDrive {
    SimDrive(const sim::Profile& profile, const char* prefix) : device(sim::SimDevice::createInMemory(profile)) {
        name = testName(prefix);
        platform::sim_registry::add(name, device);
    }
    ~SimDrive() { platform::sim_registry::remove(name); }
    SimDrive(const SimDrive&) = delete;
    SimDrive& operator=(const SimDrive&) = delete;
    std::string path() const { return "sim:" + name; }

    // Commands with `opcode` in the command log, only those whose CDB bytes 2-5 hold `address`
    // unless it is 0xFFFFFFFF.
    std::size_t count(std::uint8_t opcode, std::uint32_t address = 0xFFFFFFFF) const {
        auto log = device->log();
        return std::count_if(log.begin(), log.end(), [&](const sim::LogEntry& e) {
            return e.opcode() == opcode && (address == 0xFFFFFFFF || be32At(&e.cdb[2]) == address);
        });
    }
    // C1 writes of `value` to `address` (either width) in the command log, before the first C8
    // when `beforeC8` is set.
    std::size_t writesOf(std::uint32_t address, std::uint32_t value, bool beforeC8 = false) const {
        std::size_t n = 0;
        for (const auto& e : device->log()) {
            if (beforeC8 && e.opcode() == 0xC8) break;
            if (e.opcode() == 0xC1 && be32At(&e.cdb[2]) == address && be32At(&e.cdb[6]) == value) ++n;
        }
        return n;
    }
    std::size_t readsOf(std::uint32_t address) const { return count(0xC0, address); }
    std::size_t commands(std::uint8_t opcode) const { return count(opcode); }

    std::string name;
    std::shared_ptr<sim::SimDevice> device;
};

}  // namespace controller_test
