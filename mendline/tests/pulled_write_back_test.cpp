// A drive pulled during its write-back: the end says how many files went onto the drive and that
// they could not be read back, never that none was restored as if none were written; the files
// stay kept with the restore pending, and the drive's next start completes it.
#include <gtest/gtest.h>

#include <string>

#include "recovery_fixture.h"

namespace {

using namespace recovery_test;

TEST_F(Recovery, DrivePulledDuringItsWriteBackSaysWhatWasWritten) {
    const struct {
        const char* what;
        std::function<void(Recovery&)> arm;
        std::size_t written;
        const char* said;
    } cases[] = {
        {"once every file is written",
         [](Recovery& t) {
             t.parts.progress = [&t](RunStep s) {
                 if (s == RunStep::Restored) t.drive->device->unplug();
                 return true;
             };
         },
         6, "All 6 files were written to the drive, but none could be read back: "},
        {"before the third file",
         [](Recovery& t) {
             t.faulty->faultOp = FaultyMounts::Op::Write;
             t.faulty->faultAt = 2;
             t.faulty->fault = [&t] {
                 t.drive->device->unplug();
                 return true;  // the write goes on and finds the drive gone
             };
         },
         2, "2 of 6 files were written to the drive ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        freshCase(std::string("pulled-") + std::to_string(&c - cases));
        parts.progress = nullptr;
        faulty->faultAt = -1;
        c.arm(*this);
        const auto r = mendline::runRecovery(parts);
        EXPECT_EQ(r.outcome, Outcome::RestoreFailed) << r.message;
        EXPECT_NE(r.message.find(c.said), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find("restored 0"), std::string::npos) << r.message;
        EXPECT_NE(r.message.find("The files are kept in " + root->runFolders().at(0).string()), std::string::npos)
            << r.message;
        EXPECT_EQ(r.written, c.written);
        EXPECT_EQ(r.restored, 0u);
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
