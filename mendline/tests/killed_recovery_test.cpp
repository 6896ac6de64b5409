// A drive's recovery is killed (SIGKILL) at random moments, most of them while its files are
// being written back, the device taking its time for every write so that the write-back lasts
// seconds; then the drive is started again. After each kill every file of the drive is on it or
// in a verified back-up; after the next start every file is back byte for byte, the volume
// passes fsck.fat -n, no restore waits and the back-up that went through the erase is gone,
// unless the files went back on the operator's word (a drive left blank by the kill): that
// back-up stays, kept until removed by hand.
//
// CORVANE_KILL_ROUNDS sets the number of kills [4]; CORVANE_KILL_SEED repeats a run's moments.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include "mendline/backup_root.h"
#include "mendline_test_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kPort = "sim-hub-1:3";

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// A tree as users keep it: 55 files from 0 bytes to 4 MiB, nested and empty folders, long names.
void writeUserTree(const fs::path& root) {
    fs::create_directories(root / "empty folder");
    fs::create_directories(root / "projects" / "2026" / "a rather long folder name for the quarterly reports");
    fs::create_directories(root / "photos" / "raw");
    const fs::path homes[] = {root, root / "projects", root / "projects" / "2026",
                              root / "projects" / "2026" / "a rather long folder name for the quarterly reports",
                              root / "photos", root / "photos" / "raw"};
    for (int i = 0; i < 55; ++i) {
        const std::uint64_t size = i == 54 ? (4u << 20) : i % 9 == 0 ? 0 : std::uint64_t(1) << (i % 19 + 2);
        const std::string name = i % 4 == 0 ? "file " + std::to_string(i) + " with a long name of its own.dat"
                                            : "f" + std::to_string(i) + ".bin";
        fat_test::writePatternFile(homes[i % 6] / name, size, unsigned(i + 1));
    }
}

std::vector<std::string> lines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class KilledRecovery : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("LC_ALL", "C.UTF-8", 1);
        helper_ = fs::read_symlink("/proc/self/exe").parent_path() / "mendline_recovery_helper";
        ASSERT_TRUE(fs::exists(helper_)) << helper_;
        writeUserTree(temp_ / "source");
    }

    // Starts the drive's recovery; kills it `delay` after the progress file names `at` (never
    // when `at` is empty). The exit status, or -1 when killed.
    int start(const fs::path& drive, const std::string& at = {}, std::chrono::milliseconds delay = {}) {
        const fs::path progress = temp_ / "progress";
        fs::remove(progress);
        std::fflush(stdout);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const std::string out = (temp_ / "helper.out").string();
            std::freopen(out.c_str(), "a", stdout);
            ::execl(helper_.c_str(), helper_.c_str(), drive.c_str(), (temp_ / "backups").c_str(), kPort,
                    progress.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto deadline = Clock::now() + std::chrono::minutes(3);  // a bound, never a measure
        std::optional<Clock::time_point> killAt;
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (!at.empty() && !killAt) {
                for (const auto& line : lines(progress))
                    if (line.substr(0, line.find(' ')) == at) killAt = Clock::now() + delay;
            }
            if ((killAt && Clock::now() >= *killAt) || Clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Every file of the source is on the drive as it was, or in a verified back-up.
    void expectNoFileLost(const fs::path& driveFolder) {
        std::string error;
        auto device = sim::SimDevice::open(driveFolder, &error);
        ASSERT_TRUE(device) << error;
        for (const auto& line : mendline_test::filesLost(*device, temp_ / "source", temp_ / "backups")) ADD_FAILURE() << line;
    }

    fat_test::TempFolder temp_{"mendline-killed"};
    fs::path helper_;
};

TEST_F(KilledRecovery, EveryFileIsBackOnASoundVolumeAfterAKillAtAnyMoment) {
    const int rounds = env("CORVANE_KILL_ROUNDS").empty() ? 4 : std::atoi(env("CORVANE_KILL_ROUNDS").c_str());
    const unsigned seed = env("CORVANE_KILL_SEED").empty() ? std::random_device{}() : unsigned(std::stoul(env("CORVANE_KILL_SEED")));
    std::mt19937 random(seed);
    SCOPED_TRACE("CORVANE_KILL_SEED=" + std::to_string(seed));
    // Mostly during the write-back, which starts once the drive is recovered and lasts seconds.
    const char* moments[] = {"BackupVerified", "Held", "Recovered", "Recovered", "Recovered"};
    int killedWritingBack = 0;
    // How long a write-back lasts on this machine, as the last whole run showed it (between its
    // "Recovered" and "Restored" steps): the kills meant for a write-back fall inside it.
    long long writeBackMs = 1500;
    for (int round = 0; round < rounds; ++round) {
        // Every other round falls into the write-back for sure.
        const std::string at = round % 2 == 0 ? "Recovered" : moments[random() % std::size(moments)];
        const long long inside = std::max(200LL, writeBackMs * 8 / 10);
        const auto delay = std::chrono::milliseconds(round % 2 == 0 ? 50 + random() % inside : random() % 3000);
        SCOPED_TRACE("round " + std::to_string(round) + ": killed " + std::to_string(delay.count()) + " ms after " + at);
        const fs::path drive = temp_ / ("drive" + std::to_string(round));
        {
            std::string error;
            auto device = sim::SimDevice::create(drive, mendline_test::driveProfile(), &error);
            ASSERT_TRUE(device) << error;
            mendline_test::fillDrive(*device, "SN" + std::to_string(1000 + round), temp_ / "source");
            ASSERT_TRUE(device->flush(&error)) << error;
        }
        fs::remove_all(temp_ / "backups");

        const int first = start(drive, at, delay);
        const auto reached = lines(temp_ / "progress");
        const std::string last = reached.empty() ? "none" : reached.back();
        const bool writingBack = first == -1 && (last.rfind("Recovered", 0) == 0 || last.rfind("Restored", 0) == 0);
        killedWritingBack += writingBack;
        std::printf("round %d: %s %lld ms after %s; the last step reached, ms after the start: %s\n", round,
                    first == -1 ? "killed" : "not killed", static_cast<long long>(delay.count()), at.c_str(), last.c_str());
        expectNoFileLost(drive);

        // The next start finishes the job.
        const int second = start(drive);
        std::printf("round %d: the next start's steps, ms after it:", round);
        std::optional<long long> recoveredAt;
        for (const auto& line : lines(temp_ / "progress")) {
            std::printf(" %s;", line.c_str());
            const auto space = line.find(' ');
            if (space == std::string::npos) continue;
            const std::string step = line.substr(0, space);
            const long long at = std::atoll(line.c_str() + space + 1);
            if (step == "Recovered") recoveredAt = at;
            if (step == "Restored" && recoveredAt && at > *recoveredAt) writeBackMs = at - *recoveredAt;
        }
        std::printf("\n");
        ASSERT_EQ(second, 0) << lines(temp_ / "helper.out").back();
        bool asked = false;
        for (const auto& line : lines(temp_ / "progress")) asked = asked || line.rfind("Asked", 0) == 0;
        std::string error, fsck;
        auto device = sim::SimDevice::open(drive, &error);
        ASSERT_TRUE(device) << error;
        const fs::path out = temp_ / ("restored" + std::to_string(round));
        ASSERT_TRUE(mendline_test::extractDrive(*device, out));
        EXPECT_TRUE(fat_test::sameTree(temp_ / "source", out, &error)) << error;
        EXPECT_TRUE(mendline_test::volumePassesFsck(*device, &fsck)) << fsck;
        device.reset();
        mendline::BackupRoot root(temp_ / "backups");
        // No restore waits: where its files went back on the operator's word, its recovery having
        // marked no drive, it waits for none once they are back.
        EXPECT_TRUE(root.pending().empty());
        // What stays is a back-up made before a kill that let no erase follow it (it never
        // carried the files through an erase), one whose files were back and checked when the
        // kill cut its removal short, or one whose files went back on the operator's word; each
        // waits to be removed by hand. No other stays.
        for (const auto& folder : root.runFolders()) {
            const auto state = mendline::BackupRoot::readState(folder);
            EXPECT_TRUE(asked || state == mendline::BackupState::Incomplete ||
                        state == mendline::BackupState::Verified || state == mendline::BackupState::Restored)
                << folder << ": a back-up stays that is neither unused nor put back";
        }
    }
    EXPECT_GT(killedWritingBack, 0) << "no kill fell into a write-back";
}

}  // namespace
