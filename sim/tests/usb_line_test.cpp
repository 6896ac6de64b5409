// The simulated USB line: hubs, ports, plug and unplug, seen by this and other processes.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "platform/scsi_transport.h"
#include "sim/binary_io.h"
#include "sim/sim_line_registry.h"
#include "sim/usb_line.h"
#include "sim_test_support.h"

using namespace simtest;
using namespace std::chrono_literals;
using sim::Family;
using sim::Profile;

namespace {

// The command runs as a separate process, so what it does to a line reaches this test through the
// files in the line's folder, its exit code and its output.
std::filesystem::path cli() { return binDir() / "corvane-sim"; }

TEST(SimUsbLineTest, PortsPlugAndUnplugWithChangesToSubscribers) {
    TempDir tmp;
    std::string error;
    // The layout reads hubs, then ports per hub: two hubs of four ports here, so 2:4 is the last
    // port of the line.
    ASSERT_TRUE(sim::UsbLine::create(tmp.path(), {2, 4}, &error)) << error;
    EXPECT_FALSE(sim::UsbLine::create(tmp.path(), {2, 4}, &error)) << "one line per folder";
    auto line = sim::UsbLine::open(tmp.path(), &error);
    ASSERT_TRUE(line) << error;
    std::vector<sim::LineChange> seen;
    std::mutex m;
    // The callback and the checks at the end both take m before touching seen. The id is kept
    // because unsubscribe needs it to name this one subscription.
    int id = line->subscribe([&](const sim::LineChange& c) {
        std::lock_guard lock(m);
        seen.push_back(c);
    });

    Profile p = Profile::forFamily(Family::U3);
    ASSERT_TRUE(line->addDevice("a", p, 1, 2, &error)) << error;
    EXPECT_FALSE(line->addDevice("b", p, 1, 2, &error)) << "port taken";
    EXPECT_FALSE(line->addDevice("b", p, 3, 1, &error)) << "no hub 3";
    EXPECT_FALSE(line->addDevice("../x", p, 0, 0, &error)) << "names become folder names";
    // Hub 0 and port 0 add the device unplugged. That is a successful edit too, so it accounts for
    // seen[1] even though b sits on no port yet.
    ASSERT_TRUE(line->addDevice("b", p, 0, 0, &error)) << error;
    EXPECT_FALSE(line->plug("b", 1, 2, &error));
    ASSERT_TRUE(line->plug("b", 2, 4, &error)) << error;
    ASSERT_TRUE(line->plug("a", 2, 1, &error)) << error;  // a move: removed from 1:2, arrived at 2:1
    ASSERT_TRUE(line->unplug("b", &error)) << error;

    auto s = line->state();
    EXPECT_EQ(s.hubs.size(), 2u);
    // The vector counts from 0 while hub numbers count from 1, so hubs[1] is hub 2, the one that
    // deviceAt(2, 1) asks for below.
    EXPECT_EQ(s.hubs[1].path, "sim-hub-2");
    EXPECT_EQ(s.deviceAt(2, 1)->name, "a");
    EXPECT_FALSE(s.device("b")->plugged());
    line->unsubscribe(id);
    ASSERT_TRUE(line->touch(&error));

    std::lock_guard lock(m);
    // The five are: add a, add b, plug b into 2:4, move a from 1:2 to 2:1, and unplug b. The
    // refused adds and the refused plug leave no entry, which is what makes the indexes below line
    // up.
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
    // The texts fail for different reasons: a generation that is not a number, a port 9 on a hub
    // of four ports, two devices on port 1:1, and text with no section at all. None has a checksum
    // line, and a well-formed file without one does open (see the earlier-form test below), so it
    // is the content that gets them refused.
    for (const char* text : {"[LINE]\nGENERATION=x\nHUBS=1\n", "[LINE]\nGENERATION=1\nHUBS=1\n[HUB1]\nPORTS=4\n[DEVICES]\na=1:9\n",
                             "[LINE]\nGENERATION=1\nHUBS=1\n[HUB1]\nPORTS=4\n[DEVICES]\na=1:1\nb=1:1\n", "junk"}) {
        TempDir tmp;
        std::ofstream(tmp.path() / "line.ini") << text;
        std::string error;
        EXPECT_FALSE(sim::UsbLine::open(tmp.path(), &error)) << text;
        EXPECT_NE(error.find("line.ini"), std::string::npos) << error;
    }
}

// A line of two hubs with devices a (1:1), b (1:2) and c (unplugged), written by the line itself.
std::string writtenLine(const std::filesystem::path& folder) {
    std::string error;
    EXPECT_TRUE(sim::UsbLine::create(folder, {2, 4}, &error)) << error;
    auto line = sim::UsbLine::open(folder, &error);
    Profile p = Profile::forFamily(Family::C16);
    p.capacity = 64;
    EXPECT_TRUE(line->addDevice("a", p, 1, 1, &error)) << error;
    EXPECT_TRUE(line->addDevice("b", p, 1, 2, &error)) << error;
    EXPECT_TRUE(line->addDevice("c", p, 0, 0, &error)) << error;
    // The text is returned as it stands on disk, so callers can cut or alter a copy and still put
    // the good bytes back.
    return *sim::readFile(folder / "line.ini", nullptr);
}

TEST(SimUsbLineTest, ALineFileCutShortOrChangedIsRefusedAndNotWrittenOver) {
    TempDir tmp;
    const std::string good = writtenLine(tmp.path());
    struct Case {
        const char* name;
        std::string text;
        const char* expected;
    };
    // In "b=1:2" the port digit is four characters after the b, so this turns the entry into
    // b=1:3. Port 3 exists and is free, which leaves a line that is valid in itself: the checksum
    // alone can show that it was changed.
    std::string flipped = good;
    flipped[flipped.find("b=1:2") + 4] = '3';
    // The first text stops just before b's entry and so loses the checksum line at the end as
    // well, though what remains still reads like a smaller line. The second keeps all devices but
    // loses the last four characters of the checksum line. The expected words tell a missing end
    // from content that does not match.
    std::vector<Case> cases = {
        {"cut after the first device", good.substr(0, good.find("b=1:2")), "cut short"},
        {"cut inside the checksum line", good.substr(0, good.size() - 4), "damaged"},
        {"a port changed", flipped, "damaged"},
    };
    for (const auto& c : cases) {
        // Binary mode writes the bytes unchanged. A newline translation would alter the text under
        // the checksum and make a case fail for another reason than the one it names.
        std::ofstream(tmp.path() / "line.ini", std::ios::trunc | std::ios::binary) << c.text;
        std::string error;
        EXPECT_FALSE(sim::UsbLine::open(tmp.path(), &error)) << c.name;
        EXPECT_NE(error.find("line.ini"), std::string::npos) << c.name << ": " << error;
        EXPECT_NE(error.find(c.expected), std::string::npos) << c.name << ": " << error;
    }
    // A line opened before the damage keeps its state, and its next change is refused rather
    // than writing back a line without the devices the damaged file lost.
    std::ofstream(tmp.path() / "line.ini", std::ios::trunc | std::ios::binary) << good;
    auto line = sim::UsbLine::open(tmp.path(), nullptr);
    ASSERT_TRUE(line);
    std::ofstream(tmp.path() / "line.ini", std::ios::trunc | std::ios::binary) << cases[0].text;
    std::string error;
    EXPECT_FALSE(line->refresh(&error));
    EXPECT_EQ(line->state().devices.size(), 3u);
    // Hub 0 and port 0 ask for the first free port, and c is unplugged with free ports on the
    // line, so the request itself is in order. The damaged file is what gets it refused, as the
    // error text checked next confirms.
    EXPECT_FALSE(line->plug("c", 0, 0, &error));
    EXPECT_NE(error.find("cut short"), std::string::npos) << error;
    // The file must still hold the cut text byte for byte. A write from the three devices in
    // memory would hide the damage, and one from the file's content would drop devices for good.
    EXPECT_EQ(*sim::readFile(tmp.path() / "line.ini", nullptr), cases[0].text);
}

TEST(SimUsbLineTest, ALineFileOfTheEarlierFormIsReadAndGetsItsChecksumAtTheNextChange) {
    TempDir tmp;
    // This form has no checksum line, and its device has no folder under the line: opening the
    // line depends on line.ini alone.
    std::ofstream(tmp.path() / "line.ini") << "[LINE]\nGENERATION=7\nHUBS=1\n[HUB1]\nPORTS=4\n[DEVICES]\nold=1:3\n";
    std::string error;
    auto line = sim::UsbLine::open(tmp.path(), &error);
    ASSERT_TRUE(line) << error;
    EXPECT_EQ(line->state().deviceAt(1, 3)->name, "old");
    // Any change rewrites the whole file, so an unplug is enough to bring it to the present form.
    ASSERT_TRUE(line->unplug("old", &error)) << error;
    auto text = *sim::readFile(tmp.path() / "line.ini", nullptr);
    ASSERT_TRUE(sim::checkedBody(text, &error)) << error;
    std::ofstream(tmp.path() / "line.ini", std::ios::trunc) << text.substr(0, text.size() / 2);
    EXPECT_FALSE(sim::UsbLine::open(tmp.path(), &error)) << "once written with its checksum, a cut is caught";
}

// Another process's change as it lands: line.ini replaced by rename.
void replaceLineFile(const std::filesystem::path& folder, const sim::LineState& state) {
    // The new text goes to a second file in the same folder, and the stream is a temporary that
    // closes at the end of its statement, before the rename. A reader therefore finds the old file
    // or the complete new one, not a half-written one.
    auto tmp = folder / "line.ini.test";
    std::ofstream(tmp, std::ios::trunc | std::ios::binary) << sim::formatLineState(state);
    std::filesystem::rename(tmp, folder / "line.ini");
}

// Many threads read the line while another process changes it: every change reaches the
// subscribers once, in generation order, and a refresh returns only once the generation it
// read has been delivered (so what its caller does next finds the change done).
TEST(SimUsbLineTest, ConcurrentRefreshesDeliverChangesInOrderBeforeTheyReturn) {
    TempDir tmp;
    writtenLine(tmp.path());
    auto observer = sim::UsbLine::open(tmp.path(), nullptr);
    ASSERT_TRUE(observer);
    std::mutex m;
    // Starting with one entry also lets the readers call order.back() before a first change has
    // been delivered.
    std::vector<std::uint64_t> order{observer->generation()};  // the generation opened counts as delivered
    bool aPlugged = true;  // as the changes delivered say
    // Removals are applied before arrivals because a move lists the device in both. Taken the
    // other way round, a moved device would end up marked as unplugged.
    observer->subscribe([&](const sim::LineChange& c) {
        std::lock_guard lock(m);
        order.push_back(c.generation);
        for (const auto& d : c.removed)
            if (d.name == "a") aPlugged = false;
        for (const auto& d : c.arrived)
            if (d.name == "a") aPlugged = true;
    });
    std::atomic<bool> stop{false};
    std::atomic<int> early{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop) {
                // The file holds this generation or a newer one: delivered once refresh returns.
                auto taken = observer->generation();
                // m is not held across the refresh: the callback takes m as well, so a delivery
                // made during the refresh could not finish while this thread kept it.
                observer->refresh();
                std::lock_guard lock(m);
                if (order.back() < taken) ++early;
            }
        });
    // This is a private copy. The loop edits it and writes it out as another process would,
    // without going through the observer.
    sim::LineState state = observer->state();
    for (int i = 0; i < 201; ++i) {  // ends unplugged
        // The number is raised by hand because the file is replaced directly, with no UsbLine edit
        // to do it.
        ++state.generation;
        // Even values of i take a off the line (0:0) and odd ones put it back on 1:1. The last
        // value is 200, so the final file has it unplugged.
        for (auto& d : state.devices)
            if (d.name == "a") d.hub = d.port = (i % 2) ? 1 : 0;
        replaceLineFile(tmp.path(), state);
    }
    // The readers may all have read the file before the last replacement, so one more refresh
    // makes sure that the final generation is taken in before they are stopped.
    observer->refresh();
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(observer->generation(), state.generation);
    std::lock_guard lock(m);
    // Gaps are allowed: several replacements between two reads may arrive as one change. The list
    // must only rise without repeats, and since it is sorted, looking at neighbours is enough to
    // find a repeat.
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "delivered out of generation order";
    EXPECT_EQ(std::adjacent_find(order.begin(), order.end()), order.end()) << "a generation delivered twice";
    // aPlugged is built from the changes alone, not from the state. It would end up wrong if a
    // change had been worked out against some other state than the one delivered before it.
    EXPECT_FALSE(aPlugged) << "the changes delivered leave a plugged in that process";
    EXPECT_EQ(early, 0) << "a refresh returned before the generation it took in was delivered";
}

TEST(SimUsbLineTest, AGenerationAtItsLargestValueWrapsAndWatchersGoOn) {
    TempDir tmp;
    writtenLine(tmp.path());
    auto state = sim::UsbLine::open(tmp.path(), nullptr)->state();
    // With this start the three steps below give UINT64_MAX, then 1, then 2, so the wrap falls in
    // the middle with a normal step on either side.
    state.generation = UINT64_MAX - 1;
    replaceLineFile(tmp.path(), state);
    // Both handles are opened after the replacement, so both begin at UINT64_MAX - 1.
    auto observer = sim::UsbLine::open(tmp.path(), nullptr);
    auto writer = sim::UsbLine::open(tmp.path(), nullptr);
    ASSERT_TRUE(observer && writer);
    std::vector<sim::LineChange> seen;
    std::mutex m;
    observer->subscribe([&](const sim::LineChange& c) {
        std::lock_guard lock(m);
        seen.push_back(c);
    });
    ASSERT_TRUE(observer->startWatching());
    std::string error;
    for (const char* step : {"unplug", "plug", "unplug"}) {
        // The generation is read before the edit. Read afterwards, it might already be the new
        // one, and the wait would then be for a change that never comes. At the second step the
        // new value 1 is smaller than before, so a plain greater-than test would time out here.
        auto before = observer->generation();
        ASSERT_TRUE(std::string(step) == "plug" ? writer->plug("a", 2, 4, &error) : writer->unplug("a", &error)) << error;
        ASSERT_TRUE(observer->waitForGeneration(before, 10s)) << step << " after generation " << before;
    }
    // Watching stops before m is taken, since a callback still running needs m to finish.
    observer->stopWatching();
    std::lock_guard lock(m);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].generation, UINT64_MAX);
    EXPECT_EQ(seen[1].generation, 1u) << "0 is skipped";
    EXPECT_EQ(seen[1].arrived.at(0).port, 4);
    EXPECT_EQ(seen[2].removed.at(0).name, "a");
}

TEST(SimUsbLineTest, CommandBuildsALineOfSixteenDevices) {
    TempDir tmp;
    std::string output;
    // Two hubs of eight ports are filled exactly. The sixteenth device has i = 15 in create, which
    // gives hub 15 / 8 + 1 = 2 and port 15 % 8 + 1 = 8.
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
    // Attaching is what makes sim: names open through the platform's transport in this process. It
    // applies to the process as a whole, so the test detaches again at its end.
    ASSERT_TRUE(sim::attachLine(tmp.path(), &error)) << error;
    auto line = sim::attachedLine();
    auto handle = platform::openScsiTransport("sim:dev02", &error);
    ASSERT_TRUE(handle) << error;
    // This read shows that the handle works while dev02 is plugged in, so the Gone answer below
    // can only come from the unplug.
    ASSERT_TRUE(chipIdRead(*handle).accepted());

    // As the generation is taken before the command starts, a change that lands before the wait
    // begins still counts.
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
    // A new handle is opened after the plug; the one from before the unplug is not used again.
    auto again = platform::openScsiTransport("sim:dev02", &error);
    ASSERT_TRUE(again) << error;
    EXPECT_TRUE(chipIdRead(*again).accepted());

    // A fault written by the command reaches the device this process holds.
    before = line->generation();
    // nth=1 makes the first matching command after the rule arrives fail. The earlier successful
    // read does not count, and the second read below passes because the rule has had its one hit.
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
        // The inner scope closes the device before the command starts. dump shows what was last
        // saved, so it must not run while the block is still held here.
        std::string error;
        auto dev = sim::SimDevice::open(tmp.path() / "devices" / "dev01", &error);
        ASSERT_TRUE(dev) << error;
        std::vector<std::uint8_t> block(512, 0x05);
        // The last command byte, 7, is the index that the dump shows as INFO.7, and the 512 bytes
        // are the size it prints.
        ASSERT_TRUE(out(*dev, cdb({0xD3, 0, 0, 0, 0, 7}), block).good());
    }
    std::string dump;
    ASSERT_EQ(run(cli(), {"--line", tmp.path().string(), "dump", "dev01"}, &dump), 0);
    EXPECT_NE(dump.find("block INFO.7 (512 bytes)"), std::string::npos) << dump;
    EXPECT_NE(dump.find("CV4416AA"), std::string::npos) << dump;
}

}  // namespace

