#include "frame/program_lifecycle.h"

#include <chrono>
#include <exception>

#include "base/system_logger.h"
#include "platform/named_lock.h"

namespace {

// How long the system may take to let go of the locks of a program that has just ended.
constexpr std::chrono::milliseconds kEndedHolderGrace{300};

void logLine(const TLifecycleActions& actions, int level, const std::string& text) {
    if (actions.log)
        actions.log(level, text);
    else
        TSystemLogger::instance().log(level, "program", __LINE__, text.c_str());
}

template <class Step>
void runSteps(const std::vector<Step>& steps, const std::map<Step, std::function<void()>>& table,
              const TLifecycleActions& actions, const char* kind) {
    for (Step step : steps) {
        const auto found = table.find(step);
        if (found == table.end() || !found->second) {
            logLine(actions, 3, std::string(kind) + " step " + std::to_string(int(step)) + " has no action");
            continue;
        }
        found->second();
    }
}

}  // namespace

TProgramInstance::TProgramInstance(const TProgramProfile& profile, const std::filesystem::path& lineFolder) {
    if (!profile.lockName.empty()) m_lock = std::make_unique<platform::LineLock>(profile.lockName, lineFolder);
}

std::filesystem::path TProgramInstance::machineLockFile(const std::string& lockName) {
    return platform::LineLock::machineLockFile(lockName);
}

std::optional<pid_t> TProgramInstance::holder() const { return m_lock ? m_lock->lock().holder() : std::nullopt; }

platform::LineHolder TProgramInstance::lineHolder() const { return m_lock ? m_lock->holder() : platform::LineHolder{}; }

std::filesystem::path TProgramInstance::lockFile() const { return m_lock ? m_lock->file() : std::filesystem::path(); }

TProgramInstance::~TProgramInstance() {
    if (m_held) m_lock->lock().unlock();
}

bool TProgramInstance::acquire() {
    if (m_held) return true;
    m_problem.clear();
    if (!m_lock) return false;
    try {
        // A program that has just ended may leave its locks listed for some milliseconds after
        // it is gone: a program started right after it looks again for a moment before it
        // takes the line for held.
        m_held = m_lock->lock().try_lock_for(kEndedHolderGrace);
    } catch (const std::exception& e) {
        m_held = false;
        m_problem = std::string(e.what()) + m_lock->whatToDo();
    }
    return m_held;
}

void runStartUp(const TProgramProfile& profile, const TLifecycleActions& actions) {
    runSteps(profile.startUpSteps, actions.startUp, actions, "start-up");
    if (!profile.startUpLine.empty()) logLine(actions, 1, profile.startUpLine);
}

void runShutDown(const TProgramProfile& profile, const TLifecycleActions& actions) {
    runSteps(profile.shutDownSteps, actions.shutDown, actions, "shut-down");
    if (!profile.shutDownLine.empty()) logLine(actions, 1, profile.shutDownLine);
}
