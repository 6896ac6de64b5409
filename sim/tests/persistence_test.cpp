// Device state in its folder: it survives the object and the process, damaged files are
// refused with a clear error, and a process has one state per device.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <optional>

#include "platform/scsi_transport.h"
#include "platform/tests/as_other_user.h"
#include "platform/tests/swapped_entry.h"
#include "platform/station_reach.h"
#include "sim/sim_device.h"
#include "sim/sim_line_registry.h"
#include "sim/bytes.h"
#include "sim/ini_file.h"
#include "sim/logical_store.h"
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

// A line's folder a group shares, as the README's set-up leaves it (2770, root's), in `tmp`.
std::filesystem::path groupLine(const TempDir& tmp, gid_t group) {
    EXPECT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const auto line = tmp.path() / "line";
    std::filesystem::create_directory(line);
    EXPECT_EQ(::chown(line.c_str(), 0, group), 0);
    EXPECT_EQ(::chmod(line.c_str(), 02770), 0);
    return line;
}

Profile u3Of(std::uint64_t capacity) {
    Profile p = Profile::forFamily(Family::U3);
    p.capacity = capacity;
    return p;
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

// A "_CM" part comes with its defect tables, in memory and in a folder of its own (whose flash
// moves into its file blank), and keeps them across a reopen: on the highest good block of each
// CE and plane, page 0 tagged 1019 holds the table, page 6 the blocks alone up to a zero entry.
// Another part comes blank.
TEST(SimPersistenceTest, ACmPartComesWithItsTablesOnTheFlash) {
    TempDir tmp;
    Profile p = Profile::forFamily(Family::U3);
    p.partName = "PART_CM";
    // Block 0 cannot stand in the page-6 form; a block that grows bad later is in neither.
    p.badBlocks = {{0, 0, 17, 0}, {0, 0, 3, 0}, {0, 0, 0, 0}, {0, 0, 255, 0}, {0, 0, 9, 5}};
    auto check = [](sim::SimDevice& d, const std::string& label) {
        sim::NandModel& n = d.nand();
        std::vector<std::uint8_t> page(4 * 512), spare(n.spareBytesPerPage());
        ASSERT_TRUE(n.read({0, 0, 254, 0}, 0, 4, page.data(), spare.data())) << label;
        EXPECT_EQ(sim::le32(spare.data()) & 0x7FFF, 1019u) << label;
        const std::vector<std::uint16_t> table = {sim::be16(&page[0]), sim::be16(&page[2]), sim::be16(&page[4]),
                                                  sim::be16(&page[6]), sim::be16(&page[8])};
        EXPECT_EQ(table, (std::vector<std::uint16_t>{4, 0, 3, 17, 255})) << label;
        ASSERT_TRUE(n.read({0, 0, 254, 6}, 0, 4, page.data(), nullptr)) << label;
        const std::vector<std::uint16_t> cm = {sim::be16(&page[0]), sim::be16(&page[2]), sim::be16(&page[4]),
                                               sim::be16(&page[6])};
        EXPECT_EQ(cm, (std::vector<std::uint16_t>{3, 17, 255, 0})) << label;
        EXPECT_EQ(n.programmedPages(), 2u) << label;
    };
    check(*sim::SimDevice::createInMemory(p), "in memory");
    std::string error;
    {
        auto dev = sim::SimDevice::create(tmp.path() / "cm", p, &error);
        ASSERT_TRUE(dev) << error;
        check(*dev, "in a folder");
    }
    auto dev = sim::SimDevice::open(tmp.path() / "cm", &error);
    ASSERT_TRUE(dev) << error;
    check(*dev, "reopened");
    p.partName = "PART";
    EXPECT_EQ(sim::SimDevice::createInMemory(p)->nand().programmedPages(), 0u);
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

// Command i of a holder: 8 sectors at its own place, and every 16th also information page 1.
std::vector<std::uint8_t> sectorsOf(std::uint32_t i) { return pattern(8 * 512, std::uint8_t(i * 7 + 1)); }
std::vector<std::uint8_t> pageOf(std::uint32_t i) {
    auto v = pattern(512, std::uint8_t(i));
    v[0] = std::uint8_t(i >> 8);
    v[1] = std::uint8_t(i);
    return v;
}

// Commands 0 to last are on the device (the holder may have completed more since).
void expectCommandsUpTo(sim::SimDevice& dev, std::uint32_t last) {
    for (std::uint32_t i = 0; i <= last; ++i)
        ASSERT_EQ(in(dev, read10(i * 8, 8), 8 * 512).data, sectorsOf(i)) << "command " << i;
    auto page = in(dev, cdb({0xD4, 0, 0, 0, 0, 1}), 512).data;
    const std::uint32_t written = std::uint32_t(page[0]) << 8 | page[1];
    EXPECT_EQ(page, pageOf(written));
    EXPECT_GE(written, last / 16 * 16);
}

std::vector<std::string> temporariesIn(const std::filesystem::path& folder) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.find(".tmp.") != std::string::npos || name.find(".new.") != std::string::npos) found.push_back(name);
    }
    return found;
}

// A holder killed (SIGKILL) at any moment leaves a device that opens and holds every command
// it completed; while it runs, a look from outside sees each completed command.
TEST(SimPersistenceTest, AKilledHolderKeepsEveryCompletedCommandAndOthersSeeThemMeanwhile) {
    for (int round = 0; round < 3; ++round) {
        TempDir tmp;
        auto folder = tmp.path() / "dev";
        Profile p = u3Of(100000);
        ASSERT_TRUE(sim::SimDevice::create(folder, p, nullptr));
        int done[2];
        ASSERT_EQ(::pipe(done), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(done[0]);
            auto dev = sim::SimDevice::open(folder, nullptr);
            for (std::uint32_t i = 0; dev && i < 1000; ++i) {
                if (!out(*dev, write10(i * 8, 8), sectorsOf(i)).good()) ::_exit(1);
                if (i % 16 == 0 && !out(*dev, cdb({0xD3, 0, 0, 0, 0, 1}), pageOf(i)).good()) ::_exit(1);
                if (::write(done[1], &i, sizeof i) != sizeof i) ::_exit(1);
            }
            ::pause();  // held until killed
            ::_exit(0);
        }
        ::close(done[1]);
        auto completed = [&](std::uint32_t atLeast) {
            std::uint32_t last = 0;
            for (;;) {
                std::uint32_t i = 0;
                ssize_t n = ::read(done[0], &i, sizeof i);
                if (n != sizeof i) return n == 0 ? std::optional(last) : std::nullopt;
                last = i;
                if (atLeast && i >= atLeast) return std::optional(last);
            }
        };
        auto seen = completed(40 + 100 * std::uint32_t(round));
        ASSERT_TRUE(seen);
        {
            std::string error;
            auto look = sim::SimDevice::inspect(folder, &error);
            ASSERT_TRUE(look) << error;
            expectCommandsUpTo(*look, *seen);
        }
        // Killed while it works (the later rounds after more commands).
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        auto last = completed(0);
        ::close(done[0]);
        ASSERT_TRUE(last);
        std::string error;
        auto dev = sim::SimDevice::open(folder, &error);
        ASSERT_TRUE(dev) << error;
        expectCommandsUpTo(*dev, std::max(*last, *seen));
        EXPECT_EQ(temporariesIn(folder), std::vector<std::string>{});
    }
}

// Two programs that hold one device (each its own open, as two processes have) take turns:
// each sees what the other's completed commands left, the logical store made anew included.
TEST(SimPersistenceTest, TwoHoldersSeeEachOthersCompletedCommands) {
    TempDir tmp;
    auto folder = tmp.path() / "dev";
    Profile p = u3Of(100000);
    ASSERT_TRUE(sim::SimDevice::create(folder, p, nullptr));
    std::string error;
    auto first = sim::SimDevice::open(folder, &error);
    auto second = sim::SimDevice::open(folder, &error);
    ASSERT_TRUE(first && second) << error;

    ASSERT_TRUE(out(*first, write10(8, 8), sectorsOf(1)).good());
    ASSERT_TRUE(out(*first, cdb({0xD3, 0, 0, 0, 0, 1}), pageOf(1)).good());
    EXPECT_EQ(in(*second, read10(8, 8), 8 * 512).data, sectorsOf(1));
    EXPECT_EQ(in(*second, cdb({0xD4, 0, 0, 0, 0, 1}), 512).data, pageOf(1));

    ASSERT_TRUE(out(*second, cdb({0xD3, 0, 0, 0, 0, 1}), pageOf(2)).good());
    EXPECT_EQ(in(*first, cdb({0xD4, 0, 0, 0, 0, 1}), 512).data, pageOf(2));

    // A store made anew (as a format does) replaces the file the other holder had open.
    first->withLock([](sim::SimDevice& d) { d.setStoreFormatted(true, 50000); });
    ASSERT_TRUE(out(*first, write10(16, 8), sectorsOf(3)).good());
    EXPECT_EQ(in(*second, read10(16, 8), 8 * 512).data, sectorsOf(3));
    EXPECT_EQ(in(*second, read10(8, 8), 8 * 512).data, std::vector<std::uint8_t>(8 * 512, 0));
    EXPECT_EQ(second->store().capacity(), 50000u);
}

// Two programs hold one device. One wrote its state once and has stayed idle since; it ends (its
// device flushed, as a program's end does) after the other changed the state: the other's stands.
TEST(SimPersistenceTest, AnIdleHolderThatEndsLeavesTheOtherHoldersStateAsItIs) {
    TempDir tmp;
    auto folder = tmp.path() / "dev";
    ASSERT_TRUE(sim::SimDevice::create(folder, u3Of(100000), nullptr));
    int ready[2], end[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(end), 0);
    const pid_t idle = ::fork();
    ASSERT_GE(idle, 0);
    if (idle == 0) {
        ::close(ready[0]);
        ::close(end[1]);
        auto dev = sim::SimDevice::open(folder, nullptr);
        char said = dev && out(*dev, cdb({0xD3, 0, 0, 0, 0, 1}), pageOf(1)).good() ? 'y' : 'n';
        if (::write(ready[1], &said, 1) != 1 || ::read(end[0], &said, 1) != 1) ::_exit(2);
        const bool flushed = dev->flush();
        dev.reset();
        ::_exit(flushed ? 0 : 1);
    }
    ::close(ready[1]);
    ::close(end[0]);
    char said = 0;
    ASSERT_EQ(::read(ready[0], &said, 1), 1);
    ASSERT_EQ(said, 'y');
    {
        auto active = sim::SimDevice::open(folder, nullptr);
        ASSERT_TRUE(active);
        ASSERT_TRUE(out(*active, cdb({0xD3, 0, 0, 0, 0, 1}), pageOf(2)).good());
        active->withLock([](sim::SimDevice& d) {
            d.setStoreFormatted(true, 50000);
            d.persistent().setUInt("STORE_STALE", 1);
        });
        ASSERT_TRUE(active->flush());
    }
    const std::string written = *sim::readFile(folder / "state.ini", nullptr);
    ASSERT_EQ(::write(end[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(idle, &status, 0), idle);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the idle holder's end failed";
    ::close(ready[0]);
    ::close(end[1]);

    EXPECT_EQ(*sim::readFile(folder / "state.ini", nullptr), written);
    auto look = sim::SimDevice::inspect(folder, nullptr);
    ASSERT_TRUE(look);
    EXPECT_EQ(look->persistent().getUInt("STORE_STALE"), 1u);
    EXPECT_EQ(*look->persistent().blob("UBLOCK_PAGE1"), pageOf(2));
}

// A holder's change made on a state that another holder has replaced since is not written over
// it: the other's stands, and the holder is told so and goes on from it.
TEST(SimPersistenceTest, AChangeIsWrittenOnlyOverTheStateItWasMadeOn) {
    TempDir tmp;
    auto folder = tmp.path() / "dev";
    ASSERT_TRUE(sim::SimDevice::create(folder, u3Of(100000), nullptr));
    std::string error;
    auto first = sim::SimDevice::open(folder, &error);
    auto second = sim::SimDevice::open(folder, &error);
    ASSERT_TRUE(first && second) << error;
    ASSERT_TRUE(out(*first, cdb({0xD3, 0, 0, 0, 0, 1}), pageOf(1)).good());
    ASSERT_TRUE(out(*second, cdb({0xD3, 0, 0, 0, 0, 1}), pageOf(2)).good());

    // Changed without a command, so the first does not take the second's state before.
    first->withLock([](sim::SimDevice& d) { d.persistent().setUInt("FIRST", 1); });
    EXPECT_FALSE(first->flush(&error));
    EXPECT_NE(error.find("another program changed the device's state"), std::string::npos) << error;
    EXPECT_EQ(first->persistent().getUInt("FIRST"), 0u);
    EXPECT_EQ(in(*first, cdb({0xD4, 0, 0, 0, 0, 1}), 512).data, pageOf(2));

    auto look = sim::SimDevice::inspect(folder, &error);
    ASSERT_TRUE(look) << error;
    EXPECT_EQ(look->persistent().getUInt("FIRST"), 0u);
    EXPECT_EQ(*look->persistent().blob("UBLOCK_PAGE1"), pageOf(2));
    // Its next change, made on the state the drive has, is written.
    ASSERT_TRUE(out(*first, cdb({0xD3, 0, 0, 0, 0, 1}), pageOf(3)).good());
    EXPECT_EQ(in(*second, cdb({0xD4, 0, 0, 0, 0, 1}), 512).data, pageOf(3));
}

// On a line that a group of users shares, each member goes on using a device that another made
// and wrote with umask 077: its state file rewritten at each command and a store made anew (as a
// format does) stay the group's, with the group's write.
TEST(SimPersistenceTest, EveryUserOfALinesGroupGoesOnUsingADevice) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the users of a group";
    constexpr gid_t kGroup = 60130;
    const platform::test_support::OtherUser first{60131, kGroup, 077}, second{60132, kGroup, 077};
    TempDir tmp(platform::test_support::folderOtherUsersReach());
    const auto line = groupLine(tmp, kGroup);
    const auto folder = line / "dev";
    using platform::test_support::runAs;
    ASSERT_EQ(runAs(first,
                    [&] {
                        auto dev = sim::SimDevice::create(folder, u3Of(100000), nullptr);
                        return dev && out(*dev, write10(8, 8), sectorsOf(1)).good() ? 0 : 1;
                    }),
              0);
    ASSERT_EQ(runAs(second,
                    [&] {
                        auto dev = sim::SimDevice::open(folder, nullptr);
                        if (!dev || in(*dev, read10(8, 8), 8 * 512).data != sectorsOf(1)) return 1;
                        dev->withLock([](sim::SimDevice& d) { d.setStoreFormatted(true, 50000); });
                        return out(*dev, write10(16, 8), sectorsOf(2)).good() ? 0 : 2;
                    }),
              0);
    ASSERT_EQ(runAs(first,
                    [&] {
                        auto dev = sim::SimDevice::open(folder, nullptr);
                        if (!dev || in(*dev, read10(16, 8), 8 * 512).data != sectorsOf(2)) return 1;
                        return out(*dev, write10(24, 8), sectorsOf(3)).good() ? 0 : 2;
                    }),
              0);
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        if (!e.is_regular_file()) continue;
        struct stat info {};
        ASSERT_EQ(::stat(e.path().c_str(), &info), 0);
        EXPECT_EQ(info.st_gid, kGroup) << e.path();
        EXPECT_EQ(info.st_mode & 0660, 0660u) << e.path();
    }
}

// On a line a group shares, a member may swap a device's file for a link to a file of root's while
// root's program opens the device and sends it command after command (each commits its state; a
// format makes the store anew), put links at the names the temporaries of root's writes will
// take, or put a FIFO where a device's file goes: nothing outside the line changes, and an open
// meeting a FIFO is refused at once, saying what stands there.
TEST(SimPersistenceTest, AMembersLinkOrFifoOnALineReachesNothingOutsideAndHoldsNothingUp) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the users of a group";
    using platform::test_support::faceOf;
    using platform::test_support::runAs;
    constexpr gid_t kGroup = 60140;
    const platform::test_support::OtherUser member{60141, kGroup, 077};
    TempDir tmp(platform::test_support::folderOtherUsersReach());
    const auto line = groupLine(tmp, kGroup);
    const auto folder = line / "dev", program = tmp.path() / "program";
    std::ofstream(program) << "#!/bin/sh\necho root's own\n";
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    const auto before = faceOf(program);
    ASSERT_EQ(runAs(member, [&] { return sim::SimDevice::create(folder, u3Of(100000), nullptr) ? 0 : 1; }), 0);
    const auto commands = [&](bool format) {
        auto dev = sim::SimDevice::open(folder, nullptr);
        if (!dev) return;
        if (format) dev->withLock([](sim::SimDevice& d) { d.setStoreFormatted(true, 50000); });
        for (int n = 0; n < 20; ++n) out(*dev, write10(8, 8), sectorsOf(1));
    };

    for (const char* file : {sim::SimDevice::kStateFile, sim::SimDevice::kStoreFile}) {
        SCOPED_TRACE(file);
        {
            const platform::test_support::EntrySwapper swapper(member, folder / file, program);
            ASSERT_TRUE(swapper.started());
            for (int round = 0; round < 20; ++round) commands(round % 2 == 1);
        }
        // The device's own file back at its name, whichever of the two it was left at.
        const auto swapped = folder / (".swap-" + std::string(file));
        if (std::filesystem::is_symlink(folder / file)) std::filesystem::rename(swapped, folder / file);
        std::filesystem::remove(swapped);
    }
    EXPECT_EQ(faceOf(program), before);

    // The names the next temporaries of this process take, each a link to the program.
    for (const char* file : {sim::SimDevice::kStateFile, sim::SimDevice::kStoreFile})
        for (int n = 0; n < 50; ++n)
            for (const char* kind : {".tmp.", ".new."}) {
                const auto name = folder / (file + std::string(kind) + std::to_string(::getpid()) + "." + std::to_string(n));
                ASSERT_EQ(runAs(member, [&] { return ::symlink(program.c_str(), name.c_str()); }), 0);
            }
    commands(true);
    EXPECT_EQ(faceOf(program), before);

    for (const char* file : {sim::SimDevice::kProfileFile, sim::SimDevice::kStateFile, sim::SimDevice::kNandFile,
                             sim::SimDevice::kStoreFile, sim::SimDevice::kFaultsFile}) {
        SCOPED_TRACE(file);
        const auto at = folder / file, aside = folder / (std::string(file) + ".aside");
        if (std::filesystem::exists(at)) std::filesystem::rename(at, aside);
        ASSERT_EQ(runAs(member, [&] { return ::mkfifo(at.c_str(), 0666); }), 0);
        const int opened = platform::test_support::runBounded([&] {
            std::string error;
            return !sim::SimDevice::open(folder, &error) && error.find("is a FIFO of user uid 60141") != std::string::npos
                       ? 0
                       : 1;
        });
        EXPECT_EQ(opened, 0) << "-1: the open waited on the FIFO; 1: it did not say what stands there";
        std::filesystem::remove(at);
        if (std::filesystem::exists(aside)) std::filesystem::rename(aside, at);
    }
}

// A look from outside (dump, export, check) runs the model in memory only: even a boot that
// replaces the logical store leaves the holder's files and data alone.
TEST(SimPersistenceTest, ALookFromOutsideWritesNothing) {
    TempDir tmp;
    auto folder = tmp.path() / "dev";
    Profile p = u3Of(100000);
    auto holder = sim::SimDevice::create(folder, p, nullptr);
    ASSERT_TRUE(holder);
    holder->withLock([](sim::SimDevice& d) { d.setStoreFormatted(true, 100000); });
    ASSERT_TRUE(out(*holder, write10(64, 8), sectorsOf(3)).good());
    ASSERT_TRUE(holder->flush());
    struct stat before {};
    ASSERT_EQ(::stat((folder / "store.img").c_str(), &before), 0);

    std::string error;
    auto look = sim::SimDevice::inspect(folder, &error);
    ASSERT_TRUE(look) << error;
    look->withLock([](sim::SimDevice& d) {
        d.setStoreFormatted(true, 5000);
        d.persistent().setUInt("LOOKED", 1);
        d.nand().markGrownBad({0, 0, 4});
    });
    EXPECT_FALSE(out(*look, write10(64, 8), sectorsOf(4)).good() &&
                 in(*holder, read10(64, 8), 8 * 512).data != sectorsOf(3));
    look->powerCycle();
    look.reset();

    struct stat after {};
    ASSERT_EQ(::stat((folder / "store.img").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the store file was replaced";
    EXPECT_EQ(in(*holder, read10(64, 8), 8 * 512).data, sectorsOf(3));
    holder.reset();
    auto again = sim::SimDevice::open(folder, &error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->store().capacity(), 100000u);
    EXPECT_EQ(again->persistent().getUInt("LOOKED"), 0u);
    EXPECT_EQ(again->nand().blockClass({0, 0, 4}), sim::BlockClass::Good);
    EXPECT_EQ(in(*again, read10(64, 8), 8 * 512).data, sectorsOf(3));
}

// Temporaries of a writer that was killed go when the device is next opened to be used;
// those of a live writer stay, and a look from outside removes nothing.
TEST(SimPersistenceTest, OpeningRemovesTheTemporariesOfKilledWriters) {
    TempDir tmp;
    auto folder = tmp.path() / "dev";
    ASSERT_TRUE(sim::SimDevice::create(folder, Profile::forFamily(Family::U3), nullptr));
    pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string dead = std::to_string(gone), live = std::to_string(::getppid());
    const std::vector<std::string> leftovers = {"state.ini.tmp." + dead + ".0", "store.img.new." + dead + ".3"};
    const std::vector<std::string> kept = {"state.ini.tmp." + live + ".1", "notes.tmp.x.1", "state.ini.tmp." + dead};
    for (const auto& n : leftovers) std::ofstream(folder / n) << "x";
    for (const auto& n : kept) std::ofstream(folder / n) << "x";
    ASSERT_TRUE(sim::SimDevice::inspect(folder, nullptr));
    EXPECT_EQ(temporariesIn(folder).size(), leftovers.size() + kept.size());
    ASSERT_TRUE(sim::SimDevice::open(folder, nullptr));
    auto left = temporariesIn(folder);
    std::sort(left.begin(), left.end());
    auto want = kept;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);
}

// Opening and flushing a device that did not change writes no file of it.
TEST(SimPersistenceTest, AnUnchangedDeviceIsNotWrittenAgain) {
    TempDir tmp;
    auto folder = tmp.path() / "dev";
    Profile p = u3Of(100000);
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

// A device's file replaced by a run (its state, its store made anew) keeps who may use it: its
// mode, and its group where the writer may set it (a member of the group, root here); so on a
// line a group shares every member goes on writing it. New files take 0666 less the umask.
TEST(SimPersistenceTest, ReplacedFilesKeepWhoMayUseThem) {
    TempDir tmp;
    const auto state = tmp.path() / "state.ini", store = tmp.path() / "store.img";
    const mode_t mask = ::umask(027);
    ASSERT_TRUE(sim::writeFileAtomic(state, "a", 1, nullptr));
    sim::LogicalStore logical;
    ASSERT_TRUE(logical.create(store, 1000, nullptr));
    ::umask(mask);
    const auto info = [](const std::filesystem::path& file) {
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
        return std::pair(st.st_mode & 07777, st.st_gid);
    };
    EXPECT_EQ(info(state).first, 0640u);
    EXPECT_EQ(info(store).first, 0640u);
    const gid_t group = ::geteuid() == 0 ? 60031 : ::getegid();
    for (const auto& file : {state, store}) {
        ASSERT_EQ(::chown(file.c_str(), uid_t(-1), group), 0);
        ASSERT_EQ(::chmod(file.c_str(), 0660), 0);
    }
    ASSERT_TRUE(sim::writeFileAtomic(state, "b", 1, nullptr));
    ASSERT_TRUE(logical.reset(2000, 0));
    for (const auto& file : {state, store}) {
        SCOPED_TRACE(file.filename().string());
        EXPECT_EQ(info(file), std::pair(mode_t(0660), group));
    }
    EXPECT_EQ(temporariesIn(tmp.path()).size(), 0u);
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
        Profile p = u3Of(2048);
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

// A look at a drive of the line (its name resolved, a handle opened, its drive name asked, its
// folder found) opens nothing of it: a drive erased and not booted since, which a power-on would
// find without a store and write so, keeps every file as it is. Its first command opens it.
TEST_F(SimRegistryTest, ALookAtADriveOpensPowersOnAndWritesNothingOfIt) {
    const auto folder = line / "devices" / "devA";
    {
        std::string error;
        auto dev = sim::SimDevice::open(folder, &error);
        ASSERT_TRUE(dev) << error;
        dev->withLock([](sim::SimDevice& d) {
            d.setStoreFormatted(true, 2048);
            d.persistent().setUInt("STORE_STALE", 1);
        });
        ASSERT_TRUE(dev->flush(&error)) << error;
    }
    struct Seen {
        std::string bytes;
        std::uint64_t inode = 0;
        std::int64_t modified = 0;
        bool operator==(const Seen&) const = default;
    };
    const auto seen = [&] {
        std::map<std::string, Seen> files;
        for (const auto& e : std::filesystem::directory_iterator(folder)) {
            struct stat st {};
            ::stat(e.path().c_str(), &st);
            // The images by their times alone: they are written in place.
            const bool image = e.path().extension() == ".img";
            files[e.path().filename().string()] = {image ? std::to_string(st.st_size) : *sim::readFile(e.path(), nullptr),
                                                   std::uint64_t(st.st_ino),
                                                   std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
        }
        return files;
    };
    const auto before = seen();

    std::string error;
    auto found = platform::sim_registry::find("devA");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->homeFolder(), folder);
    auto handle = platform::openScsiTransport("sim:devA", &error);
    ASSERT_TRUE(handle) << error;
    EXPECT_EQ(platform::driveNameOf(*handle), "devA");
    EXPECT_TRUE(seen() == before) << "a look changed the drive's files";

    // A command is work on it: the drive is opened, and its power-on finds the store stale.
    EXPECT_TRUE(chipIdRead(*handle).accepted());
    auto look = sim::SimDevice::inspect(folder, &error);
    ASSERT_TRUE(look) << error;
    EXPECT_FALSE(look->storeFormatted());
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

// Root on a station whose settings a group writes holds a line's devices only as that group may:
// a line of root's alone is refused as one cause for every device, said of the line with the
// command that gives it to the group, and that command lets the devices open.
TEST(SimDeviceOnAGroupsStation, ALineTheGroupMayNotWriteIsSaidOnceWithTheCommandThatGivesItToTheGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, whose rights pass every file's mode";
    constexpr gid_t kGroup = 60140;
    TempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const std::filesystem::path line = tmp.path() / "line", station = tmp.path() / "station";
    std::string error;
    ASSERT_TRUE(sim::UsbLine::create(line, {1, 4}, &error)) << error;
    {
        auto l = sim::UsbLine::open(line, &error);
        ASSERT_TRUE(l) << error;
        for (const char* name : {"devA", "devB"}) ASSERT_TRUE(l->addDevice(name, u3Of(2048), 0, 0, &error)) << error;
    }
    std::filesystem::create_directories(station);
    const std::filesystem::path settings = station / "default.ini";
    std::ofstream(settings) << "[CONFIG_FILE]\n";
    ASSERT_EQ(::chown(settings.c_str(), 0, kGroup), 0);
    ASSERT_EQ(::chmod(settings.c_str(), 0660), 0);
    const char* kept = std::getenv("CORVANE_RUNTIME_DIR");
    const std::string runtime = kept ? kept : "";
    ::setenv("CORVANE_RUNTIME_DIR", (tmp.path() / "run").c_str(), 1);
    platform::narrowStationReach(settings);

    for (const char* name : {"devA", "devB"}) {
        SCOPED_TRACE(name);
        bool denied = false;
        error.clear();
        EXPECT_FALSE(sim::SimDevice::open(line / "devices" / name, &error, &denied));
        EXPECT_TRUE(denied);
        EXPECT_EQ(error.substr(0, error.find(": a program")),
                  "cannot open " + line.string() + ": " + line.string() +
                      " (a folder of user root (uid 0), group root (gid 0), mode 0755) may not be given new entries by "
                      "the group gid 60140");
        EXPECT_TRUE(error.ends_with("; give the line to that group (chgrp -R 60140 " + line.string() + " && chmod -R g+rwX " +
                                    line.string() + "), or run the program as a member of the group"))
            << error;
    }
    // What the command does.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(line)) {
        ASSERT_EQ(::chown(entry.path().c_str(), 0, kGroup), 0);
        std::filesystem::permissions(entry.path(),
                                     std::filesystem::perms::group_read | std::filesystem::perms::group_write |
                                         (entry.is_directory() ? std::filesystem::perms::group_exec : std::filesystem::perms::none),
                                     std::filesystem::perm_options::add);
    }
    ASSERT_EQ(::chown(line.c_str(), 0, kGroup), 0);
    ASSERT_EQ(::chmod(line.c_str(), 0775), 0);
    bool denied = false;
    EXPECT_TRUE(sim::SimDevice::open(line / "devices" / "devA", &error, &denied)) << error;
    EXPECT_FALSE(denied);
    // A folder on the way the group may not search is said as the line's, with the same command.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0700), 0);
    error.clear();
    EXPECT_FALSE(sim::SimDevice::open(line / "devices" / "devB", &error, &denied));
    EXPECT_TRUE(denied);
    EXPECT_EQ(error.substr(0, error.find(": a program")),
              "cannot open " + line.string() + ": " + tmp.path().string() +
                  " (a folder of user root (uid 0), group root (gid 0), mode 0700) may not be searched by the group gid "
                  "60140");
    EXPECT_TRUE(error.ends_with("; give the line to that group (chgrp -R 60140 " + line.string() + " && chmod -R g+rwX " +
                                line.string() + "), or run the program as a member of the group"))
        << error;

    platform::resetStationReach();
    if (runtime.empty()) ::unsetenv("CORVANE_RUNTIME_DIR");
    else ::setenv("CORVANE_RUNTIME_DIR", runtime.c_str(), 1);
}
