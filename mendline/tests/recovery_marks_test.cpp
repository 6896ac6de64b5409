// The serial numbers a recovery marks the recovered drive's volumes with: they tie the drive to
// the records that may still need it, and go once none does, leaving the volume as the engine's
// recovery formatted it, with the files written back.
#include <gtest/gtest.h>

#include <algorithm>

#include "recovery_fixture.h"

namespace {

using namespace recovery_test;
using mendline_test::kEngineSerialNumber;

// The engine's recovery, which may also put files on the drive as the engine's pre-copy does
// (`precopy`, with the attributes the sample drive gives them), and what it left on the drive
// before anything else touched it.
struct WatchedRecovery : SimRecoveryStep {
    WatchedRecovery(std::shared_ptr<sim::SimDevice> device, fs::path scratch)
        : SimRecoveryStep(std::move(device)), scratch(std::move(scratch)) {}
    bool recover(std::string* error) override {
        if (!SimRecoveryStep::recover(error)) return false;
        if (!precopy.empty())
            mendline_test::changeVolume(*device, [&](const fs::path& image) {
                std::vector<std::string> args = {"-i", image.string(), "-s", "-m", "-Q"};
                for (const auto& e : fs::directory_iterator(precopy)) args.push_back(e.path().string());
                args.push_back("::/");
                ASSERT_EQ(fat_test::runTool(fat_test::toolPath("mcopy"), args).exitCode, 0);
                ASSERT_EQ(fat_test::runTool(fat_test::toolPath("mattrib"),
                                            {"-i", image.string(), "+r", "+h", "::/notes/secret.txt"})
                              .exitCode,
                          0);
            });
        left = volumeDigest(*device, scratch);
        return true;
    }
    fs::path scratch;
    fs::path precopy;
    std::string left;
};

// A drive that holds what its recovery puts there, nothing or a pre-copy's files, is left as the
// recovery formatted it: the format's serial number, its label as the format keeps it (in the
// root directory only, the boot sector saying "NO NAME"), its label entry as written, nothing
// written back, whether or not the back-up is kept.
TEST_F(Recovery, DriveHoldingWhatItsRecoveryPutsThereIsLeftAsTheRecoveryMadeIt) {
    auto watched = std::make_unique<WatchedRecovery>(drive->device, temp / "recovered.img");
    WatchedRecovery& recovery = *watched;
    step = std::move(watched);
    parts.step = step.get();
    fs::create_directories(temp / "nothing");
    const struct {
        const char* name;
        bool precopy;
        bool keep;
    } cases[] = {{"an empty drive", false, false}, {"a pre-copy's files", true, false}, {"back-up kept", true, true}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase("left-" + std::to_string(++n));
        if (!c.precopy) mendline_test::fillDrive(*drive->device, "SN0042", temp / "nothing");
        recovery.precopy = c.precopy ? temp / "source" : fs::path();
        mendline::RecoveryOptions options;
        options.keepBackup = c.keep;
        const auto r = mendline::runRecovery(parts, options);
        ASSERT_EQ(r.outcome, Outcome::Done) << r.message;
        EXPECT_EQ(r.restored, c.precopy ? 6u : 0u);
        EXPECT_EQ(volumeDigest(*drive->device, temp / "after.img"), recovery.left);
        EXPECT_EQ(mendline_test::volumeSerial(*drive->device), kEngineSerialNumber);
        EXPECT_EQ(mendline_test::labelsOf(*drive->device), std::make_pair(std::string("MENDTEST"), std::string()));
        EXPECT_TRUE(root->pending().empty());
    }
}

// While a record may need the drive (the program killed with its restore recorded, its files
// written back or not), the drive keeps its marks and the next start knows it by them, ending with
// them gone. Killed once its record went, before its marks did, it is a drive no restore waits for:
// the next start recovers it anew. A drive that does not take its format's serial number back
// keeps every file; the end says so and that the next start recovers it anew.
TEST_F(Recovery, MarksStayWhileARecordNeedsThemAndGoOnceNoneDoes) {
    const struct {
        const char* name;
        std::optional<RunStep> killedAt;
        std::size_t waiting;  // restores waiting after the first start
        int recoveries;       // the engine's recoveries in both starts
    } cases[] = {
        {"killed before its write-back", RunStep::Recovered, 1, 1},
        {"killed with every file back, its record still there", RunStep::RestoreVerified, 1, 1},
        {"killed once its record went", RunStep::RecordCleared, 0, 2},
        {"the drive refuses its serial number back", std::nullopt, 0, 2},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase("marks-" + std::to_string(++n));
        if (c.killedAt) {
            killedAt(*this, *c.killedAt);
        } else {
            parts.progress = [this](RunStep s) {
                if (s == RunStep::RecordCleared) faulty->refuseMarks = true;
                return true;
            };
            const auto r = mendline::runRecovery(parts);
            EXPECT_EQ(r.outcome, Outcome::Done) << r.message;
            EXPECT_NE(r.message.find("restored 6 of 6 files; but the drive's volume still carries the serial number "
                                     "this run gave it"),
                      std::string::npos)
                << r.message;
            EXPECT_NE(r.message.find("start the drive again to recover it anew"), std::string::npos) << r.message;
            expectDriveHoldsSource();
        }
        const auto marked = mendline_test::volumeSerial(*drive->device);
        ASSERT_TRUE(marked);
        EXPECT_NE(*marked, kEngineSerialNumber);
        EXPECT_EQ(restart().size(), c.waiting);

        const auto r = mendline::runRecovery(parts);
        ASSERT_EQ(r.outcome, Outcome::Done) << r.message;
        EXPECT_EQ(r.message.find("still carries"), std::string::npos) << r.message;
        EXPECT_EQ(step->runs, c.recoveries);
        EXPECT_EQ(mendline_test::volumeSerial(*drive->device), kEngineSerialNumber);
        EXPECT_TRUE(root->pending().empty());
        expectDriveHoldsSource();
        expectNoFileLost();
    }
}

// The back-up goes only once the drive is shown to hold what went back: a drive erased by another
// program, or pulled, between its write-back's check and the run's end keeps its back-up, listed,
// its restore waiting, and the end is no OK; the drive's next start puts the files back (asked
// when its marks went with its files).
TEST_F(Recovery, TheBackupGoesOnlyOnceTheDriveIsShownToHoldWhatWentBack) {
    fs::create_directories(temp / "nothing");
    const struct {
        const char* name;
        RunStep at;
        bool pull;          // else another program erases it, leaving an empty volume
        const char* said;   // what the end says happened
        bool asked;         // its next start asks whether it is the drive
    } cases[] = {
        {"erased once its record went", RunStep::RecordCleared, false, "the drive no longer holds them as the run left them",
         true},
        {"pulled as its marks go", RunStep::RecordCleared, true, "the drive was removed", false},
        {"erased once its files were checked", RunStep::RestoreVerified, false,
         "the drive no longer holds them as the run left them", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase("shown-" + std::to_string(++n));
        std::vector<std::string> notes;
        parts.note = [&](const std::string& text) { notes.push_back(text); };
        parts.progress = [&](RunStep s) {
            if (s != c.at) return true;
            if (c.pull) drive->device->unplug();
            else mendline_test::fillDrive(*drive->device, "SN0042", temp / "nothing");
            return true;
        };
        const auto r = mendline::runRecovery(parts);
        EXPECT_EQ(r.outcome, Outcome::RestoreFailed) << r.message;
        EXPECT_EQ(r.message.find("UFD recovery is OK"), std::string::npos) << r.message;
        EXPECT_NE(r.message.find("All 6 files were written back and read back as saved, but before the run could let go "
                                 "of their back-up, " + std::string(c.said)),
                  std::string::npos)
            << r.message;
        EXPECT_NE(r.message.find("The files are kept in " + r.backupFolder.string()), std::string::npos) << r.message;
        EXPECT_EQ(r.driveLeft, c.pull);
        // A pulled drive's volume that cannot be read is no serial number of another.
        if (c.pull)
            for (const auto& note : notes) EXPECT_EQ(note.find("do not carry"), std::string::npos) << note;
        ASSERT_EQ(root->pending().size(), 1u);
        expectEveryBackupListed();
        if (!c.pull) mendline_test::fillDrive(*drive->device, "SN0042", temp / "nothing");  // as the erase left it
        expectNoFileLost();

        restart();
        operatorSays(true);
        const auto again = mendline::runRecovery(parts);
        ASSERT_EQ(again.outcome, Outcome::Done) << again.message;
        EXPECT_EQ(asked.size(), c.asked ? 1u : 0u);
        expectDriveHoldsSource();
        expectNoFileLost();
    }
}

// The drive is read as a program that opens it now finds it before anything of its back-up is
// let go: a drive found no longer holding what went back (another program erased it once its
// files were read back) keeps the back-up's state and its pending restore, even when the run
// dies right after, at the steps where they would go; its next start puts the files back.
TEST_F(Recovery, TheDriveIsReadAsFoundBeforeTheBackupsRecordsAreLetGo) {
    fs::create_directories(temp / "nothing");
    freshCase("read-first");
    int looks = 0;
    faulty->beforeLook = [&] {
        if (++looks == 1) mendline_test::fillDrive(*drive->device, "SN0042", temp / "nothing");
    };
    std::vector<RunStep> reached;
    parts.progress = [&](RunStep s) {
        reached.push_back(s);
        return s != RunStep::RestoreVerified && s != RunStep::RecordCleared;
    };
    const auto r = mendline::runRecovery(parts);
    EXPECT_EQ(r.outcome, Outcome::RestoreFailed) << r.message;
    EXPECT_NE(r.message.find("before the run could let go of their back-up, the drive no longer holds them"),
              std::string::npos)
        << r.message;
    EXPECT_EQ(looks, 1);
    EXPECT_EQ(std::count(reached.begin(), reached.end(), RunStep::RestoreVerified), 0);
    ASSERT_EQ(root->pending().size(), 1u);
    expectEveryBackupListed();
    expectNoFileLost();

    restart();
    operatorSays(true);
    const auto again = mendline::runRecovery(parts);
    ASSERT_EQ(again.outcome, Outcome::Done) << again.message;
    expectDriveHoldsSource();
    expectNoFileLost();
}

}  // namespace
