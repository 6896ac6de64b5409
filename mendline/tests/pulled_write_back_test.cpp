// A drive pulled during its write-back: the end counts only what was read back from the drive
// (what went into the volume's copy may never have reached it), says that the drive left and that
// the files wait for it; the restore stays pending, and the drive's next start completes it.
#include <gtest/gtest.h>

#include <string>

#include "recovery_fixture.h"

namespace {

using namespace recovery_test;

TEST_F(Recovery, DrivePulledDuringItsWriteBackCountsOnlyWhatWasReadBack) {
    const struct {
        const char* what;
        std::function<void(Recovery&)> arm;
        const char* said;  // of what was read back
    } cases[] = {
        {"once every file is on the drive",
         [](Recovery& t) {
             t.parts.progress = [&t](RunStep s) {
                 if (s == RunStep::Restored) t.drive->device->unplug();
                 return true;
             };
         },
         "none of the 6 files could be read back from it"},
        {"as the files are read back",
         [](Recovery& t) {
             t.parts.progress = [&t](RunStep s) {
                 if (s != RunStep::Restored) return true;
                 t.faulty->faultOp = FaultyMounts::Op::Read;
                 t.faulty->faultAt = t.faulty->calls[int(FaultyMounts::Op::Read)] + 2;
                 t.faulty->fault = [&t] {
                     t.drive->device->unplug();
                     return true;
                 };
                 return true;
             };
         },
         "only 2 of the 6 files were read back from it as saved"},
        {"while the files go to the drive",  // some of them reach it
         [](Recovery& t) {
             t.parts.progress = [&t](RunStep s) {
                 if (s == RunStep::Recovered) pullAtTheThirdWrite(*t.drive->device);
                 return true;
             };
         },
         "none of the 6 files could be read back from it"},
        {"before the third file is written",
         [](Recovery& t) {
             t.faulty->faultOp = FaultyMounts::Op::Write;
             t.faulty->faultAt = 2;
             t.faulty->fault = [&t] {
                 t.drive->device->unplug();
                 return true;  // the write goes on and finds the drive gone
             };
         },
         "none of the 6 files could be read back from it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        freshCase(std::string("pulled-") + std::to_string(&c - cases));
        parts.progress = nullptr;
        faulty->faultAt = -1;
        faulty->calls[0] = faulty->calls[1] = 0;
        c.arm(*this);
        const auto r = mendline::runRecovery(parts);
        EXPECT_EQ(r.outcome, Outcome::RestoreFailed) << r.message;
        EXPECT_TRUE(r.driveLeft);
        for (const std::string& part :
             {std::string("The drive was removed during its write-back: ") + c.said + "; its restore waits for it",
              "The files are kept in " + root->runFolders().at(0).string()})
            EXPECT_NE(r.message.find(part), std::string::npos) << part << " in " << r.message;
        EXPECT_EQ(r.message.find("written to the drive"), std::string::npos) << r.message;
        expectNoFileLost();

        // Plugged in again: the restore that waits puts every file back.
        ASSERT_EQ(restart().size(), 1u);
        const auto last = mendline::runRecovery(parts);
        EXPECT_EQ(last.outcome, Outcome::Done) << last.message;
        expectDriveHoldsSource();
        EXPECT_TRUE(root->pending().empty());
    }
}

}  // namespace
