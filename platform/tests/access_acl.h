#pragma once
// Gives a file or folder an access ACL, as setfacl -m u:<user>:<perms> would, written as the
// system keeps it (the extended attribute "system.posix_acl_access"), so tests need no tool.
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace platform::test_support {

// An entry for `user` with `perms` (rwx as 4, 2, 1) besides the owner's, the group's and others'
// from the mode, and the mask `mask` (the group's bits from then on). False when the file system
// takes no ACL.
inline bool giveAccessAcl(const std::filesystem::path& path, uid_t user, unsigned perms, unsigned mask) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    constexpr std::uint32_t kNoId = 0xFFFFFFFFu;
    const auto entry = [](std::uint16_t tag, unsigned perm, std::uint32_t id) {
        return std::vector<std::uint32_t>{tag | (std::uint32_t(perm & 7) << 16), id};
    };
    std::vector<std::uint32_t> acl{2};  // its version; the entries in the order the system keeps
    for (const auto& e : {entry(0x01, info.st_mode >> 6, kNoId), entry(0x02, perms, user),
                          entry(0x04, info.st_mode >> 3, kNoId), entry(0x10, mask, kNoId),
                          entry(0x20, info.st_mode, kNoId)})
        acl.insert(acl.end(), e.begin(), e.end());
    return ::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size() * sizeof acl[0], 0) == 0;
}

}  // namespace platform::test_support
