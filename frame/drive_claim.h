#pragma once
// A drive claimed by one run for as long as the run works on it (producing, checking, backing up,
// recovering, writing back): any other run asked to work on it, of another program or of another
// slot, is refused and told who holds it and what to do. The claim is a kernel lock (flock) kept
// with what it guards, so it ends with its holder, killed or not:
//   - a drive of a simulated line: in the drive's own folder on the line;
//   - a real drive: in the machine's lock folder, named after the SCSI device that both of its
//     nodes (its sg node, its disk) lead to, so every program meets on one lock whichever node
//     it was handed;
//   - a drive that lives in this process's memory alone (the tests'): within the process.
// A lock file is made as the other shared lock files are, so several users of a group exclude
// each other.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
class NamedLock;
class ScsiTarget;
}  // namespace platform

// What a program does to the drives it works on, and what its operator does once a drive it was
// refused is free again.
struct TDriveUse {
    std::string program = "Pressline";
    std::string work = "produced";  // "dev03 is being produced by Pressline"
    // After a start refused, and after a drive left alone when it was handed to a slot.
    std::string startAgain = "start it again once its run has ended";
    std::string handOverAgain = "press Scan once its run has ended";

    // The use of one of the suite's programs ("Pressline", "Checkline", "Mendline"); Pressline's
    // for another name.
    static const TDriveUse& of(std::string_view program);
};

// Why a drive was not claimed.
struct TClaimRefusal {
    std::string drive;  // "dev03", "sdc"
    // "being produced by Pressline, process 4242", or "in use by python3, process 4243 of user
    // lkuser2 (uid 1002)"; empty when the claim could not be asked at all (`error`).
    std::string holder;
    std::optional<pid_t> pid;
    std::string error;  // the claim's lock could not be taken or asked: why
    // The holder is none of the suite's programs: it ends when its user ends it, not when a run
    // does, so what to do is to have it ended.
    bool outsider = false;
    // No drive is behind the path now (pulled, or its node gone): nothing to claim; a run on it
    // finds it gone.
    bool gone = false;

    // "dev03 is being produced by Pressline, process 4242; " + `then`; for a holder that is none
    // of the suite's programs, having it ended in place of `then` ("have its user or root end it
    // (kill 4243)").
    std::string text(const std::string& then) const;
    // The same words on the lines of a slot's panel: who, the process, what to do.
    std::string lines(const std::string& then) const;
};

class TDriveClaim {
public:
    // Claims the drive behind `devicePath` ("sim:<name>", "/dev/sgN", "/dev/sdX") for a run of
    // `use`; none when another run holds it, it cannot be claimed, or it is gone (*refusal says
    // which). A holder that lets go within a moment (one that only looked) is waited for.
    static std::unique_ptr<TDriveClaim> take(const std::string& devicePath, const TDriveUse& use,
                                             TClaimRefusal* refusal);

    ~TDriveClaim();
    TDriveClaim(const TDriveClaim&) = delete;
    TDriveClaim& operator=(const TDriveClaim&) = delete;

    // The lock file (empty for a drive claimed within the process).
    std::string lockFile() const;

private:
    TDriveClaim() = default;

    std::string m_key;  // in this process's list of its claims
    std::unique_ptr<platform::NamedLock> m_lock;
    std::shared_ptr<platform::ScsiTarget> m_target;  // kept while claimed, so no address is reused
};
