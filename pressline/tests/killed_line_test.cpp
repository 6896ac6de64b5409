// Pressline producing a new simulated line of sixteen USB 3.0 drives is killed (SIGKILL) at
// random moments, again and again, as a host that loses power or crashes would be. After each
// kill a restart produces every drive; the line then boots in the simulator, Checkline passes
// all sixteen, no serial number is on two drives (nor given again after a kill), and no lock or
// temporary file is left behind. The programs run as a user starts them, from a program folder
// of their own with the runtime folder and line of the test.
//
// CORVANE_KILL_ROUNDS sets the number of kills [8]; CORVANE_KILL_SEED repeats a run's moments.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "own_program_folder.h"
#include "sim/sim_device.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDrives = 16;
constexpr auto kRunLimit = std::chrono::minutes(10);  // a generous bound, never a measure

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Names a killed writer would leave: temporaries of the programs, the simulator and the scripts.
bool temporaryName(const std::string& name) {
    static const std::regex pattern(R"((\.tmp)|(\.new\.\d)|(~$)|(\.cfg\.[A-Za-z0-9]{6}$))");
    return std::regex_search(name, pattern);
}

class KilledLine : public ::testing::Test {
protected:
    void SetUp() override {
        // The programs and libraries as the build made them; the line's files come from the
        // preparation script.
        OwnProgramFolder folder;
        const std::string problem = folder.make("killed-line");
        root_ = folder.root;
        bin_ = folder.bin;
        runtime_ = folder.runtime;
        ASSERT_EQ(problem, "");
        environment_ = {{"CORVANE_RUNTIME_DIR", runtime_.string()},
                        {"QT_QPA_PLATFORM", "offscreen"},
                        {"CORVANE_HEADLESS", "1"}};
        const fs::path source = env("CORVANE_SOURCE_DIR");
        Program prepare({"/bin/bash", (source / "scripts/prepare-sim-data.sh").string(), "--bin", bin_.string(), "--new-line"},
                        environment_, root_ / "prepare.log");
        ASSERT_EQ(prepare.wait(), 0) << readText(root_ / "prepare.log");
        line_ = runtime_ / "sim-line";
        ASSERT_TRUE(fs::exists(line_ / "line.ini")) << readText(root_ / "prepare.log");
    }
    void TearDown() override {
        std::error_code ec;
        if (!HasFailure()) fs::remove_all(root_, ec);
        else std::cerr << "the killed line's folders are kept in " << root_ << "\n";
    }

    std::string drive(int i) const { return "dev" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1); }

    // Without quit, Pressline stays open once it has said its line is done.
    Program startPressline(const std::string& tag, bool quit = true) {
        std::vector<std::string> argv{(bin_ / "pressline").string(), "--sim", "--no-splash", "--screenshot",
                                      (root_ / (tag + ".png")).string(), "--timeout", "600"};
        if (quit) argv.push_back("--quit");
        // An earlier run's log is gone before this one starts, so nothing of it is read as this run's.
        std::error_code ec;
        fs::remove(root_ / (tag + ".log"), ec);
        return Program(argv, environment_, root_ / (tag + ".log"));
    }

    // A run to its end: every drive of the line produced.
    void produceLine(const std::string& tag) {
        Program p = startPressline(tag);
        ASSERT_EQ(p.wait(), 0) << readText(root_ / (tag + ".log"));
        const std::string out = readText(root_ / (tag + ".log"));
        EXPECT_NE(out.find("Pressline: 16 drives on the line: 16 passed, 0 failed"), std::string::npos) << out;
    }

    // The serial number in each drive's information page 1 (empty when it has none).
    std::map<std::string, std::string> serials() {
        std::map<std::string, std::string> found;
        for (int i = 0; i < kDrives; ++i) {
            std::string error;
            auto d = sim::SimDevice::inspect(line_ / "devices" / drive(i), &error);
            EXPECT_TRUE(d) << error;
            if (!d) continue;
            std::string serial;
            d->withLock([&](sim::SimDevice& dev) {
                const auto* page = dev.persistent().blob("UBLOCK_PAGE1");
                if (!page || page->size() < 43) return;
                // Right-aligned in bytes 18-42, padded with '0' on the left.
                std::string field(page->begin() + 18, page->begin() + 43);
                auto first = field.find_first_not_of('0');
                if (first != std::string::npos && field.find('\0') == std::string::npos) serial = field.substr(first);
            });
            found[drive(i)] = serial;
        }
        return found;
    }

    void expectEveryDriveBoots() {
        for (int i = 0; i < kDrives; ++i) {
            Program check({(bin_ / "corvane-sim").string(), "check", drive(i)}, environment_, root_ / "check.log");
            EXPECT_EQ(check.wait(), 0) << readText(root_ / "check.log");
        }
    }

    void expectChecklinePassesAll(const std::string& tag) {
        Program checkline({(bin_ / "checkline").string(), "--sim", "--no-splash", "--produce", "--screenshot",
                           (root_ / (tag + ".png")).string(), "--quit", "--timeout", "600"},
                          environment_, root_ / (tag + ".log"));
        ASSERT_EQ(checkline.wait(), 0) << readText(root_ / (tag + ".log"));
        const std::string out = readText(root_ / (tag + ".log"));
        EXPECT_NE(out.find("Checkline: 16 drives on the line: 16 passed, 0 failed"), std::string::npos) << out;
    }

    // What the folders hold besides the line's and the programs' own files: no temporary in
    // any of them, and every lock file free to take.
    void expectNothingLeftBehind() {
        for (const fs::path& folder : {bin_, runtime_}) {
            for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
                const std::string name = it->path().filename().string();
                EXPECT_FALSE(temporaryName(name)) << "left behind: " << it->path();
                if (name.ends_with(".lock") && it->is_regular_file()) {
                    int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
                    EXPECT_GE(fd, 0) << it->path();
                    if (fd < 0) continue;
                    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "still held: " << it->path();
                    ::close(fd);
                }
            }
        }
    }

    std::set<std::string> runtimeEntries() {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(runtime_)) names.insert(e.path().filename().string());
        return names;
    }

    // Every serial number a drive held stays that drive's: none is given to another later.
    void noteSerials(const std::map<std::string, std::string>& now) {
        for (const auto& [name, serial] : now) {
            if (serial.empty()) continue;
            auto [it, added] = owner_.emplace(serial, name);
            EXPECT_EQ(it->second, name) << "serial number " << serial << " is on " << it->second << " and " << name;
        }
    }

    fs::path root_, bin_, runtime_, line_;
    std::map<std::string, std::string> environment_;
    std::map<std::string, std::string> owner_;  // serial number -> the drive it went to
};

TEST_F(KilledLine, EveryRestartProducesTheWholeLineWhereverTheKillFell) {
    int rounds = 8;
    if (const std::string r = env("CORVANE_KILL_ROUNDS"); !r.empty()) rounds = std::max(1, std::atoi(r.c_str()));
    std::uint64_t seed = std::random_device{}();
    if (const std::string s = env("CORVANE_KILL_SEED"); !s.empty()) seed = std::strtoull(s.c_str(), nullptr, 10);
    std::mt19937_64 random(seed);
    RecordProperty("seed", std::to_string(seed));
    std::cerr << "kill moments from CORVANE_KILL_SEED=" << seed << "\n";

    // A first run, uninterrupted, shows when the drives' production begins (the first change
    // to any drive's files) and ends (the sixteenth serial number drawn) on this machine now.
    auto stateStamp = [&] {
        std::int64_t newest = 0;
        for (int i = 0; i < kDrives; ++i) {
            struct stat st {};
            if (::stat((line_ / "devices" / drive(i) / "nand.img").c_str(), &st) == 0)
                newest = std::max<std::int64_t>(newest, std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
        }
        return newest;
    };
    const std::int64_t blank = stateStamp();
    Clock::duration begins{}, ends{};
    {
        const auto start = Clock::now();
        Program p = startPressline("first");
        ASSERT_TRUE(p.started());
        std::optional<Clock::duration> first, last;
        while (p.running() && Clock::now() - start < kRunLimit) {
            if (!first && stateStamp() != blank) first = Clock::now() - start;
            if (first && !last) {
                const auto s = serials();
                if (std::all_of(s.begin(), s.end(), [](const auto& kv) { return !kv.second.empty(); }))
                    last = Clock::now() - start;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(p.wait(), 0) << readText(root_ / "first.log");
        ASSERT_TRUE(first && last) << "the first run's production was not seen";
        begins = *first;
        ends = *last;
    }
    noteSerials(serials());
    const auto cleanRuntime = runtimeEntries();
    std::cerr << "production runs from " << std::chrono::duration<double>(begins).count() << " s to "
              << std::chrono::duration<double>(ends).count() << " s after the start\n";

    for (int round = 0; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", CORVANE_KILL_SEED=" + std::to_string(seed));
        // Most kills fall while the drives are produced, some before it starts; the last round
        // kills a Pressline that has said its whole line is done (and stays open for the kill),
        // however long a loaded machine makes that take.
        Clock::duration at{};
        const bool afterProduction = round == rounds;
        if (!afterProduction) {
            const auto from = random() % 4 == 0 ? Clock::duration::zero() : begins;
            std::uniform_int_distribution<std::int64_t> pick(from.count(), ends.count());
            at = Clock::duration(pick(random));
        }
        {
            const auto start = Clock::now();
            Program p = startPressline("killed", !afterProduction);
            ASSERT_TRUE(p.started());
            if (afterProduction) {
                std::string out;
                while (p.running() && Clock::now() - start < kRunLimit &&
                       (out = readText(root_ / "killed.log")).find("Pressline: last result") == std::string::npos)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                ASSERT_TRUE(p.running()) << "Pressline ended before the kill: " << readText(root_ / "killed.log");
                ASSERT_NE(out.find("Pressline: 16 drives on the line: 16 passed, 0 failed"), std::string::npos) << out;
                at = Clock::now() - start;
            } else {
                std::this_thread::sleep_for(at);
            }
            p.kill();
        }
        // Every drive opens as the kill left it; one that got its serial number in the killed
        // run had completed its production and boots; the numbers stay with their drives.
        const auto left = serials();
        for (int i = 0; i < kDrives; ++i) {
            Program dump({(bin_ / "corvane-sim").string(), "dump", drive(i)}, environment_, root_ / "dump.log");
            EXPECT_EQ(dump.wait(), 0) << readText(root_ / "dump.log");
            const std::string& serial = left.at(drive(i));
            if (serial.empty() || owner_.count(serial)) continue;
            Program check({(bin_ / "corvane-sim").string(), "check", drive(i)}, environment_, root_ / "check.log");
            EXPECT_EQ(check.wait(), 0) << "produced before the kill: " << readText(root_ / "check.log");
        }
        const auto producedBefore = std::count_if(left.begin(), left.end(), [&](const auto& kv) {
            return !kv.second.empty() && !owner_.count(kv.second);
        });
        noteSerials(left);
        std::cerr << "round " << round << ": killed " << std::chrono::duration<double>(at).count() << " s after the start, "
                  << producedBefore << " drives produced before the kill\n";
        if (afterProduction) {
            // The line as the killed Pressline left it passes the user's check as it stands.
            Program check({"/bin/bash", (fs::path(env("CORVANE_SOURCE_DIR")) / "scripts/check-line.sh").string(),
                           "--bin", bin_.string()},
                          environment_, root_ / "check-line.log");
            EXPECT_EQ(check.wait(), 0) << readText(root_ / "check-line.log");
        }

        produceLine("restart");
        if (HasFailure()) break;
        const auto now = serials();
        std::set<std::string> distinct;
        for (const auto& [name, serial] : now) {
            EXPECT_FALSE(serial.empty()) << name << " has no serial number";
            distinct.insert(serial);
        }
        EXPECT_EQ(distinct.size(), now.size()) << "a serial number is on two drives";
        noteSerials(now);
        expectEveryDriveBoots();
        expectChecklinePassesAll("checkline");
        expectNothingLeftBehind();
        EXPECT_EQ(runtimeEntries(), cleanRuntime);
        if (HasFailure()) break;
    }
}

}  // namespace
