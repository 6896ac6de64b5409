// The back-up disk refusing a record of the run once the drive is recovered: the run ends red
// before the write-back, the files kept. Once the drive carries its marks the drive's next start
// finishes the restore without asking anyone and without a second erase; refused before it does,
// the end says that the next start asks the operator.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mendline/backup_root.h"
#include "recovery_fixture.h"

namespace {

using namespace recovery_test;

// Gives the drive's settings block the flash part name `part`.
void setPart(sim::SimDevice& drive, const std::string& part) {
    drive.withLock([&](sim::SimDevice& d) {
        auto page = *d.persistent().blob("UBLOCK_PAGE1");
        std::fill(page.begin() + 388, page.begin() + 420, 0);
        std::copy(part.begin(), part.end(), page.begin() + 388);
        d.persistent().setBlob("UBLOCK_PAGE1", page);
        return true;
    });
}

// The card engine's recovery, after which the drive's settings block names another flash part.
class NewPartStep : public mendline::IRecoveryStep {
public:
    explicit NewPartStep(SimRecoveryStep& inner) : m_inner(inner) {}
    bool ready(std::string* error) override { return m_inner.ready(error); }
    bool recover(std::string* error) override {
        if (!m_inner.recover(error)) return false;
        setPart(*m_inner.device, "CVNEWPART-64G");
        return true;
    }

private:
    SimRecoveryStep& m_inner;
};

TEST_F(Recovery, RecordTheBackupDiskRefusesEndsTheRunBeforeTheWriteBack) {
    const struct {
        const char* what;
        RunStep at;  // the obstacle is made once the run reports this step
        std::function<fs::path(Recovery&)> record;
        const char* said;
    } cases[] = {
        {"the pending record with what the recovery made", RunStep::Held,
         [](Recovery& t) { return t.root->path() / "pending" / (t.device().fileKey() + ".pending"); }, "pending"},
        {"the state that the drive is recovered", RunStep::Held,
         [](Recovery& t) { return t.root->runFolders().at(0) / "state"; }, "state"},
        {"the state that the write-back began", RunStep::Recovered,
         [](Recovery& t) { return t.root->runFolders().at(0) / "state"; }, "state"},
    };
    const auto newPart = std::make_unique<NewPartStep>(*step);
    parts.step = newPart.get();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        freshCase(std::string("refused-") + std::to_string(&c - cases));
        setPart(*drive->device, "CVOLDPART-64G");
        RefusedWrites refused;
        parts.progress = [&](RunStep s) {
            if (s == c.at) refused.refuse(c.record(*this));
            return true;
        };
        const auto r = mendline::runRecovery(parts);
        EXPECT_EQ(r.outcome, Outcome::RestoreFailed) << r.message;
        EXPECT_NE(r.message.find("Nothing was written to the"), std::string::npos) << r.message;
        EXPECT_NE(r.message.find(c.said), std::string::npos) << r.message;
        EXPECT_NE(r.message.find("The files are kept in " + root->runFolders().at(0).string()), std::string::npos)
            << r.message;
        EXPECT_EQ(root->pending().size(), 1u);
        expectNoFileLost();
        // Nothing went onto the recovered drive.
        const fs::path out = temp / ("after-" + std::to_string(&c - cases));
        ASSERT_TRUE(drive->extract(out));
        EXPECT_TRUE(fs::is_empty(out));

        // The disk takes records again: the next start finishes the restore on the drive its
        // recovery marked, whatever part name it holds now, with no question and no second erase.
        refused.lift();
        ASSERT_EQ(restart().size(), 1u);
        parts.step = newPart.get();
        operatorSays(false);
        const auto last = mendline::runRecovery(parts);
        EXPECT_EQ(last.outcome, Outcome::Done) << last.message;
        EXPECT_TRUE(asked.empty());
        EXPECT_EQ(step->runs, 1);
        expectDriveHoldsSource();
        EXPECT_TRUE(root->pending().empty());
    }
}

// The back-up disk refusing the record of what the recovery made, before the drive is marked:
// nothing ties the recovered drive to its files, and the end says what its next start does. That
// start asks the operator (No touches nothing); Yes puts the files back, and the restore, which
// no drive can ever be shown to be its own, waits for none any more: the drive started again is
// asked nothing, and the back-up stays, listed, until removed by hand.
TEST_F(Recovery, RecoveredRecordTheBackupDiskRefusesLeavesTheDriveToTheOperator) {
    RefusedWrites refused;
    parts.progress = [&](RunStep s) {
        if (s == RunStep::Held) refused.refuse(root->runFolders().at(0) / "recovered");
        return true;
    };
    const auto r = mendline::runRecovery(parts);
    EXPECT_EQ(r.outcome, Outcome::RestoreFailed) << r.message;
    for (const std::string& part :
         {std::string("Nothing was written to the recovered drive"), "The files are kept in " + root->runFolders().at(0).string(),
          std::string("the drive could not be marked as theirs, so its next start asks whether it is that drive (an "
                      "unattended run refuses it), and Yes puts them back onto it")})
        EXPECT_NE(r.message.find(part), std::string::npos) << part << " in " << r.message;
    EXPECT_EQ(r.message.find("go back when the drive is started again"), std::string::npos) << r.message;
    refused.lift();

    const auto records = restart();
    ASSERT_EQ(records.size(), 1u);
    const fs::path waiting = root->path() / records[0].folder;
    operatorSays(false);
    EXPECT_EQ(mendline::runRecovery(parts).outcome, Outcome::Refused);
    EXPECT_EQ(asked.size(), 1u);
    operatorSays(true);
    const auto yes = mendline::runRecovery(parts);
    EXPECT_EQ(yes.outcome, Outcome::Done) << yes.message;
    EXPECT_NE(yes.message.find("that back-up waits for no drive any more"), std::string::npos) << yes.message;
    expectDriveHoldsSource();
    EXPECT_TRUE(root->pending().empty());

    operatorSays(false);
    EXPECT_EQ(mendline::runRecovery(parts).outcome, Outcome::Done);
    EXPECT_TRUE(asked.empty());
    expectDriveHoldsSource();
    std::string listed;
    for (const auto& b : mendline::listBackups(*root))
        if (b.folder == waiting) listed = b.text(root->path());
    EXPECT_NE(listed.find("waits for no drive, kept until removed by hand"), std::string::npos) << listed;
}

// A drive never erased that changed since its back-up is backed up anew, but only once that
// back-up's state and record say it waits for no drive: a back-up disk that refuses either ends
// the run with nothing erased and the record kept, and the next start goes on as if it had not.
TEST_F(Recovery, RecordsTheBackupDiskRefusesBeforeAFreshBackupEraseNothing) {
    const struct {
        const char* what;
        std::function<void(Recovery&, const fs::path& earlier, RefusedWrites&)> refuse;
        std::function<void(Recovery&, const fs::path& earlier)> lift;
    } cases[] = {
        {"the state that the back-up is verified",
         [](Recovery&, const fs::path& earlier, RefusedWrites& r) { r.refuse(earlier / "state"); }, nullptr},
        // A folder stands where the record is: nothing, root or not, removes it as a file.
        {"the removal of its pending restore",
         [](Recovery& t, const fs::path&, RefusedWrites&) {
             const fs::path record = t.root->path() / "pending" / (t.device().fileKey() + ".pending");
             fs::rename(record, record.string() + ".aside");
             fs::create_directories(record / "in-the-way");
         },
         [](Recovery& t, const fs::path&) {
             const fs::path record = t.root->path() / "pending" / (t.device().fileKey() + ".pending");
             fs::remove_all(record);
             fs::rename(record.string() + ".aside", record);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        freshCase(std::string("unrecorded-") + std::to_string(&c - cases), true);
        killedAt(*this, RunStep::PendingRecorded);
        const auto pending = restart();
        ASSERT_EQ(pending.size(), 1u);
        const fs::path earlier = root->path() / pending[0].folder;
        writeOnDrive(*this, "late.txt", "written after the back-up\n");
        const std::string before = volumeDigest(*drive->device, temp / "before.img");
        RefusedWrites refused;
        bool done = false;
        faulty->afterRead = [&](const fs::path&) {
            if (!std::exchange(done, true)) c.refuse(*this, earlier, refused);
        };
        const auto r = mendline::runRecovery(parts);
        EXPECT_TRUE(done);
        EXPECT_EQ(r.outcome, Outcome::BackupFailed) << r.message;
        for (const std::string& part : {std::string("Nothing was erased: cannot "), "stays in " + earlier.string()})
            EXPECT_NE(r.message.find(part), std::string::npos) << part << " in " << r.message;
        EXPECT_EQ(step->runs, 0);
        EXPECT_EQ(volumeDigest(*drive->device, temp / "after.img"), before);
        EXPECT_EQ(root->runFolders(), std::vector<fs::path>{earlier});

        refused.lift();
        if (c.lift) c.lift(*this, earlier);
        ASSERT_EQ(restart().size(), 1u);
        const auto again = mendline::runRecovery(parts);
        EXPECT_EQ(again.outcome, Outcome::Done) << again.message;
        EXPECT_NE(again.message.find("stays in " + earlier.string()), std::string::npos) << again.message;
        expectDriveHoldsSource();
        EXPECT_TRUE(root->pending().empty());
    }
}

}  // namespace
