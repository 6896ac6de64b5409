// A drive's recovery through the recovery program's slot on a simulated drive: the slot stays
// busy (refusing eject and start) until every file is back, shows the stages and the end, and
// a file that cannot be saved stops the run before the erase unless the operator says yes twice.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "base/faultbook_texts.h"
#include "base/utilities.h"
#include "frame/drive_claim.h"
#include "frame_test_support.h"
#include "mendline/recovery_flow.h"
#include "mendline/sim_mount_service.h"
#include "mendline_test_support.h"

namespace {

namespace fs = std::filesystem;
using mendline_test::FaultyMounts;
using mendline_test::SimRecoveryStep;
using mendline_test::WatchedMounts;

// Counts the erases the runs made.
struct CountingStep : SimRecoveryStep {
    CountingStep(std::shared_ptr<sim::SimDevice> device, Mode mode, int& erases)
        : SimRecoveryStep(std::move(device), mode), erases(erases) {}
    bool recover(std::string* error) override {
        ++erases;
        return SimRecoveryStep::recover(error);
    }
    int& erases;
};

// A run of another program on the drive (the claim is the slot's, whatever its flow does): it
// holds the drive until the test lets it go.
class HeldRunFlow : public IRunFlow {
public:
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false, open = false;
    };
    explicit HeldRunFlow(std::shared_ptr<Gate> gate) : m_gate(std::move(gate)) {}
    void prepare(TSlotRun&, TUsbSlot&) override {}
    TCallOutcome call(TSlotRun& run, TUsbSlot&) override {
        std::unique_lock lock(m_gate->mutex);
        m_gate->entered = true;
        m_gate->changed.notify_all();
        m_gate->changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_gate->open; });
        lock.unlock();
        TUsbSlot::progressCallback(&run.wrapper, run.rangeHigh, nullptr);
        return TCallOutcome::Called;
    }
    bool endsRun(const TSlotRun& run, int value) const override { return value == run.rangeHigh; }
    void showProgress(TSlotRun&, TUsbSlot&, int) override {}
    void finish(TSlotRun&, TUsbSlot&) override {}
    bool isProductionRun() const override { return false; }

private:
    std::shared_ptr<Gate> m_gate;
};

class RecoverySlot : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("LC_ALL", "C.UTF-8", 1);
        mendline_test::writeSampleTree(temp / "source");
        path = folder.addDevice("mend01", mendline_test::driveProfile());
        drive = folder.device("mend01").shared_from_this();
        mendline_test::fillDrive(*drive, "SN0042", temp / "source");
        settings->backupRoot = temp / "backups";
        settings->mountPause = [] {};
        settings->mounts = [this](const std::string&, std::string*) -> std::unique_ptr<mendline::IMountService> {
            auto mounts = std::make_unique<WatchedMounts>(drive);
            mounts->faulty.faultOp = faultOp;
            mounts->faulty.faultAt = faultAt;
            mounts->faulty.fault = fault;
            return mounts;
        };
        settings->step = [this](TSlotRun&) -> std::unique_ptr<mendline::IRecoveryStep> {
            auto step = std::make_unique<CountingStep>(drive, stepMode, steps);
            step->refuse = refuse;
            return step;
        };
        settings->reported = [this](bool, const std::string& text) {
            std::lock_guard lock(reportMutex);
            lastReport = text;
        };
        settings->confirm = [this](const std::string& question) {
            questions.push_back(question);
            const bool yes = answers.size() >= questions.size() && answers[questions.size() - 1];
            return yes;
        };
        slot = frametest::makeSlot(folder, host);
        slot->setFlowChooser(mendline::recoveryFlowChooser(settings));
        slot->setIdentifiedText(mendline::identifiedSlotText);
        slot->setDriveUse(TDriveUse::of("Mendline"));
        ASSERT_TRUE(slot->setDevicePath(path));
    }

    // A slot of another program (`program`) with the same drive, identified.
    std::unique_ptr<TUsbSlot> otherProgramsSlot(const std::string& program) {
        auto other = frametest::makeSlot(folder, otherHost, 1);
        other->setDriveUse(TDriveUse::of(program));
        EXPECT_TRUE(other->setDevicePath(path));
        return other;
    }

    void TearDown() override { slot.reset(); }

    bool run() { return frametest::runToEnd(*slot, host); }

    int serialNumbersLogged() {
        int n = 0;
        for (const auto& line : folder.systemLog()) n += line.find("Get Usb Serial Number") != std::string::npos;
        return n;
    }

    bool driveHoldsSource() {
        const fs::path out = temp / ("drive-" + std::to_string(++checks));
        std::string why;
        return mendline_test::extractDrive(*drive, out) && fat_test::sameTree(temp / "source", out, &why);
    }

    std::size_t runFolders() {
        std::size_t n = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(temp / "backups", ec))
            if (e.path().filename() != "pending") ++n;
        return n;
    }

    fat_test::TempFolder temp{"mendline-slot"};
    frametest::TProgramFolder folder{frametest::Cards::None};
    frametest::TRecordingHost host, otherHost;
    std::string path;
    std::shared_ptr<sim::SimDevice> drive;
    std::shared_ptr<mendline::TRecoverySettings> settings = std::make_shared<mendline::TRecoverySettings>();
    std::unique_ptr<TUsbSlot> slot;
    SimRecoveryStep::Mode stepMode = SimRecoveryStep::Mode::Rebuild;
    bool refuse = false;  // the engine refuses the drive
    int steps = 0;
    FaultyMounts::Op faultOp = FaultyMounts::Op::Read;
    int faultAt = -1;
    std::function<bool()> fault;
    std::vector<bool> answers;
    std::vector<std::string> questions;
    int checks = 0;
    std::mutex reportMutex;
    std::string lastReport;  // the whole of what the last run ended with
};

TEST_F(RecoverySlot, WholeRecoveryPutsEveryFileBackWhileTheSlotStaysBusy) {
    // At the first file written back: the slot is still busy, in its write-back state, and
    // refuses to let go of the drive or to start again.
    struct {
        bool busy = false;
        int state = 0;
        bool ejected = true;
        TStartResult again = TStartResult::Started;
        std::string text;
    } seen;
    faultOp = FaultyMounts::Op::Write;
    faultAt = 0;
    fault = [&] {
        seen.busy = slot->isBusy();
        seen.state = slot->getState();
        seen.ejected = slot->eject();
        seen.again = slot->start();
        seen.text = slot->panel().text();
        return true;
    };
    EXPECT_EQ(slot->panel().text(), "VID: c0f, PID: 6a10 \nSerial No: 0000000000000000000SN0042");
    ASSERT_TRUE(run());
    EXPECT_TRUE(seen.busy);
    EXPECT_EQ(seen.state, mendline::kStateWritingBack);
    EXPECT_FALSE(seen.ejected);
    EXPECT_NE(seen.again, TStartResult::Started);
    EXPECT_NE(seen.text.find("Write data to UFD"), std::string::npos) << seen.text;

    const TSlotPanelState end = slot->panel().snapshot();
    // The drive's own capacity (the scripted engine gave none) and its USB identity.
    const std::uint64_t sectors = drive->withLock([](sim::SimDevice& d) { return d.store().capacity(); });
    char capacity[kTextBufferSize] = {};
    formatSizeText(sectors / 2, capacity);
    EXPECT_EQ(end.text, std::string("UFD recovery is OK \nCapacity: ") + capacity +
                            " \nVID: c0f, PID: 6a10 \nrestored 6 of 6 files");
    EXPECT_EQ(end.barColor, 0x008000u);
    EXPECT_EQ(slot->getState(), TUsbSlot::kFinished);
    EXPECT_TRUE(slot->lastRunPassed());
    EXPECT_EQ(slot->getDevicePath(), path);  // the refused eject left the device in place
    EXPECT_EQ(steps, 1);
    EXPECT_TRUE(driveHoldsSource());
    EXPECT_EQ(runFolders(), 0u);  // the back-up went once every file was back
}

// A drive another program works on is refused, the slot naming that program, its process and
// what to do; nothing of the drive is touched. Once that run has ended the drive is recovered.
TEST_F(RecoverySlot, ADriveAnotherProgramWorksOnIsRefusedNamingItsHolder) {
    const std::string process = ", process " + std::to_string(::getpid());
    for (const auto& [program, doing] : {std::pair{"Pressline", "produced"}, std::pair{"Checkline", "checked"}}) {
        SCOPED_TRACE(program);
        auto gate = std::make_shared<HeldRunFlow::Gate>();
        auto other = otherProgramsSlot(program);
        other->setFlowChooser([gate](const TSlotRun&) { return std::make_unique<HeldRunFlow>(gate); });
        ASSERT_EQ(other->start(), TStartResult::Started);
        {
            std::unique_lock lock(gate->mutex);
            ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(20), [&] { return gate->entered; }));
        }
        EXPECT_EQ(slot->start(), TStartResult::DriveHeld);
        const std::string refused = std::string("mend01 is being ") + doing + " by " + program + process +
                                    "; choose it again once its run has ended";
        EXPECT_EQ(slot->getHeldBy(), refused);
        EXPECT_EQ(slot->panel().text(), std::string("mend01 is being ") + doing + " by " + program + "\nprocess " +
                                            std::to_string(::getpid()) + "\nchoose it again once its run has ended");
        EXPECT_FALSE(slot->isBusy());
        {
            std::lock_guard lock(gate->mutex);
            gate->open = true;
        }
        gate->changed.notify_all();
        ASSERT_TRUE(other->waitIdle(std::chrono::seconds(20)));
    }
    EXPECT_EQ(steps, 0);
    EXPECT_EQ(runFolders(), 0u);
    EXPECT_TRUE(driveHoldsSource());
    ASSERT_TRUE(run());
    EXPECT_TRUE(slot->lastRunPassed()) << slot->panel().text();
    EXPECT_EQ(slot->getHeldBy(), "");
}

// From its back-up to its write-back a recovery holds its drive: another program's start on it
// is refused, naming the recovery and what to do, and nothing of it runs; once the recovery has
// ended the drive is the other program's to start.
TEST_F(RecoverySlot, WhileADriveIsRecoveredOtherProgramsAreRefusedIt) {
    auto pressline = otherProgramsSlot("Pressline");
    auto checkline = otherProgramsSlot("Checkline");
    const std::string refused = "mend01 is being recovered by Mendline, process " + std::to_string(::getpid()) +
                                "; start it again once its run has ended";
    // At the first file read into the back-up, then at the first written back.
    for (const auto& [op, other] : {std::pair{FaultyMounts::Op::Read, pressline.get()},
                                    std::pair{FaultyMounts::Op::Write, checkline.get()}}) {
        SCOPED_TRACE(op == FaultyMounts::Op::Read ? "backing up" : "writing back");
        mendline_test::fillDrive(*drive, "SN0042", temp / "source");
        slot->setDevicePath("");
        ASSERT_TRUE(slot->setDevicePath(path));
        std::optional<TStartResult> started;
        faultOp = op;
        faultAt = 0;
        fault = [&, other = other] {
            started = other->start();
            return true;
        };
        ASSERT_TRUE(run());
        ASSERT_TRUE(slot->lastRunPassed()) << slot->panel().text();
        EXPECT_EQ(started, TStartResult::DriveHeld);
        EXPECT_EQ(other->getHeldBy(), refused);
    }
    EXPECT_EQ(otherHost.started(), 0);

    // Free once the recovery has ended (the other program's own flow runs, and fails here: this
    // program folder has no card library).
    EXPECT_EQ(pressline->start(), TStartResult::Started);
    ASSERT_TRUE(otherHost.waitEnded(1));
    EXPECT_EQ(pressline->getHeldBy(), "");
}

// While the slot backs the files up and while it writes them back, its bar runs: it moves on
// every round with the stage's text over it, though no file is done meanwhile.
TEST_F(RecoverySlot, TheBarRunsThroughTheBackupAndTheWriteBack) {
    const struct {
        FaultyMounts::Op op;
        const char* text;
    } stages[] = {{FaultyMounts::Op::Read, "Backup Copy Data to HD"}, {FaultyMounts::Op::Write, "Write data to UFD"}};
    for (const auto& stage : stages) {
        SCOPED_TRACE(stage.text);
        mendline_test::fillDrive(*drive, "SN0042", temp / "source");
        slot->setDevicePath("");
        ASSERT_TRUE(slot->setDevicePath(path));
        std::vector<TSlotPanelState> seen;
        faultOp = stage.op;
        faultAt = 0;
        fault = [&] {
            // The run waits here; the bar does not.
            for (int i = 0; i < 4; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                seen.push_back(slot->panel().snapshot());
            }
            return true;
        };
        ASSERT_TRUE(run());
        EXPECT_TRUE(slot->lastRunPassed()) << slot->panel().text();
        ASSERT_EQ(seen.size(), 4u);
        std::set<int> positions;
        for (const auto& s : seen) {
            positions.insert(s.pos);
            EXPECT_NE(s.text.find(stage.text), std::string::npos) << s.text;
            EXPECT_EQ(s.barColor, 0x0080FFu);
        }
        EXPECT_GE(positions.size(), 2u) << "the bar stood still";
    }
}

// Only a run that goes on to the recovery uses up a serial number: one refused, or stopped
// before the erase, draws and logs none and leaves the counter where it was.
TEST_F(RecoverySlot, OnlyARunThatRecoversTheDriveDrawsASerialNumber) {
    const struct {
        const char* name;
        bool refused;
        int unreadableFile;  // -1: none
        bool drawn;
    } cases[] = {
        {"refused by the engine", true, -1, false},
        {"back-up failed", false, 1, false},
        {"recovered", false, -1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        refuse = c.refused;
        faultAt = c.unreadableFile;
        fault = [] { return false; };
        const int logged = serialNumbersLogged();
        const std::int32_t counter = folder.config().getVendor()->getUsbSnCurrent();
        ASSERT_TRUE(run());
        EXPECT_EQ(slot->lastRunPassed(), c.drawn) << slot->panel().text();
        EXPECT_EQ(serialNumbersLogged() - logged, c.drawn ? 1 : 0);
        EXPECT_EQ(folder.config().getVendor()->getUsbSnCurrent() - counter, c.drawn ? 1 : 0);
    }
    EXPECT_EQ(steps, 1);
    EXPECT_TRUE(driveHoldsSource());
}

TEST_F(RecoverySlot, FailedRecoveryKeepsTheFilesAndTheNextStartPutsThemBack) {
    stepMode = SimRecoveryStep::Mode::FailAfterErase;
    ASSERT_TRUE(run());
    const std::string failed = slot->panel().text();
    EXPECT_NE(failed.find("UFD recovery fails! Error Code: 7194 \nFiles kept, restore pending"), std::string::npos)
        << failed;
    // Where the files are, and why, is told whole once beside the slot.
    {
        std::lock_guard lock(reportMutex);
        EXPECT_NE(lastReport.find((temp / "backups").string()), std::string::npos) << lastReport;
        EXPECT_NE(lastReport.find("UFD recovery fails! Error Code: 7194\nThe recovery failed: error code 6203"),
                  std::string::npos)
            << lastReport;
    }
    EXPECT_EQ(slot->panel().barColor(), 0x0000FFu);
    EXPECT_EQ(runFolders(), 1u);

    // The failure lets Start run again on the same drive. The erase left it blank, so nothing
    // tells it from another drive of its serial number: the operator is asked, naming the drive
    // and where its files wait; No (the default) touches nothing, Yes puts the saved files back
    // and keeps them and their record (the operator's word is a guess), with the records of the
    // Yes run beside them.
    stepMode = SimRecoveryStep::Mode::Rebuild;
    answers = {false, true};
    ASSERT_TRUE(run());
    EXPECT_NE(slot->panel().text().find("7190 \nNothing was touched"), std::string::npos) << slot->panel().text();
    ASSERT_EQ(questions.size(), 1u);
    for (const std::string& part : {"serial " + std::string(25 - 6, '0') + "SN0042", (temp / "backups").string(),
                                   std::string("holds no volume"), std::string("Yes recovers it")})
        EXPECT_NE(questions[0].find(part), std::string::npos) << part << " in " << questions[0];
    EXPECT_EQ(runFolders(), 1u);
    ASSERT_TRUE(run());
    EXPECT_EQ(questions.size(), 2u);
    EXPECT_NE(slot->panel().text().find("restored 6 of 6 files"), std::string::npos) << slot->panel().text();
    EXPECT_TRUE(driveHoldsSource());
    EXPECT_EQ(runFolders(), 2u);
}

// The drive pulled during its write-back: the slot says shortly that it was removed and how many
// files were read back from it (none), and the system log has the whole end, the folder where the files are kept
// named whole on a line of its own length.
TEST_F(RecoverySlot, DrivePulledDuringItsWriteBackSaysItLeft) {
    faultOp = FaultyMounts::Op::Write;
    faultAt = 2;
    fault = [this] {
        drive->unplug();
        return true;
    };
    ASSERT_TRUE(run());
    EXPECT_NE(slot->panel().text().find("7192 \nDrive removed, 0 of 6 read back, files kept"), std::string::npos)
        << slot->panel().text();
    std::string kept;
    for (const auto& e : fs::directory_iterator(temp / "backups"))
        if (e.path().filename() != "pending") kept = e.path().string();
    bool named = false;
    for (const auto& line : folder.systemLog()) {
        EXPECT_LE(line.size(), 259u) << line;
        named = named || line.find("The files are kept in " + kept + " -- usb:") != std::string::npos;
    }
    EXPECT_TRUE(named) << kept;
}

TEST_F(RecoverySlot, StopDuringTheBackupLeavesTheDriveAsItWas) {
    fault = [&] {
        slot->stop();
        return true;
    };
    faultAt = 0;
    ASSERT_TRUE(run());
    EXPECT_NE(slot->panel().text().find("7193"), std::string::npos) << slot->panel().text();
    EXPECT_EQ(steps, 0);
    EXPECT_TRUE(driveHoldsSource());
}

// A file that cannot be read: the run stops before the erase unless both questions are answered
// yes; then the drive is recovered without that file and the rest comes back.
TEST_F(RecoverySlot, UnsavedFileNeedsTwoYesesBeforeTheErase) {
    struct Case {
        std::vector<bool> answers;
        std::size_t asked;
        bool erased;
    } cases[] = {
        {{false}, 1, false},
        {{true, false}, 2, false},
        {{true, true}, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answers.size());
        mendline_test::fillDrive(*drive, "SN0042", temp / "source");
        // Identified anew: a drive that passed runs again only then.
        slot->setDevicePath("");
        ASSERT_TRUE(slot->setDevicePath(path));
        answers = c.answers;
        questions.clear();
        faultAt = 1;
        fault = [] { return false; };
        steps = 0;
        ASSERT_TRUE(run());
        EXPECT_EQ(questions.size(), c.asked);
        EXPECT_NE(questions[0].find("cannot be saved"), std::string::npos) << questions[0];
        EXPECT_EQ(steps > 0 && slot->lastRunPassed(), c.erased);
        const std::string shown = slot->panel().text();
        if (c.erased) {
            EXPECT_NE(shown.find("restored 5 of 5 files, 1 not saved"), std::string::npos) << shown;
        } else {
            EXPECT_NE(shown.find("7191"), std::string::npos) << shown;
            EXPECT_TRUE(driveHoldsSource());
        }
    }
}

// Each code a recovery ends with of its own has its text in the program folder's table, as the
// engine's codes have.
TEST(RecoveryCodes, EachHasItsTextInTheShippedTable) {
    TFaultbookTexts texts(fs::path(std::getenv("CORVANE_BIN_DIR")) / "texts" / TFaultbookTexts::kFileName);
    ASSERT_TRUE(texts.hasTable());
    for (const std::uint32_t code : {mendline::recovery_error::kRefused, mendline::recovery_error::kBackupFailed,
                                     mendline::recovery_error::kRestoreFailed, mendline::recovery_error::kStopped,
                                     mendline::recovery_error::kRecoveryFailed}) {
        SCOPED_TRACE(code);
        EXPECT_NE(texts.getText(code), TFaultbookTexts::kUnknown);
    }
}

}  // namespace
