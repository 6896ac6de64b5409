#pragma once
// The parts of a program's start and end that follow its profile: the single-instance lock (the
// programs that share its name exclude each other), and the start-up and shut-down steps each
// program takes, in the profile's order, with its log lines. The program supplies what each
// step does; the profile says which steps it takes.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "frame/program_profile.h"

namespace platform {
class NamedLock;
}

class TProgramInstance {
public:
    explicit TProgramInstance(const TProgramProfile& profile);
    ~TProgramInstance();
    TProgramInstance(const TProgramInstance&) = delete;
    TProgramInstance& operator=(const TProgramInstance&) = delete;

    // True when this process is now the one instance; false when another program holding the
    // same lock runs (or the lock cannot be taken: the program then behaves as a second start).
    // Held until the object goes.
    bool acquire();
    bool held() const { return m_held; }

private:
    std::unique_ptr<platform::NamedLock> m_lock;
    bool m_held = false;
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
