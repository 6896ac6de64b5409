// A program's start and end as its profile has them: programs that share a lock name exclude
// each other, and the start-up and shut-down steps run in the profile's order with its log lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "frame/program_lifecycle.h"
#include "frame_test_support.h"
#include "platform/tests/as_other_user.h"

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

// An operator removes the line's lock file while a program holds the line (it looks stale): a
// second program is still refused, and told which program holds the line.
TEST(ProgramInstance, ALineStaysHeldWhenItsLockFileIsRemoved) {
    TProgramFolder folder;  // a runtime folder and a machine's lock folder of the test's own
    const fs::path line = folder.path() / "line";
    fs::create_directories(line);
    for (const fs::path& lineFolder : {fs::path(), line}) {
        SCOPED_TRACE(lineFolder.empty() ? "the machine's drives" : "a simulated line");
        auto first = std::make_unique<TProgramInstance>(TProgramProfile::pressline(), lineFolder);
        ASSERT_TRUE(first->acquire()) << first->problem();
        ASSERT_TRUE(fs::remove(first->lockFile()));

        TProgramInstance second(withLock(TProgramProfile::pressline().lockName), lineFolder);  // Checkline
        EXPECT_FALSE(second.acquire());
        EXPECT_EQ(second.problem(), "");
        EXPECT_NE(second.holderText().find(", process " + std::to_string(::getpid())), std::string::npos)
            << second.holderText();
        first.reset();
        EXPECT_TRUE(second.acquire()) << second.problem();
    }
}

// Something at the lock's path that cannot be a lock file: the refusal names it and its owner,
// and says what to do: this user removes its own; another user's is for root to remove, or the
// machine's line takes a lock folder of its own.
TEST(ProgramInstance, WhatStandsAtTheLockPathIsNamedWithWhatToDo) {
    TProgramFolder folder;
    const fs::path line = folder.path() / "line";
    fs::create_directories(line);
    constexpr uid_t kOther = 60021;
    struct Case {
        const char* what;
        bool machine;
        bool others;
        std::function<void(const fs::path&)> make;
        std::vector<std::string> said;
    };
    const auto fifo = [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); };
    const auto folderAt = [](const fs::path& at) { fs::create_directory(at); };
    const auto link = [&](const fs::path& at) { fs::create_symlink(folder.path() / "elsewhere", at); };
    const Case cases[] = {
        {"this user's FIFO, the machine's line", true, false, fifo, {"a FIFO of user", "remove it (rm -r "}},
        {"another user's folder, the machine's line", true, true, folderAt,
         {"a folder of user uid 60021", "have root remove it (rm -r ", "CORVANE_LOCK_DIR"}},
        {"another user's link, a simulated line", false, true, link,
         {"a symbolic link of user uid 60021", "have its owner or root remove it"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.others && ::geteuid() != 0) continue;  // only root makes another user's files
        const fs::path file = c.machine ? TProgramInstance::machineLockFile("CorvanePressline") : line / "CorvanePressline.lock";
        c.make(file);
        if (c.others) {
            ASSERT_EQ(::lchown(file.c_str(), kOther, kOther), 0);
        }
        {
            TProgramInstance instance(TProgramProfile::pressline(), c.machine ? fs::path() : line);
            EXPECT_FALSE(instance.acquire());
            EXPECT_NE(instance.problem().find(file.string()), std::string::npos) << instance.problem();
            for (const std::string& part : c.said)
                EXPECT_NE(instance.problem().find(part), std::string::npos) << part << "\n" << instance.problem();
            fs::remove_all(file);
            EXPECT_TRUE(instance.acquire()) << instance.problem();
        }
        fs::remove(file);  // the lock file it made, for the next case
    }
}

// A lock folder this user may not make files in: the refusal says what lets it.
TEST(ProgramInstance, ALockFolderThisUserMayNotWriteIsNamedWithWhatToDo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TProgramFolder folder;
    const fs::path line = folder.path() / "line";
    fs::create_directories(line);
    // The other user reaches the test's folders, and may write none of them.
    const fs::path machineLocks = TProgramInstance::machineLockFile("CorvanePressline").parent_path();
    ASSERT_EQ(machineLocks.string().rfind(folder.path().string() + "/", 0), 0u) << machineLocks;
    for (const fs::path& inside : {machineLocks, line})
        for (fs::path at = inside; at != folder.path().parent_path(); at = at.parent_path()) ::chmod(at.c_str(), 0755);
    const struct {
        const char* what;
        fs::path lineFolder;
        std::string toDo;
    } cases[] = {
        {"a simulated line", line, "let this user write " + line.string()},
        {"the machine's line", fs::path(), "name a lock folder this user may write in CORVANE_LOCK_DIR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int said = platform::test_support::runAs({60021, 60021}, [&] {
            TProgramInstance instance(TProgramProfile::pressline(), c.lineFolder);
            if (instance.acquire()) return 2;
            return instance.problem().find("Permission denied") != std::string::npos &&
                           instance.problem().find(c.toDo) != std::string::npos
                       ? 0
                       : 1;
        });
        EXPECT_EQ(said, 0);
    }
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
