#include "frame/program_lifecycle.h"

#include <exception>

#include "base/system_logger.h"
#include "platform/lock_file.h"
#include "platform/named_lock.h"

namespace {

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
    if (profile.lockName.empty()) return;
    if (!lineFolder.empty()) {
        m_lock = platform::NamedLock::inFolder(lineFolder, profile.lockName);
    } else {
        m_lock = std::make_unique<platform::NamedLock>(profile.lockName, machineLockFile(profile.lockName),
                                                       platform::machineLockFolder());
    }
}

std::filesystem::path TProgramInstance::machineLockFile(const std::string& lockName) {
    // The folder is shared with other software: the name says whose lock it is.
    return platform::machineLockFolder() / ("corvane-" + platform::NamedLock::fileNameFor(lockName));
}

std::optional<pid_t> TProgramInstance::holder() const { return m_lock ? m_lock->holder() : std::nullopt; }

std::filesystem::path TProgramInstance::lockFile() const { return m_lock ? m_lock->filePath() : std::filesystem::path(); }

TProgramInstance::~TProgramInstance() {
    if (m_held) m_lock->unlock();
}

bool TProgramInstance::acquire() {
    if (m_held) return true;
    m_problem.clear();
    if (!m_lock) return false;
    try {
        m_held = m_lock->try_lock();
    } catch (const std::exception& e) {
        m_held = false;
        m_problem = e.what();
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
