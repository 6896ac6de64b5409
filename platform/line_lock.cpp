#include "platform/line_lock.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include "platform/place_locks.h"
#include "platform/describe_files.h"
#include "platform/folder_reach.h"
#include "platform/lock_file.h"
#include "platform/lock_holder.h"
#include "platform/named_lock.h"

namespace platform {

LineLock::LineLock(const std::string& lockName, const std::filesystem::path& lineFolder)
    : machineLine_(lineFolder.empty()),
      lock_(NamedLock::pinned(lockName, machineLine_ ? machineLockFile(lockName)
                                                     : lineFolder / NamedLock::fileNameFor(lockName))) {}

LineLock::~LineLock() = default;

std::filesystem::path LineLock::file() const { return lock_->filePath(); }

std::filesystem::path LineLock::machineLockFile(const std::string& lockName) {
    // The folder is shared with other software: the name says whose lock it is.
    return machineLockFolder() / ("corvane-" + NamedLock::fileNameFor(lockName));
}

LineHolder LineLock::holder() const {
    const std::filesystem::path file = lock_->filePath();
    const std::filesystem::path folder = file.parent_path();
    if (lockFileHolder(file)) return {lock_->holderText(), false};
    const auto place = keepingPlaceLock(folder, folderPlaceOf(file));
    // Only those who may make files in the folder take the lock file: its holder is the line's.
    const auto fileTaken = [&] {
        try {
            return lockFileTaken(file);
        } catch (const std::exception&) {
            return false;
        }
    };
    // A lock the system reports over the place but lists unmatched to the folder is judged as an
    // unnamed one.
    struct stat info {};
    const bool mayBeOutsider = place ? place->mayBeOutsider : ::stat(folder.c_str(), &info) == 0 && othersMayLock(info);
    if (!mayBeOutsider || fileTaken()) {
        // Named as this look found it: another look may leave its lock out of the list.
        const std::string named = place && place->pid ? describeProcess(*place->pid) : lock_->holderText();
        return {named + (place ? whatToDoAboutFolderLock(*place) : std::string()), false};
    }
    return {"a process of another user, which the system names to that user and root alone (a program of the line "
            "whose lock file was removed, or a process of any user who may read the folder " + folder.string() +
                "); have its user or root end it, and keep those who do not run the line out of the folder (chmod "
                "2770 " + folder.string() + ", README, \"Data folders\")",
            true};
}

std::string LineLock::whatToDoAboutFolderLock(const PlaceLock& lock) const {
    const std::filesystem::path folder = lock_->filePath().parent_path();
    const bool own = lock.uid == ::geteuid();
    if (own && lock.linesOwnForm) return {};
    const std::string kill = lock.pid ? " (kill " + std::to_string(*lock.pid) + ")" : "";
    const std::string what = "; it holds a lock on the folder " + folder.string() + " over the line's place: ";
    if (own) return what + "end it" + kill;
    return what + "have its user or root end it" + kill +
           (machineLine_ ? ", or give the line's users a lock folder of their own and name it in CORVANE_LOCK_DIR "
                           "(README, \"Data folders\")"
                         : "");
}

std::string LineLock::whatToDo() const {
    // Something at the lock's path that this user cannot lock: a file of this user's own it can
    // remove; another user's only that user or root can remove from a sticky folder.
    // A folder that does not let this user make files: only those who may take the line's lock,
    // whatever stands at its path.
    // A folder above it that this user may not search: that folder, and who may let it in.
    const std::filesystem::path file = lock_->filePath();
    const std::filesystem::path folder = file.parent_path();
    if (const std::string unreachable = unreachableText(folder); !unreachable.empty()) return "; " + unreachable;
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec) && ::access(folder.c_str(), W_OK | X_OK) != 0)
        return machineLine_ ? "; name a lock folder this user may write in CORVANE_LOCK_DIR (README, \"Data folders\")"
                            : "; let this user write " + folder.string() +
                                  " (a line that several users run: README, \"Data folders\")";
    const auto owner = fileOwnerAt(file);
    if (!owner) return {};
    if (*owner == ::geteuid()) return "; remove it (rm -r " + file.string() + ") while no program runs on the line";
    if (!machineLine_) return "; have its owner or root remove it (rm -r " + file.string() + ")";
    return "; have root remove it (rm -r " + file.string() +
           "), or give the line's users a lock folder of their own and name it in CORVANE_LOCK_DIR (README, "
           "\"Data folders\")";
}

LineLockLook LineLock::look() const {
    using State = LineLockLook::State;
    const std::filesystem::path file = lock_->filePath();
    try {
        // A holder whose file was removed keeps the line by its place on the folder alone.
        if (!folderPlaceKept(file.parent_path(), folderPlaceOf(file)) && !lockFileTaken(file)) return {State::Free, {}};
        const LineHolder held = holder();
        return {State::Held, held.text, held.maybeNoProgram};
    } catch (const std::exception& e) {
        return {State::Unknown, std::string(e.what()) + whatToDo()};
    }
}

}  // namespace platform
