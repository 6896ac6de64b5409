// A restore waiting for its drive: a run cut short goes on wherever the drive stands, and the
// waiting files go only onto the drive they were saved from.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "mendline/backup_manifest.h"
#include "mendline/fat_tree.h"
#include "mendline/file_digest.h"
#include "mendline/run_folder.h"
#include "mendline/sim_mount_service.h"
#include "mendline_test_support.h"
#include "recovery_fixture.h"
#include "sim/bytes.h"

namespace {

using namespace recovery_test;

// The run folders of the back-up root.
std::size_t runFolders(const mendline::BackupRoot& root) { return root.runFolders().size(); }

// A drive whose recovery failed after the erase, or whose write-back was cut short by its being
// pulled (after the n-th write of it, which leaves its volume written in part), is started again
// on its own port or on another one. The restore waiting for it goes on wherever it stands, from a
// volume of sound structure: every file comes back, the volume passes fsck.fat -n, and only then
// the back-up and the drive's one record go; no second back-up is made of what the drive holds,
// and another drive's record is left alone. A drive cut in its write-back is known by the volume
// its recovery marked; the blank one the failed recovery left is the operator's to tell: as the
// operator's word is a guess its back-up stays, but its record, which no drive could ever be shown
// to answer, goes once the files are back.
TEST_F(Recovery, InterruptedRunIsCompletedWhereverTheDriveStandsOnASoundVolume) {
    const mendline::TDeviceIdentity someoneElse{"SN0999", "sim-hub-1:7"};
    struct Case {
        const char* name;
        SimRecoveryStep::Mode mode;
        std::uint64_t cutAtWrite;  // 0: the write-back is not cut
        Outcome first;
    };
    const Case cuts[] = {
        {"failed after the erase", SimRecoveryStep::Mode::FailAfterErase, 0, Outcome::RecoveryFailed},
        {"pulled at the 1st write", SimRecoveryStep::Mode::Rebuild, 1, Outcome::RestoreFailed},
        {"pulled at the 2nd write", SimRecoveryStep::Mode::Rebuild, 2, Outcome::RestoreFailed},
        {"pulled at the 3rd write", SimRecoveryStep::Mode::Rebuild, 3, Outcome::RestoreFailed},
        {"pulled at the 5th write", SimRecoveryStep::Mode::Rebuild, 5, Outcome::RestoreFailed},
        {"pulled at the 8th write", SimRecoveryStep::Mode::Rebuild, 8, Outcome::RestoreFailed},
    };
    bool sawBrokenVolume = false;
    int n = 0;
    for (const Case& c : cuts) {
        for (const char* port : {"sim-hub-1:3", "sim-hub-1:4"}) {
            SCOPED_TRACE(std::string(c.name) + ", started again on " + port);
            mendline_test::fillDrive(*drive->device, "SN0042", temp / "source");
            identity->port = "sim-hub-1:3";
            root = std::make_unique<mendline::BackupRoot>(temp / ("backups-" + std::to_string(++n)));
            ASSERT_TRUE(root->recordPending({someoneElse, "someone-else", 1}, nullptr));
            parts.root = root.get();
            step->mode = c.mode;
            step->runs = 0;
            parts.progress = [&](RunStep s) {
                if (s == RunStep::Recovered && c.cutAtWrite) {
                    sim::FaultRule pull;
                    pull.opcode = 0x2A;
                    pull.nth = c.cutAtWrite;
                    pull.action = sim::FaultAction::Unplug;
                    pull.phase = sim::FaultPhase::After;
                    drive->device->addFault(pull);
                }
                return true;
            };
            auto r = mendline::runRecovery(parts);
            ASSERT_EQ(r.outcome, c.first) << r.message;
            drive->device->clearFaults();
            ASSERT_EQ(runFolders(*root), 1u);
            const fs::path waiting = root->runFolders()[0];
            std::string fsck;
            sawBrokenVolume = sawBrokenVolume || (c.cutAtWrite && !mendline_test::volumePassesFsck(*drive->device, &fsck));
            expectNoFileLost();

            restart();
            identity->port = port;
            operatorSays(true);
            r = mendline::runRecovery(parts);
            ASSERT_EQ(r.outcome, Outcome::Done) << r.message;
            EXPECT_EQ(asked.size(), c.cutAtWrite ? 0u : 1u);
            expectDriveHoldsSource();
            EXPECT_TRUE(mendline_test::volumePassesFsck(*drive->device, &fsck)) << fsck;
            // The back-up goes once the files are back on the drive it marked, and none is made
            // anew; a Yes keeps it, and the Yes run's records beside it.
            EXPECT_EQ(runFolders(*root), c.cutAtWrite ? 0u : 2u);
            if (!c.cutAtWrite) {
                for (const auto& folder : root->runFolders())
                    EXPECT_EQ(mendline::RunFolder(folder).heldFiles(), folder == waiting ? 6u : 0u) << folder;
            }
            auto left = root->pending();
            std::erase_if(left, [&](const mendline::PendingRestore& p) { return p.device == someoneElse; });
            EXPECT_EQ(root->pending().size(), left.size() + 1) << "another drive's record is left alone";
            EXPECT_TRUE(left.empty());
        }
    }
    EXPECT_TRUE(sawBrokenVolume) << "no cut left the volume written in part";
}

// A drive started on another port than the one its restore was recorded on, that cannot be told
// to be that drive by what it holds, is refused: nothing is touched, its empty volume is not backed
// up over the restore, no record goes, and the refusal says where the files wait and what to do.
TEST_F(Recovery, DriveThatCannotBeToldFromTheOneWhoseFilesWaitIsRefusedWithWhereTheyWait) {
    struct Case {
        const char* name;
        SimRecoveryStep::Mode failure;  // Rebuild: the run is cut once the drive is recovered
        std::function<void(Recovery&)> arrange;  // after the failed run, before the start on port 4
        std::string said;
    };
    const Case cases[] = {
        {"another restore waits for the same serial number", SimRecoveryStep::Mode::FailAfterErase,
         [](Recovery& t) {
             ASSERT_TRUE(t.root->recordPending({{t.device().usbSerial, "sim-hub-2:1"}, "twin-folder", 2}, nullptr));
         },
         "2 restores wait"},
        // Recovered: the write-back waits for a drive of the capacity the recovery left.
        {"the drive holds another capacity than recorded", SimRecoveryStep::Mode::Rebuild,
         [](Recovery& t) {
             auto record = t.root->pending().at(0);
             record.device.capacity += 8;
             ASSERT_TRUE(t.root->recordPending(record, nullptr));
         },
         "sectors, not"},
        // A drive that came with no serial number of its own; blank after the failed recovery.
        {"the serial number tells no drive from another", SimRecoveryStep::Mode::FailAfterErase, [](Recovery&) {},
         "tells no drive from another"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mendline_test::fillDrive(*drive->device, "SN0042", temp / "source");
        if (c.said == "tells no drive from another") mendline_test::setSerial(*drive->device, "");
        identity->port = "sim-hub-1:3";
        root = std::make_unique<mendline::BackupRoot>(temp / ("refusals-" + std::to_string(++n)));
        parts.root = root.get();
        step->mode = c.failure;
        step->runs = 0;
        // A recovery that succeeds is cut as soon as the drive is recovered.
        const bool cut = c.failure == SimRecoveryStep::Mode::Rebuild;
        parts.progress = [cut](RunStep s) { return !(cut && s == RunStep::Recovered); };
        ASSERT_EQ(mendline::runRecovery(parts).outcome, cut ? Outcome::Abandoned : Outcome::RecoveryFailed);
        restart();
        c.arrange(*this);
        const auto records = root->pending();
        identity->port = "sim-hub-1:4";
        const auto r = mendline::runRecovery(parts);
        EXPECT_EQ(r.outcome, Outcome::Refused) << r.message;
        EXPECT_NE(r.message.find(c.said), std::string::npos) << r.message;
        EXPECT_NE(r.message.find("nothing was touched"), std::string::npos) << r.message;
        EXPECT_NE(r.message.find((root->path() / records[0].folder).string()), std::string::npos) << r.message;
        EXPECT_NE(r.message.find("Start that drive on the port named"), std::string::npos) << r.message;
        EXPECT_EQ(step->runs, 1);
        EXPECT_EQ(runFolders(*root), 1u);
        EXPECT_EQ(root->pending().size(), records.size());
        expectNoFileLost();
    }
}

// The write-back of a pending restore reaches the drive through one mount, and reads the files
// back from the drive through a second, after its structure was checked; a third finds the marks
// on the drive before they go. Twice the files are found still there, read as another program
// finds the drive: before the back-up's records go and before the back-up goes.
TEST_F(Recovery, PendingWriteBackMountsTheDriveOnceAndOnceMoreToReadItBack) {
    faulty->faultOp = FaultyMounts::Op::Write;
    faulty->faultAt = 0;
    faulty->fault = [] { return false; };
    ASSERT_EQ(mendline::runRecovery(parts).outcome, Outcome::RestoreFailed);
    restart();
    const auto r = mendline::runRecovery(parts);
    EXPECT_EQ(r.outcome, Outcome::Done) << r.message;
    EXPECT_EQ(faulty->mounts, 3);
    EXPECT_EQ(faulty->looks, 2);
    EXPECT_EQ(step->runs, 1);
    expectDriveHoldsSource();
}

// A restore waits: Mendline was killed as the engine's erase began, or the write-back was cut,
// or it was killed once every file was read back, before the record went.
// Another drive that carries the same serial number (same batch: same part and capacity) and
// files of its own is put on the drive's port or on another: it cannot be the drive, so the
// operator's default (No, as unattended) leaves it untouched, every file of its own kept and its
// volume sound. An empty one is refused as well. The drive itself then gets every file back.
TEST_F(Recovery, PendingWriteBackGoesOnlyOntoItsOwnDrive) {
    fs::create_directories(temp / "twin");
    std::ofstream(temp / "twin" / "minutes.txt") << "the twin's own file\n";
    fat_test::writePatternFile(temp / "twin" / "scan.pdf", 70000, 9);
    const struct {
        const char* name;
        std::function<void(Recovery&)> firstRun;
    } kills[] = {
        {"killed in the erase", [](Recovery& t) { killedAt(t, RunStep::Held); }},
        {"write-back cut", pulledAtTheThirdWrite},
        // Every file read back, the record not yet gone: only the drive itself may let it go.
        {"killed once the write-back was read back", [](Recovery& t) { killedAt(t, RunStep::RestoreVerified); }},
    };
    int n = 0;
    for (const auto& k : kills) {
        SCOPED_TRACE(k.name);
        freshCase("own-" + std::to_string(++n));
        parts.step = step.get();
        k.firstRun(*this);
        ASSERT_EQ(restart().size(), 1u);

        SimDrive twin("mend-twin-files", "SN0042", temp / "twin");
        SimDrive blank("mend-twin-empty", "SN0042", {});
        const struct {
            const char* name;
            SimDrive* drive;
            const char* port;
            const char* said;
        } cases[] = {
            {"a drive with files of its own, on the drive's port", &twin, "sim-hub-1:3", "which is not in its back-up"},
            {"a drive with files of its own, on another port", &twin, "sim-hub-1:4", "which is not in its back-up"},
            {"an empty drive, on the drive's port", &blank, "sim-hub-1:3", "one its recovery made"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            mendline::SimMountService twinMounts(c.drive->device);
            SimRecoveryStep twinStep(c.drive->device);
            parts.mounts = &twinMounts;
            parts.step = &twinStep;
            identity->devicePath = c.drive->path();
            identity->port = c.port;
            const std::string before = volumeDigest(*c.drive->device, temp / "before.img");
            operatorSays(false);
            const auto r = mendline::runRecovery(parts);
            EXPECT_EQ(r.outcome, Outcome::Refused) << r.message;
            EXPECT_NE(r.message.find(c.said), std::string::npos) << r.message;
            EXPECT_NE(r.message.find("nothing was touched"), std::string::npos) << r.message;
            EXPECT_EQ(twinStep.runs, 0);
            EXPECT_EQ(volumeDigest(*c.drive->device, temp / "after.img"), before);
            EXPECT_EQ(root->pending().size(), 1u);
            expectNoFileLost();
        }
        // The twin keeps its own files on a sound volume, as mtools and fsck.fat -n read it.
        std::string why;
        const fs::path kept = temp / ("twin-after-" + std::to_string(n));
        ASSERT_TRUE(twin.extract(kept));
        EXPECT_TRUE(fat_test::sameTree(temp / "twin", kept, &why)) << why;
        EXPECT_TRUE(mendline_test::volumePassesFsck(*twin.device, &why)) << why;

        parts.step = step.get();
        restart();
        operatorSays(false);
        const auto r = mendline::runRecovery(parts);
        EXPECT_EQ(r.outcome, Outcome::Done) << r.message;
        EXPECT_TRUE(asked.empty());
        expectDriveHoldsSource();
        EXPECT_TRUE(mendline_test::volumePassesFsck(*drive->device, &why)) << why;
        EXPECT_TRUE(root->pending().empty());
    }
}

}  // namespace
