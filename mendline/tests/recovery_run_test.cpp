// A drive's recovery on simulated drives: every file comes back byte for byte; a drive that cannot
// be recovered safely, or that changed since its back-up, is refused or recovered as it is now.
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


TEST_F(Recovery, WholeRunPutsEveryFileBackByteForByte) {
    const auto r = mendline::runRecovery(parts);
    ASSERT_EQ(r.outcome, Outcome::Done) << r.message;
    EXPECT_EQ(step->runs, 1);
    EXPECT_EQ(r.restored, 6u);
    EXPECT_EQ(r.total, 6u);
    EXPECT_NE(r.message.find("restored 6 of 6 files"), std::string::npos) << r.message;
    expectDriveHoldsSource();
    // The recovered volume keeps its label in the root directory only, as its format left it.
    std::string fsck;
    EXPECT_TRUE(mendline_test::volumePassesFsck(*drive->device, &fsck)) << fsck;

    // Attributes come back, the back-up is gone and nothing is pending.
    mendline::SimMountService fresh(drive->device);
    auto volumes = fresh.mountAll(nullptr);
    ASSERT_EQ(volumes.size(), 1u);
    std::vector<mendline::VolumeEntry> entries;
    ASSERT_TRUE(volumes[0]->list(entries, nullptr));
    bool secret = false;
    for (const auto& e : entries)
        if (e.path == "notes/secret.txt") secret = (e.attributes & 0x03) == 0x03;
    EXPECT_TRUE(secret);
    EXPECT_TRUE(root->pending().empty());
    std::size_t folders = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(root->path())) ++folders;
    EXPECT_EQ(folders, 1u);  // only the (empty) pending folder
}

TEST_F(Recovery, KeptBackupStaysAfterASuccessfulRun) {
    mendline::RecoveryOptions options;
    options.keepBackup = true;
    const auto r = mendline::runRecovery(parts, options);
    ASSERT_EQ(r.outcome, Outcome::Done) << r.message;
    EXPECT_EQ(mendline::BackupRoot::readState(r.backupFolder), mendline::BackupState::Restored);
}

TEST_F(Recovery, RefusalsLeaveTheDriveUntouched) {
    step->refuse = true;
    auto r = mendline::runRecovery(parts);
    EXPECT_EQ(r.outcome, Outcome::Refused);
    EXPECT_NE(r.message.find("recovery export"), std::string::npos) << r.message;

    step->refuse = false;
    identity->devicePath = "sim:no-such-drive";
    r = mendline::runRecovery(parts);
    EXPECT_EQ(r.outcome, Outcome::Refused);

    EXPECT_EQ(step->runs, 0);
    EXPECT_TRUE(root->pending().empty());
    expectDriveHoldsSource();
}

TEST_F(Recovery, UnreadableVolumeIsNeverErased) {
    // Each damage to sector 0 or the boot sector of the volume; the run refuses, the engine
    // never runs and the drive keeps every byte.
    const struct {
        const char* name;
        std::uint64_t lba;
        std::size_t offset;
        std::uint8_t value;
    } cases[] = {
        {"partition of another file system", 0, 446 + 4, 0x07},
        {"partition past the drive's end", 0, 446 + 15, 0x40},
        {"no partition table", 0, 510, 0x00},
        {"boot sector of no FAT volume", mendline_test::kVolumeStart, 12, 0x00},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> before(512), sector(512);
        drive->device->withLock([&](sim::SimDevice& d) { return d.store().read(c.lba, 1, before.data()); });
        sector = before;
        sector[c.offset] = c.value;
        drive->device->withLock([&](sim::SimDevice& d) { return d.store().write(c.lba, 1, sector.data()); });
        const auto r = mendline::runRecovery(parts);
        EXPECT_EQ(r.outcome, Outcome::Refused) << c.name << ": " << r.message;
        EXPECT_NE(r.message.find("cannot be reached"), std::string::npos) << c.name << ": " << r.message;
        drive->device->withLock([&](sim::SimDevice& d) { return d.store().write(c.lba, 1, before.data()); });
    }
    EXPECT_EQ(step->runs, 0);
    EXPECT_TRUE(root->pending().empty());
    expectDriveHoldsSource();
}

TEST_F(Recovery, SwappedDriveIsNeverErased) {
    mendline_test::SimDrive other("mend-other-drive", "SN0777", temp / "source");
    parts.progress = [&](RunStep s) {
        if (s == RunStep::BackupVerified) identity->devicePath = other.path();
        return true;
    };
    const auto r = mendline::runRecovery(parts);
    EXPECT_EQ(r.outcome, Outcome::BackupFailed) << r.message;
    EXPECT_NE(r.message.find("nothing was erased"), std::string::npos) << r.message;
    EXPECT_EQ(step->runs, 0);
    EXPECT_TRUE(root->pending().empty());
    expectDriveHoldsSource();
}

// A file written after the back-up, new or over one that was saved, would be erased unsaved.
TEST_F(Recovery, FileWrittenAfterTheBackupStopsTheErase) {
    struct Case {
        const char* path;
        const char* bytes;
    } cases[] = {{"late.txt", "written after the back-up\n"}, {"readme.txt", "the drive's own files, changed\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        mendline_test::fillDrive(*drive->device, "SN0042", temp / "source");
        parts.progress = [&](RunStep s) {
            if (s != RunStep::BackupVerified) return true;
            mendline::SimMountService other(drive->device);
            auto volumes = other.mountAll(nullptr);
            EXPECT_EQ(volumes.size(), 1u);
            std::ofstream(temp / "source" / c.path) << c.bytes;
            std::string error;
            EXPECT_TRUE(volumes[0]->writeFile(c.path, temp / "source" / c.path, 1700000000, 0x20, &error)) << error;
            EXPECT_TRUE(volumes[0]->sync(&error)) << error;
            return true;
        };
        const auto r = mendline::runRecovery(parts);
        EXPECT_EQ(r.outcome, Outcome::BackupFailed) << r.message;
        EXPECT_NE(r.message.find("changed since its back-up"), std::string::npos) << r.message;
        EXPECT_EQ(step->runs, 0);
        EXPECT_TRUE(root->pending().empty());
        expectDriveHoldsSource();  // the late bytes included
    }
}

// A drive whose earlier run never erased it (killed once its back-up was verified, killed as the
// engine's recovery began, or the engine failed before its erase) still holds the volume its
// files were saved from. Changed since a run that ended before the erase (a file added or
// removed), its back-up is not what the user's files are any more: the back-up stays (listed,
// waiting for no drive), the record goes, and the drive is recovered as it is now, every change
// kept, without a question. Changed once the erase may have begun (a file rewritten shorter or
// longer: which the run cannot tell from another drive of the batch with the same names), it is
// the operator's: No touches nothing and the record stays. Unchanged, it is recovered on the
// strength of that back-up; once the erase may have begun, that back-up is kept: another drive of
// the batch holding the same files cannot be told from it, and the drive itself may be the one
// left blank.
TEST_F(Recovery, DriveNeverErasedThatChangedSinceIsRecoveredAsItIsNow) {
    const auto killedAt = [](RunStep at) {
        return [at](Recovery& t) {
            t.parts.progress = [at](RunStep s) { return s != at; };
            ASSERT_EQ(mendline::runRecovery(t.parts).outcome, Outcome::Abandoned);
        };
    };
    const auto failedBeforeErase = [](Recovery& t) {
        t.step->mode = SimRecoveryStep::Mode::FailBeforeErase;
        ASSERT_EQ(mendline::runRecovery(t.parts).outcome, Outcome::RecoveryFailed);
    };
    const std::string photo = "docs/photo.raw";  // 307217 bytes when saved
    const struct {
        const char* name;
        std::function<void(Recovery&)> firstRun;
        std::function<void(Recovery&)> change;  // none: left unchanged
        bool asked = false;                      // the erase may have begun: the operator's
    } cases[] = {
        {"killed after the back-up, a file added", killedAt(RunStep::PendingRecorded),
         [](Recovery& t) { writeOnDrive(t, "late.txt", "written after the back-up\n"); }},
        {"killed as the engine began, a file rewritten shorter", killedAt(RunStep::Held),
         [&](Recovery& t) { writeOnDrive(t, photo, std::string(2000, 'e')); }, true},
        {"engine failed before its erase, a file rewritten shorter", failedBeforeErase,
         [&](Recovery& t) { writeOnDrive(t, photo, std::string(2000, 'e')); }, true},
        {"engine failed before its erase, a file grown", failedBeforeErase,
         [&](Recovery& t) { writeOnDrive(t, photo, std::string(400 * 1024, 'g')); }, true},
        {"killed after the back-up, a file removed", killedAt(RunStep::PendingRecorded),
         [](Recovery& t) { removeFromDrive(t, "readme.txt"); }},
        {"engine failed before its erase, unchanged", failedBeforeErase, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase("changed-" + std::to_string(++n), true);
        c.firstRun(*this);
        auto pending = restart();
        ASSERT_EQ(pending.size(), 1u);
        const fs::path earlier = root->path() / pending[0].folder;
        if (c.change) c.change(*this);
        operatorSays(false);
        const std::string before = volumeDigest(*drive->device, temp / "before.img");
        const int runs = step->runs;
        const auto r = mendline::runRecovery(parts);
        if (c.asked) {
            EXPECT_EQ(r.outcome, Outcome::Refused) << r.message;
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_NE(asked[0].why.find(photo + " with other bytes"), std::string::npos) << asked[0].why;
            EXPECT_EQ(step->runs, runs);
            EXPECT_EQ(volumeDigest(*drive->device, temp / "after.img"), before);
            EXPECT_EQ(root->pending().size(), 1u);
            EXPECT_EQ(mendline::BackupRoot::readState(earlier), mendline::BackupState::Erasing);
            expectNoFileLost();
            continue;
        }
        EXPECT_EQ(r.outcome, Outcome::Done) << r.message;
        EXPECT_TRUE(asked.empty());
        expectDriveHoldsSource();  // as changed
        EXPECT_TRUE(root->pending().empty());
        const auto listed = mendline::listBackups(*root);
        if (c.change) {
            EXPECT_NE(r.message.find("stays in " + earlier.string()), std::string::npos) << r.message;
            ASSERT_EQ(listed.size(), 1u);
            EXPECT_EQ(listed[0].folder, earlier);
            for (const char* part : {"(6 files, verified)", "waits for no drive"})
                EXPECT_NE(listed[0].text().find(part), std::string::npos) << listed[0].text();
        } else {
            ASSERT_EQ(listed.size(), 1u);
            EXPECT_EQ(listed[0].folder, earlier);
            EXPECT_NE(r.message.find("the back-up is kept in " + earlier.string()), std::string::npos) << r.message;
        }
    }
}

// The write-back failed after a good recovery; by the next start the drive has lost its volume
// as well (pulled mid-write): a blank drive cannot be told from another, so the operator is
// asked, and on Yes it is recovered once more and every file goes back. A Yes is a guess: the
// back-up and its record stay for the drive its recovery marked, should that one come back.
TEST_F(Recovery, RecoveredDriveThatLostItsVolumeIsRecoveredAgain) {
    faulty->faultOp = FaultyMounts::Op::Write;
    faulty->faultAt = 0;
    faulty->fault = [] { return false; };
    ASSERT_EQ(mendline::runRecovery(parts).outcome, Outcome::RestoreFailed);
    ASSERT_EQ(restart().size(), 1u);
    drive->device->withLock([](sim::SimDevice& d) { return d.store().reset(d.store().capacity()); });

    operatorSays(true);
    const auto r = mendline::runRecovery(parts);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].why.find("holds no volume"), std::string::npos) << asked[0].why;
    EXPECT_TRUE(asked[0].waitsForMarked);
    EXPECT_EQ(r.outcome, Outcome::Done) << r.message;
    EXPECT_NE(r.message.find("stay for the drive its recovery marked"), std::string::npos) << r.message;
    EXPECT_EQ(step->runs, 2);
    expectDriveHoldsSource();
    EXPECT_EQ(root->pending().size(), 1u);
    expectNoFileLost();
}

// The recovered drive offers less room than the saved files need: nothing is written, the
// files stay in the verified back-up with their pending record.
TEST_F(Recovery, RecoveredDriveTooSmallKeepsTheBackup) {
    step->mode = SimRecoveryStep::Mode::RebuildSmall;
    const auto r = mendline::runRecovery(parts);
    EXPECT_EQ(r.outcome, Outcome::RestoreFailed) << r.message;
    EXPECT_NE(r.message.find("the saved files still to write need"), std::string::npos) << r.message;
    EXPECT_EQ(faulty->calls[int(FaultyMounts::Op::Write)], 0);
    EXPECT_EQ(root->pending().size(), 1u);
    expectNoFileLost();
}

// Every area the engine laid out (LUN0, LUN1 and its private area) is saved; the recovered
// drive has one volume, where LUN1's areas come back in folders of their own.
TEST_F(Recovery, TwoLunDriveGetsTheFilesOfEveryAreaBack) {
    const fs::path lun1 = temp / "lun1", hidden = temp / "lun1-private";
    fs::create_directories(lun1 / "reports");
    fs::create_directories(hidden);
    std::ofstream(lun1 / "reports" / "q3.txt") << "second LUN\n";
    fat_test::writePatternFile(lun1 / "backup.bin", 40 * 1024 + 3, 11);
    std::ofstream(hidden / "keys.txt") << "private area\n";
    const fs::path expected = temp / "expected";
    fs::copy(temp / "source", expected, fs::copy_options::recursive);
    fs::copy(lun1, expected / "volume-2", fs::copy_options::recursive);
    fs::copy(hidden, expected / "volume-3", fs::copy_options::recursive);

    const struct {
        const char* name;
        SimRecoveryStep::Mode mode;
    } cases[] = {{"straight run", SimRecoveryStep::Mode::Rebuild},
                 {"failed after the erase, put back at the next start", SimRecoveryStep::Mode::FailAfterErase}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mendline_test::fillTwoLunDrive(*drive->device, "SN0042", temp / "source", lun1, hidden);
        step->mode = c.mode;
        auto r = mendline::runRecovery(parts);
        if (c.mode != SimRecoveryStep::Mode::Rebuild) {
            ASSERT_EQ(r.outcome, Outcome::RecoveryFailed) << r.message;
            auto pending = restart();
            ASSERT_EQ(pending.size(), 1u);
            operatorSays(true);  // the erased drive is blank: the operator knows it
            r = mendline::runRecovery(parts);  // the erased drive is started again
            EXPECT_EQ(asked.size(), 1u);
        }
        ASSERT_EQ(r.outcome, Outcome::Done) << r.message;
        EXPECT_EQ(r.restored, 9u);
        EXPECT_EQ(r.total, 9u);
        const fs::path out = temp / ("drive-" + std::to_string(++checks));
        ASSERT_TRUE(drive->extract(out));
        std::string why;
        EXPECT_TRUE(fat_test::sameTree(expected, out, &why)) << why;
        // On the operator's word too the record goes: its recovery marked no drive, so no drive
        // could ever be shown to be the one.
        EXPECT_TRUE(root->pending().empty());
    }
}

// The program died after the files were back and compared, before the drive's record went: the
// next start of the drive checks that every file is still on it, then lets the record go and
// keeps or removes the back-up as set; a drive changed since is not erased on that record.
TEST_F(Recovery, RestoreCutShortBeforeItsRecordWentIsFinishedAtTheNextStart) {
    const struct {
        const char* name;
        bool keep;
        bool changedSince;
    } cases[] = {{"back-up removed", false, false}, {"back-up kept", true, false}, {"drive changed since", false, true}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase("backups-" + std::to_string(++n));
        mendline::RecoveryOptions options;
        options.keepBackup = c.keep;
        parts.progress = [](RunStep s) { return s != RunStep::RestoreVerified; };
        const auto cut = mendline::runRecovery(parts, options);
        ASSERT_EQ(cut.outcome, Outcome::Abandoned) << cut.message;
        auto pending = restart();
        ASSERT_EQ(pending.size(), 1u);
        const fs::path folder = root->path() / pending[0].folder;
        if (c.changedSince) {
            std::ofstream(temp / "source" / "readme.txt") << "changed after the restore\n";
            mendline::SimMountService other(drive->device);
            auto volumes = other.mountAll(nullptr);
            ASSERT_EQ(volumes.size(), 1u);
            ASSERT_TRUE(volumes[0]->writeFile("readme.txt", temp / "source" / "readme.txt", 1700000000, 0x20, nullptr));
            ASSERT_TRUE(volumes[0]->sync(nullptr));
        }

        auto r = mendline::runRecovery(parts, options);
        EXPECT_EQ(step->runs, 1);  // nothing erased again
        EXPECT_TRUE(root->pending().empty());
        expectDriveHoldsSource();
        if (c.changedSince) {
            EXPECT_EQ(r.outcome, Outcome::Refused) << r.message;
            EXPECT_NE(r.message.find("no longer holds every file"), std::string::npos) << r.message;
            EXPECT_EQ(mendline::BackupRoot::readState(folder), mendline::BackupState::Restored);
            // The drive is not refused for ever: the next start recovers it afresh.
            r = mendline::runRecovery(parts, options);
            EXPECT_EQ(r.outcome, Outcome::Done) << r.message;
            expectDriveHoldsSource();
            EXPECT_TRUE(fs::exists(folder));  // the older back-up stays until removed by hand
        } else {
            EXPECT_EQ(r.outcome, Outcome::Done) << r.message;
            EXPECT_EQ(r.restored, 6u);
            EXPECT_EQ(fs::exists(folder), c.keep);
        }
    }
}

}  // namespace
