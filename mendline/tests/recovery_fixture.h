#pragma once
// The fixture of the recovery tests on simulated drives: a drive of sample files on a port, its
// mount service, the card engine's recovery as the drive sees it, a back-up root, and the ways a
// restore comes to wait for the drive (a kill at a step, a write-back cut).
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "mendline/backup_manifest.h"
#include "mendline/file_digest.h"
#include "mendline/sim_mount_service.h"
#include "mendline_test_support.h"
#include "platform/shared_files.h"
#include "platform/tests/as_other_user.h"
#include "sim/faults.h"

namespace recovery_test {

namespace fs = std::filesystem;
using mendline::RunReport;
using mendline::RunStep;
using mendline_test::FaultyMounts;
using mendline_test::SimDrive;
using mendline_test::SimRecoveryStep;
using Outcome = RunReport::Outcome;

inline std::string testName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

class Recovery : public ::testing::Test {
public:
    mendline::TDeviceIdentity device() { return *identity->identify(nullptr); }

    // From `at` on, the port holds another drive (another serial), or the drive sits on
    // another port; the next start finds it back where it was.
    void swapAt(RunStep at, bool samePortOtherDrive) {
        parts.progress = [this, at, samePortOtherDrive](RunStep s) {
            if (s != at) return true;
            if (!samePortOtherDrive) {
                identity->port = "sim-hub-1:4";
                return true;
            }
            other = std::make_unique<SimDrive>("mend-swapped-in", "SN0777", temp / "source");
            identity->devicePath = other->path();
            return true;
        };
    }

protected:
    void SetUp() override {
        setenv("LC_ALL", "C.UTF-8", 1);
        // The mount services' scratch images go to a runtime folder of the test's own.
        ::mkdir((temp / "run").c_str(), 0700);
        setenv("CORVANE_RUNTIME_DIR", (temp / "run").c_str(), 1);
        mendline_test::writeSampleTree(temp / "source");
        std::string name = "mend-" + testName();
        for (auto& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
        drive = std::make_unique<SimDrive>(name, "SN0042", temp / "source");
        mounts = std::make_unique<mendline::SimMountService>(drive->device);
        faulty = std::make_unique<FaultyMounts>(*mounts);
        step = std::make_unique<SimRecoveryStep>(drive->device);
        identity = std::make_unique<mendline_test::PortIdentity>(drive->path());
        root = std::make_unique<mendline::BackupRoot>(temp / "backups");
        parts.mounts = faulty.get();
        parts.identity = identity.get();
        parts.step = step.get();
        parts.root = root.get();
    }

    // The next start of the program: a fresh mount service, the pending records listed.
    std::vector<mendline::PendingRestore> restart() {
        if (!drive->device->plugged()) drive->device->plug();
        identity->devicePath = drive->path();
        identity->port = "sim-hub-1:3";
        mounts = std::make_unique<mendline::SimMountService>(drive->device);
        faulty = std::make_unique<FaultyMounts>(*mounts);
        step->mode = SimRecoveryStep::Mode::Rebuild;
        root = std::make_unique<mendline::BackupRoot>(root->path());
        parts.root = root.get();
        parts.mounts = faulty.get();
        parts.progress = nullptr;
        return root->pending();
    }

    // A case of a table on its own: the drive filled afresh with the sample files (written anew
    // when a case before changed them) and a back-up root of its own under `rootName`.
    void freshCase(const std::string& rootName, bool newSample = false) {
        if (newSample) {
            fs::remove_all(temp / "source");
            mendline_test::writeSampleTree(temp / "source");
        }
        mendline_test::fillDrive(*drive->device, "SN0042", temp / "source");
        root = std::make_unique<mendline::BackupRoot>(temp / rootName);
        parts.root = root.get();
        step->runs = 0;
    }

    // The operator's answer to a drive in doubt; each question is kept in `asked`.
    void operatorSays(bool yes) {
        asked.clear();
        parts.allowDriveInDoubt = [this, yes](const mendline::DriveInDoubt& d) {
            asked.push_back(d);
            return yes;
        };
    }

    // Every file of the source is on the drive as it was, or in a back-up whose state is
    // verified and whose copy matches the manifest's hash.
    void expectNoFileLost() {
        for (const auto& line : mendline_test::filesLost(*drive->device, temp / "source", root->path())) ADD_FAILURE() << line;
    }

    // Every run folder that holds a copy of one of the drive's files is listed.
    void expectEveryBackupListed() {
        std::set<fs::path> listed;
        for (const auto& b : mendline::listBackups(*root)) listed.insert(b.folder);
        for (const auto& e : fs::directory_iterator(root->path(), ec)) {
            if (e.path().filename() == "pending") continue;
            bool holds = false;
            for (const auto& f : fs::recursive_directory_iterator(e.path())) {
                const std::string name = f.path().filename().string();
                const bool bookkeeping = name == "manifest" || name == "state" || name == "unsaved" ||
                                         name.starts_with(".");
                holds = holds || (f.is_regular_file() && !bookkeeping);
            }
            EXPECT_TRUE(!holds || listed.count(e.path())) << e.path() << " holds files and is not listed";
        }
    }

    void expectDriveHoldsSource() {
        const fs::path out = temp / ("drive-" + std::to_string(++checks));
        ASSERT_TRUE(drive->extract(out));
        std::string why;
        EXPECT_TRUE(fat_test::sameTree(temp / "source", out, &why)) << why;
    }

public:
    // Where other users reach it: a test acts as the users of the back-up root's group.
    fat_test::TempFolder temp{"mendline-run", platform::test_support::folderOtherUsersReach()};
    std::unique_ptr<SimDrive> drive, other;
    std::unique_ptr<mendline::SimMountService> mounts;
    std::unique_ptr<FaultyMounts> faulty;
    std::unique_ptr<SimRecoveryStep> step;
    std::unique_ptr<mendline_test::PortIdentity> identity;
    std::unique_ptr<mendline::BackupRoot> root;
    mendline::RecoveryParts parts;
    std::vector<mendline::DriveInDoubt> asked;
    std::error_code ec;
    int checks = 0;
};

// The drive's volume, as its store holds it, as one SHA-256.
inline std::string volumeDigest(sim::SimDevice& drive, const fs::path& scratch) {
    std::string error;
    EXPECT_TRUE(drive.withLock([&](sim::SimDevice& d) {
        return d.store().exportImage(scratch, mendline_test::kVolumeStart, mendline_test::kVolumeSectors, &error);
    })) << error;
    return mendline::fileSha256(scratch, nullptr).value_or("unreadable");
}

// Writes `bytes` as the file `path` on the drive's volume and in the source tree.
inline void writeOnDrive(Recovery& t, const std::string& path, const std::string& bytes) {
    std::ofstream(t.temp / "source" / path, std::ios::binary | std::ios::trunc) << bytes;
    mendline::SimMountService other(t.drive->device);
    auto volumes = other.mountAll(nullptr);
    ASSERT_EQ(volumes.size(), 1u);
    ASSERT_TRUE(volumes[0]->writeFile(path, t.temp / "source" / path, 1700000000, 0x20, nullptr));
    ASSERT_TRUE(volumes[0]->sync(nullptr));
}

// Removes the file `path` from the drive's volume, and from the source tree unless `keepInSource`.
inline void removeFromDrive(Recovery& t, const std::string& path, bool keepInSource = false) {
    mendline_test::changeVolume(*t.drive->device, [&](const fs::path& image) {
        ASSERT_EQ(fat_test::runTool(fat_test::toolPath("mdel"), {"-i", image.string(), "::/" + path}).exitCode, 0);
    });
    if (!keepInSource) fs::remove(t.temp / "source" / path);
}

// How a restore comes to wait for the drive.
inline void killedAt(Recovery& t, RunStep at) {
    t.parts.progress = [at](RunStep s) { return s != at; };
    ASSERT_EQ(mendline::runRecovery(t.parts).outcome, Outcome::Abandoned);
}
// The drive is pulled once its 3rd write (of those to come) is done.
inline void pullAtTheThirdWrite(sim::SimDevice& drive) {
    sim::FaultRule pull;
    pull.opcode = 0x2A;
    pull.nth = 3;
    pull.action = sim::FaultAction::Unplug;
    pull.phase = sim::FaultPhase::After;
    drive.addFault(pull);
}
inline void pulledAtTheThirdWrite(Recovery& t) {
    t.parts.progress = [&t](RunStep s) {
        if (s == RunStep::Recovered) pullAtTheThirdWrite(*t.drive->device);
        return true;
    };
    ASSERT_EQ(mendline::runRecovery(t.parts).outcome, Outcome::RestoreFailed);
    t.drive->device->clearFaults();
}

// Until lift(), every write that would replace `file` fails as on a back-up disk that refuses it
// (its temp taken away before the rename); the file stays as it was, readable.
class RefusedWrites {
public:
    RefusedWrites() = default;
    RefusedWrites(const RefusedWrites&) = delete;
    RefusedWrites& operator=(const RefusedWrites&) = delete;
    ~RefusedWrites() { lift(); }
    void refuse(const fs::path& file) {
        platform::setReplaceObserver([file](const fs::path& temp) {
            std::error_code ec;
            if (temp.parent_path() == file.parent_path() &&
                platform::isTempOf(temp.filename().string(), file.filename().string()))
                fs::remove(temp, ec);
        });
    }
    void lift() { platform::setReplaceObserver({}); }
};

}  // namespace recovery_test
