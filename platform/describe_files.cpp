/*
 * Turns ids, modes and stat results into phrases for messages. The longer phrases are built from
 * the shorter ones: ownership joins user, group and octal mode, and the file phrases put the kind
 * in front. Lookups by path use lstat, so a link is described itself, not its target.
 */
#include "platform/describe_files.h"

#include <grp.h>
#include <pwd.h>

#include <cstdio>
#include <vector>

namespace platform {
namespace {

// The mask drops the file type and keeps the permission, set-id and sticky bits: a folder's
// 0042770 becomes "2770", a file's 0100644 becomes "0644".
std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

const char* kindOf(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "a device node";
}

}  // namespace

std::string describeUser(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    // A failed lookup, an entry too long for the buffer included, ends like an unknown id: the
    // bare number is given.
    std::vector<char> buffer(4096);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
    return "uid " + std::to_string(uid);
}

std::optional<std::string> groupName(gid_t gid) {
    struct group entry {};
    struct group* found = nullptr;
    // The group's member list has to fit in here too, not just its name.
    std::vector<char> buffer(16384);
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return found->gr_name;
    return std::nullopt;
}

std::string describeGroup(gid_t gid) {
    const auto name = groupName(gid);
    return name ? *name + " (gid " + std::to_string(gid) + ")" : "gid " + std::to_string(gid);
}

std::string describeOwnership(const struct stat& info) {
    return "user " + describeUser(info.st_uid) + ", group " + describeGroup(info.st_gid) + ", mode " + octal(info.st_mode);
}

std::string describeOwnedFile(const struct stat& info) { return std::string(kindOf(info.st_mode)) + " of " + describeOwnership(info); }

std::string describeFileAt(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return {};
    return describeFile(info);
}

std::string describeFile(const struct stat& info) {
    std::string text = std::string(kindOf(info.st_mode)) + " of user " + describeUser(info.st_uid);
    if (!S_ISLNK(info.st_mode)) text += ", mode " + octal(info.st_mode);
    return text;
}

std::optional<uid_t> fileOwnerAt(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return info.st_uid;
}

}  // namespace platform
