// A program's start and end as its profile has them: programs that share a lock name exclude
// each other, and the start-up and shut-down steps run in the profile's order with its log lines.
#include <gtest/gtest.h>

#include "frame/program_lifecycle.h"
#include "frame_test_support.h"

using namespace frametest;

namespace {

TProgramProfile withLock(const std::string& name) {
    TProgramProfile p;
    p.lockName = name;
    return p;
}

TEST(ProgramInstance, ProgramsSharingALockNameExcludeEachOtherOnOneLine) {
    TProgramFolder folder;  // a runtime folder of the test's own
    const fs::path lineA = folder.path() / "line-a", lineB = folder.path() / "line-b";
    fs::create_directories(lineA);
    fs::create_directories(lineB);
    // The machine's own drives, and a simulated line.
    for (const fs::path& line : {fs::path(), lineA}) {
        SCOPED_TRACE(line.empty() ? "the machine's drives" : "a simulated line");
        const TProgramProfile& pressline = TProgramProfile::pressline();
        auto first = std::make_unique<TProgramInstance>(pressline, line);
        ASSERT_TRUE(first->acquire()) << first->problem();
        EXPECT_TRUE(first->acquire());  // asking again keeps it
        EXPECT_EQ(first->lockFile(), line.empty() ? TProgramInstance::machineLockFile("CorvanePressline")
                                                  : line / "CorvanePressline.lock");

        TProgramInstance second(pressline, line);
        EXPECT_FALSE(second.acquire());
        EXPECT_EQ(second.problem(), "") << "held by another program is no problem of the lock";
        TProgramInstance checker(withLock(pressline.lockName), line);  // another program under the same name
        EXPECT_FALSE(checker.acquire());
        TProgramInstance recovery(withLock("CorvaneMendline"), line);
        EXPECT_TRUE(recovery.acquire());
        TProgramInstance otherLine(pressline, lineB);
        EXPECT_TRUE(otherLine.acquire()) << "another line runs beside it";

        first.reset();  // the first program ended
        EXPECT_TRUE(checker.acquire());
        EXPECT_FALSE(second.acquire());

        TProgramInstance unnamed(withLock(""), line);
        EXPECT_FALSE(unnamed.acquire());
    }
    // A line folder that is not there: the lock cannot be taken, and it says so.
    TProgramInstance nowhere(TProgramProfile::pressline(), folder.path() / "no-line");
    EXPECT_FALSE(nowhere.acquire());
    EXPECT_NE(nowhere.problem().find((folder.path() / "no-line").string()), std::string::npos) << nowhere.problem();
}

TEST(ProgramLifecycle, StepsRunInTheProfilesOrderThenItsLine) {
    std::vector<std::string> done;
    TLifecycleActions actions;
    auto record = [&done](std::string what) { return [&done, what] { done.push_back(what); }; };
    actions.startUp = {{TStartUpStep::LoadLanguage, record("language")},
                       {TStartUpStep::SetLogFolder, record("log folder")},
                       {TStartUpStep::StartBridge, record("bridge")}};
    actions.shutDown = {{TShutDownStep::StopHelper, record("helper")}, {TShutDownStep::CloseBridge, record("close bridge")}};
    actions.log = [&done](int level, const std::string& text) { done.push_back(std::to_string(level) + " " + text); };

    TProgramProfile p;
    p.startUpSteps = {TStartUpStep::SetLogFolder, TStartUpStep::LoadLanguage};
    p.shutDownSteps = {TShutDownStep::CloseBridge};
    p.startUpLine = "Checker startup";
    runStartUp(p, actions);
    runShutDown(p, actions);  // no shut-down line: none logged
    EXPECT_EQ(done, (std::vector<std::string>{"log folder", "language", "1 Checker startup", "close bridge"}));

    // A step the profile names without an action is logged and passed over.
    done.clear();
    p.startUpSteps = {TStartUpStep::SwitchHubSpeed, TStartUpStep::StartBridge};
    runStartUp(p, actions);
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[0].substr(0, 2), "3 ");
    EXPECT_EQ(done[1], "bridge");
    EXPECT_EQ(done[2], "1 Checker startup");
}

TEST(ProgramLifecycle, PresslineLogsItsStartAndClose) {
    std::vector<std::string> lines;
    TLifecycleActions actions;
    for (TStartUpStep step : TProgramProfile::pressline().startUpSteps) actions.startUp[step] = [] {};
    for (TShutDownStep step : TProgramProfile::pressline().shutDownSteps) actions.shutDown[step] = [] {};
    actions.log = [&lines](int level, const std::string& text) { lines.push_back(std::to_string(level) + " " + text); };
    runStartUp(TProgramProfile::pressline(), actions);
    runShutDown(TProgramProfile::pressline(), actions);
    EXPECT_EQ(lines, (std::vector<std::string>{"1 Pressline startup", "1 Pressline close"}));
}

}  // namespace
