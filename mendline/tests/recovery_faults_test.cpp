// Under every fault of the table, and a crash of the program at each step, each file is
// afterwards either on the drive or in a verified back-up, and the next start completes.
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
    // A Yes lets go of the record of a back-up whose recovery marked no drive, once the files are back.
    EXPECT_TRUE(root->pending().empty());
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
