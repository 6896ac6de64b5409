// Sixteen slots on a simulated line of sixteen devices: each identifies its device and shows its
// controller, flash and drive; a device pulled from the line in the middle of a run leaves its
// slot clean while the other slots run on; a drive another program works on is left alone, its
// holder named, until that program lets go of it, killed or not.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "base/run_settings.h"
#include "frame/drive_claim.h"
#include "frame_test_support.h"
#include "held_drive.h"
#include "platform/lock_holder.h"
#include "platform/sysfs_drives.h"

using namespace frametest;

namespace {

// Another program of the line (frame_drive_claim_helper) that claims a drive and keeps it until
// it is killed, its process named as that program's.
class ClaimingProgram {
public:
    ClaimingProgram(const fs::path& runtime, const fs::path& lineFolder, const std::string& drive,
                    const std::string& program) {
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        const std::string helper = (fs::read_symlink("/proc/self/exe").parent_path() / "frame_drive_claim_helper").string();
        const std::vector<std::string> args = {helper, runtime.string(), lineFolder.string(), drive, program};
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int said[2];
        if (::pipe(said) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(said[1], 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(said[1]);
        pollfd ready{said[0], POLLIN, 0};
        char text[256] = {};
        if (::poll(&ready, 1, 20000) == 1) m_said.assign(text, std::size_t(std::max<ssize_t>(0, ::read(said[0], text, sizeof text - 1))));
        ::close(said[0]);
    }
    ~ClaimingProgram() { kill(); }
    bool claimed() const { return m_said == "claimed\n"; }
    const std::string& said() const { return m_said; }
    pid_t pid() const { return m_pid; }
    // SIGKILL: it lets go of nothing itself.
    void kill() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    std::string m_said;
};

TEST(SlotLine, SixteenSlotsIdentifyTheirDevices) {
    TProgramFolder folder;
    TRecordingHost host;
    TSimulatedLine line(folder, 16);
    std::vector<std::unique_ptr<TUsbSlot>> slots;
    for (int i = 0; i < 16; ++i) {
        slots.push_back(makeSlot(folder, host, i));
        ASSERT_TRUE(slots.back()->setDevicePath(TSimulatedLine::path(i))) << i;
    }
    for (int i = 0; i < 16; ++i) {
        const TSlotPanelState panel = slots[i]->panel().snapshot();
        EXPECT_EQ(slots[i]->getState(), TUsbSlot::kIdentified);
        EXPECT_EQ(panel.text, "CV4411, Channel:1\nSIMU3-A1, CE:1") << i;
        EXPECT_EQ(panel.buttonText, TSimulatedLine::name(i));
    }
}

TEST(SlotLine, DevicePulledMidRunLeavesItsSlotCleanAndTheOthersRunOn) {
    TProgramFolder folder;
    TRecordingHost host;
    TSimulatedLine line(folder, 4);
    TRunSettings::instance().setMpOption(1);
    std::vector<std::unique_ptr<TUsbSlot>> slots;
    for (int i = 0; i < 4; ++i) {
        folder.arvolt().script(card_library::kOpenCardForUsb3, TSimulatedLine::path(i),
                               i == 2 ? "2 stop" : "2 100 gate=1 200");
        slots.push_back(makeSlot(folder, host, i));
        ASSERT_TRUE(slots.back()->setDevicePath(TSimulatedLine::path(i)));
        ASSERT_EQ(slots.back()->start(), TStartResult::Started);
    }
    ASSERT_TRUE(waitForPanel(*slots[2], [](const TSlotPanelState& s) { return s.pos == 2; }));
    line.unplug(2);
    slots[2]->setDevicePath("");
    ASSERT_TRUE(host.waitEnded(1));
    EXPECT_EQ(slots[2]->getState(), TUsbSlot::kNoDevice);
    EXPECT_FALSE(slots[2]->isBusy());
    folder.arvolt().openGate(1);
    ASSERT_TRUE(host.waitEnded(4));
    for (int i : {0, 1, 3}) EXPECT_EQ(slots[i]->getState(), TUsbSlot::kFinished) << i;
    TRunSettings::instance().setMpOption(kNoMpOption);
}

// A drive another program works on: a start on it is refused and one handed over while it is
// claimed is sent nothing, each slot saying who holds it and what to do; once that program is
// killed the drive is free, for a start and for its identification.
TEST(SlotLine, ADriveAnotherProgramWorksOnIsLeftAloneUntilThatProgramEndsKilledOrNot) {
    TProgramFolder folder;
    TRecordingHost host;
    TSimulatedLine line(folder, 2);
    for (int i = 0; i < 2; ++i) folder.arvolt().script(card_library::kOpenCardForUsb3, TSimulatedLine::path(i), "2 100 200");
    auto started = makeSlot(folder, host, 0);
    ASSERT_TRUE(started->setDevicePath(TSimulatedLine::path(0)));

    auto mendline = std::make_unique<ClaimingProgram>(folder.path() / "other-run", folder.path() / "line", "d01", "Mendline");
    auto checkline = std::make_unique<ClaimingProgram>(folder.path() / "other-run", folder.path() / "line", "d02", "Checkline");
    ASSERT_TRUE(mendline->claimed()) << mendline->said();
    ASSERT_TRUE(checkline->claimed()) << checkline->said();

    EXPECT_EQ(started->start(), TStartResult::DriveHeld);
    const std::string refused = "d01 is being recovered by Mendline, process " + std::to_string(mendline->pid()) +
                                "; start it again once its run has ended";
    EXPECT_EQ(started->getHeldBy(), refused);
    EXPECT_EQ(started->panel().text(), "d01 is being recovered by Mendline\nprocess " + std::to_string(mendline->pid()) +
                                           "\nstart it again once its run has ended");
    EXPECT_FALSE(started->isBusy());
    EXPECT_EQ(folder.arvolt().calls(card_library::kOpenCardForUsb3, TSimulatedLine::path(0)), 0);

    auto handed = makeSlot(folder, host, 1);
    EXPECT_FALSE(handed->setDevicePath(TSimulatedLine::path(1)));
    EXPECT_EQ(handed->getHeldBy(), "d02 is being checked by Checkline, process " + std::to_string(checkline->pid()) +
                                       "; press Scan once its run has ended");
    EXPECT_FALSE(handed->isIdentified());
    EXPECT_FALSE(handed->isIdentifying());

    mendline->kill();
    checkline->kill();
    ASSERT_EQ(started->start(), TStartResult::Started);
    ASSERT_TRUE(host.waitEnded(1));
    EXPECT_EQ(started->getState(), TUsbSlot::kFinished);
    EXPECT_EQ(started->getHeldBy(), "");
    handed->setDevicePath("");
    EXPECT_TRUE(handed->setDevicePath(TSimulatedLine::path(1)));
    EXPECT_EQ(handed->getHeldBy(), "");

    // While a run of this process holds the drive, another program is refused it, told by whom
    // (this process is none of the suite's programs, which ends only when it is ended) and so
    // what to do.
    folder.arvolt().script(card_library::kOpenCardForUsb3, TSimulatedLine::path(1), "2 signal=1 gate=1 200");
    ASSERT_EQ(handed->start(), TStartResult::Started);
    ASSERT_TRUE(folder.arvolt().waitSignal(1));
    ClaimingProgram refusedOne(folder.path() / "other-run", folder.path() / "line", "d02", "Mendline");
    EXPECT_EQ(refusedOne.said(), "d02 is in use by " + platform::describeProcess(::getpid()) + "; end it (kill " +
                                     std::to_string(::getpid()) + ")\n");
    folder.arvolt().openGate(1);
    ASSERT_TRUE(host.waitEnded(2));
}

// A drive of the line whose commands wait at a gate, reached under another name; its claim is the
// line drive's own, in its folder, where every program meets on it.
class TGatedLineDrive : public THeldDrive {
public:
    explicit TGatedLineDrive(const std::shared_ptr<platform::ScsiTarget>& drive)
        : THeldDrive(drive), m_home(drive->homeFolder()) {}
    std::filesystem::path homeFolder() const override { return m_home; }

private:
    std::filesystem::path m_home;
};

// Identifying a drive is work on it, done under its claim: while the slot's identification sends
// its commands another program is refused the drive, naming this process. Once it has ended the
// claim is let go of; where it schedules the drive's start (AUTO_PRODUCTION), it is kept for that
// start and let go of at the run's end.
TEST(SlotLine, ADriveIsIdentifiedUnderItsClaimWhichGoesToTheStartItSchedulesOrIsLetGo) {
    for (const bool automatic : {false, true}) {
        SCOPED_TRACE(automatic ? "AUTO_PRODUCTION" : "started by hand");
        TProgramFolder folder;
        TRecordingHost host;
        TSimulatedLine line(folder, 1);
        folder.arvolt().script(card_library::kOpenCardForUsb3, "sim:gated", "2 100 200");
        folder.config().getProduction()->setAutoProduction(automatic ? 1 : 0);
        folder.config().getProduction()->setDelay(2);
        auto gate = std::make_shared<TGatedLineDrive>(platform::sim_registry::find(TSimulatedLine::name(0)));
        platform::sim_registry::add("gated", gate);
        const auto other = [&] {
            return std::make_unique<ClaimingProgram>(folder.path() / "other-run", folder.path() / "line",
                                                     TSimulatedLine::name(0), "Mendline");
        };
        const std::string refused = "d01 is in use by " + platform::describeProcess(::getpid()) + "; end it (kill " +
                                    std::to_string(::getpid()) + ")\n";
        auto slot = makeSlot(folder, host, 0);
        slot->handOverDevicePath("sim:gated");
        ASSERT_TRUE(gate->waitEntered());
        EXPECT_EQ(other()->said(), refused) << "while it is identified";
        gate->release();
        ASSERT_TRUE(slot->waitForHandOvers(std::chrono::seconds(20)));
        ASSERT_EQ(slot->getState(), TUsbSlot::kIdentified);
        if (automatic) {
            EXPECT_EQ(other()->said(), refused) << "before its start";
            EXPECT_EQ(host.started(), 0);
            ASSERT_TRUE(host.waitEnded(1));
            EXPECT_EQ(slot->getState(), TUsbSlot::kFinished);
        }
        auto after = other();
        EXPECT_TRUE(after->claimed()) << after->said();
        slot.reset();
        platform::sim_registry::remove("gated");
    }
}

// A real drive's claim lies in the machine's lock folder, named after the SCSI device its nodes
// lead to: the nodes of two LUNs of one drive meet on one claim, another drive's node on its own;
// a node sysfs does not place is claimed as itself, and a path with no drive behind it has
// nothing to claim.
TEST(SlotLine, TheNodesOfOneRealDriveMeetOnOneClaim) {
    TProgramFolder folder;  // the machine's lock folder is the test's own
    const fs::path sys = folder.path() / "sys";
    struct Node {
        const char* path;
        const char* hctl;
    } nodes[] = {{"/dev/null", "6:0:0:0"}, {"/dev/zero", "6:0:0:1"}, {"/dev/full", "7:0:0:0"}};
    for (const Node& n : nodes) {
        struct stat st {};
        ASSERT_EQ(::stat(n.path, &st), 0);
        const std::string hctl = n.hctl, number = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
        const fs::path device = sys / "devices/usb1" / ("host" + hctl.substr(0, 1)) / ("target" + hctl.substr(0, 5)) / hctl;
        const fs::path sg = device / "scsi_generic" / ("sg-" + hctl.substr(0, 1) + hctl.substr(6));
        fs::create_directories(sg);
        std::ofstream(sg / "dev") << number << "\n";
        fs::create_directory_symlink(device, sg / "device");
        fs::create_directories(sys / "dev/char");
        fs::create_directory_symlink(sg, sys / "dev/char" / number);
    }
    platform::setSysfsRoot(sys.string());
    struct Restored {
        ~Restored() { platform::setSysfsRoot("/sys"); }
    } restored;
    const TDriveUse& pressline = TDriveUse::of("Pressline");
    TClaimRefusal refusal;
    auto claim = TDriveClaim::take("/dev/null", pressline, &refusal);
    ASSERT_TRUE(claim) << refusal.text("");
    EXPECT_EQ(fs::path(claim->lockFile()).parent_path(), folder.path() / "locks");
    EXPECT_FALSE(TDriveClaim::take("/dev/zero", TDriveUse::of("Mendline"), &refusal));
    EXPECT_EQ(refusal.text("then"), "zero is being produced by Pressline, process " + std::to_string(::getpid()) + "; then");
    EXPECT_TRUE(TDriveClaim::take("/dev/full", pressline, &refusal)) << refusal.text("");
    claim.reset();
    EXPECT_TRUE(TDriveClaim::take("/dev/zero", pressline, &refusal)) << refusal.text("");

    auto unplaced = TDriveClaim::take("/dev/random", pressline, &refusal);
    ASSERT_TRUE(unplaced) << refusal.text("");
    EXPECT_FALSE(TDriveClaim::take("/dev/random", pressline, &refusal));
    EXPECT_FALSE(refusal.gone);
    EXPECT_FALSE(TDriveClaim::take("/dev/no-such-node", pressline, &refusal));
    EXPECT_TRUE(refusal.gone);
}

}  // namespace
