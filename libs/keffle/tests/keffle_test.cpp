// Keffle's operations on simulated devices given as its disk list: the drive search, the
// public/private switch, the password hint of information block 1 with a read failing at each
// step, the disable-disk commands, and a foreign disk refused throughout.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "libs/keffle/disk_list.h"
#include "libs/keffle/keffle.h"
#include "libs/keffle/keffle_commands.h"
#include "sim/faults.h"
#include "sim/sim_device.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

class FixedDiskList : public keffle::TDiskList {
public:
    std::vector<keffle::TKeffleDisk> disks() override { return list; }
    std::vector<keffle::TKeffleDisk> list;
};

class KeffleTest : public ::testing::Test {
protected:
    KeffleTest() : list(std::make_shared<FixedDiskList>()) { keffle::setDiskList(list); }
    ~KeffleTest() override {
        keffle::setDiskList(nullptr);
        for (const auto& d : list->list) platform::sim_registry::remove(d.name);
    }
    // A simulated device in the disk list under `name`.
    sim::SimDevice& add(const std::string& name, sim::Family family, bool usb = true) {
        devices.push_back(sim::SimDevice::createInMemory(sim::Profile::forFamily(family)));
        platform::sim_registry::add(name, devices.back()->connect());
        list->list.push_back({name, "sim:" + name, usb});
        return *devices.back();
    }
    static Bytes infoBlock(sim::SimDevice& d) {
        Bytes b(512);
        std::uint8_t cdb[10] = {0xD4, 0, 0, 0, 0, 1};
        platform::ScsiCommand c{cdb, 10, platform::DataDirection::In, b.data(), b.size(), 5000};
        EXPECT_TRUE(d.execute(c).accepted());
        return b;
    }
    static std::size_t count(sim::SimDevice& d, std::uint8_t opcode, int sub = -1) {
        std::size_t n = 0;
        for (const sim::LogEntry& e : d.log())
            if (e.opcode() == opcode && (sub < 0 || e.cdb[1] == sub)) ++n;
        return n;
    }

    std::shared_ptr<FixedDiskList> list;
    std::vector<std::shared_ptr<sim::SimDevice>> devices;
};

// ---- Drive search ---------------------------------------------------------------------------

TEST_F(KeffleTest, DriveSearchListsTheDrivesThatAnswerTheControllerId) {
    add("kf-c", sim::Family::Foreign);
    add("kf-d", sim::Family::U3);
    sim::SimDevice& silent = add("kf-e", sim::Family::C21);
    add("kf-f", sim::Family::C16, false);  // no USB disk, still a drive
    sim::FaultRule noAnswer;
    noAnswer.opcode = 0xCA;
    noAnswer.count = 0;
    silent.addFault(noAnswer);

    char names[64];
    std::memset(names, 'x', sizeof names);
    std::uint32_t n = 99;
    ASSERT_TRUE(fnCvGetDriveLetter(names, sizeof names, &n));
    EXPECT_EQ(n, 2u);
    EXPECT_STREQ(names, "kf-d");
    EXPECT_STREQ(names + 5, "kf-f");
    EXPECT_EQ(names[10], '\0');  // the list's end
}

TEST_F(KeffleTest, DriveSearchStaysInsideTheGivenBuffer) {
    add("kf-first", sim::Family::U3);
    add("kf-second", sim::Family::C16);
    char names[16];
    std::memset(names, 'x', sizeof names);
    std::uint32_t n = 0;
    EXPECT_FALSE(fnCvGetDriveLetter(names, 12, &n));  // room for the first name only
    EXPECT_EQ(n, 1u);
    EXPECT_STREQ(names, "kf-first");
    EXPECT_EQ(names[9], '\0');
    EXPECT_EQ(names[12], 'x');
    EXPECT_FALSE(fnCvGetDriveLetter(nullptr, 12, &n));
    EXPECT_FALSE(fnCvGetDriveLetter(names, 0, &n));
    EXPECT_FALSE(fnCvGetDriveLetter(names, 12, nullptr));
}

// ---- Switch ---------------------------------------------------------------------------------

TEST_F(KeffleTest, SwitchTogglesTheAreaOfACorvaneDriveOnly) {
    sim::SimDevice& drive = add("kf-u3", sim::Family::U3);
    add("kf-foreign", sim::Family::Foreign);
    ASSERT_TRUE(fnCvSwitchPublicPrivate("kf-u3"));
    EXPECT_EQ(drive.state().view, 1);
    ASSERT_TRUE(fnCvSwitchPublicPrivate("kf-u3"));
    EXPECT_EQ(drive.state().view, 0);
    EXPECT_FALSE(fnCvSwitchPublicPrivate("kf-foreign"));
    EXPECT_FALSE(fnCvSwitchPublicPrivate("kf-none"));
    EXPECT_FALSE(fnCvSwitchPublicPrivate(nullptr));
}

// ---- Password hint --------------------------------------------------------------------------

TEST_F(KeffleTest, HintOfTheFirstAreaChangesBytes129To176Only) {
    for (sim::Family family : {sim::Family::U3, sim::Family::C16, sim::Family::C26}) {
        const std::string name = "kf-hint-" + std::to_string(int(family));
        sim::SimDevice& drive = add(name, family);
        const Bytes before = infoBlock(drive);
        ASSERT_TRUE(fnCvSetPasswordHint(name.c_str(), "secret", "my first pet")) << name;
        const Bytes after = infoBlock(drive);
        for (std::size_t i = 0; i < 512; ++i)
            if (i < 129 || i > 176) {
                EXPECT_EQ(after[i], before[i]) << name << " byte " << i;
            }
        EXPECT_EQ(std::memcmp(after.data() + 129, "secret\0\0\0\0\0\0\0\0\0\0", 16), 0) << name;
        EXPECT_EQ(after[145], 'm') << name;
        EXPECT_EQ(after[157], 0) << name;

        char password[17], hint[33];
        ASSERT_TRUE(fnCvGetPasswordHint(name.c_str(), password, sizeof password, hint, sizeof hint)) << name;
        EXPECT_STREQ(password, "secret");
        EXPECT_STREQ(hint, "my first pet");
    }
}

TEST_F(KeffleTest, PrivateAreaUsesTheSecondSet) {
    sim::SimDevice& drive = add("kf-private", sim::Family::C16);
    ASSERT_TRUE(fnCvSetPasswordHint("kf-private", "public", "p"));
    ASSERT_TRUE(fnCvSwitchPublicPrivate("kf-private"));
    ASSERT_TRUE(fnCvSetPasswordHint("kf-private", "0123456789abcdef", "32 characters of hint, full wid."));
    const Bytes block = infoBlock(drive);
    EXPECT_EQ(std::memcmp(block.data() + 129, "public", 6), 0);
    EXPECT_EQ(std::memcmp(block.data() + 177, "0123456789abcdef", 16), 0);
    EXPECT_EQ(std::memcmp(block.data() + 193, "32 characters of hint, full wid.", 32), 0);
    char password[17], hint[33];
    ASSERT_TRUE(fnCvGetPasswordHint("kf-private", password, sizeof password, hint, sizeof hint));
    EXPECT_STREQ(password, "0123456789abcdef");
    EXPECT_STREQ(hint, "32 characters of hint, full wid.");
}

TEST_F(KeffleTest, TextsAreBoundedBothWays) {
    sim::SimDevice& drive = add("kf-bounds", sim::Family::U3);
    ASSERT_TRUE(fnCvSetPasswordHint("kf-bounds", "0123456789abcdef", "short"));
    drive.clearLog();
    EXPECT_FALSE(fnCvSetPasswordHint("kf-bounds", "0123456789abcdefX", "h"));
    EXPECT_FALSE(fnCvSetPasswordHint("kf-bounds", "p", std::string(33, 'h').c_str()));
    EXPECT_FALSE(fnCvSetPasswordHint("kf-bounds", nullptr, "h"));
    EXPECT_EQ(drive.log().size(), 0u);  // refused before any command

    char password[16], hint[33];
    std::memset(password, 'x', sizeof password);
    // A 16-character password does not fit 16 bytes with its terminator: nothing is written.
    EXPECT_FALSE(fnCvGetPasswordHint("kf-bounds", password, sizeof password, hint, sizeof hint));
    EXPECT_EQ(password[0], 'x');
    char roomy[17];
    EXPECT_TRUE(fnCvGetPasswordHint("kf-bounds", roomy, sizeof roomy, hint, 6));
    EXPECT_STREQ(hint, "short");
    EXPECT_FALSE(fnCvGetPasswordHint("kf-bounds", roomy, sizeof roomy, hint, 5));
}

TEST_F(KeffleTest, FailedReadAtEachStepWritesNothing) {
    struct Case {
        const char* name;
        int opcode, sub;
        sim::FaultAction action;
        bool infoBlockRead;  // whether D4 is still sent
    } cases[] = {
        {"state not carried", 0xD8, 0x02, sim::FaultAction::Fail, false},
        {"state refused", 0xD8, 0x02, sim::FaultAction::Check, false},
        {"block not carried", 0xD4, -1, sim::FaultAction::Fail, true},
        {"block refused", 0xD4, -1, sim::FaultAction::Check, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "kf-fail-" + std::to_string(++n);
        sim::SimDevice& drive = add(name, sim::Family::U3);
        ASSERT_TRUE(fnCvSetPasswordHint(name.c_str(), "old", "old hint"));
        const Bytes before = infoBlock(drive);
        sim::FaultRule rule;
        rule.opcode = c.opcode;
        rule.subCode = c.sub;
        rule.action = c.action;
        rule.count = 0;
        drive.addFault(rule);
        drive.clearLog();

        EXPECT_FALSE(fnCvSetPasswordHint(name.c_str(), "new", "new hint")) << c.name;
        EXPECT_EQ(count(drive, 0xD3), 0u) << c.name;
        EXPECT_EQ(count(drive, 0xD4) > 0, c.infoBlockRead) << c.name;

        char password[17], hint[33];
        std::strcpy(password, "untouched");
        std::strcpy(hint, "untouched");
        EXPECT_FALSE(fnCvGetPasswordHint(name.c_str(), password, sizeof password, hint, sizeof hint)) << c.name;
        EXPECT_STREQ(password, "untouched") << c.name;
        EXPECT_STREQ(hint, "untouched") << c.name;

        drive.clearFaults();
        EXPECT_EQ(infoBlock(drive), before) << c.name;
    }
}

TEST_F(KeffleTest, FailedWriteIsReported) {
    sim::SimDevice& drive = add("kf-write", sim::Family::C16);
    sim::FaultRule rule;
    rule.opcode = 0xD3;
    rule.count = 0;
    drive.addFault(rule);
    EXPECT_FALSE(fnCvSetPasswordHint("kf-write", "p", "h"));
}

TEST_F(KeffleTest, ForeignDiskIsRefused) {
    sim::SimDevice& foreign = add("kf-alien", sim::Family::Foreign);
    char password[17], hint[33];
    EXPECT_FALSE(fnCvGetPasswordHint("kf-alien", password, sizeof password, hint, sizeof hint));
    EXPECT_FALSE(fnCvSetPasswordHint("kf-alien", "p", "h"));
    EXPECT_EQ(count(foreign, 0xD4), 0u);  // the state read was refused first
    EXPECT_EQ(count(foreign, 0xD3), 0u);
}

// ---- Disable disk ---------------------------------------------------------------------------

TEST_F(KeffleTest, DisableDiskSendsTheThreeWritesToEachCorvaneUsbDisk) {
    sim::SimDevice& u3 = add("kf-dis-u3", sim::Family::U3);
    sim::SimDevice& c16 = add("kf-dis-c16", sim::Family::C16);
    sim::SimDevice& foreign = add("kf-dis-foreign", sim::Family::Foreign);
    sim::SimDevice& fixed = add("kf-dis-fixed", sim::Family::U3, false);
    ASSERT_TRUE(fnCvDisableDisk());
    const Bytes golden[3] = {
        {0xC1, 0x01, 0x00, 0xF6, 0x23, 0xB4, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0},
        {0xC1, 0x01, 0x00, 0xF6, 0x23, 0xC4, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0},
        {0xC1, 0x01, 0x00, 0xF6, 0x23, 0xD4, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0},
    };
    for (sim::SimDevice* d : {&u3, &c16}) {
        std::vector<Bytes> writes;
        for (const sim::LogEntry& e : d->log())
            if (e.opcode() == 0xC1) writes.emplace_back(e.cdb.begin(), e.cdb.begin() + e.cdbLength);
        ASSERT_EQ(writes.size(), 3u);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(writes[i], golden[i]);
        std::uint8_t v = 0;
        d->regs().peek(0xF623C4, &v, 1);
        EXPECT_EQ(v, 0x40);
    }
    EXPECT_EQ(count(foreign, 0xC1), 0u);
    EXPECT_EQ(fixed.log().size(), 0u);  // not a USB disk: not even opened for a command
}

TEST_F(KeffleTest, DiskRefusingTheFirstWriteGetsNoOther) {
    sim::SimDevice& first = add("kf-dis-a", sim::Family::U3);
    sim::SimDevice& second = add("kf-dis-b", sim::Family::C26);
    sim::FaultRule rule;
    rule.opcode = 0xC1;
    rule.action = sim::FaultAction::Check;
    rule.senseKey = 0x05;
    rule.asc = 0x24;
    first.addFault(rule);
    EXPECT_FALSE(fnCvDisableDisk());
    EXPECT_EQ(count(first, 0xC1), 1u);
    EXPECT_EQ(count(second, 0xC1), 3u);  // the next disk is still served
}

TEST_F(KeffleTest, NoDisksIsNoFailure) {
    EXPECT_TRUE(fnCvDisableDisk());
    char names[4];
    std::uint32_t n = 5;
    EXPECT_TRUE(fnCvGetDriveLetter(names, sizeof names, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(names[0], '\0');
}

}  // namespace
