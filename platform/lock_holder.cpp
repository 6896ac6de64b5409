#include "platform/lock_holder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <vector>

#include "platform/describe_files.h"
#include "platform/holding_tags.h"
#include "platform/proc_lock_line.h"

namespace platform {
namespace {

using detail::LockLine;

constexpr int kLookFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// `pid`'s tags of the lock file `file`, as `lines` list them: the turns they stand for, and
// the file they stand on.
struct Tags {
    std::vector<std::uint32_t> turns;
    std::optional<TagsFile> file;
};

Tags tagsOf(pid_t pid, const struct stat& file, const std::vector<LockLine>& lines) {
    Tags tags;
    for (const LockLine& line : lines) {
        if (line.kind != "POSIX" || line.pid != pid || line.end == "EOF") continue;
        try {
            const auto turn = taggedTurn(file.st_dev, file.st_ino, std::stoll(line.start), std::stoll(line.end));
            if (!turn) continue;
            tags.turns.push_back(*turn);
            const TagsFile on{line.major, line.minor, line.inode};
            if (!tags.file || on < *tags.file) tags.file = on;
        } catch (const std::exception&) {
        }
    }
    std::sort(tags.turns.begin(), tags.turns.end());
    return tags;
}

// Whether a process holds the flock of the file `fd` is on, asked of the file itself by taking the
// lock for an instant where it is free (a taker's try in that instant finds it held).
bool fileHeld(int fd) {
    const int probe = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), kLookFlags & ~O_NOFOLLOW);
    if (probe < 0) return false;
    const bool free = ::flock(probe, LOCK_EX | LOCK_NB) == 0;
    ::close(probe);
    return !free;
}

// Whether this user is shown the descriptors of `pid` (its own processes', every one to root).
bool descriptorsShown(pid_t pid) {
    std::error_code ec;
    const std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", ec);
    return !ec;
}

// Whether `pid` holds a flock through a descriptor of the object, as its descriptors show (to
// its user and root).
bool heldThroughDescriptors(pid_t pid, const detail::ListedObject& object) {
    const std::filesystem::path process = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(process / "fd", ec)) {
        struct stat info {};
        if (::stat(fd.path().c_str(), &info) != 0 || info.st_dev != object.info.st_dev || info.st_ino != object.info.st_ino)
            continue;
        for (const LockLine& line : detail::descriptorLocks(process, fd.path().filename().string()))
            if (line.kind == "FLOCK") return true;
    }
    return false;
}

// A process but `except` that holds a flock through a descriptor of the object, among those this
// user is shown: where the process the system lists took the lock and handed its descriptor on.
std::optional<pid_t> flockThroughDescriptors(const detail::ListedObject& object, pid_t except) {
    std::optional<pid_t> found;
    detail::eachDescriptorOn(object.info, [&](pid_t pid, const std::string&, const std::vector<LockLine>& locks) {
        if (pid == except) return true;
        for (const LockLine& line : locks)
            if (line.kind == "FLOCK") found = pid;
        return !found;
    });
    return found;
}

// Who holds the flock of a lock file, as flockHolder finds it.
struct FoundHolder {
    enum class Kind { None, One, Unnamed, Untold } kind = Kind::None;
    pid_t pid = 0;        // One
    pid_t takenBy = 0;    // One: the process the system lists, where `pid` holds its descriptor
    bool handedOn = false;  // One: `pid` took it, and holds no descriptor of it now
    std::vector<pid_t> candidates;  // Untold; 0 for one the system lists without a process
};

FoundHolder one(pid_t pid) {
    FoundHolder found;
    found.kind = FoundHolder::Kind::One;
    found.pid = pid;
    return found;
}

// A process holding this very lock file's flock through a descriptor that `pid` handed on (a child
// it started, the taker having closed its own or ended), where `pid` is listed as the taker and
// its descriptors (`open`) show it holding the flock through none of its own.
std::optional<FoundHolder> heirOf(pid_t pid, const detail::ListedObject& object, detail::OpenOfTheNumber open) {
    if (open != detail::OpenOfTheNumber::This && open != detail::OpenOfTheNumber::None) return std::nullopt;
    const auto heir = flockThroughDescriptors(object, pid);
    if (!heir) return std::nullopt;
    FoundHolder found = one(*heir);
    found.takenBy = pid;
    return found;
}

// The flocks the system lists under a lock file's numbers, as the descriptors this user is shown
// tell their holders.
struct ListedHolders {
    std::optional<FoundHolder> seen;  // the holder, told by descriptors or as the only file's
    std::vector<pid_t> unseen;        // listed; what they hold is not seen
    std::vector<pid_t> handedOn;      // of `unseen`: seen holding no descriptor of the numbers
    int unnamed = 0;                  // listed without a process (one outside this pid namespace)
    bool listed = false;
};

ListedHolders listedHolders(const detail::ListedObject& object, const std::vector<LockLine>& lines) {
    using Open = detail::OpenOfTheNumber;
    ListedHolders listed;
    for (const LockLine& line : detail::locksOn(object, lines)) {
        if (line.kind != "FLOCK") continue;
        listed.listed = true;
        if (line.pid <= 0) {
            ++listed.unnamed;
            continue;
        }
        const auto pid = static_cast<pid_t>(line.pid);
        if (heldThroughDescriptors(pid, object)) {
            listed.seen = one(pid);
            return listed;
        }
        const Open open = detail::openOfTheNumber(pid, object);
        if ((listed.seen = heirOf(pid, object, open))) return listed;
        if (!object.shared) {
            // The only file of its numbers: the taker's, said as handed on where it holds no
            // descriptor of it and the process that does is not shown.
            listed.seen = one(pid);
            listed.seen->handedOn = open == Open::None;
            return listed;
        }
        // Open here, its flock through none of these descriptors (Open::This), or open only
        // elsewhere: another file's of the numbers.
        if (open == Open::None) listed.handedOn.push_back(pid);
        if (open == Open::None || open == Open::Unseen) listed.unseen.push_back(pid);
    }
    return listed;
}

// Among processes listed under the lock file's numbers whose holding no descriptor shows (other
// subvolumes' files share the numbers on btrfs): the holder, where the file tells it, by the
// stamp a holding puts on it (platform::stampedBy: only a process that may open the file can) or,
// with one process listed, by its own answer that it is held (`held`); those it does not tell
// apart are said as such (Untold), never taken one for another.
FoundHolder toldApart(int fd, const detail::ListedObject& object, const ListedHolders& listed,
                      const std::vector<LockLine>& lines, const std::function<bool()>& held) {
    const auto holderOf = [&](pid_t pid) {
        FoundHolder found = one(pid);
        found.handedOn = std::find(listed.handedOn.begin(), listed.handedOn.end(), pid) != listed.handedOn.end();
        return found;
    };
    const auto tagsFileOf = [&](pid_t pid) { return tagsOf(pid, object.info, lines).file; };
    const auto stampedByTagger = [&](pid_t pid) {
        const auto tags = tagsFileOf(pid);
        return tags && stampedBy(fd, *tags);
    };
    const std::size_t count = listed.unseen.size() + static_cast<std::size_t>(listed.unnamed);
    if (count > 1) {
        std::vector<pid_t> stamped;
        std::copy_if(listed.unseen.begin(), listed.unseen.end(), std::back_inserter(stamped), stampedByTagger);
        if (stamped.size() == 1) return holderOf(stamped.front());
    }
    if (!held()) return {};
    if (count == 1 && listed.unnamed == 0) {
        // Not where another holder's stamp stands: that one took the file since the list was
        // read, and this one holds another file of its numbers.
        const pid_t pid = listed.unseen.front();
        if (!stampedByTagger(pid) && stampedByAnother(fd, tagsFileOf(pid))) return {};
        return holderOf(pid);
    }
    FoundHolder found;
    found.kind = listed.unseen.empty() ? FoundHolder::Kind::Unnamed : FoundHolder::Kind::Untold;
    found.candidates = listed.unseen;
    found.candidates.insert(found.candidates.end(), static_cast<std::size_t>(listed.unnamed), 0);
    return found;
}

// The process holding the flock of the lock file `fd` is on: as the list of locks (`lines`) and the
// descriptors this user is shown name it, else as the file tells it among those listed.
FoundHolder flockHolder(int fd, const detail::ListedObject& object, const std::vector<LockLine>& lines,
                        const std::function<bool()>& held) {
    const ListedHolders listed = listedHolders(object, lines);
    if (listed.seen) return *listed.seen;
    if (!listed.unseen.empty() || listed.unnamed > 0) return toldApart(fd, object, listed, lines, held);
    // Every holder listed holds another file of the numbers: this one is free, or held by a
    // process the system does not list (it lists the file otherwise).
    if (listed.listed) {
        FoundHolder found;
        if (held()) found.kind = FoundHolder::Kind::Unnamed;
        return found;
    }
    // The list names no holder of the file at all (a file system that lists its objects
    // otherwise): a process that tags a holding of this very file and is seen holding a flock
    // through a descriptor of it.
    for (const LockLine& line : lines) {
        if (line.kind != "POSIX" || line.pid <= 0) continue;
        const auto pid = static_cast<pid_t>(line.pid);
        if (!tagsOf(pid, object.info, {line}).turns.empty() && heldThroughDescriptors(pid, object)) return one(pid);
    }
    return {};
}

// A holding of process `pid` (not this one) of the lock file `info`, as `lines` show its tags.
LockHolding processHolding(pid_t pid, const struct stat& info, const std::vector<LockLine>& lines) {
    LockHolding holding;
    holding.by = LockHolding::By::Process;
    holding.pid = pid;
    if (const auto stat = processStat(pid)) holding.start = stat->start;
    Tags tags = tagsOf(pid, info, lines);
    holding.tags = std::move(tags.turns);
    holding.tagsFile = std::move(tags.file);
    return holding;
}

bool stopped(const ProcessStat& stat) { return stat.state == 'T' || stat.state == 't'; }

// A process's holding as now seen: its start, where /proc shows it, is the one the holding was
// seen with (not a later process given its id).
enum class Seen { Now, Ended, Hidden, NotShown };
Seen seenNow(const LockHolding& holding, std::optional<ProcessStat>& stat) {
    stat = processStat(holding.pid);
    if (stat) return holding.start && *holding.start != stat->start ? Seen::Ended : Seen::Now;
    if (detail::processEnded(holding.pid)) return Seen::Ended;
    // Alive but not shown: another user's, with /proc mounted hidepid=2 (this user may not
    // signal it), or one this user's /proc does not show otherwise.
    return ::kill(holding.pid, 0) != 0 && errno == EPERM ? Seen::Hidden : Seen::NotShown;
}

}  // namespace

std::optional<pid_t> lockFileHolder(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), kLookFlags);
    // A lock file this user may not read is still listed.
    if (fd < 0) fd = ::open(file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<pid_t> holder;
    if (const auto object = detail::listedObjectOf(fd)) {
        const FoundHolder found = flockHolder(fd, *object, detail::listedLocks(), [fd] { return fileHeld(fd); });
        if (found.kind == FoundHolder::Kind::One) holder = found.pid;
    }
    ::close(fd);
    return holder;
}

bool LockHolding::toldApart() const {
    switch (by) {
    case By::ThisProcess: return true;
    case By::Process: return !tags.empty();
    case By::Untold:
        return std::all_of(candidates.begin(), candidates.end(), [](const LockHolding& c) { return c.toldApart(); });
    case By::Nobody:
    case By::Unnamed: break;
    }
    return false;
}

bool sameHolding(const LockHolding& before, const LockHolding& now) {
    if (before.by != now.by) return false;
    switch (now.by) {
    case LockHolding::By::Nobody:
    case LockHolding::By::Unnamed: return true;
    case LockHolding::By::ThisProcess: return before.pid == now.pid && before.turn == now.turn;
    case LockHolding::By::Process:
        if (before.pid != now.pid || before.start != now.start || before.takenBy != now.takenBy ||
            before.handedOn != now.handedOn)
            return false;
        if (now.tags.empty()) return true;
        return now.tagsFile == before.tagsFile &&
               std::includes(before.tags.begin(), before.tags.end(), now.tags.begin(), now.tags.end());
    case LockHolding::By::Untold:
        return before.candidates.size() == now.candidates.size() &&
               std::equal(before.candidates.begin(), before.candidates.end(), now.candidates.begin(), sameHolding);
    }
    return false;
}

bool laterTurn(const LockHolding& before, const LockHolding& now) {
    if (before.by != now.by || sameHolding(before, now)) return false;
    switch (now.by) {
    case LockHolding::By::ThisProcess: return before.pid == now.pid && now.turn != 0;
    case LockHolding::By::Process:
        return !now.tags.empty() && before.pid == now.pid && before.start == now.start &&
               before.takenBy == now.takenBy && before.handedOn == now.handedOn && before.tagsFile == now.tagsFile;
    default: return false;
    }
}

LockHolding lockFileHolding(int fd) {
    LockHolding holding;
    struct stat info {};
    if (::fstat(fd, &info) != 0) return holding;
    const auto own = [&] {
        holding.by = LockHolding::By::ThisProcess;
        holding.pid = ::getpid();
        holding.turn = ownTurn(info.st_dev, info.st_ino).value_or(0);
        return holding;
    };
    if (ownTurn(info.st_dev, info.st_ino)) return own();
    const auto object = detail::listedObjectOf(fd);
    if (!object) return holding;
    const std::vector<LockLine> lines = detail::listedLocks();
    // The file's own answer, asked anew: its holder may have let go since the take that found it
    // held, and another file of its numbers must not stand in for it meanwhile.
    const auto held = [fd] { return fileHeld(fd); };
    const FoundHolder found = flockHolder(fd, *object, lines, held);
    switch (found.kind) {
    case FoundHolder::Kind::None:
        if (held()) holding.by = LockHolding::By::Unnamed;
        return holding;
    case FoundHolder::Kind::Unnamed:
        holding.by = LockHolding::By::Unnamed;
        return holding;
    case FoundHolder::Kind::Untold:
        holding.by = LockHolding::By::Untold;
        for (const pid_t pid : found.candidates) {
            LockHolding candidate;
            if (pid > 0) candidate = processHolding(pid, info, lines);
            else candidate.by = LockHolding::By::Unnamed;
            holding.candidates.push_back(std::move(candidate));
        }
        return holding;
    case FoundHolder::Kind::One:
        break;
    }
    if (found.pid == ::getpid() && !found.handedOn) {
        // None of this process's holdings has it: a process sharing its descriptors, or one it
        // started, may hold it through one of them.
        const auto other = flockThroughDescriptors(*object, found.pid);
        if (!other) return own();
        holding = processHolding(*other, info, lines);
        holding.takenBy = found.pid;
        return holding;
    }
    holding = processHolding(found.pid, info, lines);
    holding.takenBy = found.takenBy;
    holding.handedOn = found.handedOn;
    return holding;
}

std::optional<ProcessStat> processStat(pid_t pid) {
    std::string text;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), text);
    // "pid (name) state ppid ...": the name may hold blanks and parentheses, so fields count from
    // its last ')'; the start is field 22, the 20th after the name.
    const auto closing = text.rfind(')');
    if (closing == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(closing + 1));
    ProcessStat stat;
    std::string skipped;
    if (!(fields >> stat.state)) return std::nullopt;
    for (int field = 4; field < 22; ++field)
        if (!(fields >> skipped)) return std::nullopt;
    if (!(fields >> stat.start)) return std::nullopt;
    return stat;
}

std::string describeHolding(const LockHolding& holding) {
    switch (holding.by) {
    case LockHolding::By::ThisProcess: {
        std::string text = "this program itself (process " + std::to_string(holding.pid) + ")";
        if (holding.turn == 0) text += ", through a descriptor that none of its own holdings has";
        return text;
    }
    case LockHolding::By::Process: {
        const std::string pid = std::to_string(holding.pid);
        std::optional<ProcessStat> stat;
        std::string text;
        switch (seenNow(holding, stat)) {
        case Seen::Now:
            text = describeProcess(holding.pid);
            if (stopped(*stat)) text += ", stopped";
            break;
        // A process of that id started since is another: it is not named for the holder.
        case Seen::Ended: text = "process " + pid + ", which has ended since"; break;
        case Seen::Hidden: text = "a process of another user that this user cannot see (process " + pid + ")"; break;
        case Seen::NotShown: text = "process " + pid + ", which this user's /proc does not show"; break;
        }
        if (holding.handedOn && stat) text += ", which holds no descriptor of the lock file now";
        const std::string taker = std::to_string(holding.takenBy);
        if (holding.takenBy == ::getpid())
            text += ", through a descriptor it shares with this program (process " + taker + ")";
        else if (holding.takenBy != 0)
            text += ", through a descriptor it inherited from process " + taker + ", which took the lock";
        return text;
    }
    case LockHolding::By::Untold: {
        std::string text = "one of ";
        const std::size_t count = holding.candidates.size();
        for (std::size_t i = 0; i < count; ++i)
            text += (i == 0 ? "" : i + 1 == count ? " and " : "; ") + describeHolding(holding.candidates[i]);
        return text + ", whose locks the system lists under the lock file's numbers (a file of another btrfs "
                      "subvolume has them too), and which this user cannot tell apart";
    }
    case LockHolding::By::Nobody:
    case LockHolding::By::Unnamed:
        break;
    }
    return "a process the system does not name to this user";
}

std::string holdingAdvice(const LockHolding& holding) {
    if (holding.by == LockHolding::By::Untold)
        return "; root, or the holder's user, is shown which of them holds it (its descriptors): keep the lock files on "
               "a file system where no other user may make files (not a btrfs shared with other users), or run the "
               "station as root";
    if (holding.by != LockHolding::By::Process) return {};
    std::string text;
    const std::string pid = std::to_string(holding.pid);
    std::optional<ProcessStat> stat;
    switch (seenNow(holding, stat)) {
    case Seen::Now:
        if (stopped(*stat)) {
            text = "; continue it (kill -CONT " + pid + ") or end it";
            break;
        }
        text = "; if it hangs, end it (kill " + pid + ")";
        // The taker as the system lists it: which process holds the lock through its descriptor
        // (a child it started, say) only its user and root are shown.
        if (holding.takenBy == 0 && !descriptorsShown(holding.pid))
            text += "; if it runs on, a process it started may hold the lock through a descriptor it handed on: its "
                    "user or root is shown which (fuser -v on the lock file)";
        break;
    case Seen::Ended: break;
    case Seen::Hidden:
        text = ": ask its user or root to continue it (kill -CONT " + pid + ") or end it";
        break;
    case Seen::NotShown:
        text = "; continue it (kill -CONT " + pid + ") or end it";
        break;
    }
    if (holding.handedOn)
        text = "; a process it started (or handed its descriptor to) holds the lock through it: its user or root is "
               "shown which (fuser -v on the lock file), and may end it";
    if (holding.tags.empty())
        text += " (it tags none of its holdings, so its holdings one after another count as one)";
    return text;
}

std::string describeProcess(pid_t pid) {
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    std::string name;
    std::getline(std::ifstream(proc / "comm"), name);
    std::string text = (name.empty() ? std::string() : name + ", ") + "process " + std::to_string(pid);
    struct stat info {};
    if (::stat(proc.c_str(), &info) == 0) text += " of user " + describeUser(info.st_uid);
    // Alive, and not this user's to signal: another user's that /proc hides (hidepid=2).
    else if (::kill(pid, 0) != 0 && errno == EPERM) text += " of another user, which this user cannot see";
    return text;
}

}  // namespace platform
