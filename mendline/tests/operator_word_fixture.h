#pragma once
// The fixture of the tests of drives taken on the operator's word: other drives of the waiting
// back-up's serial put on a port, what a drive holds checked against the trees it should hold,
// the drive itself brought back, and the operator's answers.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mendline/recovery_flow.h"
#include "mendline/run_folder.h"
#include "mendline_test_support.h"
#include "recovery_fixture.h"

namespace recovery_test {

// Another drive on a port: the run pointed at it, with its own mount service and engine step.
struct OnPort {
    OnPort(Recovery& t, SimDrive& drive, const std::string& port) : mounts(drive.device), step(drive.device) {
        t.parts.mounts = &mounts;
        t.parts.step = &step;
        t.identity->devicePath = drive.path();
        t.identity->port = port;
    }
    mendline::SimMountService mounts;
    SimRecoveryStep step;
};

// A tree of its own for another drive of the batch, in `folder`.
inline void writeTwinTree(const fs::path& folder) {
    fs::create_directories(folder);
    std::ofstream(folder / "minutes.txt") << "the twin's own file\n";
    fat_test::writePatternFile(folder / "scan.pdf", 70000, 9);
}

// Whether `drive` holds the files of every folder of `trees` and nothing else.
inline void expectHolds(SimDrive& drive, const fs::path& scratch, const std::vector<fs::path>& trees) {
    const fs::path expected = scratch / "expected", out = scratch / "out";
    fs::remove_all(scratch);
    fs::create_directories(expected);
    for (const auto& tree : trees)
        fs::copy(tree, expected, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    ASSERT_TRUE(drive.extract(out));
    std::string why;
    EXPECT_TRUE(fat_test::sameTree(expected, out, &why)) << why;
}

inline std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A drive of which nothing can be saved, as an erase cut short leaves it, and what it is said of it.
struct NothingToSave {
    const char* name;
    void (*leave)(sim::SimDevice&);
    const char* why;
};
inline const NothingToSave kNothingToSave[] = {
    {"it is blank",
     [](sim::SimDevice& d) { d.withLock([](sim::SimDevice& s) { return s.store().reset(s.store().capacity()); }); },
     "holds no volume"},
    {"its store answers no read", mendline_test::leaveUnreadable, "cannot be read"},
};

class OperatorWord : public Recovery {
protected:
    // The run of the drive itself again, on its own port.
    void backToTheDrive() {
        restart();
        parts.step = step.get();
    }
    // The drive itself, back, is known by the marks of its recovery: every file comes back, and
    // nobody is asked.
    void theDriveGetsItsFilesUnasked() {
        backToTheDrive();
        operatorSays(false);
        const auto r = mendline::runRecovery(parts);
        EXPECT_EQ(r.outcome, Outcome::Done) << r.message;
        EXPECT_TRUE(asked.empty());
        expectDriveHoldsSource();
    }
    // The drive killed once its erase may have begun and left unreadable, as an erase cut short
    // leaves it: its back-up and record wait. The record.
    mendline::PendingRestore waitingAfterAnEraseCutShort() {
        backToTheDrive();
        killedAt(*this, RunStep::Held);
        const auto records = restart();
        EXPECT_EQ(records.size(), 1u);
        mendline_test::leaveUnreadable(*drive->device);
        return records.at(0);
    }
    // The drive pulled during its write-back, its recovery having marked it: its back-up waits
    // for it whatever the operator answers about another drive.
    void waitingForTheDriveItsRecoveryMarked() {
        backToTheDrive();
        pulledAtTheThirdWrite(*this);
        EXPECT_EQ(restart().size(), 1u);
    }
    // The drive itself, back, of which nothing can be saved and for which nothing waits, answered
    // No: refused, nothing touched. The questions it was asked.
    std::vector<mendline::UnreadableDrive> unreadableDriveBackAnsweredNo() {
        backToTheDrive();
        std::vector<mendline::UnreadableDrive> questions;
        parts.allowUnreadable = [&](const mendline::UnreadableDrive& d) {
            questions.push_back(d);
            return false;
        };
        EXPECT_EQ(mendline::runRecovery(parts).outcome, Outcome::Refused);
        parts.allowUnreadable = nullptr;
        return questions;
    }
    // The operator's answers to the questions of one run, in turn; a question beyond them is
    // answered No.
    void operatorAnswers(std::vector<bool> answers) {
        asked.clear();
        parts.allowDriveInDoubt = [this, answers](const mendline::DriveInDoubt& d) {
            asked.push_back(d);
            return asked.size() <= answers.size() && answers[asked.size() - 1];
        };
    }
    // Every line of the start-up list, each ending in a line break.
    std::string startUpList() const {
        std::string text;
        for (const auto& b : mendline::listBackups(*root)) text += b.text(root->path()) + "\n";
        return text;
    }
};

}  // namespace recovery_test
