#pragma once
// The parts of a program's start and end that follow its profile: the single-instance lock (the
// programs that share its name exclude each other on one line), and the start-up and shut-down
// steps each program takes, in the profile's order, with its log lines. The program supplies
// what each step does; the profile says which steps it takes.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "frame/program_profile.h"
#include "platform/line_lock.h"

// The program's lock on its line (platform::LineLock: one lock of the line, whoever runs it).
class TProgramInstance {
public:
    // `lineFolder`: the simulated line's folder; empty for the machine's own drives.
    TProgramInstance(const TProgramProfile& profile, const std::filesystem::path& lineFolder);
    ~TProgramInstance();
    TProgramInstance(const TProgramInstance&) = delete;
    TProgramInstance& operator=(const TProgramInstance&) = delete;

    // True when this process is now the one instance on its line; false when another program
    // holding the same lock runs there, or the lock cannot be taken (problem() says why).
    // Held until the object goes.
    bool acquire();
    bool held() const { return m_held; }
    // Why the last acquire could not take the lock although no program was seen holding it
    // (its file could not be opened or made: what stands there, whose it is and what to do);
    // empty when it was held by another program.
    const std::string& problem() const { return m_problem; }
    // The process that holds the lock, when the system tells.
    std::optional<pid_t> holder() const;
    // The holder for a refusal: "pressline, process 4242 of user lkuser1 (uid 1001)", or what is
    // known; one that holds the line by a lock on its folder alone, and is no program of the line
    // whose file was removed, with what to do (platform::LineLock::holder).
    platform::LineHolder lineHolder() const;
    std::string holderText() const { return lineHolder().text; }
    // The lock file; empty without a lock name.
    std::filesystem::path lockFile() const;

    // The machine's lock file of a lock name.
    static std::filesystem::path machineLockFile(const std::string& lockName);

private:
    std::unique_ptr<platform::LineLock> m_lock;
    bool m_held = false;
    std::string m_problem;
};

// What each step does in this program; a step the profile names without an action is logged
// and passed over.
struct TLifecycleActions {
    std::map<TStartUpStep, std::function<void()>> startUp;
    std::map<TShutDownStep, std::function<void()>> shutDown;
    // Writes a system-log line (level, text); none: the system log.
    std::function<void(int level, const std::string& text)> log;
};

// Runs the profile's start-up steps in its order, then writes its start-up line.
void runStartUp(const TProgramProfile& profile, const TLifecycleActions& actions);
// Runs the profile's shut-down steps in its order, then writes its shut-down line.
void runShutDown(const TProgramProfile& profile, const TLifecycleActions& actions);
