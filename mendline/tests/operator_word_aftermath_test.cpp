// What a Yes leaves for the next drive and the next person: a drive back on the port its record
// names is asked about that record before a Yes on another drive of its serial that was cut
// short, a drive back on the port of a Yes cut short about that Yes before a record of another
// port, and each goes onto it only on a Yes to a question naming its drive; what the start-up
// list leaves to be removed by hand holds no file kept nowhere else; a Yes repeated keeps no
// second copy of the files kept already.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mendline/file_digest.h"
#include "operator_word_fixture.h"
#include "platform/tests/as_other_user.h"

namespace {

using namespace recovery_test;
constexpr auto npos = std::string::npos;

// What the files and folders under `root` take on the disk, each once however many names it has.
std::uintmax_t diskUse(const fs::path& root) {
    std::set<std::pair<dev_t, ino_t>> seen;
    std::uintmax_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) == 0 && seen.insert({st.st_dev, st.st_ino}).second)
            bytes += std::uintmax_t(st.st_blocks) * 512;
    }
    return bytes;
}

std::uintmax_t bytesOfFiles(const fs::path& tree) {
    std::uintmax_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(tree))
        if (e.is_regular_file()) bytes += e.file_size();
    return bytes;
}

// The drive was killed at its erase's end (its store answers no read). A twin of its serial with
// files of its own, answered Yes on another port, is cut short once its erase may have begun and
// left blank: what it held is kept in that Yes run's folder alone. The drive itself, back on the
// port its record names, may be either: the first question names its record and that Yes, the
// second that Yes with the twin's drive. No to both touches nothing; Yes to its record gives it
// its own files alone, and the twin, back, still gets its own and the waiting ones; Yes to the
// Yes gives it the twin's files too, on the question that names the twin's drive.
TEST_F(OperatorWord, DriveBackOnItsPortIsAskedAboutItsRecordBeforeATwinsYesCutShort) {
    const struct {
        const char* name;
        std::vector<bool> answers;
        Outcome outcome;
    } cases[] = {
        {"No to both", {false, false}, Outcome::Refused},
        {"Yes to its record", {true}, Outcome::Done},
        {"Yes to the twin's write-back", {false, true}, Outcome::Done},
    };
    writeTwinTree(temp / "twin");
    const std::string twinsPort = "sim-hub-1:6";
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase("record-or-cut-" + std::to_string(++n));
        const auto record = waitingAfterAnEraseCutShort();
        const fs::path waiting = root->path() / record.folder;

        SimDrive twin("mend-cut-twin-" + std::to_string(n), "SN0042", temp / "twin");
        fs::path yesRun;
        {
            OnPort on(*this, twin, twinsPort);
            operatorSays(true);
            parts.progress = [](RunStep s) { return s != RunStep::Held; };
            ASSERT_EQ(mendline::runRecovery(parts).outcome, Outcome::Abandoned);
            for (const auto& f : root->runFolders())
                if (f != waiting) yesRun = f;
        }
        ASSERT_FALSE(yesRun.empty());
        kNothingToSave[0].leave(*twin.device);

        backToTheDrive();
        ASSERT_EQ(device().portPath, record.device.portPath);
        const int runs = step->runs;
        operatorAnswers(c.answers);
        const auto r = mendline::runRecovery(parts);
        EXPECT_EQ(r.outcome, c.outcome) << r.message;
        ASSERT_EQ(asked.size(), c.answers.size());
        EXPECT_EQ(asked[0].backup, waiting);
        ASSERT_TRUE(asked[0].orCutShort);
        EXPECT_EQ(asked[0].orCutShort->backup, yesRun);
        EXPECT_EQ(asked[0].orCutShort->drive.portPath, twinsPort);
        const std::string first = mendline::driveInDoubtQuestion(asked[0]);
        for (const std::string& part : {"whose files wait in " + waiting.string(), "waits in " + yesRun.string(),
                                        "port " + twinsPort, std::string("No asks whether it is the drive")})
            EXPECT_NE(first.find(part), npos) << part << " in " << first;
        if (asked.size() > 1) {
            EXPECT_EQ(asked[1].backup, yesRun);
            EXPECT_EQ(asked[1].recorded.portPath, twinsPort);
            EXPECT_FALSE(asked[1].orCutShort);
        }
        if (c.outcome == Outcome::Refused) {
            EXPECT_EQ(step->runs, runs);
            for (const auto& folder : {waiting, yesRun})
                EXPECT_NE(r.message.find(folder.string()), npos) << folder << " in " << r.message;
            EXPECT_EQ(root->pending().size(), 1u);
            EXPECT_EQ(mendline::BackupRoot::readState(yesRun), mendline::BackupState::Erasing);
            continue;
        }
        if (c.answers.size() > 1) {
            expectHolds(*drive, temp / "check-drive", {temp / "source", temp / "twin"});
            continue;
        }
        expectDriveHoldsSource();
        // The twin's own files still wait in its Yes run; the twin, back on its port, is asked
        // about that Yes first and takes them up.
        {
            OnPort on(*this, twin, twinsPort);
            operatorAnswers({true});
            const auto again = mendline::runRecovery(parts);
            EXPECT_EQ(again.outcome, Outcome::Done) << again.message;
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0].backup, yesRun);
        }
        expectHolds(twin, temp / "check-twin", {temp / "source", temp / "twin"});
        expectDriveHoldsSource();
    }
}

// Twins of the drive's serial, each with files of its own, answered Yes on ports of their own and
// cut short once their erase may have begun, all left blank: any of those Yes runs, or the record
// made for the drive's own port, could be what a blank drive of that serial is asked about. Each
// twin, back on its port, is asked first about the Yes that was for the drive on that port (the
// older one included), the record named beside it while it waits: No to both touches nothing and
// names both folders; No asks about the record, and Yes to that ends OK naming where the twin's
// own files wait (the record, whose recovery marked no drive, then waits for none); Yes gives it
// its own files with the waiting ones, never another twin's.
TEST_F(OperatorWord, TwinBackOnItsPortIsAskedAboutItsOwnYesCutShort) {
    const auto record = waitingAfterAnEraseCutShort();
    const fs::path waiting = root->path() / record.folder;
    struct Twin {
        std::vector<bool> answers;
        Outcome outcome;
        std::string port;
        fs::path tree;
        std::unique_ptr<SimDrive> drive;
        fs::path yesRun;
        bool recordWaits = true;  // when this twin comes back
    };
    std::vector<Twin> twins;
    twins.push_back({{false, false}, Outcome::Refused, {}, {}, {}, {}});
    twins.push_back({{false, true}, Outcome::Done, {}, {}, {}, {}});
    twins.push_back({{true}, Outcome::Done, {}, {}, {}, {}, false});
    for (std::size_t n = 0; n < twins.size(); ++n) {
        const fs::path tree = temp / ("twin-" + std::to_string(n));
        writeTwinTree(tree);
        std::ofstream(tree / ("only-twin-" + std::to_string(n) + ".txt")) << "twin " << n << "'s own\n";
        twins[n].port = "sim-hub-1:" + std::to_string(5 + n);
        twins[n].tree = tree;
        twins[n].drive = std::make_unique<SimDrive>("mend-own-cut-twin-" + std::to_string(n), "SN0042", tree);
    }
    for (auto& t : twins) {
        const auto before = root->runFolders();
        OnPort on(*this, *t.drive, t.port);
        operatorAnswers({true});
        parts.progress = [](RunStep s) { return s != RunStep::Held; };
        ASSERT_EQ(mendline::runRecovery(parts).outcome, Outcome::Abandoned);
        for (const auto& f : root->runFolders())
            if (std::find(before.begin(), before.end(), f) == before.end()) t.yesRun = f;
        ASSERT_FALSE(t.yesRun.empty());
        kNothingToSave[0].leave(*t.drive->device);
    }
    parts.progress = nullptr;
    for (auto& t : twins) {
        SCOPED_TRACE(t.port);
        OnPort on(*this, *t.drive, t.port);
        const int runs = on.step.runs;
        operatorAnswers(t.answers);
        const auto r = mendline::runRecovery(parts);
        EXPECT_EQ(r.outcome, t.outcome) << r.message;
        ASSERT_EQ(asked.size(), t.answers.size());
        EXPECT_EQ(asked[0].backup, t.yesRun);
        EXPECT_EQ(asked[0].recorded.portPath, t.port);
        EXPECT_FALSE(asked[0].orCutShort);
        const std::string first = mendline::driveInDoubtQuestion(asked[0]);
        EXPECT_NE(first.find("port " + t.port + ") onto which a write-back on the operator's word was cut short"), npos)
            << first;
        EXPECT_NE(first.find("waits in " + t.yesRun.string()), npos) << first;
        if (t.recordWaits) {
            ASSERT_TRUE(asked[0].orRecorded);
            EXPECT_EQ(asked[0].orRecorded->backup, waiting);
            for (const std::string& part : {std::string("It may also be the drive ("), "whose files wait in " + waiting.string(),
                                            "No asks whether it is the drive whose files wait in " + waiting.string()})
                EXPECT_NE(first.find(part), npos) << part << " in " << first;
        } else {
            EXPECT_FALSE(asked[0].orRecorded);
        }
        if (asked.size() > 1) {
            EXPECT_EQ(asked[1].backup, waiting);
            EXPECT_FALSE(asked[1].orCutShort);
            EXPECT_FALSE(asked[1].orRecorded);
        }
        if (t.outcome == Outcome::Refused) {
            EXPECT_EQ(on.step.runs, runs);
            for (const auto& folder : {waiting, t.yesRun})
                EXPECT_NE(r.message.find(folder.string()), npos) << folder << " in " << r.message;
            EXPECT_EQ(mendline::BackupRoot::readState(t.yesRun), mendline::BackupState::Erasing);
            continue;
        }
        if (t.answers.size() == 1) {
            expectHolds(*t.drive, temp / "check-twin", {temp / "source", t.tree});
            EXPECT_EQ(r.message.find("was cut short"), npos) << r.message;
            continue;
        }
        // The record's files alone; the twin's own (3 files) wait where the end says.
        expectHolds(*t.drive, temp / "check-twin", {temp / "source"});
        EXPECT_NE(r.message.find("UFD recovery is OK"), npos) << r.message;
        EXPECT_NE(r.message.find("what the drive on port " + t.port +
                                 " held when a write-back on the operator's word onto it was cut short (3 files) waits in " +
                                 t.yesRun.string()),
                  npos)
            << r.message;
        EXPECT_EQ(mendline::BackupRoot::readState(t.yesRun), mendline::BackupState::Erasing);
    }
    expectNoFileLost();
}

// A run whose recovery's marks are in its records but never reached the drive (the drive refused
// them) marked no drive: no drive comes back with them. The drive itself, asked, is not told that
// the back-up stays for the drive its recovery marked; on Yes it gets its files, the end says the
// back-up waits for no drive any more, and the list names the drive they went onto. A twin of its
// serial started afterwards is asked nothing about that back-up.
TEST_F(OperatorWord, MarksThatNeverReachedTheDriveMarkNoDrive) {
    faulty->refuseMarks = true;
    const auto first = mendline::runRecovery(parts);
    ASSERT_EQ(first.outcome, Outcome::RestoreFailed) << first.message;
    EXPECT_NE(first.message.find("cannot be marked"), npos) << first.message;
    EXPECT_NE(first.message.find("its next start asks whether it is that drive"), npos) << first.message;
    const auto records = restart();
    ASSERT_EQ(records.size(), 1u);
    const fs::path waiting = root->path() / records[0].folder;
    ASSERT_TRUE(mendline::RunFolder(waiting).recovered());

    backToTheDrive();
    operatorSays(true);
    const auto r = mendline::runRecovery(parts);
    EXPECT_EQ(r.outcome, Outcome::Done) << r.message;
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_FALSE(asked[0].waitsForMarked);
    EXPECT_EQ(mendline::driveInDoubtQuestion(asked[0]).find("the drive its recovery marked"), npos);
    EXPECT_NE(r.message.find("that back-up waits for no drive any more, as its recovery marked none"), npos)
        << r.message;
    expectDriveHoldsSource();
    EXPECT_TRUE(root->pending().empty());
    std::set<std::string> ports;
    for (const auto& b : mendline::listBackups(*root))
        if (b.folder == waiting)
            for (const auto& t : b.takenOnWord) ports.insert(t.drive.portPath);
    EXPECT_EQ(ports, (std::set<std::string>{"sim-hub-1:3"}));

    writeTwinTree(temp / "twin");
    SimDrive twin("mend-unmarked-twin", "SN0042", temp / "twin");
    OnPort on(*this, twin, "sim-hub-1:6");
    operatorSays(false);
    EXPECT_EQ(mendline::runRecovery(parts).outcome, Outcome::Done);
    EXPECT_TRUE(asked.empty());
    expectHolds(twin, temp / "check-twin", {temp / "twin"});
}

// A Yes run lets go of nothing before the drive is shown to hold what went back: erased by another
// program once the files were back and checked, it ends short of OK, its records staying as a Yes
// cut short; the next start asks about it and a Yes puts the files back.
TEST_F(OperatorWord, AYesRunLetsGoOfNothingBeforeTheDriveIsShownToHoldWhatWentBack) {
    waitingAfterAnEraseCutShort();
    restart();
    operatorSays(true);
    fs::create_directories(temp / "nothing");
    parts.progress = [&](RunStep s) {
        if (s == RunStep::RecordCleared) mendline_test::fillDrive(*drive->device, "SN0042", temp / "nothing");
        return true;
    };
    const auto r = mendline::runRecovery(parts);
    ASSERT_EQ(r.outcome, Outcome::RestoreFailed) << r.message;
    EXPECT_NE(r.message.find("before the run could let go of their back-up, the drive no longer holds them"), npos)
        << r.message;
    EXPECT_NE(r.message.find("the run's records stay"), npos) << r.message;
    EXPECT_EQ(mendline::RunFolder(r.backupFolder).state(), mendline::BackupState::Restoring);
    expectEveryBackupListed();
    expectNoFileLost();

    restart();
    operatorSays(true);
    const auto again = mendline::runRecovery(parts);
    EXPECT_EQ(again.outcome, Outcome::Done) << again.message;
    EXPECT_EQ(asked.size(), 1u);
    expectDriveHoldsSource();
    expectNoFileLost();
}

// Where the waiting back-up's recovery marked no drive, it goes by hand once its files are where
// they belong: its folder and the folders of the Yes runs its line names, but none it says holds
// files kept nowhere else. The drive, killed as its engine began, its readme.txt rewritten since,
// is answered Yes: the saved files go back, its own readme.txt cannot stand beside the saved one
// and the run ends short of OK, that file kept in the Yes run's folder alone; the back-up waits
// for no drive any more. The list keeps that Yes run out of what may be removed, on the back-up's
// line and on its own; removing the rest loses nothing: the drive holds the saved files, and its
// own readme.txt is in the folder kept.
TEST_F(OperatorWord, WhatTheListLeavesToRemoveHoldsNoFileKeptNowhereElse) {
    killedAt(*this, RunStep::Held);
    const auto records = restart();
    ASSERT_EQ(records.size(), 1u);
    const fs::path waiting = root->path() / records[0].folder;
    const std::string saved = fileText(temp / "source" / "readme.txt");
    const std::string ownReadme = "the drive's readme, rewritten after the kill\n";
    writeOnDrive(*this, "readme.txt", ownReadme);

    operatorSays(true);
    const auto r = mendline::runRecovery(parts);
    EXPECT_EQ(r.outcome, Outcome::RestoreFailed) << r.message;
    EXPECT_NE(r.message.find("1 of the drive's own could not go back"), npos) << r.message;
    const fs::path keptAlone = r.backupFolder;
    ASSERT_FALSE(keptAlone.empty());
    EXPECT_TRUE(root->pending().empty());

    std::optional<mendline::BackupSummary> line;
    for (const auto& b : mendline::listBackups(*root))
        if (b.folder == waiting) line = b;
    ASSERT_TRUE(line);
    ASSERT_EQ(line->takenOnWord.size(), 1u);
    const std::string text = line->text(root->path());
    for (const std::string& part :
         {"(" + keptAlone.filename().string() + ", which alone holds 1 file of that drive: not to be removed)",
          std::string("waits for no drive, kept until removed by hand")})
        EXPECT_NE(text.find(part), npos) << part << " in " << text;
    const std::string list = startUpList();
    EXPECT_NE(list.find(keptAlone.filename().string() + " (6 files, restored)"), npos) << list;
    EXPECT_NE(list.find("but for 1 left off, kept in this folder alone: not to be removed"), npos) << list;

    // What the README has removed by hand.
    fs::remove_all(waiting);
    for (const auto& t : line->takenOnWord)
        if (t.leftOff == 0) fs::remove_all(t.folder);
    EXPECT_TRUE(fs::exists(keptAlone));

    // The drive holds the saved readme.txt; its own is in the folder kept.
    std::ofstream(temp / "source" / "readme.txt", std::ios::trunc) << saved;
    expectDriveHoldsSource();
    const mendline::RunFolder kept(keptAlone);
    const auto left = kept.leftOff();
    ASSERT_TRUE(left);
    ASSERT_EQ(left->fileCount(), 1u);
    EXPECT_EQ(fileText(kept.copyOf(left->entries[0])), ownReadme);
    EXPECT_NE(startUpList().find("kept in this folder alone: not to be removed"), npos) << startUpList();
}

// A twin answered Yes again and again while the back-up waits (for the drive its recovery marked)
// holds the waiting files and its own each time; each later Yes links what it holds to the copies kept already. Three Yes runs grow the
// back-up root by less than a quarter of the drive's files after the first; each time the twin ends
// with every file, and every copy kept reads back as its manifest says.
TEST_F(OperatorWord, RepeatedYesKeepsNoSecondCopyOfTheFilesKeptAlready) {
    fat_test::writePatternFile(temp / "source" / "docs" / "scan of the year.tif", 3 << 20, 11);
    mendline_test::fillDrive(*drive->device, "SN0042", temp / "source");
    waitingForTheDriveItsRecoveryMarked();
    writeTwinTree(temp / "twin");
    SimDrive twin("mend-repeated-twin", "SN0042", temp / "twin");

    std::vector<std::uintmax_t> use;
    for (int yes = 0; yes < 3; ++yes) {
        SCOPED_TRACE(yes);
        OnPort on(*this, twin, "sim-hub-1:6");
        operatorSays(true);
        const auto r = mendline::runRecovery(parts);
        EXPECT_EQ(r.outcome, Outcome::Done) << r.message;
        ASSERT_EQ(asked.size(), 1u);
        expectHolds(twin, temp / "check-twin", {temp / "source", temp / "twin"});
        use.push_back(diskUse(root->path()));
    }
    const std::uintmax_t driveFiles = bytesOfFiles(temp / "source");
    EXPECT_LT(use[2] - use[0], driveFiles / 4) << "the back-up root grew from " << use[0] << " to " << use[2]
                                                << " bytes; the drive's files are " << driveFiles;
    for (const auto& folder : root->runFolders()) {
        const mendline::RunFolder f(folder);
        const auto manifest = f.manifest(nullptr);
        ASSERT_TRUE(manifest) << folder;
        for (const auto* m : manifest->files())
            EXPECT_EQ(mendline::fileSha256(f.copyOf(*m), nullptr), m->sha256) << folder << " " << m->path;
    }
    expectNoFileLost();

    // A kept copy that no longer reads as saved is not linked: the twin's file is copied from it.
    // (The Yes runs' copies of it are one file under their names.)
    for (const auto& folder : root->runFolders())
        if (fs::exists(folder / "files" / "v0" / "minutes.txt")) {
            std::fstream copy(folder / "files" / "v0" / "minutes.txt", std::ios::in | std::ios::out | std::ios::binary);
            copy.write("THE", 3);
            break;
        }
    OnPort on(*this, twin, "sim-hub-1:6");
    operatorSays(true);
    const auto r = mendline::runRecovery(parts);
    EXPECT_EQ(r.outcome, Outcome::Done) << r.message;
    expectHolds(twin, temp / "check-twin", {temp / "source", temp / "twin"});
    const mendline::RunFolder last(r.backupFolder);
    const auto manifest = last.manifest(nullptr);
    ASSERT_TRUE(manifest);
    bool found = false;
    for (const auto* m : manifest->files()) {
        if (m->path != "minutes.txt") continue;
        found = true;
        EXPECT_EQ(mendline::fileSha256(last.copyOf(*m), nullptr), m->sha256);
        EXPECT_EQ(fs::hard_link_count(last.copyOf(*m)), 1u);
    }
    EXPECT_TRUE(found);
}

// A Yes links its copies to those kept already, so a kept copy may be every folder's at once:
// none can be written, not even by its owner, and the folders holding them still go, by their
// owner (as the program removes them) and by another member of the group once the station's
// group set-up (chgrp -R, chmod -R g+rwX) has been run again over the back-up root.
TEST_F(OperatorWord, KeptCopiesCannotBeWrittenAndTheirFoldersStillGo) {
    waitingForTheDriveItsRecoveryMarked();
    writeTwinTree(temp / "twin");
    SimDrive twin("mend-read-only-twin", "SN0042", temp / "twin");
    for (int yes = 0; yes < 2; ++yes) {  // the second saves what the first put back: links
        OnPort on(*this, twin, "sim-hub-1:6");
        operatorSays(true);
        ASSERT_EQ(mendline::runRecovery(parts).outcome, Outcome::Done);
    }
    std::vector<fs::path> copies;
    bool linked = false;
    for (const auto& e : fs::recursive_directory_iterator(root->path())) {
        const auto under = e.path().lexically_relative(root->path()).string();
        if (!e.is_regular_file() || under.find("/files/") == npos) continue;
        copies.push_back(e.path());
        linked = linked || fs::hard_link_count(e.path()) > 1;
        EXPECT_EQ(e.status().permissions() & (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write),
                  fs::perms::none)
            << e.path();
    }
    ASSERT_FALSE(copies.empty());
    EXPECT_TRUE(linked);
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the users of a group";

    constexpr gid_t kGroup = 60120;
    const platform::test_support::OtherUser owner{60121, kGroup, 077}, member{60122, kGroup, 077};
    ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
    auto chownAll = [&](uid_t uid) {
        ::chown(root->path().c_str(), uid, kGroup);
        for (const auto& e : fs::recursive_directory_iterator(root->path())) ::lchown(e.path().c_str(), uid, kGroup);
    };
    chownAll(owner.uid);
    // Not even its owner writes a kept copy.
    EXPECT_EQ(platform::test_support::runAs(owner,
                                            [&] {
                                                const int fd = ::open(copies[0].c_str(), O_WRONLY);
                                                return fd < 0 && errno == EACCES ? 0 : 1;
                                            }),
              0);
    const auto folders = root->runFolders();
    ASSERT_GE(folders.size(), 2u);
    auto removes = [&](const fs::path& folder) {
        return [folder] {
            mendline::RunFolder(folder).remove();
            return fs::exists(folder) ? 1 : 0;
        };
    };
    EXPECT_EQ(platform::test_support::runAs(owner, removes(folders[0])), 0);
    // The group set-up run again over the back-up root: another member removes what the owner made.
    chownAll(owner.uid);
    for (const auto& e : fs::recursive_directory_iterator(root->path())) {
        const auto mode = e.status().permissions();
        fs::permissions(e.path(), e.is_directory() ? mode | fs::perms::group_all | fs::perms::set_gid
                                                   : mode | fs::perms::group_read | fs::perms::group_write);
    }
    fs::permissions(root->path(), fs::perms::owner_all | fs::perms::group_all | fs::perms::set_gid);
    EXPECT_EQ(platform::test_support::runAs(member, removes(folders[1])), 0);
}

}  // namespace
