#include "platform/station_reach.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "platform/describe_files.h"
#include "platform/file_writers.h"
#include "platform/folder_handle.h"
#include "platform/path_form.h"
#include "platform/runtime_folder.h"

namespace fs = std::filesystem;

namespace platform {

struct StationReachAccess {
    static std::shared_ptr<const StationReach> make(std::optional<gid_t> group, std::string writers) {
        auto reach = std::make_shared<StationReach>();
        reach->m_group = group;
        reach->m_writers = std::move(writers);
        return reach;
    }
};

namespace {

// Root's, or capabilities that pass file modes the same way.
bool passesFileModes() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return ::geteuid() == 0;
    const auto has = [&](int cap) { return (data[cap / 32].effective & (1u << (cap % 32))) != 0; };
    return has(CAP_DAC_OVERRIDE) || has(CAP_DAC_READ_SEARCH) || has(CAP_FOWNER);
}

// Who, besides root, may change what the settings say.
struct Writers {
    std::set<gid_t> groups;
    std::set<uid_t> users;
    bool everyone = false;
    std::string first;  // the first of them, said with what it may write

    bool any() const { return everyone || !groups.empty() || !users.empty(); }
};

struct State {
    std::mutex mutex;
    Writers writers;
    std::shared_ptr<const StationReach> reach;
};

State& state() {
    static State s;
    return s;
}

bool isMember(uid_t user, gid_t group) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
    if (found->pw_gid == group) return true;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(std::max(count, 0)));
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) return false;
    }
    groups.resize(static_cast<std::size_t>(std::max(count, 0)));
    return std::find(groups.begin(), groups.end(), group) != groups.end();
}

// Who may change what stands at `at`, `acl` whether it carries an access ACL (file_writers.h).
// In a sticky folder others take no entry they do not own: only one that is missing (`goesOn`
// false) is theirs to make.
void take(Writers& w, const fs::path& at, const struct stat& info, bool acl, bool goesOn) {
    const auto note = [&](const std::string& who, const std::string& how = {}) {
        if (w.first.empty()) w.first = who + " may write " + at.string() + how;
    };
    const FileWriters writers = writersOf(info, acl, goesOn);
    if (writers.owner) {
        w.users.insert(info.st_uid);
        note("user " + describeUser(info.st_uid));
    }
    if (writers.group) {
        w.groups.insert(info.st_gid);
        note("the group " + describeGroup(info.st_gid));
    }
    if (writers.everyone()) {
        w.everyone = true;
        note("every user", writers.acl ? " (an access ACL lets the users and groups it names write it)" : "");
    }
}

// Every folder the walks pass on the way to `path` (from /, each link on the way and at its name
// followed as they follow it, and the link itself), and the file that stands there.
void takeWay(Writers& w, const fs::path& path) {
    struct Taken {
        fs::path at;
        struct stat info;
        bool acl;
    };
    // Whether others may make a step's next entry is known at the next step.
    std::optional<Taken> last;
    const FolderHandle::StepVisit visit = [&](const FolderHandle::Step& step, std::string*) {
        if (last) take(w, last->at, last->info, last->acl, true);
        last = Taken{step.at, step.info, !S_ISLNK(step.info.st_mode) && carriesAccessAcl(step.fd)};
        return true;
    };
    const FileAt file = locateFile(path, nullptr, true, visit);
    const Descriptor node(file ? ::openat(file.folder.fd(), file.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1);
    struct stat info {};
    const bool there = node && ::fstat(node.get(), &info) == 0;
    if (last) take(w, last->at, last->info, last->acl, there);
    if (there)
        take(w, file.folder.reached() / file.name, info, !S_ISLNK(info.st_mode) && carriesAccessAcl(node.get()), true);
}

}  // namespace

bool StationReach::may(const struct stat& info, Need need) const {
    // The group's bits where the group owns it, else everyone's; never the owner's.
    const int shift = m_group && info.st_gid == *m_group ? 3 : 0;
    const auto bit = [&](mode_t others) { return (info.st_mode & (others << shift)) != 0; };
    switch (need) {
    case Need::Search: return bit(S_IXOTH);
    case Need::Read:
    case Need::List: return bit(S_IROTH);
    case Need::Write: return bit(S_IWOTH);
    case Need::Make: return bit(S_IWOTH) && bit(S_IXOTH);
    case Need::Change: return bit(S_IWOTH) && bit(S_IXOTH) && (info.st_mode & S_ISVTX) == 0;
    }
    return false;
}

std::string StationReach::refusal(const fs::path& at, const struct stat& info, Need need,
                                  const std::string& remedy) const {
    const char* done = "";
    switch (need) {
    case Need::Search: done = "searched"; break;
    case Need::Read: done = "read"; break;
    case Need::List: done = "listed"; break;
    case Need::Write: done = "written"; break;
    case Need::Make: done = "given new entries"; break;
    case Need::Change: done = "changed (its entries removed or renamed)"; break;
    }
    const std::string who = m_group ? "the group " + describeGroup(*m_group) : "every user";
    return at.string() + " (" + describeOwnedFile(info) + ") may not be " + done + " by " + who +
           ": a program with root's rights reaches what this station's settings name only as " +
           (m_group ? "that group" : "every user") + " may, since " + m_writers + "; " +
           (remedy.empty() ? "name in the settings a place " + std::string(m_group ? "the group" : "every user") + " may use"
                           : remedy) +
           (m_group ? ", or run the program as a member of the group" : ", or run the program as another user than root");
}

std::shared_ptr<const StationReach> stationReach() {
    std::lock_guard lock(state().mutex);
    return state().reach;
}

void narrowStationReach(const fs::path& settings) {
    if (settings.empty() || !passesFileModes()) return;
    // An installed program folder links default.ini to the station's: the way the link leads is
    // taken too.
    Writers found;
    takeWay(found, normalAbsolute(settings));
    if (!found.any()) return;
    std::lock_guard lock(state().mutex);
    Writers& w = state().writers;
    w.groups.insert(found.groups.begin(), found.groups.end());
    w.users.insert(found.users.begin(), found.users.end());
    w.everyone |= found.everyone;
    if (w.first.empty()) w.first = found.first;
    std::optional<gid_t> group;
    if (!w.everyone && w.groups.size() == 1) {
        const gid_t only = *w.groups.begin();
        if (std::all_of(w.users.begin(), w.users.end(), [&](uid_t user) { return isMember(user, only); }))
            group = only;
    }
    state().reach = StationReachAccess::make(group, w.first);
}

void resetStationReach() {
    std::lock_guard lock(state().mutex);
    state().writers = Writers{};
    state().reach.reset();
}

std::shared_ptr<const StationReach> stationReachFor(const fs::path& path) {
    auto reach = stationReach();
    if (reach && belowRuntimeFolder(normalAbsolute(path))) return nullptr;
    return reach;
}

bool mayChangeOwnersFile(const struct stat& info) {
    const uid_t self = ::geteuid();
    return info.st_uid == self || (self == 0 && !stationReach());
}

}  // namespace platform
