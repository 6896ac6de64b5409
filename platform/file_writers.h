#pragma once
// Who besides root may change a file or folder: the one answer of the folder walks (a link
// followed, a file with other names written), the station's reach (who may write the settings)
// and the look a program with privileges of its own takes at its code (file_trust.h). That look
// runs before any library of the program has started, so this is inline and calls the system
// alone.
//
// Besides its owner, those its mode lets write, and what an access ACL lets: where a file carries
// one, its group's bits are the ACL's mask, which caps every user and group the ACL names and
// its own group; the entries themselves are not read, so a mask that lets write counts as every
// user.
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>

namespace platform {

struct FileWriters {
    bool owner = false;   // its owner, who is not root
    bool group = false;   // the members of its group, by its mode
    bool others = false;  // every user, by its mode
    bool acl = false;     // every user, by an access ACL whose mask lets write
    bool everyone() const { return others || acl; }
    bool any() const { return owner || group || everyone(); }
};

// Whether what `fd` is open on (a path descriptor too) carries an access ACL; one whose ACL
// cannot be looked at counts as carrying one.
inline bool carriesAccessAcl(int fd) {
    constexpr const char* kAccessAcl = "system.posix_acl_access";
    const int kept = errno;
    ssize_t size = ::fgetxattr(fd, kAccessAcl, nullptr, 0);
    if (size < 0 && errno == EBADF) {
        // A path descriptor: by its name in /proc, which is that very object.
        char path[40];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        size = ::getxattr(path, kAccessAcl, nullptr, 0);
    }
    const bool carries = size > 0 || (size < 0 && errno != ENODATA && errno != ENOTSUP);
    errno = kept;
    return carries;
}

// Who besides root may change what `info` describes, `acl` whether it carries an access ACL:
// write a file, or make, remove or rename entries in a folder. With `standing`, a question of
// the entries that stand in a folder: a sticky one keeps them to their owners. A symbolic link
// is its owner's alone.
inline FileWriters writersOf(const struct stat& info, bool acl, bool standing = false) {
    FileWriters writers;
    writers.owner = info.st_uid != 0;
    if (S_ISLNK(info.st_mode)) return writers;
    if (standing && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0) return writers;
    const bool groupBit = (info.st_mode & S_IWGRP) != 0;
    writers.group = groupBit && !acl;
    writers.acl = groupBit && acl;
    writers.others = (info.st_mode & S_IWOTH) != 0;
    return writers;
}

}  // namespace platform
