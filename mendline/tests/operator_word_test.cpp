// Drives that look alike and the operator's word, where they meet a waiting back-up: a drive is
// taken for the one never erased only when it holds every saved file byte for byte; a Yes puts
// the waiting files and the drive's own onto the drive asked about but never lets go of the
// back-up, nor of the record of one whose recovery marked a drive; a drive of which nothing can be saved is recovered on
// the operator's word. At the end every file of a back-up is on the drive it came from, byte for
// byte, and another drive's own files are on that drive.
#include <gtest/gtest.h>

#include "operator_word_fixture.h"

namespace {

using namespace recovery_test;

// The drive was killed once its erase had finished (its store answers no read). A look-alike of
// its serial holding its tree with the first 19 bytes of one file changed is not taken for the
// drive never erased: asked, on the drive's port or another, No touches nothing and the record
// stays. The drive itself, back, is asked (it cannot be read) and on Yes gets every file back;
// the look-alike keeps its own.
TEST_F(OperatorWord, LookAlikeWithOneChangedFileIsAskedAboutAndNoLetsGoOfNothing) {
    killedAt(*this, RunStep::Held);
    mendline_test::leaveUnreadable(*drive->device);
    const auto records = restart();
    ASSERT_EQ(records.size(), 1u);
    const fs::path waiting = root->path() / records[0].folder;

    fs::copy(temp / "source", temp / "look-alike", fs::copy_options::recursive);
    {
        std::fstream f(temp / "look-alike" / "docs" / "photo.raw", std::ios::in | std::ios::out | std::ios::binary);
        f.write("nineteen bytes here", 19);
    }
    SimDrive lookAlike("mend-look-alike", "SN0042", temp / "look-alike");
    for (const char* port : {"sim-hub-1:3", "sim-hub-1:6"}) {
        SCOPED_TRACE(port);
        OnPort on(*this, lookAlike, port);
        const std::string before = volumeDigest(*lookAlike.device, temp / "before.img");
        operatorSays(false);
        const auto r = mendline::runRecovery(parts);
        EXPECT_EQ(r.outcome, Outcome::Refused) << r.message;
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_NE(asked[0].why.find("docs/photo.raw with other bytes"), std::string::npos) << asked[0].why;
        EXPECT_EQ(on.step.runs, 0);
        EXPECT_EQ(volumeDigest(*lookAlike.device, temp / "after.img"), before);
        ASSERT_EQ(root->pending().size(), 1u);
        EXPECT_EQ(mendline::BackupRoot::readState(waiting), mendline::BackupState::Erasing);
    }

    backToTheDrive();
    operatorSays(true);
    const auto r = mendline::runRecovery(parts);
    EXPECT_EQ(r.outcome, Outcome::Done) << r.message;
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].why.find("cannot be read"), std::string::npos) << asked[0].why;
    expectDriveHoldsSource();
    expectHolds(lookAlike, temp / "check-look-alike", {temp / "look-alike"});
    // Taken on the operator's word: the back-up stays, until removed by hand; its record, which
    // no drive could answer (its recovery marked none), goes.
    EXPECT_TRUE(root->pending().empty());
    EXPECT_TRUE(fs::exists(waiting / "files"));
}

// Once the erase of the drive its files came from may have begun, another drive of its serial
// holding every saved file byte for byte gets them back on the strength of what it holds, unasked.
// That drive may not be theirs: the back-up stays, whatever KEEP_BACKUP says, also when that run
// is killed once the files are written and finished by that drive's next start, and the start-up
// list says onto which drive its files went, not that they are back on theirs. The drive itself,
// left unreadable, is asked about with the kept back-up named.
TEST_F(OperatorWord, DriveHoldingEverySavedFileTakesThemAndTheBackupStaysListedAsGoneOntoIt) {
    const struct {
        const char* name;
        std::optional<RunStep> killedAt;  // the first run of that drive
    } cases[] = {
        {"in one run", std::nullopt},
        {"killed once the files are written", RunStep::Restored},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase("clone-" + std::to_string(++n));
        const auto record = waitingAfterAnEraseCutShort();
        const fs::path waiting = root->path() / record.folder;

        SimDrive clone("mend-clone-" + std::to_string(n), "SN0042", temp / "source");
        auto startClone = [&](std::optional<RunStep> killAt) {
            OnPort on(*this, clone, "sim-hub-1:6");
            parts.progress = [killAt](RunStep s) { return s != killAt; };
            operatorSays(false);
            auto r = mendline::runRecovery(parts);
            parts.progress = nullptr;
            return r;
        };
        if (c.killedAt) {
            ASSERT_EQ(startClone(c.killedAt).outcome, Outcome::Abandoned);
        }
        const auto r = startClone(std::nullopt);
        EXPECT_EQ(r.outcome, Outcome::Done) << r.message;
        EXPECT_TRUE(asked.empty());
        expectHolds(clone, temp / "check-clone", {temp / "source"});
        EXPECT_TRUE(root->pending().empty());
        EXPECT_EQ(mendline::BackupRoot::readState(waiting), mendline::BackupState::Restored);
        const auto listed = mendline::listBackups(*root);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].folder, waiting);
        const std::string text = listed[0].text(root->path());
        const std::string clonesPort = mendline::TDeviceIdentity{record.device.usbSerial, "sim-hub-1:6"}.describe();
        for (const std::string& part : {std::string("(6 files, restored)"), "went onto the drive with " + clonesPort,
                                        std::string("kept until removed by hand")})
            EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
        EXPECT_EQ(text.find("back on"), std::string::npos) << text;

        const auto questions = unreadableDriveBackAnsweredNo();
        ASSERT_EQ(questions.size(), 1u);
        EXPECT_EQ(questions[0].kept, std::vector<fs::path>{waiting});
    }
}

// The drive's write-back was cut (its recovery marked it). Another drive of its serial, with
// files of its own, put on the drive's own port, is taken for it on the operator's word: it gets
// the waiting files and its own back, and the back-up, its record and the marks of its recovery
// stay as they were. The drive
// itself, back on its port, gets its files without a question, and only then the back-up goes.
TEST_F(OperatorWord, TwinAnsweredYesLeavesTheBackupToTheDriveItsRecoveryMarked) {
    pulledAtTheThirdWrite(*this);
    const auto records = restart();
    ASSERT_EQ(records.size(), 1u);
    const fs::path waiting = root->path() / records[0].folder;
    const std::string marks = fileText(waiting / "recovered");

    writeTwinTree(temp / "twin");
    SimDrive twin("mend-twin", "SN0042", temp / "twin");
    const std::string record = fileText(root->path() / "pending" / (records[0].device.fileKey() + ".pending"));
    {
        OnPort on(*this, twin, "sim-hub-1:3");
        operatorSays(true);
        const auto r = mendline::runRecovery(parts);
        EXPECT_EQ(r.outcome, Outcome::Done) << r.message;
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_TRUE(asked[0].waitsForMarked);
        EXPECT_EQ(asked[0].ownEntries, 2u);
        EXPECT_NE(r.message.find("stay for the drive its recovery marked"), std::string::npos) << r.message;
    }
    expectHolds(twin, temp / "check-twin", {temp / "source", temp / "twin"});
    ASSERT_EQ(root->pending().size(), 1u);
    EXPECT_EQ(root->pending()[0].folder, waiting.filename().string());
    EXPECT_EQ(mendline::BackupRoot::readState(waiting), mendline::BackupState::Restoring);
    EXPECT_EQ(fileText(waiting / "recovered"), marks);
    EXPECT_EQ(fileText(root->path() / "pending" / (records[0].device.fileKey() + ".pending")), record);
    expectNoFileLost();

    theDriveGetsItsFilesUnasked();
    EXPECT_TRUE(root->pending().empty());
    EXPECT_FALSE(fs::exists(waiting));
    // What the twin held stays, listed, beside its drive.
    const auto listed = mendline::listBackups(*root);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_NE(listed[0].text().find("(2 files, restored)"), std::string::npos) << listed[0].text();
    expectHolds(twin, temp / "check-twin", {temp / "source", temp / "twin"});
}

// Killed once the engine began, before its recovery marked anything: no drive can ever be shown to
// be the one. A twin of its serial with files of its own, on the drive's port, answered Yes, gets
// the files and its own; the back-up stays as it was, every copy as saved, listed as put on the
// twin, and its record goes: the operator has answered it. The twin started again is asked
// nothing. The drive itself, back blank or unreadable from the erase cut short, is a drive of
// which nothing can be saved: the question names the kept back-up, and No touches nothing.
TEST_F(OperatorWord, YesWhereNoDriveIsMarkedLetsGoOfTheRecordNotTheBackup) {
    writeTwinTree(temp / "twin");
    int n = 0;
    for (const auto& c : kNothingToSave) {
        SCOPED_TRACE(c.name);
        freshCase("unmarked-" + std::to_string(++n));
        backToTheDrive();
        killedAt(*this, RunStep::Held);
        const auto records = restart();
        ASSERT_EQ(records.size(), 1u);
        const fs::path waiting = root->path() / records[0].folder;
        ASSERT_FALSE(fs::exists(waiting / "recovered"));
        c.leave(*drive->device);
        // The waiting back-up is as it was: every copy as its manifest says.
        auto expectBackupKept = [&] {
            EXPECT_EQ(mendline::BackupRoot::readState(waiting), mendline::BackupState::Erasing);
            EXPECT_FALSE(fs::exists(waiting / "recovered"));
            const auto manifest = mendline::RunFolder(waiting).manifest(nullptr);
            ASSERT_TRUE(manifest);
            EXPECT_EQ(manifest->fileCount(), 6u);
            for (const auto* m : manifest->files())
                EXPECT_EQ(mendline::fileSha256(mendline::RunFolder(waiting).copyOf(*m), nullptr), m->sha256) << m->path;
        };

        SimDrive twin("mend-unmarked-twin-" + std::to_string(n), "SN0042", temp / "twin");
        fs::path twinsOwn;
        {
            OnPort on(*this, twin, "sim-hub-1:3");
            operatorSays(true);
            const auto r = mendline::runRecovery(parts);
            EXPECT_EQ(r.outcome, Outcome::Done) << r.message;
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_FALSE(asked[0].waitsForMarked);
            EXPECT_NE(mendline::driveInDoubtQuestion(asked[0])
                          .find("the back-up stays until removed by hand, and waits for no drive once its files are back"),
                      std::string::npos)
                << mendline::driveInDoubtQuestion(asked[0]);
            EXPECT_NE(r.message.find("that back-up waits for no drive any more, as its recovery marked none, and is kept "
                                     "until removed by hand"),
                      std::string::npos)
                << r.message;
            twinsOwn = r.backupFolder;
        }
        expectHolds(twin, temp / "check-twin", {temp / "source", temp / "twin"});
        EXPECT_TRUE(root->pending().empty());
        expectBackupKept();
        std::string listed;
        for (const auto& b : mendline::listBackups(*root)) listed += b.text(root->path()) + "\n";
        for (const std::string& part :
             {"Back-up " + waiting.filename().string() + " (6 files, erasing) of " + records[0].device.describe(),
              "on the operator's word went onto the drive with " + records[0].device.describe() + " (" +
                  twinsOwn.filename().string() + "): waits for no drive, kept until removed by hand"})
            EXPECT_NE(listed.find(part), std::string::npos) << part << " in " << listed;

        // The twin again: nothing waits for it, and nobody is asked.
        {
            OnPort on(*this, twin, "sim-hub-1:3");
            operatorSays(false);
            const auto r = mendline::runRecovery(parts);
            EXPECT_EQ(r.outcome, Outcome::Done) << r.message;
            EXPECT_TRUE(asked.empty());
        }
        expectHolds(twin, temp / "check-twin-again", {temp / "source", temp / "twin"});
        expectBackupKept();

        // The drive itself, back: nothing can be saved of it, and the question names the back-up kept.
        const auto questions = unreadableDriveBackAnsweredNo();
        ASSERT_EQ(questions.size(), 1u);
        EXPECT_NE(std::find(questions[0].kept.begin(), questions[0].kept.end(), waiting), questions[0].kept.end());
        expectBackupKept();
    }
}

// The same Yes cut short: stopped as its write-back begins, or its drive pulled at the 3rd write.
// Its own records are the twin's: the back-up still belongs to the drive its recovery marked,
// which gets its files without a question; the twin, started again, is known by the marks of its
// own recovery and finishes without a question too; whichever comes first.
TEST_F(OperatorWord, YesCutShortTakesNothingFromTheDriveItsRecoveryMarked) {
    const struct {
        const char* name;
        bool pulled;       // else stopped as the write-back begins
        bool markedFirst;  // the drive its recovery marked comes back before the twin
    } cases[] = {
        {"stopped, the marked drive first", false, true},
        {"pulled, the marked drive first", true, true},
        {"stopped, the twin first", false, false},
        {"pulled, the twin first", true, false},
    };
    writeTwinTree(temp / "twin");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase("cut-" + std::to_string(++n));
        backToTheDrive();
        pulledAtTheThirdWrite(*this);
        const auto records = restart();
        ASSERT_EQ(records.size(), 1u);
        const fs::path waiting = root->path() / records[0].folder;
        const std::string marks = fileText(waiting / "recovered");

        SimDrive twin("mend-twin-" + std::to_string(n), "SN0042", temp / "twin");
        auto startTwin = [&](bool answer, const std::function<bool(RunStep)>& progress) {
            OnPort on(*this, twin, "sim-hub-1:6");
            parts.progress = progress;
            operatorSays(answer);
            auto r = mendline::runRecovery(parts);
            parts.progress = nullptr;
            return r;
        };
        const auto cut = startTwin(true, [&](RunStep s) {
            if (s == RunStep::Recovered && c.pulled) pullAtTheThirdWrite(*twin.device);
            return c.pulled || s != RunStep::Recovered;
        });
        EXPECT_EQ(cut.outcome, c.pulled ? Outcome::RestoreFailed : Outcome::Abandoned) << cut.message;
        twin.device->clearFaults();
        if (!twin.device->plugged()) twin.device->plug();
        EXPECT_EQ(fileText(waiting / "recovered"), marks);
        ASSERT_EQ(root->pending().size(), 1u);
        std::string listed;
        for (const auto& b : mendline::listBackups(*root)) listed += b.text() + "\n";
        EXPECT_NE(listed.find("on the operator's word wait in"), std::string::npos) << listed;

        auto theTwin = [&] {
            const auto r = startTwin(false, nullptr);
            EXPECT_EQ(r.outcome, Outcome::Done) << r.message;
            EXPECT_NE(r.message.find(c.markedFirst ? "let go since" : "stay for the drive its recovery marked"),
                      std::string::npos)
                << r.message;
            EXPECT_TRUE(asked.empty());
            expectHolds(twin, temp / "check-twin", {temp / "source", temp / "twin"});
        };
        if (c.markedFirst) {
            theDriveGetsItsFilesUnasked();
            theTwin();
        } else {
            theTwin();
            theDriveGetsItsFilesUnasked();
        }
        EXPECT_TRUE(root->pending().empty());
        EXPECT_FALSE(fs::exists(waiting));
    }
}

// A Yes on the drive itself (a file written on it since its back-up's run was killed) cut short
// once its erase may have begun, before its recovery marked the drive: nothing tells the drive
// from another, and the file written since is kept only in that Yes run's folder. Back on its
// port or another, left blank or unreadable by the erase cut short or as it was, the drive is
// asked about what that Yes was putting back, the waiting files and what it held (after the
// waiting record, which the first question names beside it): No touches nothing, Yes puts them
// all back. Started again once the waiting back-up's record is gone, it is asked about them too.
// The waiting back-up stays as it was, listed with the drive its files went onto; its record goes
// once they are back.
TEST_F(OperatorWord, YesCutShortBeforeItsMarksIsAskedAboutWithWhatTheDriveHeld) {
    const struct {
        const char* name;
        void (*leave)(sim::SimDevice&);
        bool recordGone;  // the waiting back-up's record removed by hand before the drive comes back
        const char* port = "sim-hub-1:3";  // where the drive comes back
    } cases[] = {
        {"blank", kNothingToSave[0].leave, false},
        {"unreadable", kNothingToSave[1].leave, false},
        {"as it was", [](sim::SimDevice&) {}, false},
        {"unreadable, the waiting record gone", kNothingToSave[1].leave, true},
        {"blank, on another port", kNothingToSave[0].leave, false, "sim-hub-1:6"},
        {"unreadable, the waiting record gone, on another port", kNothingToSave[1].leave, true, "sim-hub-1:6"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase("cut-unmarked-" + std::to_string(++n), true);
        backToTheDrive();
        killedAt(*this, RunStep::Held);
        const auto records = restart();
        ASSERT_EQ(records.size(), 1u);
        const fs::path waiting = root->path() / records[0].folder;
        writeOnDrive(*this, "new note.txt", "written on the drive after the kill\n");

        operatorSays(true);
        parts.progress = [](RunStep s) { return s != RunStep::Held; };
        ASSERT_EQ(mendline::runRecovery(parts).outcome, Outcome::Abandoned);
        ASSERT_EQ(asked.size(), 1u);
        fs::path yesRun;
        for (const auto& f : root->runFolders())
            if (f != waiting) yesRun = f;
        ASSERT_FALSE(yesRun.empty());
        std::string listed;
        for (const auto& b : mendline::listBackups(*root)) listed += b.text(root->path()) + "\n";
        // What the drive held and what goes back, each file once: the six saved and the one written since.
        EXPECT_NE(listed.find(yesRun.filename().string() + " (7 files, erasing), cut short before that drive was marked"),
                  std::string::npos)
            << listed;
        c.leave(*drive->device);
        restart();
        identity->port = c.port;
        if (c.recordGone) {
            ASSERT_TRUE(root->clearPending(records[0].device, nullptr));
        }

        // The volume as the store holds it, where the store answers reads at all.
        auto volume = [&](const char* scratch) {
            const bool readable = drive->device->withLock([](sim::SimDevice& d) { return d.storeFormatted(); });
            return readable ? volumeDigest(*drive->device, temp / scratch) : std::string("unreadable");
        };
        // While the waiting record is there the drive is asked about it first, the question
        // naming that Yes too; No asks about the Yes.
        const std::size_t ofYes = c.recordGone ? 0 : 1;
        const int runs = step->runs;
        const std::string before = volume("before.img");
        operatorSays(false);
        auto r = mendline::runRecovery(parts);
        EXPECT_EQ(r.outcome, Outcome::Refused) << r.message;
        ASSERT_EQ(asked.size(), ofYes + 1);
        if (!c.recordGone) {
            EXPECT_EQ(asked[0].backup, waiting);
            ASSERT_TRUE(asked[0].orCutShort);
            EXPECT_EQ(asked[0].orCutShort->backup, yesRun);
        }
        EXPECT_EQ(asked[ofYes].backup, yesRun);
        EXPECT_EQ(asked[ofYes].takenFrom, waiting);
        EXPECT_EQ(asked[ofYes].takenFromWaits, !c.recordGone);
        EXPECT_FALSE(asked[ofYes].orCutShort);
        EXPECT_NE(mendline::driveInDoubtQuestion(asked[ofYes]).find("cut short"), std::string::npos);
        EXPECT_EQ(step->runs, runs);
        EXPECT_EQ(volume("after.img"), before);

        operatorAnswers(c.recordGone ? std::vector<bool>{true} : std::vector<bool>{false, true});
        r = mendline::runRecovery(parts);
        EXPECT_EQ(r.outcome, Outcome::Done) << r.message;
        EXPECT_NE(r.message.find("restored 7 of 7 files"), std::string::npos) << r.message;
        EXPECT_NE(r.message.find("beside what it held, which is kept in " + yesRun.string()), std::string::npos)
            << r.message;
        expectDriveHoldsSource();  // with the file written since
        EXPECT_TRUE(root->pending().empty());  // the waiting one's recovery marked no drive
        EXPECT_TRUE(fs::exists(waiting / "files"));
        EXPECT_EQ(mendline::BackupRoot::readState(yesRun), mendline::BackupState::Restored);
        listed.clear();
        for (const auto& b : mendline::listBackups(*root)) listed += b.text(root->path()) + "\n";
        EXPECT_NE(listed.find("went onto the drive with " + device().describe() + " (" + yesRun.filename().string() + ")"),
                  std::string::npos)
            << listed;
    }
}

// A Yes whose files are all written back but cannot be read back for the check, the back-up
// disk full: the end says what stays, that run having no pending restore of its own, and the
// drive's next start completes the check unasked, and then lets go of the waiting record.
TEST_F(OperatorWord, YesOnAFullBackupDiskIsCheckedAtTheDrivesNextStart) {
    killedAt(*this, RunStep::Held);
    ASSERT_EQ(restart().size(), 1u);
    mendline_test::leaveUnreadable(*drive->device);
    operatorSays(true);
    parts.progress = [this](RunStep s) {
        if (s == RunStep::Restored) {
            faulty->afterRead = [](const fs::path& to) { fs::resize_file(to, fs::file_size(to) / 2); };
            root->freeSpace = [](const fs::path&) { return std::optional<std::uint64_t>(4096); };
        }
        return true;
    };
    auto r = mendline::runRecovery(parts);
    EXPECT_EQ(r.outcome, Outcome::RestoreFailed) << r.message;
    for (const char* part : {"All 6 files were written to the drive, but only",
                             "The run's records stay; starting the drive again completes the check"})
        EXPECT_NE(r.message.find(part), std::string::npos) << part << " in " << r.message;
    EXPECT_EQ(r.message.find("pending restore"), std::string::npos) << r.message;

    restart();
    operatorSays(false);
    r = mendline::runRecovery(parts);
    EXPECT_EQ(r.outcome, Outcome::Done) << r.message;
    EXPECT_TRUE(asked.empty());
    expectDriveHoldsSource();
    // Its files back and checked, the waiting restore, whose recovery marked no drive, waits for none.
    EXPECT_TRUE(root->pending().empty());
}

// Killed as the engine began (nothing erased), the drive then changed. A file written since: on
// Yes every saved file and that one come back, and the end is OK. A saved file rewritten since:
// the saved one goes back, the drive's own cannot stand beside it, so the end is no OK and names
// it with where it is kept. What the drive held is kept in a back-up of its own.
TEST_F(OperatorWord, DriveChangedAfterAKillGetsItsOwnFilesBackBesideTheSavedOnes) {
    const struct {
        const char* name;
        const char* path;
        bool leftOff;
    } cases[] = {
        {"a file written since", "new note.txt", false},
        {"a saved file rewritten since", "readme.txt", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase("changed-" + std::to_string(++n), true);
        killedAt(*this, RunStep::Held);
        ASSERT_EQ(restart().size(), 1u);
        const std::string saved = fileText(temp / "source" / "readme.txt");
        const std::string own = "written on the drive after the kill\n";
        writeOnDrive(*this, c.path, own);
        operatorSays(true);
        const auto r = mendline::runRecovery(parts);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].ownEntries, 1u);
        EXPECT_NE(mendline::driveInDoubtQuestion(asked[0]).find("(1 file or folder not in that back-up as it holds it)"),
                  std::string::npos)
            << mendline::driveInDoubtQuestion(asked[0]);
        if (!c.leftOff) {
            EXPECT_EQ(r.outcome, Outcome::Done) << r.message;
            EXPECT_NE(r.message.find("restored 7 of 7 files"), std::string::npos) << r.message;
            expectDriveHoldsSource();  // with the file written since
        } else {
            EXPECT_EQ(r.outcome, Outcome::RestoreFailed) << r.message;
            EXPECT_NE(r.message.find("Restored 6 of 6 files, but 1 of the drive's own could not go back"),
                      std::string::npos)
                << r.message;
            // The saved bytes are on the drive, the drive's own where the end says.
            std::ofstream(temp / "source" / "readme.txt", std::ios::trunc) << saved;
            expectDriveHoldsSource();
            std::string listed;
            for (const auto& b : mendline::listBackups(*root)) listed += b.text() + "\n";
            EXPECT_NE(listed.find("back on that drive but for 1 left off"), std::string::npos) << listed;
            const auto kept = r.message.find("readme.txt (kept in ");
            ASSERT_NE(kept, std::string::npos) << r.message;
            const auto from = kept + std::string("readme.txt (kept in ").size();
            EXPECT_EQ(fileText(r.message.substr(from, r.message.find(')', from) - from)), own);
        }
        // The waiting back-up stays, its record answered; what the drive held is kept beside it.
        EXPECT_TRUE(root->pending().empty());
        EXPECT_EQ(mendline::listBackups(*root).size(), 2u);
    }
}

// No restore waits for the drive, and nothing of it can be saved: its store answers no read, or
// it holds nothing a reader could take for a volume. A back-up of its serial is kept. Unanswered
// or No, nothing is touched; the question says nothing can be saved and names the back-up. Yes
// recovers it, empty; the back-up stays as it was.
TEST_F(OperatorWord, UnreadableDriveWithoutARecordIsTheOperatorsToRecover) {
    int n = 0;
    for (const auto& c : kNothingToSave) {
        SCOPED_TRACE(c.name);
        freshCase("unreadable-" + std::to_string(++n));
        const mendline::RecoveryOptions keep{true};
        ASSERT_EQ(mendline::runRecovery(parts, keep).outcome, Outcome::Done);
        ASSERT_TRUE(root->pending().empty());
        const auto kept = root->runFolders();
        ASSERT_EQ(kept.size(), 1u);
        c.leave(*drive->device);

        std::vector<mendline::UnreadableDrive> questions;
        for (const std::optional<bool> answer : {std::optional<bool>{}, std::optional<bool>{false}}) {
            questions.clear();
            parts.allowUnreadable = nullptr;
            if (answer)
                parts.allowUnreadable = [&](const mendline::UnreadableDrive& d) {
                    questions.push_back(d);
                    return *answer;
                };
            const auto r = mendline::runRecovery(parts);
            EXPECT_EQ(r.outcome, Outcome::Refused) << r.message;
            EXPECT_NE(r.message.find("nothing was touched"), std::string::npos) << r.message;
            EXPECT_NE(r.message.find(kept[0].string()), std::string::npos) << r.message;
            EXPECT_EQ(step->runs, 1);
        }
        ASSERT_EQ(questions.size(), 1u);
        EXPECT_NE(questions[0].why.find(c.why), std::string::npos) << questions[0].why;
        ASSERT_EQ(questions[0].kept.size(), 1u);
        EXPECT_EQ(questions[0].kept[0], kept[0]);
        const std::string question = mendline::unreadableDriveQuestion(questions[0]);
        for (const std::string& part : {std::string("Nothing can be saved"), kept[0].string(), std::string("Yes erases it")})
            EXPECT_NE(question.find(part), std::string::npos) << part << " in " << question;

        parts.allowUnreadable = [](const mendline::UnreadableDrive&) { return true; };
        const auto r = mendline::runRecovery(parts);
        parts.allowUnreadable = nullptr;
        EXPECT_EQ(r.outcome, Outcome::Done) << r.message;
        EXPECT_NE(r.message.find("restored 0 of 0 files"), std::string::npos) << r.message;
        EXPECT_EQ(step->runs, 2);
        fs::create_directories(temp / "nothing");
        expectHolds(*drive, temp / "check-empty", {temp / "nothing"});
        // The kept back-up is as it was: every copy as its manifest says, nothing added.
        EXPECT_EQ(root->runFolders(), kept);
        const auto manifest = mendline::RunFolder(kept[0]).manifest(nullptr);
        ASSERT_TRUE(manifest);
        for (const auto* m : manifest->files())
            EXPECT_EQ(mendline::fileSha256(mendline::RunFolder(kept[0]).copyOf(*m), nullptr), m->sha256) << m->path;
    }
}

}  // namespace
