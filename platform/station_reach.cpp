#include "platform/station_reach.h"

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
#include "platform/folder_handle.h"
#include "platform/lock_file.h"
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

std::optional<struct stat> statOf(const fs::path& at) {
    struct stat info {};
    if (::lstat(at.c_str(), &info) != 0) return std::nullopt;
    return info;
}

// Who may change what stands at `at`: its owner, and for what is no link, those its mode lets
// write. In a sticky folder others take no entry they do not own: only one that is missing
// (`goesOn` false) is theirs to make. The members of the group root are root's own.
void take(Writers& w, const fs::path& at, const struct stat& info, bool goesOn) {
    const auto note = [&](const std::string& who) {
        if (w.first.empty()) w.first = who + " may write " + at.string();
    };
    if (info.st_uid != 0) {
        w.users.insert(info.st_uid);
        note("user " + describeUser(info.st_uid));
    }
    if (S_ISLNK(info.st_mode)) return;
    if (S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0 && goesOn) return;
    if ((info.st_mode & S_IWGRP) != 0 && info.st_gid != 0) {
        w.groups.insert(info.st_gid);
        note("the group " + describeGroup(info.st_gid));
    }
    if ((info.st_mode & S_IWOTH) != 0) {
        w.everyone = true;
        note("every user");
    }
}

// Every folder from / down to `path`, and what stands there; a symbolic link ends the way (the
// way it leads is taken by itself).
void takeWay(Writers& w, const fs::path& path) {
    std::vector<fs::path> steps{path.root_path()};
    for (const auto& part : path.relative_path()) steps.push_back(steps.back() / part);
    std::optional<struct stat> info = statOf(steps.front());
    for (std::size_t n = 0; n < steps.size() && info; ++n) {
        const std::optional<struct stat> next = n + 1 < steps.size() ? statOf(steps[n + 1]) : std::nullopt;
        take(w, steps[n], *info, next.has_value());
        if (S_ISLNK(info->st_mode)) break;
        info = next;
    }
}

bool isUnder(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

fs::path normal(const fs::path& path) {
    std::error_code ec;
    fs::path p = fs::absolute(path, ec).lexically_normal();
    while (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
    return p;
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
    const fs::path path = normal(settings);
    Writers found;
    takeWay(found, path);
    // Where the links on the way and at its name lead (as the walks follow them), its folders too:
    // an installed program folder links default.ini to the station's.
    if (const FileAt at = locateFile(path, nullptr, true))
        if (const fs::path resolved = (at.folder.reached() / at.name).lexically_normal(); resolved != path)
            takeWay(found, resolved);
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
    if (!reach) return reach;
    // The program's own folders, which its environment chose: the runtime folder with what it
    // holds (and the folder it is made in), and the machine's lock folder itself (which may be
    // /tmp: what others keep in it is not the program's).
    const fs::path p = normal(path), runtime = normal(runtimeFolderChosen());
    if (isUnder(p, runtime) || p == runtime.parent_path() || p == normal(machineLockFolder())) return nullptr;
    return reach;
}

bool mayChangeOwnersFile(const struct stat& info) {
    const uid_t self = ::geteuid();
    return info.st_uid == self || (self == 0 && !stationReach());
}

}  // namespace platform
