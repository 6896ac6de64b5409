#include "platform/folder_reach.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/describe_files.h"
#include "platform/folder_handle.h"

namespace platform {
namespace {

// Symbolic links followed on the way before the search gives up (as the system's own limit).
constexpr int kMaxLinks = 40;

std::optional<std::filesystem::path> unsearchableOnTheWay(const std::filesystem::path& path, int links) {
    std::error_code ec;
    std::filesystem::path way = path.is_absolute() ? path : std::filesystem::current_path(ec) / path;
    if (ec) return std::nullopt;
    way = way.lexically_normal();
    std::filesystem::path at = way.root_path();
    std::vector<std::filesystem::path> steps{at};
    for (const auto& part : way.relative_path()) {
        if (part.empty()) continue;
        at /= part;
        steps.push_back(at);
    }
    for (const std::filesystem::path& step : steps) {
        struct stat info {};
        if (::lstat(step.c_str(), &info) != 0) return std::nullopt;
        if (S_ISLNK(info.st_mode)) {
            // The way goes on where the link points; the rest of the path below it is not looked at.
            if (links >= kMaxLinks) return std::nullopt;
            const std::filesystem::path target = std::filesystem::read_symlink(step, ec);
            if (ec) return std::nullopt;
            const auto inTarget = unsearchableOnTheWay(step.parent_path() / target, links + 1);
            if (inTarget || ::stat(step.c_str(), &info) != 0) return inTarget;
        }
        if (!S_ISDIR(info.st_mode)) return std::nullopt;
        if (::faccessat(AT_FDCWD, step.c_str(), X_OK, AT_EACCESS) != 0 && errno == EACCES) return step;
    }
    return std::nullopt;
}

bool processHasGroup(gid_t gid) {
    if (::getegid() == gid) return true;
    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(std::size_t(std::max(count, 0)));
    if (count > 0 && ::getgroups(count, groups.data()) < 0) return false;
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

// Whether the group database makes this user a member of `gid` while this process is not one:
// the membership was given after the user logged in.
bool joinedSinceLogin(gid_t gid) {
    if (processHasGroup(gid)) return false;
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
    if (found->pw_gid == gid) return true;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        groups.resize(std::size_t(std::max(count, 0)));
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) return false;
    }
    groups.resize(std::size_t(std::max(count, 0)));
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

// What to do about `path` that this user may not use, where `groupBit` would let its group.
std::string accessAdvice(const std::filesystem::path& path, mode_t groupBit) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return "ask root for access to it";
    const std::string group = groupName(info.st_gid).value_or(std::to_string(info.st_gid));
    if ((info.st_mode & groupBit) != 0 && joinedSinceLogin(info.st_gid))
        return "this user was made a member of the group " + group +
               " after it logged in, and a membership takes effect at the next login: log out and in again";
    if ((info.st_mode & groupBit) != 0)
        return "ask root for access to it (to be made a member of the group " + group + ", then log in again)";
    return "ask its owner (user " + describeUser(info.st_uid) + ") or root for access to it";
}

}  // namespace

std::optional<std::filesystem::path> unsearchableFolder(const std::filesystem::path& path) {
    return unsearchableOnTheWay(path, 0);
}

std::string folderAccessAdvice(const std::filesystem::path& folder) { return accessAdvice(folder, S_IXGRP); }

std::string unreachableText(const std::filesystem::path& path) {
    const auto folder = unsearchableFolder(path);
    if (!folder) return {};
    struct stat info {};
    const std::string owners = ::stat(folder->c_str(), &info) == 0 ? " (" + describeOwnership(info) + ")" : "";
    return "this user may not search the folder " + folder->string() + owners + ": " + folderAccessAdvice(*folder);
}

std::string refusalOf(const std::filesystem::path& path, int error, const std::string& why) {
    if (error == EACCES) {
        if (std::string text = unreachableText(path); !text.empty()) return text;
        struct stat info {};
        if (::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0 && errno == EACCES &&
            ::stat(path.c_str(), &info) == 0)
            return "this user may not read " + path.string() + " (" + describeOwnedFile(info) +
                   "): " + accessAdvice(path, S_ISDIR(info.st_mode) ? S_IRGRP | S_IXGRP : S_IRGRP);
    }
    return why.empty() ? path.string() + ": " + std::strerror(error) : why;
}

std::string folderRefusal(const std::filesystem::path& folder) {
    std::string why;
    if (FolderHandle::open(folder, &why)) return {};
    const int error = errno;
    return error == ENOENT || error == ENOTDIR ? std::string() : refusalOf(folder, error, why);
}

}  // namespace platform
