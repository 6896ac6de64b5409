#include "frame/program_lifecycle.h"

#include <unistd.h>

#include <chrono>
#include <exception>

#include "base/system_logger.h"
#include "platform/folder_marks.h"
#include "platform/folder_reach.h"
#include "platform/lock_file.h"
#include "platform/lock_holder.h"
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

TProgramInstance::TProgramInstance(const TProgramProfile& profile, const std::filesystem::path& lineFolder)
    : m_machineLine(lineFolder.empty()) {
    if (profile.lockName.empty()) return;
    // Pinned to the line's folder (the machine's lock folder): removing the file while a
    // program holds the line lets no second one in.
    m_lock = platform::NamedLock::pinned(profile.lockName, m_machineLine
                                                               ? machineLockFile(profile.lockName)
                                                               : lineFolder / platform::NamedLock::fileNameFor(profile.lockName));
}

std::filesystem::path TProgramInstance::machineLockFile(const std::string& lockName) {
    // The folder is shared with other software: the name says whose lock it is.
    return platform::machineLockFolder() / ("corvane-" + platform::NamedLock::fileNameFor(lockName));
}

std::optional<pid_t> TProgramInstance::holder() const { return m_lock ? m_lock->holder() : std::nullopt; }

std::string TProgramInstance::holderText() const {
    return m_lock ? m_lock->holderText() + whatToDoAboutFolderLock() : std::string();
}

std::string TProgramInstance::whatToDoAboutFolderLock() const {
    const std::filesystem::path file = m_lock->filePath();
    if (platform::lockFileHolder(file)) return {};
    const std::filesystem::path folder = file.parent_path();
    const auto mark = platform::keepingMark(folder, platform::folderPlaceOf(file));
    if (!mark) return {};
    const bool own = mark->uid == ::geteuid();
    if (own && mark->linesOwnForm) return {};
    const std::string kill = mark->pid ? " (kill " + std::to_string(*mark->pid) + ")" : "";
    const std::string what = "; it holds a lock on the folder " + folder.string() + " over the line's place: ";
    if (own) return what + "end it" + kill;
    return what + "have its user or root end it" + kill +
           (m_machineLine ? ", or give the line's users a lock folder of their own and name it in CORVANE_LOCK_DIR "
                            "(README, \"Data folders\")"
                          : "");
}

std::filesystem::path TProgramInstance::lockFile() const { return m_lock ? m_lock->filePath() : std::filesystem::path(); }

TProgramInstance::~TProgramInstance() {
    if (m_held) m_lock->unlock();
}

bool TProgramInstance::acquire() {
    if (m_held) return true;
    m_problem.clear();
    if (!m_lock) return false;
    try {
        // A program that has just ended may leave its locks listed for some milliseconds after
        // it is gone: a program started right after it looks again for a moment before it
        // takes the line for held.
        m_held = m_lock->try_lock_for(kEndedHolderGrace);
    } catch (const std::exception& e) {
        m_held = false;
        m_problem = std::string(e.what()) + whatToDo();
    }
    return m_held;
}

std::string TProgramInstance::whatToDo() const {
    // Something at the lock's path that this user cannot lock: a file of this user's own it can
    // remove; another user's only that user or root can remove from a sticky folder.
    // A folder that does not let this user make files: only those who may take the line's lock,
    // whatever stands at its path.
    // A folder above it that this user may not search: that folder, and who may let it in.
    const std::filesystem::path file = m_lock->filePath();
    const std::filesystem::path folder = file.parent_path();
    if (const std::string unreachable = platform::unreachableText(folder); !unreachable.empty())
        return "; " + unreachable;
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec) && ::access(folder.c_str(), W_OK | X_OK) != 0)
        return m_machineLine ? "; name a lock folder this user may write in CORVANE_LOCK_DIR (README, \"Data folders\")"
                             : "; let this user write " + folder.string() +
                                   " (a line that several users run: README, \"Data folders\")";
    const auto owner = platform::fileOwnerAt(file);
    if (!owner) return {};
    if (*owner == ::geteuid()) return "; remove it (rm -r " + file.string() + ") while no program runs on the line";
    if (!m_machineLine) return "; have its owner or root remove it (rm -r " + file.string() + ")";
    return "; have root remove it (rm -r " + file.string() +
           "), or give the line's users a lock folder of their own and name it in CORVANE_LOCK_DIR (README, "
           "\"Data folders\")";
}

void runStartUp(const TProgramProfile& profile, const TLifecycleActions& actions) {
    runSteps(profile.startUpSteps, actions.startUp, actions, "start-up");
    if (!profile.startUpLine.empty()) logLine(actions, 1, profile.startUpLine);
}

void runShutDown(const TProgramProfile& profile, const TLifecycleActions& actions) {
    runSteps(profile.shutDownSteps, actions.shutDown, actions, "shut-down");
    if (!profile.shutDownLine.empty()) logLine(actions, 1, profile.shutDownLine);
}
