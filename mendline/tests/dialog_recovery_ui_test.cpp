// The recovery page offscreen on a simulated line: its controls, no drive chosen for the
// operator, a chosen drive identified on the slot, everything but Stop off and refused while a
// recovery runs, Eject taking only the slot's own drive; and a picture of the page with a
// recovered drive when CORVANE_SHOT names a file.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QRadioButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/usb_device_enumerator.h"
#include "mainwindow/line_tally.h"
#include "mainwindow/line_watch.h"
#include "mainwindow/main_window.h"
#include "mendline/mendline_profile.h"
#include "ui/user_prompts.h"
#include "frame_test_support.h"
#include "frame/drive_claim.h"
#include "frame/tests/held_drive.h"
#include "frame/usb_slot_widget.h"
#include "ui/text_progress.h"
#include "mendline/dialog_recovery.h"
#include "mendline_test_support.h"
#include "platform/runtime_folder.h"
#include "platform/scsi_transport.h"

namespace {

namespace fs = std::filesystem;
using mendline::TDialogRecovery;

// A recovery step that waits at its start until the test opens the gate (bounded).
struct GatedStep : mendline_test::SimRecoveryStep {
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false, open = false;
    };
    GatedStep(std::shared_ptr<sim::SimDevice> device, Gate& gate) : SimRecoveryStep(std::move(device)), gate(gate) {}
    bool recover(std::string* error) override {
        {
            std::unique_lock lock(gate.mutex);
            gate.entered = true;
            gate.changed.notify_all();
            gate.changed.wait_for(lock, std::chrono::seconds(20), [&] { return gate.open; });
        }
        return SimRecoveryStep::recover(error);
    }
    Gate& gate;
};

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

class RecoveryPage : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("LC_ALL", "C.UTF-8", 1);
        mendline_test::writeSampleTree(temp / "source");
        drive = sim::SimDevice::behind(platform::sim_registry::find(frametest::TSimulatedLine::name(0)));
        ASSERT_TRUE(drive);
        mendline_test::fillDrive(*drive, "SN0042", temp / "source");
        auto settings = std::make_shared<mendline::TRecoverySettings>();
        settings->backupRoot = temp / "backups";
        settings->mountPause = [] {};
        settings->mounts = [this](const std::string&, std::string*) -> std::unique_ptr<mendline::IMountService> {
            auto mounts = std::make_unique<mendline_test::WatchedMounts>(drive);
            mounts->faulty.faultAt = readFaultAt;
            mounts->faulty.fault = [] { return false; };
            return mounts;
        };
        settings->confirm = [this](const std::string& question) { return confirm ? confirm(question) : false; };
        settings->step = [this](TSlotRun&) -> std::unique_ptr<mendline::IRecoveryStep> {
            auto step = std::make_unique<GatedStep>(drive, gate);
            step->mode = stepMode;
            return step;
        };
        TDialogRecovery::Services services;
        services.config = &folder.config();
        services.enumerator = &enumerator;
        services.driveName = [](const std::string& path) { return path.substr(4); };
        services.removeDevice = [this](const std::string& path) {
            removed.push_back(path);
            return true;
        };
        services.recovery = settings;
        page = std::make_unique<TDialogRecovery>(services);
        page->rescan();  // as the program window's first scan does
        pageServices = services;
    }

    void TearDown() override {
        {
            std::lock_guard lock(gate.mutex);
            gate.open = true;
        }
        gate.changed.notify_all();
        page.reset();
    }

    bool enabled(int id) const { return page->item(id)->isEnabled(); }

    // The program's window on the page's services, shown; *recovery is its page.
    std::unique_ptr<TMainWindow> programWindow(TDialogRecovery** recovery) {
        TMainWindow::Options options;
        options.showSplash = false;
        options.watchDevices = false;
        options.linkName = "";
        options.askPassword = [this] { return ++passwordsAsked, passwordAccepted; };
        auto owned = std::make_unique<mendline::TRecoveryMainPage>(pageServices);
        *recovery = owned->recovery();
        auto window = std::make_unique<TMainWindow>(mendline::programProfile(), folder.config(), std::move(owned),
                                                    nullptr, options);
        if (!window->initDialog()) return nullptr;
        window->show();
        return window;
    }

    // The program's window in place of the fixture's page, its page in *recovery; null when it
    // does not come up.
    TMainWindow* windowAlone(TDialogRecovery** recovery) {
        page.reset();
        alone = programWindow(recovery);
        return alone.get();
    }

    // The drive at `index` chosen on `on` and identified on the slot's own thread; the page's tick
    // enables the slot's window then.
    ::testing::AssertionResult chosen(TDialogRecovery& on, int index) {
        if (!on.chooseDrive(index)) return ::testing::AssertionFailure() << "the choice was refused";
        if (!on.slot().waitForHandOvers(std::chrono::seconds(20)))
            return ::testing::AssertionFailure() << "the drive was never identified";
        on.OnTimer(TDialogRecovery::kTickTimer);
        if (!on.slot().isIdentified()) return ::testing::AssertionFailure() << "not identified: " << on.slot().panel().text();
        return ::testing::AssertionSuccess();
    }

    // The first drive chosen and started on `on` (the fixture's page when none), up to the engine's step.
    void chooseAndStart(TDialogRecovery* on = nullptr) {
        TDialogRecovery& recovery = on ? *on : *page;
        ASSERT_TRUE(chosen(recovery, 0));
        ASSERT_TRUE(recovery.startAll());
        std::unique_lock lock(gate.mutex);
        ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(20), [&] { return gate.entered; }));
    }

    void finishRun() {
        {
            std::lock_guard lock(gate.mutex);
            gate.open = true;
        }
        gate.changed.notify_all();
        ASSERT_TRUE(page->slot().waitIdle(std::chrono::seconds(30)));
        page->OnTimer(TDialogRecovery::kTickTimer);
        ASSERT_TRUE(waitFor([&] {
            page->slotWidget()->applyPanel();
            return page->slot().panel().text().find("UFD recovery is OK") != std::string::npos;
        })) << page->slot().panel().text() << "\n" << page->runReport();
    }

    fat_test::TempFolder temp{"mendline-page"};
    frametest::TProgramFolder folder{frametest::Cards::None};
    frametest::TSimulatedLine line{folder, 1};
    TUsbDeviceEnumerator enumerator{line.topology()};
    std::shared_ptr<sim::SimDevice> drive;
    GatedStep::Gate gate;
    mendline_test::SimRecoveryStep::Mode stepMode = mendline_test::SimRecoveryStep::Mode::Rebuild;
    int readFaultAt = -1;  // a file of the drive that cannot be read
    std::function<bool(const std::string&)> confirm;
    std::vector<std::string> removed;
    int passwordsAsked = 0;
    bool passwordAccepted = true;
    std::unique_ptr<TDialogRecovery> page;
    TDialogRecovery::Services pageServices;
    std::unique_ptr<TMainWindow> alone;
};

TEST_F(RecoveryPage, ListsTheDrivesAndChoosesNoneForTheOperator) {
    auto* list = page->itemAs<QComboBox>(TDialogRecovery::kDriveList);
    ASSERT_EQ(list->count(), 1);
    EXPECT_EQ(list->itemText(0).toStdString(), "d01");
    EXPECT_EQ(list->currentIndex(), -1);
    EXPECT_TRUE(page->slot().getDevicePath().empty());
    EXPECT_EQ(page->itemText(TDialogRecovery::kStart), "Start");
    EXPECT_EQ(page->itemText(TDialogRecovery::kDriveGroup), "Driver Letter");
    EXPECT_TRUE(page->itemAs<QRadioButton>(TDialogRecovery::kEnglish)->isEnabled());
    EXPECT_FALSE(page->itemAs<QRadioButton>(TDialogRecovery::kSimplifiedChinese)->isEnabled());
    EXPECT_FALSE(page->itemAs<QRadioButton>(TDialogRecovery::kTraditionalChinese)->isEnabled());

    ASSERT_TRUE(chosen(*page, 0));
    EXPECT_EQ(page->slot().getDevicePath(), frametest::TSimulatedLine::path(0));
    EXPECT_TRUE(page->slotWidget()->isEnabled());
    EXPECT_FALSE(page->chooseDrive(1));  // no such entry
}

// The box below the slot says how a drive found is recovered, and it holds: with automatic
// production off a chosen drive waits for Start; with it on, choosing it starts its recovery.
TEST_F(RecoveryPage, TheDrivesFoundSayWhatChoosingOneDoesAndItDoesThat) {
    EXPECT_NE(page->runReport().find("1 drive found: d01. Choose one in the Driver Letter list above; Start then saves "
                                     "its files, recovers it and puts them back."),
              std::string::npos)
        << page->runReport();
    ASSERT_TRUE(chosen(*page, 0));
    EXPECT_FALSE(page->slot().hasDelayedStart());
    EXPECT_FALSE(page->slot().hasRunStarted());

    folder.config().getProduction()->setAutoProduction(1);
    folder.config().getProduction()->setDelay(0);
    line.add(1, 1, 2);
    page->rescan();
    EXPECT_NE(page->runReport().find("2 drives found: d01, d02. Choosing one in the Driver Letter list above starts its "
                                     "recovery (automatic production is on): it saves the drive's files, recovers it "
                                     "and puts them back."),
              std::string::npos)
        << page->runReport();
    ASSERT_TRUE(chosen(*page, 0));
    {
        std::unique_lock lock(gate.mutex);
        ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(20), [&] { return gate.entered; }))
            << "choosing the drive did not start its recovery";
    }
    finishRun();
}

// A drive whose commands wait: choosing it, and scanning it again, return at once, the drive
// still being identified on the slot's thread; once it answers, the slot shows it and the tick
// enables its window.
TEST_F(RecoveryPage, ChoosingOrScanningADriveNeverWaitsForItsIdentification) {
    const std::string name = frametest::TSimulatedLine::name(0);
    const auto plain = platform::sim_registry::findRegistered(name);
    auto gate = std::make_shared<THeldDrive>(plain);
    platform::sim_registry::add(name, gate);
    struct Restore {
        std::function<void()> undo;
        ~Restore() { undo(); }
    } restore{[&] {
        gate->release();
        platform::sim_registry::add(name, plain);
    }};

    ASSERT_TRUE(page->chooseDrive(0));
    EXPECT_TRUE(page->slot().isIdentifying());
    ASSERT_TRUE(gate->waitEntered());
    EXPECT_EQ(page->slot().getDevicePath(), frametest::TSimulatedLine::path(0));
    EXPECT_TRUE(page->rescanSlots());
    EXPECT_TRUE(page->slot().isIdentifying());
    gate->release();
    ASSERT_TRUE(page->slot().waitForHandOvers(std::chrono::seconds(20)));
    page->OnTimer(TDialogRecovery::kTickTimer);
    EXPECT_TRUE(page->slot().isIdentified()) << page->slot().panel().text();
    EXPECT_TRUE(page->slotWidget()->isEnabled());
}

// A drive another program works on is not even identified, let alone started: the slot and the
// box beside it say who holds it and what to do, and the line counts it held; once free, it is
// recovered.
TEST_F(RecoveryPage, ADriveAnotherProgramWorksOnIsRefusedWithItsHolderNamed) {
    TDialogRecovery* recovery = nullptr;
    auto window = programWindow(&recovery);
    ASSERT_TRUE(window && recovery);
    TClaimRefusal refusal;
    auto pressline = TDriveClaim::take(frametest::TSimulatedLine::path(0), TDriveUse::of("Pressline"), &refusal);
    ASSERT_TRUE(pressline) << refusal.text("");
    ASSERT_TRUE(recovery->chooseDrive(0));
    ASSERT_TRUE(recovery->slot().waitForHandOvers(std::chrono::seconds(20)));
    EXPECT_FALSE(recovery->slot().isIdentified());
    EXPECT_FALSE(recovery->startAll());
    const std::string held = "d01 is being produced by Pressline, process " + std::to_string(::getpid()) +
                             "; choose it again once its run has ended";
    recovery->OnTimer(TDialogRecovery::kTickTimer);
    EXPECT_EQ(recovery->slot().panel().text(), "d01 is being produced by Pressline\nprocess " + std::to_string(::getpid()) +
                                                   "\nchoose it again once its run has ended");
    EXPECT_EQ(recovery->runReport(), held);
    const TLineView view = viewLine(window->page().handlerPage());
    EXPECT_EQ(view.held, 1);
    EXPECT_EQ(view.identified, 0);

    pressline.reset();
    chooseAndStart(recovery);
    {
        std::lock_guard lock(gate.mutex);
        gate.open = true;
    }
    gate.changed.notify_all();
    ASSERT_TRUE(recovery->slot().waitIdle(std::chrono::seconds(30)));
    EXPECT_TRUE(recovery->slot().lastRunPassed()) << recovery->slot().panel().text();
}

TEST_F(RecoveryPage, OnlyStopWorksWhileARecoveryRuns) {
    chooseAndStart();
    page->OnTimer(TDialogRecovery::kTickTimer);
    EXPECT_TRUE(page->isBusy());
    for (int id : {TDialogRecovery::kStart, TDialogRecovery::kSetup, TDialogRecovery::kScan, TDialogRecovery::kEject,
                   TDialogRecovery::kDriveList})
        EXPECT_FALSE(enabled(id)) << id;
    EXPECT_TRUE(enabled(TDialogRecovery::kStop));

    // Every way to change, restart or let go of the drive is refused.
    EXPECT_FALSE(page->chooseDrive(0));
    EXPECT_FALSE(page->startAll());
    EXPECT_FALSE(page->rescanSlots());
    EXPECT_FALSE(page->ejectSlot());
    EXPECT_FALSE(page->openSetup());
    // A second drive arrives: the list shows it, the running slot keeps its drive.
    line.add(1, 1, 2);
    page->rescan();
    EXPECT_EQ(page->itemAs<QComboBox>(TDialogRecovery::kDriveList)->count(), 2);
    EXPECT_EQ(page->slot().getDevicePath(), frametest::TSimulatedLine::path(0));
    EXPECT_TRUE(removed.empty());

    finishRun();
    for (int id : {TDialogRecovery::kStart, TDialogRecovery::kSetup, TDialogRecovery::kScan, TDialogRecovery::kEject,
                   TDialogRecovery::kDriveList, TDialogRecovery::kStop})
        EXPECT_TRUE(enabled(id)) << id;
    EXPECT_NE(page->slot().panel().text().find("restored 6 of 6 files"), std::string::npos);
}

TEST_F(RecoveryPage, EjectTakesOnlyTheSlotsOwnDrive) {
    line.add(1, 1, 2);
    page->rescan();
    ASSERT_TRUE(chosen(*page, 0));
    ASSERT_TRUE(page->ejectSlot());
    EXPECT_EQ(removed, std::vector<std::string>{frametest::TSimulatedLine::path(0)});
    EXPECT_TRUE(page->slot().getDevicePath().empty());
    EXPECT_FALSE(page->ejectSlot());  // nothing left to eject
}

// A recovery that failed after the erase: the next program's page lists (and logs) the drive
// whose files wait, with where they are, how many and in what state, and every other back-up
// that holds files; it removes the images a dead run left. Starting the drive (blank after the
// failed recovery, so the operator is asked) puts the files back; a back-up that no restore
// waits for stays, and so does the one put back on the operator's word, which waits for no drive
// any more.
TEST_F(RecoveryPage, NextStartListsEveryBackupAndStartingTheDriveCompletesItsRestore) {
    stepMode = mendline_test::SimRecoveryStep::Mode::FailAfterErase;
    {
        std::lock_guard lock(gate.mutex);
        gate.open = true;
    }
    ASSERT_TRUE(chosen(*page, 0));
    ASSERT_TRUE(page->startAll());
    ASSERT_TRUE(page->slot().waitIdle(std::chrono::seconds(30)));
    page->OnTimer(TDialogRecovery::kTickTimer);
    ASSERT_EQ(page->slot().getErrorCode(), 0x7194u) << page->slot().panel().text();

    // The next program, after a run that died during its back-up and one whose images stayed.
    page.reset();
    const fs::path stray = temp / "backups" / "20260101-000000_hub_SN7_1";
    fs::create_directories(stray / "files" / "v0");
    std::ofstream(stray / "state") << "incomplete\n";
    std::ofstream(stray / "files" / "v0" / "half.txt") << "copied before the end\n";
    const fs::path deadImages = platform::runtimeFolder() / "mendline-volumes-dead01";
    fs::create_directory(deadImages);
    std::ofstream(deadImages / "mount1-volume1.img") << "a dead run's image";
    stepMode = mendline_test::SimRecoveryStep::Mode::Rebuild;
    page = std::make_unique<TDialogRecovery>(pageServices);
    page->rescan();
    EXPECT_FALSE(fs::exists(deadImages));

    const std::string listed = page->backupList();
    const auto lines = [](const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    };
    ASSERT_EQ(lines(listed).size(), 2u) << listed;
    // Each folder by its name under the root that the label above the list names.
    for (const std::string& part : {std::string("SN0042"), std::string("(6 files, erasing)"),
                                    std::string("start that drive"), stray.filename().string() + " (1 file, incomplete)"})
        EXPECT_NE(listed.find(part), std::string::npos) << part << " in " << listed;
    EXPECT_EQ(listed.find((temp / "backups").string()), std::string::npos) << listed;
    EXPECT_EQ(page->itemText(TDialogRecovery::kBackupRoot), "Back-ups in " + (temp / "backups").string() + ":");
    // The log has every entry with its whole path.
    for (const auto& backup : mendline::listBackups(mendline::BackupRoot(temp / "backups"))) {
        bool logged = false;
        for (const auto& line : folder.systemLog()) logged = logged || line.find(backup.text()) != std::string::npos;
        EXPECT_TRUE(logged) << backup.text();
    }

    // The failed recovery left the drive blank: the operator says it is the drive.
    std::vector<std::string> asked;
    confirm = [&](const std::string& question) {
        asked.push_back(question);
        return true;
    };
    ASSERT_TRUE(chosen(*page, 0));
    ASSERT_TRUE(page->startAll());
    ASSERT_TRUE(waitFor([&] { return !asked.empty(); }));  // asked on the page's thread
    EXPECT_NE(asked[0].find("cannot be shown to be the drive"), std::string::npos) << asked[0];
    finishRun();
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_NE(page->slot().panel().text().find("restored 6 of 6 files"), std::string::npos);
    // The page's tick refreshes the list once the run has told the page it ended: the back-up is
    // kept, says where the operator's word put its files, and waits for no drive any more (its
    // recovery marked none).
    EXPECT_TRUE(waitFor([&] {
        page->OnTimer(TDialogRecovery::kTickTimer);
        return page->backupList().find("on the operator's word went onto") != std::string::npos;
    })) << page->backupList();
    EXPECT_EQ(lines(page->backupList()).size(), 2u) << page->backupList();
    EXPECT_NE(page->backupList().find(stray.filename().string()), std::string::npos);
    EXPECT_NE(page->backupList().find("(6 files, erasing) of"), std::string::npos) << page->backupList();
    EXPECT_NE(page->backupList().find("waits for no drive, kept until removed by hand"), std::string::npos)
        << page->backupList();
    EXPECT_TRUE(fs::exists(stray / "files" / "v0" / "half.txt"));
    const fs::path out = temp / "drive";
    std::string why;
    ASSERT_TRUE(mendline_test::extractDrive(*drive, out));
    EXPECT_TRUE(fat_test::sameTree(temp / "source", out, &why)) << why;
}

// The program shuts down while the operator is asked whether to erase a file that could not be
// saved: the open question counts as no, the worker ends before the erase, nothing waits for
// ever, and the late yes changes nothing.
TEST_F(RecoveryPage, ShutDownWithTheQuestionOpenAnswersNo) {
    readFaultAt = 1;
    std::vector<std::string> asked;
    confirm = [&](const std::string& question) {
        asked.push_back(question);
        page->shutDown();
        return true;
    };
    ASSERT_TRUE(chosen(*page, 0));
    ASSERT_TRUE(page->startAll());
    ASSERT_TRUE(waitFor([&] { return !asked.empty(); }));
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].find("cannot be saved"), std::string::npos) << asked[0];
    {
        std::lock_guard lock(gate.mutex);
        EXPECT_FALSE(gate.entered);  // never erased
    }
    page.reset();
    const fs::path out = temp / "drive";
    std::string why;
    ASSERT_TRUE(mendline_test::extractDrive(*drive, out));
    EXPECT_TRUE(fat_test::sameTree(temp / "source", out, &why)) << why;
}

// The program's window: the recovery profile on the shared main window, its Setup button behind
// the settings password, and a close refused while a drive is being recovered. With CORVANE_SHOT
// set, its picture after the recovery.
TEST_F(RecoveryPage, ProgramWindowRefusesToCloseUntilTheFilesAreBack) {
    page.reset();
    ui::TScriptedPrompts prompts;
    TDialogRecovery* recovery = nullptr;
    auto shown = programWindow(&recovery);
    ASSERT_TRUE(shown);
    TMainWindow& window = *shown;
    EXPECT_EQ(window.windowTitle().toStdString(), "Corvane Mendline");

    // Setup asks for the settings password, and the page stays whatever the answer.
    for (bool accepted : {true, false}) {
        passwordAccepted = accepted;
        const int before = passwordsAsked;
        EXPECT_TRUE(recovery->openSetup());
        EXPECT_EQ(passwordsAsked, before + 1);
        EXPECT_EQ(window.getCurrentTab(), 0);
    }

    chooseAndStart(recovery);
    recovery->OnTimer(TDialogRecovery::kTickTimer);
    EXPECT_FALSE(window.OnClose());
    ASSERT_EQ(prompts.questions().size(), 1u);
    EXPECT_NE(prompts.questions()[0].text.find("being recovered"), std::string::npos);

    {
        std::lock_guard lock(gate.mutex);
        gate.open = true;
    }
    gate.changed.notify_all();
    ASSERT_TRUE(recovery->slot().waitIdle(std::chrono::seconds(30)));
    recovery->OnTimer(TDialogRecovery::kTickTimer);
    ASSERT_TRUE(waitFor([&] {
        recovery->slotWidget()->applyPanel();
        return recovery->slot().panel().text().find("UFD recovery is OK") != std::string::npos;
    }));
    EXPECT_TRUE(window.OnClose());
    if (const char* shot = std::getenv("CORVANE_SHOT")) {
        EXPECT_TRUE(window.grab().save(QString::fromUtf8(shot), "PNG"));
    }
    window.shutDown();
}

// What an unattended run says of the line: every drive listed is on it, chosen or not (one not
// chosen is identified there), and a recovery that failed counts as failed, though the slot ends
// it in its finished state.
TEST_F(RecoveryPage, TheLineIsEveryDriveListedAndAFailedRecoveryCountsFailed) {
    page.reset();
    mendline::TRecoveryMainPage main(pageServices);
    main.scanDevices();
    TLineView view = viewLine(main.handlerPage());
    EXPECT_EQ(view.devices, 1);
    EXPECT_EQ(view.identified, 1);
    EXPECT_EQ(view.passed + view.failed + view.running, 0);

    stepMode = mendline_test::SimRecoveryStep::Mode::FailAfterErase;
    {
        std::lock_guard lock(gate.mutex);
        gate.open = true;
    }
    ASSERT_TRUE(chosen(*main.recovery(), 0));
    ASSERT_TRUE(main.recovery()->startAll());
    ASSERT_TRUE(main.recovery()->slot().waitIdle(std::chrono::seconds(30)));
    view = viewLine(main.handlerPage());
    EXPECT_EQ(view.devices, 1);
    EXPECT_EQ(view.failed, 1);
    EXPECT_EQ(view.passed + view.identified + view.notRecognised + view.pulled, 0);
    main.shutDown();
}

// A termination signal during a recovery that has erased the drive: the run goes on until every
// file is back, the program ends then, nothing saved; the engine was not stopped midway.
TEST_F(RecoveryPage, TerminationWaitsUntilTheFilesAreBack) {
    page.reset();
    ui::TScriptedPrompts prompts;
    TDialogRecovery* recovery = nullptr;
    auto shown = programWindow(&recovery);
    ASSERT_TRUE(shown);
    TMainWindow& window = *shown;
    folder.config().getOthers()->setLanguage("cn");
    ASSERT_TRUE(folder.config().isModified());
    chooseAndStart(recovery);
    window.closeUnasked("Ended by SIGTERM");
    for (int i = 0; i < 5; ++i) QApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(prompts.questions().empty());
    {
        std::lock_guard lock(gate.mutex);
        gate.open = true;
    }
    gate.changed.notify_all();
    EXPECT_TRUE(waitFor([&] { return !window.isVisible(); }, std::chrono::seconds(30)));
    EXPECT_EQ(window.closeReason(), "Ended by SIGTERM");
    EXPECT_TRUE(recovery->slot().lastRunPassed()) << recovery->slot().panel().text();
    window.shutDown();
    const fs::path out = temp / "drive";
    std::string why;
    ASSERT_TRUE(mendline_test::extractDrive(*drive, out));
    EXPECT_TRUE(fat_test::sameTree(temp / "source", out, &why)) << why;
    std::ifstream saved(folder.config().getCurrentFile());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}).find("LANGUAGE=cn"), std::string::npos);
}

// A termination signal while a run waits on a question (nothing can be saved from the drive:
// recover it?) and its box is open: the close answers it No, the box goes, and the program ends at
// once, the drive as it was and nothing made of it (no back-up, no pending restore).
TEST_F(RecoveryPage, TerminationWithAQuestionOpenAnswersNoAndEndsAtOnce) {
    ui::TScriptedPrompts prompts;  // any box of the window's own is answered
    TDialogRecovery* recovery = nullptr;
    TMainWindow* shown = windowAlone(&recovery);
    ASSERT_TRUE(shown);
    TMainWindow& window = *shown;
    // Its partition table and its volume's boot sector zeroed: nothing a reader takes for a volume.
    const std::vector<std::uint8_t> zeros(512, 0);
    drive->withLock([&](sim::SimDevice& d) {
        d.store().write(0, 1, zeros.data());
        d.store().write(mendline_test::kVolumeStart, 1, zeros.data());
    });
    const auto storeNow = [&] {
        std::vector<std::uint8_t> bytes(std::size_t(mendline_test::kVolumeStart + 64) * 512);
        drive->withLock([&](sim::SimDevice& d) { d.store().read(0, mendline_test::kVolumeStart + 64, bytes.data()); });
        return bytes;
    };
    const auto before = storeNow();
    std::vector<std::string> asked;
    confirm = [&](const std::string& question) {
        asked.push_back(question);
        // Its box, open until someone answers (a bound, so that a close that does not answer it
        // fails the test instead of hanging it); the signal comes meanwhile.
        QDialog box;
        QTimer::singleShot(15000, &box, &QDialog::reject);
        QTimer::singleShot(0, &window, [&window] { window.closeUnasked("Ended by SIGTERM"); });
        return box.exec() == QDialog::Accepted;
    };
    ASSERT_TRUE(chosen(*recovery, 0));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(recovery->startAll());
    EXPECT_TRUE(waitFor([&] { return !window.isVisible(); }, std::chrono::seconds(10))) << "still open after 10 s";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].find("Nothing can be saved from the drive"), std::string::npos) << asked[0];
    EXPECT_EQ(window.closeReason(), "Ended by SIGTERM");
    window.shutDown();
    {
        std::lock_guard lock(gate.mutex);
        EXPECT_FALSE(gate.entered) << "the drive was recovered";
    }
    EXPECT_TRUE(storeNow() == before) << "the drive changed";
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(temp / "backups", ec))
        EXPECT_FALSE(e.is_regular_file()) << e.path() << " was made";
}

// Every line the slot draws fits across its bar at a readable size, and as many lines as it
// has fit along it.
void expectSlotTextWhole(TUsbSlotWidget& widget) {
    widget.applyPanel();
    const QStringList lines = QString::fromStdString(widget.slot().panel().text()).split('\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    QFont font = widget.bar()->font();
    if (widget.bar()->fontHeight() != 0) font.setPixelSize(widget.bar()->fontHeight());
    const QFontMetrics metrics(font);
    EXPECT_GE(metrics.height(), 11) << "too small to read";
    EXPECT_LE(metrics.height() * int(lines.size()), widget.bar()->height() - 4);
    for (const QString& line : lines)
        EXPECT_LE(metrics.horizontalAdvance(line), widget.bar()->width() - 6) << line.toStdString();
}

// The end of a failed run and of a run that keeps its back-up: the slot says it in lines that
// fit, the page says the whole of it once, with the folder, and the back-up list shows more than
// one entry. With CORVANE_SHOTS_DIR set, a picture of the window for each.
TEST_F(RecoveryPage, EveryTextOfARunsEndIsShownWholeAndOnce) {
    const struct {
        const char* name;
        mendline_test::SimRecoveryStep::Mode mode;
        bool keep;
        const char* slotSays;
        const char* reportSays;
        const char* picture;
    } cases[] = {
        {"failure", mendline_test::SimRecoveryStep::Mode::FailAfterErase, false, "Files kept, restore pending",
         "The recovery failed: error code 6203. The files are kept in ", "mendline_failure.png"},
        {"kept back-up", mendline_test::SimRecoveryStep::Mode::Rebuild, true, "restored 6 of 6 files",
         "UFD recovery is OK, restored 6 of 6 files; the back-up is kept in ", "mendline_kept_backup.png"},
    };
    page.reset();
    // A back-up that waits for no drive, listed beside the run's own.
    const fs::path stray = temp / "backups" / "20260101-000000_sim-hub-2_5_SN0777_1";
    fs::create_directories(stray / "files" / "v0");
    std::ofstream(stray / "state") << "verified\n";
    std::ofstream(stray / "files" / "v0" / "notes.txt") << "kept by hand\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mendline_test::fillDrive(*drive, "SN0042", temp / "source");
        stepMode = c.mode;
        pageServices.recovery->keepBackup = c.keep;
        TDialogRecovery* recovery = nullptr;
        auto shown = programWindow(&recovery);
        ASSERT_TRUE(shown);
        TMainWindow& window = *shown;
        {
            std::lock_guard lock(gate.mutex);
            gate.open = true;
        }
        ASSERT_TRUE(chosen(*recovery, 0));
        ASSERT_TRUE(recovery->startAll());
        ASSERT_TRUE(recovery->slot().waitIdle(std::chrono::seconds(30)));
        ASSERT_TRUE(waitFor([&] {
            recovery->OnTimer(TDialogRecovery::kTickTimer);
            return !recovery->runReport().empty() && recovery->backupList().find("SN0042") != std::string::npos;
        })) << recovery->runReport();

        expectSlotTextWhole(*recovery->slotWidget());
        const std::string slotText = recovery->slot().panel().text();
        EXPECT_NE(slotText.find(c.slotSays), std::string::npos) << slotText;
        EXPECT_EQ(slotText.find(temp.path().string()), std::string::npos) << "no path in the slot: " << slotText;
        const std::string report = recovery->runReport();
        const auto said = report.find(c.reportSays);
        EXPECT_NE(said, std::string::npos) << report;
        EXPECT_EQ(report.find(c.reportSays, said + 1), std::string::npos) << "said twice: " << report;
        EXPECT_NE(report.find((temp / "backups").string()), std::string::npos) << report;
        // Read whole without scrolling, at the window's own size.
        auto* reportBox = recovery->itemAs<QPlainTextEdit>(TDialogRecovery::kRunReport);
        EXPECT_EQ(reportBox->verticalScrollBar()->maximum(), 0) << report;

        // The list shows the first two entries without scrolling.
        auto* list = recovery->itemAs<QPlainTextEdit>(TDialogRecovery::kBackupList);
        QTextCursor second(list->document()->findBlockByNumber(1));
        second.movePosition(QTextCursor::EndOfBlock);
        EXPECT_GE(list->document()->blockCount(), 2) << recovery->backupList();
        EXPECT_LE(list->cursorRect(second).bottom(), list->viewport()->height()) << recovery->backupList();

        if (const char* dir = std::getenv("CORVANE_SHOTS_DIR")) {
            EXPECT_TRUE(window.grab().save(QString::fromStdString((fs::path(dir) / c.picture).string()), "PNG"));
        }
        window.shutDown();
        fs::remove_all(temp / "backups" / "pending");
        for (const auto& folder : mendline::BackupRoot(temp / "backups").runFolders())
            if (folder != stray) fs::remove_all(folder);
    }
}

}  // namespace
