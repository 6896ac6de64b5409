// The CV4426A production phase on simulated devices of each firmware state: the code banks it
// writes and their counted lengths, a produced device left alone, a controller that refuses the
// code mode, every failure ending with its code and a stop between two steps.
#include "engines/production/cv4426a_phase.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "controller/cv4426a.h"
#include "engines/production/code_bank.h"
#include "engines/production/open_card.h"
#include "platform/path_resolver.h"
#include "production_test_support.h"
#include "sim/bytes.h"

namespace {

using production::TProductionCv4426A;
using production_test::C16Line;
using production_test::FakeClock;
using production_test::RecordingWindow;

// What one run posted and sent. Downloads (0xDE) and bank writes (0xDC) both land in codeWrites,
// while banks takes the bank number of the 0xDC commands alone. The result starts at -1 so that a
// run that never returned a code cannot pass for 0.
struct PhaseRun {
    int result = -1;
    std::string messages;
    std::vector<std::pair<std::uint8_t, std::uint16_t>> codeWrites;  // (opcode, counted sectors)
    std::vector<std::uint8_t> banks;
    bool modeTwoFirst = false;
};

// Flattens the posted messages into one line that a test can compare whole. A progress message
// becomes status@step, with the status taken from the low 16 bits of wParam: "0@2" is step 2
// without an error, "900@2" a stop reported at step 2.
std::string kinds(const std::vector<production_test::Message>& posted) {
    std::string s;
    for (const auto& m : posted) {
        if (!s.empty()) s += ' ';
        if (m.number == production::kWmPhaseStart) s += "start";
        else if (m.number == production::kWmPhaseDone) s += "done";
        else s += std::to_string(m.wParam & 0xFFFF) + "@" + std::to_string(m.lParam);
    }
    return s;
}

// Wires up a new phase and runs it on the line, so anything remembered between two calls lives on
// the device. The window, target and clock are declared before the phase and therefore outlive it,
// which matters because it is handed their addresses.
PhaseRun runOn(C16Line& line, const std::function<void()>& before = nullptr) {
    RecordingWindow window;
    const MessageTarget target = window.target();
    FakeClock clock;
    TProductionCv4426A phase;
    phase.setWindow(&target);
    phase.setDeviceSession(&line.session());
    phase.setConfig(&line.config());
    phase.setClock(&clock);
    // Faults and file removals are put in place before the log position is taken, so commands they
    // might cause are not counted as the phase's own.
    if (before) before();
    const std::size_t from = line.logSize();
    PhaseRun r;
    r.result = phase.run();
    r.messages = kinds(window.posted);
    const auto log = line.device().log();
    bool sawDownload = false;
    for (std::size_t i = from; i < log.size(); ++i) {
        const auto& e = log[i];
        const std::uint8_t op = e.opcode();
        if (op == 0xDE || op == 0xDC) {
            // The sector count is big-endian in CDB bytes 7 and 8: 00 80 is 128 sectors, or 64
            // KiB.
            r.codeWrites.emplace_back(op, sim::be16(&e.cdb[7]));
            if (op == 0xDC) r.banks.push_back(e.cdb[1]);
            sawDownload = true;
        }
        // Code mode 2 counts only while no download or bank write has been seen, so a later switch
        // to it leaves the flag false.
        if (op == 0xDF && e.cdb[1] == 2 && !sawDownload) r.modeTwoFirst = true;
    }
    return r;
}

const char* kAllSteps = "start 0@0 0@1 0@2 0@3 0@4 0@5 0@6 0@7 0@8 done";

TEST(Cv4426APhaseTest, FreshDeviceGetsItsCodeBanks) {
    C16Line line("c26-fresh");
    const PhaseRun r = runOn(line);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.messages, kAllSteps);
    EXPECT_TRUE(r.modeTwoFirst) << "running firmware is stopped before the downloads";
    // The erase bank goes to 8 first and the FDM bank to 12 second. The failure cases below rely
    // on this order when they refuse the first or second 0xDC.
    EXPECT_EQ(r.banks, (std::vector<std::uint8_t>{8, 12}));
    // Each command counts the whole image (a 64 KiB image is 128 sectors, never 0).
    ASSERT_EQ(r.codeWrites.size(), 3u);
    for (const auto& [op, count] : r.codeWrites) EXPECT_GT(count, 0u) << std::hex << int(op);
    auto* c = dynamic_cast<TCv4426A*>(line.session().getController());
    ASSERT_NE(c, nullptr);
    std::uint8_t produced = 0;
    ASSERT_TRUE(c->readProducedFlag(&produced));
    EXPECT_EQ(produced, 0x80);

    // A second run finds it produced: done without a start, result 1, nothing written.
    const PhaseRun again = runOn(line);
    EXPECT_EQ(again.result, TProductionCv4426A::kProduced);
    EXPECT_EQ(again.messages, "done");
    EXPECT_TRUE(again.codeWrites.empty());
}

TEST(Cv4426APhaseTest, FirmwareStatesDecideTheCodeMode) {
    C16Line rom("c26-rom");
    const PhaseRun fromRom = runOn(rom);
    EXPECT_EQ(fromRom.result, 0);
    EXPECT_FALSE(fromRom.modeTwoFirst) << "a ROM state needs no code mode 2";
    EXPECT_EQ(fromRom.banks.size(), 2u);

    // A refused code mode is not an error: the result is 0 and the steps jump from 1 straight to
    // 8, past those of the downloads.
    C16Line refusing("c26-refuse");
    const PhaseRun refused = runOn(refusing);
    EXPECT_EQ(refused.result, 0);
    EXPECT_TRUE(refused.codeWrites.empty()) << "nothing is downloaded past a refused code mode";
    EXPECT_EQ(refused.messages, "start 0@0 0@1 0@8 done");
}

TEST(Cv4426APhaseTest, EachFailureEndsWithItsCode) {
    // A row either has a command refused or a code file removed. The nth value picks which use of
    // the opcode is refused, so 0xDC with 1 hits the erase bank and with 2 the FDM bank. A refused
    // command and its missing file share one result code.
    struct Case {
        const char* name;
        const char* fixture;
        int opcode;  // a command the device refuses (-1: none)
        std::uint64_t nth;
        const char* missingKey;  // a code file taken away
        int result;
    } cases[] = {
        {"not a CV4426A", "c16-tiny", -1, 1, nullptr, 1420},
        {"download refused", "c26-fresh", 0xDE, 1, nullptr, 1422},
        {"erase bank refused", "c26-fresh", 0xDC, 1, nullptr, 1424},
        {"FDM bank refused", "c26-fresh", 0xDC, 2, nullptr, 1426},
        {"no code-swap file", "c26-fresh", -1, 1, "SWAP.bin", 1422},
        {"no erase file", "c26-fresh", -1, 1, "ERASE.hex", 1424},
        {"no FDM file", "c26-fresh", -1, 1, "FDM.bin", 1426},
    };
    for (const auto& c : cases) {
        C16Line line(c.fixture);
        const PhaseRun r = runOn(line, [&] {
            if (c.opcode >= 0) production_test::addFault(line.device(), std::uint8_t(c.opcode), c.nth, 1,
                                                         sim::FaultAction::Check);
            if (c.missingKey) {
                // The file goes but its entry in directory.ini stays, so the phase finds the name
                // and fails on loading it.
                std::filesystem::remove(platform::findPath(production::modelBankFolder(line.session()) +
                                                           c.missingKey));
            }
        });
        EXPECT_EQ(r.result, c.result) << c.name;
        // The @ ties the match to the status field, so a step number cannot be mistaken for the
        // code.
        const std::string tail = std::to_string(c.result) + "@";
        EXPECT_NE(r.messages.find(tail), std::string::npos) << c.name << ": " << r.messages;
        EXPECT_EQ(r.messages.find("done"), std::string::npos) << c.name;
    }
}

TEST(Cv4426APhaseTest, AStopBetweenStepsEndsWith900AndWritesNoMoreBanks) {
    C16Line line("c26-fresh");
    RecordingWindow window;
    FakeClock clock;
    TProductionCv4426A phase;
    // Stopped as the code-swap download is reported: no bank is written after it.
    window.onPost = [&](const production_test::Message& m) {
        // The stop is asked for from inside the post, while the phase is still in run(). It takes
        // effect before the next step: step 2 is reported, then 900 at the same step, and step 3
        // never appears.
        if (m.number == production::kWmPhaseProgress && m.lParam == 2) phase.stop();
    };
    const MessageTarget target = window.target();
    phase.setWindow(&target);
    phase.setDeviceSession(&line.session());
    phase.setConfig(&line.config());
    phase.setClock(&clock);
    const std::size_t from = line.logSize();
    EXPECT_EQ(phase.run(), production::kStatusStopped);
    EXPECT_EQ(kinds(window.posted), "start 0@0 0@1 0@2 900@2");
    const auto log = line.device().log();
    for (std::size_t i = from; i < log.size(); ++i) EXPECT_NE(log[i].opcode(), 0xDC);
    std::uint8_t produced = 0;
    // The reference form of dynamic_cast throws on another controller type, so no null check is
    // needed here.
    ASSERT_TRUE(dynamic_cast<TCv4426A&>(line.controller()).readProducedFlag(&produced));
    EXPECT_EQ(produced, 0) << "a stopped device is not produced";
}

TEST(Cv4426APhaseTest, OpenCardRunsItOnItsSlotsPort) {
    C16Line line("c26-fresh");
    RecordingWindow window;
    const MessageTarget target = window.target();
    FakeClock clock;
    production::TOpenCardCv4426A card;
    card.setClock(&clock);
    card.setDeviceContext(&line.session());
    card.setWindow(&target);
    card.setPortIndex(4);
    card.setConfig(&line.config());
    EXPECT_TRUE(card.runProduction());
    EXPECT_EQ(kinds(window.posted), kAllSteps);
    // The port index counts from 0 and the tag from 1, so index 4 shows as port 5.
    EXPECT_EQ(card.phase().getDebugInfo().tag(), "Production Port: 5");
    // Produced now: the next run reports it was not produced here.
    EXPECT_FALSE(card.runProduction());
}

}  // namespace
