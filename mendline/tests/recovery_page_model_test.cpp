// The recovery page's decisions: every action but Stop refused while the slot runs, the drive
// list refilled whenever the drives change (not only their number), and a choice that always
// names a drive of the current list.
#include <gtest/gtest.h>

#include "mendline/recovery_page_model.h"

namespace {

using mendline::TDriveEntry;
using mendline::TRecoveryPageModel;
using Action = TRecoveryPageModel::Action;

TEST(RecoveryPageModel, OnlyStopIsTakenWhileTheSlotRuns) {
    struct Case {
        Action action;
        bool idle, busy;
    } cases[] = {
        {Action::Start, true, false},       {Action::Stop, true, true},      {Action::Scan, true, false},
        {Action::Eject, true, false},       {Action::Setup, true, false},    {Action::ChooseDrive, true, false},
        {Action::Language, true, false},    {Action::Close, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TRecoveryPageModel::allowed(c.action, false), c.idle) << int(c.action);
        EXPECT_EQ(TRecoveryPageModel::allowed(c.action, true), c.busy) << int(c.action);
    }
    const auto busy = TRecoveryPageModel::controls(true);
    EXPECT_FALSE(busy.start || busy.setup || busy.scan || busy.eject || busy.driveList);
    EXPECT_TRUE(busy.stop);
    const auto idle = TRecoveryPageModel::controls(false);
    EXPECT_TRUE(idle.start && idle.setup && idle.scan && idle.eject && idle.driveList && idle.stop);
}

TEST(RecoveryPageModel, ListFollowsTheDrivesAndKeepsARunningSlotsDevice) {
    TRecoveryPageModel model;
    const TDriveEntry a{"sdb", "/dev/sg1", "hub-1:1"}, b{"sdc", "/dev/sg2", "hub-1:2"}, c{"", "/dev/sg3", "hub-1:2"};
    struct Step {
        std::vector<TDriveEntry> drives;
        bool busy;
        bool refill, clearSlot;
    } steps[] = {
        {{a}, false, true, true},
        {{a}, false, false, false},        // nothing changed
        {{a, b}, false, true, true},       // a second drive: the choice is made again
        {{a, c}, false, true, true},       // b replaced by c on the same count: no stale entry
        {{a}, true, true, false},          // the running slot keeps its device
    };
    for (const auto& s : steps) {
        const auto change = model.devicesFound(s.drives, s.busy);
        EXPECT_EQ(change.refill, s.refill) << s.drives.size();
        EXPECT_EQ(change.clearSlot, s.clearSlot) << s.drives.size();
        EXPECT_EQ(model.drives(), s.drives);
    }
    EXPECT_EQ(model.portPathOf("/dev/sg1"), "hub-1:1");
    EXPECT_EQ(model.portPathOf("/dev/sg3"), "");
    EXPECT_EQ(TRecoveryPageModel::itemText(c), "(no drive name)");
}

TEST(RecoveryPageModel, ChoiceNamesADriveOfTheCurrentListOnlyWhileIdle) {
    TRecoveryPageModel model;
    const TDriveEntry a{"sdb", "/dev/sg1", "hub-1:1"}, b{"sdc", "/dev/sg2", "hub-1:2"};
    model.devicesFound({a, b}, false);
    EXPECT_EQ(model.choose(1, false), b);
    EXPECT_FALSE(model.choose(1, true));  // the running slot keeps its drive
    EXPECT_FALSE(model.choose(2, false));
    EXPECT_FALSE(model.choose(-1, false));
    model.devicesFound({b}, false);
    EXPECT_EQ(model.choose(0, false), b);
}

// With no drive chosen the list and the report box say what was found: none, one or several.
TEST(RecoveryPageModel, WhatWasFoundIsSaidWhileNoDriveIsChosen) {
    const TDriveEntry a{"sdb", "/dev/sg1", "hub-1:1"}, unnamed{"", "/dev/sg3", "hub-1:2"};
    EXPECT_EQ(TRecoveryPageModel::noChoiceText(0), "No drive found");
    EXPECT_EQ(TRecoveryPageModel::noChoiceText(1), "1 drive found: choose it");
    EXPECT_EQ(TRecoveryPageModel::noChoiceText(16), "16 drives found: choose one");
    for (const bool choosingStarts : {false, true}) {
        EXPECT_EQ(TRecoveryPageModel::drivesFoundText({}, choosingStarts).rfind("No drive found.", 0), 0u);
        EXPECT_EQ(TRecoveryPageModel::drivesFoundText({a}, choosingStarts).rfind("1 drive found: sdb. Choos", 0), 0u);
        EXPECT_EQ(TRecoveryPageModel::drivesFoundText({a, unnamed}, choosingStarts)
                      .rfind("2 drives found: sdb, (no drive name). ", 0),
                  0u);
    }
}

}  // namespace
