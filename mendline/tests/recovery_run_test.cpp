// A drive's recovery on simulated drives: every file comes back byte for byte, and under every
// fault of the table each file is afterwards either on the drive or in a verified back-up.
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
    // The recovered volume kept its label in the root directory only; now both copies agree.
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
        // On the operator's word the record stays: no drive was shown to be the one.
        EXPECT_EQ(root->pending().size(), c.mode == SimRecoveryStep::Mode::Rebuild ? 0u : 1u);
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

// The run folders of the back-up root.
std::size_t runFolders(const mendline::BackupRoot& root) { return root.runFolders().size(); }

// A drive whose recovery failed after the erase, or whose write-back was cut short by its being
// pulled (after the n-th write of it, which leaves its volume written in part), is started again
// on its own port or on another one. The restore waiting for it goes on wherever it stands, from a
// volume of sound structure: every file comes back, the volume passes fsck.fat -n, and only then
// the back-up and the drive's one record go; no second back-up is made of what the drive holds,
// and another drive's record is left alone. A drive cut in its write-back is known by the volume
// its recovery marked; the blank one the failed recovery left is the operator's to tell, and as
// the operator's word is a guess, its back-up and its record stay.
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
            EXPECT_EQ(left.size(), c.cutAtWrite ? 0u : 1u);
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
// back from the drive through a second, after its structure was checked.
TEST_F(Recovery, PendingWriteBackMountsTheDriveOnceAndOnceMoreToReadItBack) {
    faulty->faultOp = FaultyMounts::Op::Write;
    faulty->faultAt = 0;
    faulty->fault = [] { return false; };
    ASSERT_EQ(mendline::runRecovery(parts).outcome, Outcome::RestoreFailed);
    restart();
    const auto r = mendline::runRecovery(parts);
    EXPECT_EQ(r.outcome, Outcome::Done) << r.message;
    EXPECT_EQ(faulty->mounts, 2);
    EXPECT_EQ(step->runs, 1);
    expectDriveHoldsSource();
}

// The operator's answer to a question of lines (none: no one answers), the lines kept in `told`.
std::function<bool(const std::vector<std::string>&)> answering(std::optional<bool> answer, std::vector<std::string>& told) {
    if (!answer) return nullptr;
    return [answer, &told](const std::vector<std::string>& lines) {
        told = lines;
        return *answer;
    };
}

// The run stopped before the erase, saying `why`: the drive's volume is as it was (`before`, its
// digest) and no restore waits.
void expectNothingErased(Recovery& t, const RunReport& r, const std::string& why, const std::string& before) {
    EXPECT_EQ(r.outcome, Outcome::BackupFailed) << r.message;
    EXPECT_NE(r.message.find(why), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("nothing was erased"), std::string::npos) << r.message;
    EXPECT_EQ(t.step->runs, 0);
    EXPECT_EQ(volumeDigest(*t.drive->device, t.temp / "after.img"), before);
    EXPECT_TRUE(t.root->pending().empty());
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

// Zeroes both FATs of the drive's volume, its boot sector and its data kept: what an erase cut
// short can leave.
void zeroFats(sim::SimDevice& drive) {
    drive.withLock([](sim::SimDevice& d) {
        std::uint8_t boot[512];
        if (!d.store().read(mendline_test::kVolumeStart, 1, boot)) return false;
        const std::uint64_t reserved = sim::le16(boot + 14), fats = boot[16], size = sim::le32(boot + 36);
        const std::vector<std::uint8_t> zero(512, 0);
        for (std::uint64_t s = 0; s < fats * size; ++s) d.store().write(mendline_test::kVolumeStart + reserved + s, 1, zero.data());
        return true;
    });
}

// A restore waits. On the port (the drive's own, or another) is a drive of the same serial
// number, part and capacity that cannot be shown to be the drive whose files wait: another drive
// of its batch (empty as made, blank, with a file of the same name and size but other bytes,
// with a file the whole batch carries), or the drive itself with its FAT gone or with a file
// removed once its erase may have begun. The operator is asked, told the drive, where the files
// wait and why it cannot be told; No touches nothing: no erase, not a byte of its volume, the
// record stays. The drive itself, started then, gets every file back (on the operator's word
// where it cannot be shown either, its record then staying).
TEST_F(Recovery, DriveThatCannotBeShownToBeTheOneIsAskedAboutAndNoTouchesNothing) {
    std::vector<std::unique_ptr<SimDrive>> others;
    const auto batchDrive = [&](const char* name, const std::function<void(const fs::path&)>& tree) {
        const fs::path folder = temp / name;
        fs::create_directories(folder);
        tree(folder);
        others.push_back(std::make_unique<SimDrive>(name, "SN0042", folder));
        return others.back().get();
    };
    const auto emptyDrive = [&](Recovery&) { return batchDrive("mend-batch-empty", [](const fs::path&) {}); };
    const auto sameSizeOtherBytes = [&](const std::string& path, std::uint64_t size) {
        return [&, path, size](Recovery&) {
            return batchDrive(path == "readme.txt" ? "mend-batch-readme" : "mend-batch-photo", [&](const fs::path& folder) {
                fs::create_directories((folder / path).parent_path());
                fat_test::writePatternFile(folder / path, size, 99);
            });
        };
    };
    const struct {
        const char* name;
        std::function<void(Recovery&)> firstRun;
        std::function<SimDrive*(Recovery&)> onPort;
        const char* port;
        const char* said;
        bool driveItselfAsked;  // the drive, started afterwards, cannot be shown either
    } cases[] = {
        {"killed as the engine began; an empty drive of its batch on its port",
         [](Recovery& t) { killedAt(t, RunStep::Held); }, emptyDrive, "sim-hub-1:3", "neither the one", false},
        {"killed as the engine began; a file of the same name and size, other bytes, on another port",
         [](Recovery& t) { killedAt(t, RunStep::Held); }, sameSizeOtherBytes("docs/photo.raw", 300 * 1024 + 17),
         "sim-hub-1:6", "docs/photo.raw with other bytes", false},
        {"killed once the restore was recorded; an empty drive of its batch on its port",
         [](Recovery& t) { killedAt(t, RunStep::PendingRecorded); }, emptyDrive, "sim-hub-1:3", "neither the one", false},
        {"the engine failed after its erase; a blank drive on another port",
         [](Recovery& t) {
             t.step->mode = SimRecoveryStep::Mode::FailAfterErase;
             ASSERT_EQ(mendline::runRecovery(t.parts).outcome, Outcome::RecoveryFailed);
         },
         [&](Recovery& t) {
             SimDrive* blank = emptyDrive(t);
             blank->device->withLock([](sim::SimDevice& d) { return d.store().reset(d.store().capacity()); });
             return blank;
         },
         "sim-hub-1:6", "holds no volume", true},
        {"killed once recovered; an empty drive of its batch on another port",
         [](Recovery& t) { killedAt(t, RunStep::Recovered); }, emptyDrive, "sim-hub-1:6", "not the one its recovery made",
         false},
        {"write-back cut, the record of its recovered volume lost; a file of the same name and size on its port",
         [](Recovery& t) {
             pulledAtTheThirdWrite(t);
             for (const auto& folder : t.root->runFolders()) fs::remove(folder / "recovered");
         },
         sameSizeOtherBytes("readme.txt", 22), "sim-hub-1:3", "readme.txt with other bytes", true},
        {"killed as the engine began; a drive of its batch with a file the batch carries and one of its own, on its port",
         [](Recovery& t) { killedAt(t, RunStep::Held); },
         [&](Recovery&) {
             return batchDrive("mend-batch-shared", [](const fs::path& folder) {
                 std::ofstream(folder / "readme.txt") << "the drive's own files\n";
                 std::ofstream(folder / "minutes.txt") << "the other drive's own file\n";
             });
         },
         "sim-hub-1:3", "minutes.txt, which is not in its back-up", false},
        {"killed as the engine began; a drive of its batch with every file the batch carries and one of its own, "
         "on its port",
         [](Recovery& t) { killedAt(t, RunStep::Held); },
         [&](Recovery&) {
             return batchDrive("mend-batch-every", [&](const fs::path& folder) {
                 fs::copy(temp / "source", folder, fs::copy_options::recursive);
                 std::ofstream(folder / "minutes.txt") << "the other drive's own file\n";
             });
         },
         "sim-hub-1:3", "minutes.txt, which is not in its back-up", false},
        {"the engine failed before its erase; the drive itself, a file removed since, on its port",
         [](Recovery& t) {
             t.step->mode = SimRecoveryStep::Mode::FailBeforeErase;
             ASSERT_EQ(mendline::runRecovery(t.parts).outcome, Outcome::RecoveryFailed);
         },
         [](Recovery& t) {
             removeFromDrive(t, "readme.txt", true);
             return t.drive.get();
         },
         "sim-hub-1:3", "with only 5 of its 6 saved files", true},
        {"killed as the engine began; the drive itself, its FAT gone, on its port",
         [](Recovery& t) { killedAt(t, RunStep::Held); },
         [](Recovery& t) {
             zeroFats(*t.drive->device);
             return t.drive.get();
         },
         "sim-hub-1:3", "cannot be listed", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase("doubt-" + std::to_string(++n));
        c.firstRun(*this);
        const auto records = restart();
        ASSERT_EQ(records.size(), 1u);
        const fs::path folder = root->path() / records[0].folder;

        SimDrive* onPort = c.onPort(*this);
        mendline::SimMountService portMounts(onPort->device);
        SimRecoveryStep portStep(onPort->device);
        parts.mounts = &portMounts;
        parts.step = &portStep;
        identity->devicePath = onPort->path();
        identity->port = c.port;
        const std::string before = volumeDigest(*onPort->device, temp / "before.img");
        operatorSays(false);
        const auto r = mendline::runRecovery(parts);
        EXPECT_EQ(r.outcome, Outcome::Refused) << r.message;
        EXPECT_NE(r.message.find("nothing was touched"), std::string::npos) << r.message;
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_NE(asked[0].why.find(c.said), std::string::npos) << asked[0].why;
        EXPECT_EQ(asked[0].drive.portPath, c.port);
        EXPECT_EQ(asked[0].backup, folder);
        EXPECT_EQ(portStep.runs, 0);
        EXPECT_EQ(volumeDigest(*onPort->device, temp / "after.img"), before);
        EXPECT_EQ(root->pending().size(), 1u);
        expectNoFileLost();

        // The drive itself; where it cannot be shown either, the operator knows it, and lets what
        // it holds be saved first even where its volume was left damaged.
        restart();
        parts.step = step.get();
        operatorSays(true);
        parts.allowDamaged = [](const std::vector<std::string>&) { return true; };
        const auto last = mendline::runRecovery(parts);
        parts.allowDamaged = nullptr;
        EXPECT_EQ(last.outcome, Outcome::Done) << last.message;
        EXPECT_EQ(asked.size(), c.driveItselfAsked ? 1u : 0u);
        expectDriveHoldsSource();
        EXPECT_EQ(root->pending().size(), c.driveItselfAsked ? 1u : 0u);
        others.clear();
    }
}

// On Yes, a drive in doubt is recovered and gets the waiting files and its own back; what it held
// is saved first, in a back-up of its own that is listed. The waiting back-up stays.
TEST_F(Recovery, DriveTakenOnTheOperatorsWordKeepsWhatItHeldInABackupOfItsOwn) {
    killedAt(*this, RunStep::Held);
    ASSERT_EQ(restart().size(), 1u);
    fs::create_directories(temp / "own");
    std::ofstream(temp / "own" / "minutes.txt") << "the other drive's own file\n";
    fat_test::writePatternFile(temp / "own" / "scan.pdf", 70000, 9);
    SimDrive other("mend-taken", "SN0042", temp / "own");
    mendline::SimMountService otherMounts(other.device);
    SimRecoveryStep otherStep(other.device);
    parts.mounts = &otherMounts;
    parts.step = &otherStep;
    identity->devicePath = other.path();
    identity->port = "sim-hub-1:6";
    operatorSays(true);
    const auto r = mendline::runRecovery(parts);
    ASSERT_EQ(r.outcome, Outcome::Done) << r.message;
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].ownEntries, 2u);
    const fs::path out = temp / "taken";
    ASSERT_TRUE(other.extract(out));
    fs::copy(temp / "own", temp / "both", fs::copy_options::recursive);
    fs::copy(temp / "source", temp / "both", fs::copy_options::recursive);
    std::string why;
    EXPECT_TRUE(fat_test::sameTree(temp / "both", out, &why)) << why;
    // The back-up and its record stay, listed as waiting and as put on the other drive.
    EXPECT_EQ(root->pending().size(), 1u);
    const auto listed = mendline::listBackups(*root);
    ASSERT_EQ(listed.size(), 2u);
    for (const std::string& part : {std::string("(6 files, erasing)"), std::string("start that drive to put them back"),
                                    "went onto the drive with " + asked[0].drive.describe()})
        EXPECT_NE(listed[0].text().find(part), std::string::npos) << listed[0].text();
    for (const char* part : {"(2 files, restored)", "back on that drive"})
        EXPECT_NE(listed[1].text().find(part), std::string::npos) << listed[1].text();
    EXPECT_TRUE(fs::exists(listed[1].folder / "files" / "v0" / "minutes.txt"));
    expectNoFileLost();
}

// A back-up made by an earlier version (no record of the volume its files were saved from) said
// "verified" also once the erase may have begun. A drive that holds only some of its files and
// nothing else, as an erase cut short can leave it, gets every file back; one that holds every
// saved file and nothing else was never erased; one that holds a file of its own besides is the
// operator's to judge, as the erase may have begun. Whichever drive takes the files back, their
// back-up stays: another drive of the batch could hold the same files.
TEST_F(Recovery, BackupOfAnEarlierVersionKeepsItsMeaning) {
    const struct {
        const char* name;
        std::function<void(Recovery&)> change;
        Outcome expected;
        std::size_t listedAfter, asked;
    } cases[] = {
        {"some files gone",
         [](Recovery& t) {
             removeFromDrive(t, "readme.txt", true);
             removeFromDrive(t, "docs/photo.raw", true);
         },
         Outcome::Done, 1, 0},
        {"unchanged", [](Recovery&) {}, Outcome::Done, 1, 0},
        {"a file added", [](Recovery& t) { writeOnDrive(t, "late.txt", "written since\n"); }, Outcome::Refused, 1, 1},
        {"a file gone and one of its own",
         [](Recovery& t) {
             removeFromDrive(t, "readme.txt", true);
             writeOnDrive(t, "late.txt", "written since\n");
         },
         Outcome::Refused, 1, 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase("earlier-" + std::to_string(++n), true);
        killedAt(*this, RunStep::Held);
        const auto records = restart();
        ASSERT_EQ(records.size(), 1u);
        const fs::path folder = root->path() / records[0].folder;
        fs::remove(folder / "original");
        std::ofstream(folder / "state", std::ios::trunc) << "verified\n";
        c.change(*this);

        operatorSays(false);
        const auto r = mendline::runRecovery(parts);
        EXPECT_EQ(r.outcome, c.expected) << r.message;
        EXPECT_EQ(asked.size(), c.asked);
        EXPECT_EQ(mendline::listBackups(*root).size(), c.listedAfter);
        if (c.expected == Outcome::Done) {
            expectDriveHoldsSource();
            EXPECT_TRUE(root->pending().empty());
        } else {
            EXPECT_EQ(step->runs, 0);
            EXPECT_EQ(root->pending().size(), 1u);
            expectNoFileLost();
        }
    }
}

// The back-up disk fails the run once every file is written back: it takes no copy read back for
// the check, or it takes no word of the back-up's state. The end says what happened, not that
// files are missing; the restore stays pending, and the drive's next start completes it.
TEST_F(Recovery, BackupDiskFailingAfterTheWriteBackSaysWhatHappened) {
    RefusedWrites refused;
    const struct {
        const char* name;
        std::function<void(Recovery&)> fault;  // once the files are written
        const char* said;
    } cases[] = {
        {"no room for the read-back",
         [](Recovery& t) {
             t.faulty->afterRead = [](const fs::path& to) { fs::resize_file(to, fs::file_size(to) / 2); };
             t.root->freeSpace = [](const fs::path&) { return std::optional<std::uint64_t>(4096); };
         },
         "All 6 files were written to the drive, but only 1 could be read back and checked"},
        {"the state cannot be written",
         [&refused](Recovery& t) { refused.refuse(t.root->runFolders().at(0) / "state"); },
         "All 6 files are back on the drive and read back as saved, but the back-up's record could not be updated"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mendline_test::fillDrive(*drive->device, "SN0042", temp / "source");
        root = std::make_unique<mendline::BackupRoot>(temp / ("late-" + std::to_string(++n)));
        parts.root = root.get();
        parts.progress = [&](RunStep s) {
            if (s == RunStep::Restored) c.fault(*this);
            return true;
        };
        const auto r = mendline::runRecovery(parts);
        EXPECT_EQ(r.outcome, Outcome::RestoreFailed) << r.message;
        EXPECT_NE(r.message.find(c.said), std::string::npos) << r.message;
        EXPECT_NE(r.message.find("starting the drive again completes"), std::string::npos) << r.message;
        ASSERT_EQ(restart().size(), 1u);
        refused.lift();
        const auto last = mendline::runRecovery(parts);
        EXPECT_EQ(last.outcome, Outcome::Done) << last.message;
        expectDriveHoldsSource();
        EXPECT_TRUE(root->pending().empty());
    }
}

// Files filling most of the drive; the program dies once every file is written back, while the
// drive is checked. The next start finishes without writing a file again: the room it asks for
// is the room what is still to write needs.
TEST_F(Recovery, WriteBackCutAfterItsLastFileFinishesOnANearlyFullDrive) {
    fat_test::writePatternFile(temp / "source" / "big.bin", 20 << 20, 5);  // of a volume of 35 MiB
    mendline_test::fillDrive(*drive->device, "SN0042", temp / "source");
    parts.progress = [](RunStep s) { return s != RunStep::Restored; };
    ASSERT_EQ(mendline::runRecovery(parts).outcome, Outcome::Abandoned);
    ASSERT_EQ(restart().size(), 1u);
    const auto r = mendline::runRecovery(parts);
    EXPECT_EQ(r.outcome, Outcome::Done) << r.message;
    EXPECT_EQ(faulty->calls[int(FaultyMounts::Op::Write)], 0);
    EXPECT_EQ(step->runs, 1);
    expectDriveHoldsSource();
    EXPECT_TRUE(root->pending().empty());
}

// The drive's volume is damaged: a file's cluster chain cut short of its size, a free cluster
// inside a chain, a chain that runs into another's. What the check before the erase finds is said
// file by file, each file once with all that was found of it, and the drive is erased only on
// the operator's word; then every damaged file comes back as the drive held it (what its chain
// holds, up to where it breaks) and the end names each one.
TEST_F(Recovery, DamagedVolumeIsSaidFileByFileBeforeTheErase) {
    using mendline_test::ChainDamage;
    const std::uint64_t size = 300 * 1024 + 17;  // docs/photo.raw: 601 clusters of 512 bytes
    const struct {
        const char* name;
        ChainDamage damage;
        std::optional<bool> answer;  // none: no one answers
        std::map<std::string, std::string> told;  // each damaged file (or the volume), and a word of what is said of it
        std::uint64_t kept;          // of docs/photo.raw
        std::vector<std::string> named;  // at the end
    } cases[] = {
        {"cut, no answer", ChainDamage::Cut, std::nullopt, {}, 0, {}},
        {"cut, no", ChainDamage::Cut, false, {{"docs/photo.raw", "its clusters hold 512"}}, 0, {}},
        {"cut, yes", ChainDamage::Cut, true, {{"docs/photo.raw", "its clusters hold 512"}}, 512,
         {"docs/photo.raw (512 of " + std::to_string(size) + " bytes)"}},
        {"free cluster inside, yes", ChainDamage::FreeInside, true, {{"docs/photo.raw", "free cluster"}}, 300 * 512,
         {"docs/photo.raw (153600 of " + std::to_string(size) + " bytes)"}},
        {"runs into another's, yes", ChainDamage::RunsInto, true,
         {{"docs/photo.raw", "shares clusters with"}, {"readme.txt", "shares clusters with"}}, size,
         {"came back from the drive's damaged volume as it held them: readme.txt, docs/photo.raw"}},
        // A finding of the volume, no file's: said on a line of its own, and at the end.
        {"the FATs differ, yes", ChainDamage::CutInSecondFat, true, {{"FATs differ", "Using first FAT"}}, size,
         {"the drive's volume was damaged (FATs differ"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mendline_test::fillDrive(*drive->device, "SN0042", temp / "source");
        mendline_test::damageChain(*drive->device, "docs/photo.raw", c.damage, "readme.txt");
        step->runs = 0;
        std::vector<std::string> told;
        parts.allowDamaged = answering(c.answer, told);
        const std::string before = volumeDigest(*drive->device, temp / "before.img");
        const auto r = mendline::runRecovery(parts);
        if (c.answer) {
            // A line for each damaged file, whole: its path, then all that was found of it.
            EXPECT_EQ(told.size(), c.told.size()) << ::testing::PrintToString(told);
            for (const auto& [path, word] : c.told) {
                const auto line =
                    std::find_if(told.begin(), told.end(), [&](const std::string& l) { return l.rfind(path, 0) == 0; });
                ASSERT_NE(line, told.end()) << path << " in " << ::testing::PrintToString(told);
                EXPECT_NE(line->find(word), std::string::npos) << *line;
            }
        }
        if (c.answer != true) {
            expectNothingErased(*this, r, "damaged", before);
            continue;
        }
        ASSERT_EQ(r.outcome, Outcome::Done) << r.message;
        EXPECT_EQ(r.shortened + r.damaged, c.damage == ChainDamage::CutInSecondFat ? 0u : c.told.size());
        for (const auto& name : c.named) EXPECT_NE(r.message.find(name), std::string::npos) << r.message;
        const fs::path out = temp / ("damaged-drive-" + std::to_string(++checks));
        ASSERT_TRUE(drive->extract(out));
        std::ifstream source(temp / "source" / "docs" / "photo.raw", std::ios::binary);
        std::string first(c.kept, '\0');
        source.read(first.data(), std::streamsize(c.kept));
        std::ifstream back(out / "docs" / "photo.raw", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(back), {}), first);
        std::string report;
        EXPECT_TRUE(mendline_test::volumePassesFsck(*drive->device, &report)) << report;
    }
}

// A name the back-up's own folder cannot hold (100 CJK characters, 304 bytes) is kept in the
// back-up under a name of its own, the drive's name in the manifest; names mtools shows otherwise
// (characters beyond the Basic Multilingual Plane, in a file's name and a folder's) are read,
// kept and written back as the drive held them.
TEST_F(Recovery, EveryNameComesBackAsTheDriveHeldIt) {
    std::string cjk;
    for (int i = 0; i < 100; ++i) cjk += "\xE5\x90\x8D";  // 名
    const std::string longName = cjk + ".txt", smile = "smile \xF0\x9F\x98\x80.txt", box = "box \xF0\x9F\x93\xA6";
    const fs::path tree = temp / "names";
    fs::create_directories(tree / box);
    std::ofstream(tree / "plain.txt") << "plain\n";
    std::ofstream(tree / smile) << "a face\n";
    std::ofstream(tree / box / "inner.txt") << "in the box\n";
    // No folder of this machine holds the long name: its file is written under a name of as
    // many units, which is then made the long one.
    const std::string standIn = std::string(100, 'x') + ".txt";
    std::ofstream(tree / standIn) << "a long name\n";
    mendline_test::fillDrive(*drive->device, "SN0042", tree, mendline_test::Writer::Engine);
    mendline_test::renameOnDrive(*drive->device, standIn, longName);
    fs::rename(tree / standIn, temp / "long.txt");
    mendline::RecoveryOptions options;
    options.keepBackup = true;
    const auto r = mendline::runRecovery(parts, options);
    ASSERT_EQ(r.outcome, Outcome::Done) << r.message;
    EXPECT_EQ(r.restored, 4u);

    // The back-up: the long name under one its file system takes, the drive's in the manifest.
    const auto text = mendline::readSmallFile(r.backupFolder / "manifest", 1 << 20);
    ASSERT_TRUE(text);
    const auto manifest = mendline::parseManifest(*text, nullptr);
    ASSERT_TRUE(manifest);
    bool kept = false;
    for (const auto& m : manifest->entries) {
        if (m.path != longName) continue;
        kept = !m.stored.empty() && m.stored.size() < 255;
        EXPECT_EQ(mendline::fileSha256(r.backupFolder / "files" / "v0" / m.storedPath(), nullptr), m.sha256);
    }
    EXPECT_TRUE(kept);

    // The drive: each name unit for unit, each file's bytes.
    for (const auto& name : {longName, smile, box}) EXPECT_TRUE(mendline_test::holdsLongName(*drive->device, name)) << name;
    mendline::SimMountService mounts(drive->device);
    auto volumes = mounts.mountAll(nullptr);
    ASSERT_EQ(volumes.size(), 1u);
    const std::pair<std::string, fs::path> files[] = {
        {smile, tree / smile}, {box + "/inner.txt", tree / box / "inner.txt"}, {longName, temp / "long.txt"}};
    for (const auto& [path, source] : files) {
        std::string error;
        ASSERT_TRUE(volumes[0]->readFile(path, temp / "read-back", nullptr, &error)) << error;
        EXPECT_EQ(mendline::fileSha256(temp / "read-back", nullptr), mendline::fileSha256(source, nullptr)) << path;
    }
    std::string report;
    EXPECT_TRUE(mendline_test::volumePassesFsck(*drive->device, &report)) << report;
}

// Names as FAT holds them. A short name in the code page (CAFEÉ.TXT, byte 0x90) and long names
// that end in a blank or a dot come back as the drive held them. Names that cannot stand on FAT as they
// are (names of one folder that differ only in letter case, which the drive holds all the same,
// each file with bytes of its own; a character FAT takes in no name) are said before the erase,
// and nothing is erased unless the operator says so; then each file comes back whole under a
// name FAT holds, named at the end, also when the run ended after the write-back and the next
// start finished it.
TEST_F(Recovery, NamesComeBackAsTheDriveHeldThemOrUnderNamesFatHolds) {
    const fs::path tree = temp / "names";
    fs::create_directories(tree / "sub");
    const std::map<std::string, std::string> written = {
        {"sub/Case file.txt", std::string(1000, 'A')}, {"sub/case filx.txt", std::string(2000, 'B')},
        {"sub/CASE FILY.TXT", std::string(3000, 'C')}, {"trailing spacx", "a blank at its end\n"},
        {"CAFE\xC3\x89.TXT", "code page\n"},           {"star x.txt", "a star\n"},
        {"trailing dotx", "a dot at its end\n"}};
    for (const auto& [path, bytes] : written) std::ofstream(tree / path, std::ios::binary) << bytes;
    const std::vector<std::pair<std::string, std::string>> renamedOnDrive = {
        {"case filx.txt", "case file.txt"}, {"CASE FILY.TXT", "CASE FILE.TXT"}, {"trailing spacx", "trailing space "},
        {"trailing dotx", "trailing dot."}, {"star x.txt", "star*x.txt"}};
    // Where each file's bytes are once recovered.
    const std::map<std::string, std::string> comesBack = {
        {"sub/Case file.txt", written.at("sub/Case file.txt")},  {"sub/case file (2).txt", written.at("sub/case filx.txt")},
        {"sub/CASE FILE (3).TXT", written.at("sub/CASE FILY.TXT")}, {"trailing space ", written.at("trailing spacx")},
        {"CAFE\xC3\x89.TXT", written.at("CAFE\xC3\x89.TXT")},      {"star_x.txt", written.at("star x.txt")},
        {"trailing dot.", written.at("trailing dotx")}};
    const struct {
        const char* name;
        std::optional<bool> answer;
    } cases[] = {{"no answer", std::nullopt}, {"yes", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mendline_test::fillDrive(*drive->device, "SN0042", tree);
        for (const auto& [from, to] : renamedOnDrive) mendline_test::renameOnDrive(*drive->device, from, to);
        step->runs = 0;
        std::vector<std::string> told;
        parts.allowRenamed = answering(c.answer, told);
        const std::string before = volumeDigest(*drive->device, temp / "before.img");
        // The run ends once the files are written back, before they are checked.
        parts.progress = [](RunStep s) { return s != RunStep::Restored; };
        auto r = mendline::runRecovery(parts);
        if (c.answer) {
            EXPECT_EQ(told, (std::vector<std::string>{
                                "star*x.txt comes back as star_x.txt (FAT takes no such name)",
                                "sub/case file.txt comes back as sub/case file (2).txt (another name of its folder "
                                "differs from it only in letter case)",
                                "sub/CASE FILE.TXT comes back as sub/CASE FILE (3).TXT (another name of its folder "
                                "differs from it only in letter case)"}));
        }
        if (c.answer != true) {
            expectNothingErased(*this, r, "cannot stand on FAT", before);
            continue;
        }
        ASSERT_EQ(r.outcome, Outcome::Abandoned) << r.message;
        restart();
        r = mendline::runRecovery(parts);
        ASSERT_EQ(r.outcome, Outcome::Done) << r.message;
        EXPECT_EQ(r.restored, 7u);
        EXPECT_EQ(r.renamed, 3u);
        for (const auto& named : {"star*x.txt as star_x.txt", "sub/case file.txt as sub/case file (2).txt",
                                  "sub/CASE FILE.TXT as sub/CASE FILE (3).TXT"})
            EXPECT_NE(r.message.find(named), std::string::npos) << r.message;

        // Each file whole under its name, read from its own entry.
        mendline::SimMountService fresh(drive->device);
        auto volumes = fresh.mountAll(nullptr);
        ASSERT_EQ(volumes.size(), 1u);
        std::vector<mendline::VolumeEntry> entries;
        ASSERT_TRUE(volumes[0]->list(entries, nullptr));
        std::map<std::string, std::string> onDrive;
        for (const auto& e : entries) {
            if (e.folder) continue;
            std::string error;
            ASSERT_TRUE(volumes[0]->readFile(e.path, temp / "read-back", nullptr, &error)) << error;
            std::ifstream in(temp / "read-back", std::ios::binary);
            onDrive[e.path] = std::string(std::istreambuf_iterator<char>(in), {});
        }
        EXPECT_EQ(onDrive, comesBack);
        // The code page name is the 8.3 entry alone, byte 0x90 as it was.
        const fs::path image = temp / "names.img";
        volumeDigest(*drive->device, image);
        mendline::FatTree fat;
        ASSERT_TRUE(mendline::readFatTree(image, 0, fat, nullptr));
        const auto* cafe = fat.find("CAFE\xC3\x89.TXT");
        ASSERT_TRUE(cafe);
        EXPECT_TRUE(cafe->longEntryOffsets.empty());
        EXPECT_EQ(mendline::codePageBytes(cafe->shortPath), "CAFE\x90.TXT");
        std::string report;
        EXPECT_TRUE(mendline_test::volumePassesFsck(*drive->device, &report)) << report;
    }
}

// The back-up disk fills while a file is read into the back-up's folder (the copy comes out
// short and mcopy says nothing of it): the back-up ends saying so, no question is asked, nothing
// is erased and the drive is not said to have changed.
TEST_F(Recovery, FullBackupDiskEndsTheBackupWithNothingErased) {
    const struct {
        const char* name;
        int atRead;  // of docs/photo.raw: 1 while the manifest is made, 2 while the files are copied
    } cases[] = {{"while the files are listed", 1}, {"while the files are copied", 2}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        root = std::make_unique<mendline::BackupRoot>(temp / ("full-" + std::to_string(++n)));
        parts.root = root.get();
        int asked = 0, reads = 0;
        parts.allowUnsaved = [&](const std::string&, const std::string&) { return ++asked, true; };
        parts.allowLoss = [&](const std::vector<std::string>&) { return ++asked, true; };
        faulty->afterRead = [&](const fs::path& to) {
            if (fs::file_size(to) < 300 * 1024 || ++reads != c.atRead) return;
            fs::resize_file(to, fs::file_size(to) / 2);
            root->freeSpace = [](const fs::path&) { return std::optional<std::uint64_t>(4096); };
        };
        const auto r = mendline::runRecovery(parts);
        EXPECT_EQ(r.outcome, Outcome::BackupFailed) << r.message;
        EXPECT_NE(r.message.find("back-up disk"), std::string::npos) << r.message;
        EXPECT_NE(r.message.find("nothing was erased"), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find("changed"), std::string::npos) << r.message;
        EXPECT_EQ(asked, 0);
        EXPECT_EQ(step->runs, 0);
        EXPECT_TRUE(root->pending().empty());
        expectDriveHoldsSource();
    }
}

// The same on a real file system too small for the copy, where the machine lets the test make one.
TEST_F(Recovery, FullBackupDiskOfARealFileSystem) {
    const fs::path tiny = temp / "tiny";
    fs::create_directories(tiny);
    if (::mount("tmpfs", tiny.c_str(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here (" << std::strerror(errno) << ")";
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{tiny};
    root = std::make_unique<mendline::BackupRoot>(tiny / "backups");
    parts.root = root.get();
    int asked = 0;
    parts.allowUnsaved = [&](const std::string&, const std::string&) { return ++asked, true; };
    // Once the first file is copied, another program fills the disk.
    int reads = 0;
    faulty->afterRead = [&](const fs::path&) {
        if (++reads != 7) return;  // the drive's 6 files were read for the manifest
        std::ofstream filler(tiny / "filler", std::ios::binary);
        const std::string chunk(4096, 'x');
        while (filler.write(chunk.data(), std::streamsize(chunk.size())) && filler.flush()) {
        }
    };
    const auto r = mendline::runRecovery(parts);
    EXPECT_EQ(r.outcome, Outcome::BackupFailed) << r.message;
    EXPECT_NE(r.message.find("back-up disk"), std::string::npos) << r.message;
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(step->runs, 0);
    expectDriveHoldsSource();
}

// The volume's label comes back in its root directory and its boot sector alike, as the drive
// held it (a leading blank, a character of the code page, the long form mlabel keeps of a label
// 8.3 cannot hold), and a volume that had none gets none (the recovery's format would give it
// its own). How a label is kept is no damage: nobody is asked, whatever fsck.fat says of it; two
// places that differ come back as the root directory held it.
TEST_F(Recovery, TheVolumesLabelComesBack) {
    const struct {
        std::string set;  // as mlabel is given it
        std::optional<std::string> boot;  // other bytes in the boot sector
        std::pair<std::string, std::string> back;  // root directory (as mlabel shows it), boot sector
    } cases[] = {
        {"MY DRIVE#1", {}, {"MY DRIVE#1", "MY DRIVE#1"}},
        {"", {}, {"", ""}},
        {"  LEAD", {}, {"  LEAD", "  LEAD"}},
        {"CAF\xC3\x89", {}, {"CAF\xC3\x89", "CAF\x90"}},
        {"A+B=C;D[1]", {}, {"A+B=C;D[1] (abbr=A~B~C;D~1~ )", "A~B~C;D~1~"}},
        {"my drive", {}, {"MY DRIVE", "MY DRIVE"}},  // mlabel keeps it in capitals in the root only
        {"ROOT", "BOOT", {"ROOT", "ROOT"}},
        {"ROOT \xC3\x89T\xC3\x89", "BOOT\x80\xFF", {"ROOT \xC3\x89T\xC3\x89", "ROOT \x90T\x90"}},
    };
    int asked = 0;
    parts.allowDamaged = [&](const std::vector<std::string>&) { return ++asked, false; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        mendline_test::fillDrive(*drive->device, "SN0042", temp / "source");
        mendline_test::setLabel(*drive->device, c.set, c.boot);
        const auto r = mendline::runRecovery(parts);
        ASSERT_EQ(r.outcome, Outcome::Done) << r.message;
        EXPECT_EQ(r.message.find("damaged"), std::string::npos) << r.message;
        EXPECT_EQ(mendline_test::labelsOf(*drive->device), c.back);
    }
    EXPECT_EQ(asked, 0);
}

// ---- The fault table -------------------------------------------------------------------------

struct Fault {
    const char* name;
    std::function<void(Recovery&, SimDrive&, FaultyMounts&, SimRecoveryStep&, mendline::BackupRoot&)> arm;
    Outcome expected;
    bool erased;  // the drive was erased, so a restore is pending
    bool blank = false;  // ... and left blank: the next start asks the operator, who says Yes
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class FaultTable : public Recovery, public ::testing::WithParamInterface<Fault> {};

TEST_P(FaultTable, NoFileIsLostAndTheNextStartCompletes) {
    const Fault& f = GetParam();
    f.arm(*this, *drive, *faulty, *step, *root);
    const auto r = mendline::runRecovery(parts);
    EXPECT_EQ(r.outcome, f.expected) << r.message;
    expectNoFileLost();
    if (!f.erased) {
        EXPECT_TRUE(root->pending().empty());
        expectDriveHoldsSource();
    }

    // Next start: the pending restore is listed, and starting the drive completes it.
    auto pending = restart();
    EXPECT_EQ(pending.size(), f.erased ? 1u : 0u);
    operatorSays(true);
    const RunReport last = mendline::runRecovery(parts);
    EXPECT_EQ(last.outcome, Outcome::Done) << last.message;
    EXPECT_EQ(asked.size(), f.blank ? 1u : 0u);
    expectDriveHoldsSource();
    EXPECT_EQ(root->pending().size(), f.blank ? 1u : 0u);  // a Yes lets go of no record
}

void unplugAt(FaultyMounts& m, SimDrive& d, FaultyMounts::Op op, int n) {
    m.faultOp = op;
    m.faultAt = n;
    m.fault = [&d] {
        d.device->unplug();
        return true;  // the call goes on and finds the drive gone
    };
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTable,
    ::testing::Values(
        Fault{"ReadErrorDuringBackup",
              [](Recovery&, SimDrive&, FaultyMounts& m, SimRecoveryStep&, mendline::BackupRoot&) {
                  m.faultAt = 8;  // in the copy, after the manifest's reads
                  m.fault = [] { return false; };
              },
              Outcome::BackupFailed, false},
        Fault{"BackupTargetFull",
              [](Recovery&, SimDrive&, FaultyMounts&, SimRecoveryStep&, mendline::BackupRoot& root) {
                  root.freeSpace = [](const fs::path&) { return std::optional<std::uint64_t>(100000); };
              },
              Outcome::BackupFailed, false},
        Fault{"UnplugDuringBackup",
              [](Recovery&, SimDrive& d, FaultyMounts& m, SimRecoveryStep&, mendline::BackupRoot&) {
                  unplugAt(m, d, FaultyMounts::Op::Read, 9);
              },
              Outcome::BackupFailed, false},
        Fault{"RecoveryFailsBeforeErase",
              [](Recovery&, SimDrive&, FaultyMounts&, SimRecoveryStep& s, mendline::BackupRoot&) {
                  s.mode = SimRecoveryStep::Mode::FailBeforeErase;
              },
              Outcome::RecoveryFailed, true},
        Fault{"RecoveryFailsAfterErase",
              [](Recovery&, SimDrive&, FaultyMounts&, SimRecoveryStep& s, mendline::BackupRoot&) {
                  s.mode = SimRecoveryStep::Mode::FailAfterErase;
              },
              Outcome::RecoveryFailed, true, true},
        Fault{"UnplugDuringRecovery",
              [](Recovery&, SimDrive&, FaultyMounts&, SimRecoveryStep& s, mendline::BackupRoot&) {
                  s.mode = SimRecoveryStep::Mode::UnplugAfterErase;
              },
              Outcome::RecoveryFailed, true, true},
        Fault{"UnplugDuringRestore",
              [](Recovery&, SimDrive& d, FaultyMounts& m, SimRecoveryStep&, mendline::BackupRoot&) {
                  unplugAt(m, d, FaultyMounts::Op::Write, 3);
              },
              Outcome::RestoreFailed, true},
        Fault{"DriveMovedToAnotherPortBeforeTheErase",
              [](Recovery& r, SimDrive&, FaultyMounts&, SimRecoveryStep&, mendline::BackupRoot&) {
                  r.swapAt(RunStep::BackupVerified, false);
              },
              Outcome::BackupFailed, false},
        Fault{"AnotherDriveOnThePortAfterTheRecovery",
              [](Recovery& r, SimDrive&, FaultyMounts&, SimRecoveryStep&, mendline::BackupRoot&) {
                  r.swapAt(RunStep::Recovered, true);
              },
              Outcome::RestoreFailed, true},
        Fault{"WriteErrorDuringRestore",
              [](Recovery&, SimDrive&, FaultyMounts& m, SimRecoveryStep&, mendline::BackupRoot&) {
                  m.faultOp = FaultyMounts::Op::Write;
                  m.faultAt = 1;
                  m.fault = [] { return false; };
              },
              Outcome::RestoreFailed, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A crash of the program at each step -----------------------------------------------------

std::string stepName(RunStep s) {
    static const char* names[] = {"ManifestWritten", "BackupVerified",  "PendingRecorded",
                                  "Held",            "Recovered",       "Restored",
                                  "RestoreVerified", "RecordCleared",   "Finished"};
    return names[int(s)];
}

}  // namespace

namespace mendline {
void PrintTo(RunStep s, std::ostream* os) { *os << stepName(s); }
}  // namespace mendline

namespace {

class CrashAt : public Recovery, public ::testing::WithParamInterface<RunStep> {};

TEST_P(CrashAt, NextStartFindsEveryFile) {
    const RunStep at = GetParam();
    parts.progress = [at](RunStep s) { return s != at; };
    const auto r = mendline::runRecovery(parts);
    EXPECT_EQ(r.outcome, Outcome::Abandoned) << r.message;
    expectNoFileLost();

    restart();
    expectEveryBackupListed();
    // Killed as it removed a back-up put back and checked: listed as such, and left alone.
    const auto listed = mendline::listBackups(*root);
    const bool leftBehind = at == RunStep::RecordCleared;
    if (leftBehind) {
        ASSERT_EQ(listed.size(), 1u);
        for (const char* part : {"(6 files, restored)", "back on that drive"})
            EXPECT_NE(listed[0].text().find(part), std::string::npos) << listed[0].text();
    }
    const RunReport last = mendline::runRecovery(parts);  // the drive started again
    EXPECT_EQ(last.outcome, Outcome::Done) << last.message;
    if (leftBehind) {
        EXPECT_EQ(mendline::BackupRoot::readState(listed[0].folder), mendline::BackupState::Restored);
    }
    expectDriveHoldsSource();
    EXPECT_TRUE(root->pending().empty());
    // A run that had recovered the drive is finished without a second erase; one whose record
    // was gone already starts afresh on the restored drive.
    const bool afresh = at == RunStep::RecordCleared || at == RunStep::Finished;
    EXPECT_EQ(step->runs, afresh ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(Steps, CrashAt,
                         ::testing::Values(RunStep::ManifestWritten, RunStep::BackupVerified, RunStep::PendingRecorded,
                                           RunStep::Held, RunStep::Recovered, RunStep::Restored,
                                           RunStep::RestoreVerified, RunStep::RecordCleared, RunStep::Finished),
                         [](const auto& info) { return stepName(info.param); });

}  // namespace
