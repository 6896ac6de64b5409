#pragma once
// The lock a program takes on its line at its start, so that one program of a lock name runs on a
// line (Pressline and Checkline share theirs, Mendline has its own): what a refusal says of its
// holder and what to do, and a look at whether it is held that takes and makes nothing.
#include <filesystem>
#include <memory>
#include <string>

namespace platform {

class NamedLock;
struct PlaceLock;

// Who holds a line, as a refusal names it.
struct LineHolder {
    // "pressline, process 4242 of user lkuser1 (uid 1001)", or what is known, with what to do.
    std::string text;
    // Only a lock over the line's place on its folder holds it, of a process the system does not
    // name to this user, where users who may not make files in the folder may read it: it may be
    // no program of the line.
    bool maybeNoProgram = false;
};

// What a look at a line's lock found.
struct LineLockLook {
    enum class State {
        Free,
        Held,
        Unknown,  // it could not be told (the lock file cannot be used, the folder not looked at)
    };
    State state = State::Free;
    // Held: the holder as a refusal names it (LineLock::holder); Unknown: why, and what to do.
    std::string text;
    // Held: what holds it may be no program of the line (LineHolder).
    bool maybeNoProgram = false;
};

// The lock belongs to the line, not to a user: every program on the line takes the same one,
// whatever its runtime folder or user. A simulated line keeps it in its folder; the machine's
// own drives are one line, whose locks lie in platform::machineLockFolder() as
// "corvane-<lock name>.lock". It is pinned to that folder (platform::NamedLock::pinned), so
// removing the file while a program holds the line lets no second one in.
class LineLock {
public:
    // `lineFolder`: the simulated line's folder; empty for the machine's own drives.
    LineLock(const std::string& lockName, const std::filesystem::path& lineFolder);
    ~LineLock();
    LineLock(const LineLock&) = delete;
    LineLock& operator=(const LineLock&) = delete;

    NamedLock& lock() { return *lock_; }
    const NamedLock& lock() const { return *lock_; }
    std::filesystem::path file() const;

    // The machine's lock file of a lock name.
    static std::filesystem::path machineLockFile(const std::string& lockName);

    // The holder for a refusal: "pressline, process 4242 of user lkuser1 (uid 1001)", or what is
    // known; one that holds the line by a lock on its folder alone, and is no program of the line
    // whose file was removed, with what to do.
    LineHolder holder() const;
    std::string holderText() const { return holder().text; }
    // What the user can do about a lock that cannot be taken or looked at ("; ..."): a folder on
    // its way this user may not search, a folder it may not make files in, or what stands at the
    // lock file's path and who may remove it; empty when there is nothing to say.
    std::string whatToDo() const;

    // Whether a program holds the line now, and which, judged as a program's start judges it (the
    // lock file held, or the line's place on its folder kept, platform::holdFolderPlace), without
    // taking either: nothing at the lock file's path is made, followed or waited on, and anything
    // but a regular file there leaves it untold, with why.
    LineLockLook look() const;

private:
    // What the user can do about `lock` on the line's folder, which keeps the line while no process
    // holds its lock file ("; ..."); empty for a program of this user's whose file was removed.
    std::string whatToDoAboutFolderLock(const PlaceLock& lock) const;

    bool machineLine_ = false;
    std::unique_ptr<NamedLock> lock_;
};

}  // namespace platform
