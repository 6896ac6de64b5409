// A drive that cannot be shown to be the one whose files wait: the operator is asked, No touches
// nothing, Yes keeps what the drive held; back-ups of an earlier version and a failing back-up disk.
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
        EXPECT_TRUE(root->pending().empty());
        others.clear();
    }
}

// On Yes, a drive in doubt is recovered and gets the waiting files and its own back; what it held
// is saved first, in a back-up of its own that is listed. The waiting back-up stays; its recovery
// marked no drive, so it waits for none once its files are back on this one.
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
    // The back-up stays, listed as put on the other drive and waiting for none; its record goes.
    EXPECT_TRUE(root->pending().empty());
    const auto listed = mendline::listBackups(*root);
    ASSERT_EQ(listed.size(), 2u);
    for (const std::string& part : {std::string("(6 files, erasing)"), std::string("waits for no drive, kept until removed by hand"),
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

}  // namespace
