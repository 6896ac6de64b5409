#pragma once
// The system's list of locks as another file system keeps it, on the file system the tests run
// on: btrfs lists every object under the device of the whole file system, which is not the
// device stat() gives (that of the object's subvolume), and objects of two subvolumes may carry
// one inode number. Made while it lives for this process (and the children it forks).
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/proc_lock_line.h"

namespace platform::test_support {

enum class Listing {
    AsStatGives,         // as the system lists it here
    UnderAnotherDevice,  // btrfs: under the file system's device, not stat()'s
    UnderNoNumberFound,  // under numbers no lookup of the object finds
};

inline constexpr Listing kListings[] = {Listing::AsStatGives, Listing::UnderAnotherDevice, Listing::UnderNoNumberFound};

inline const char* describe(Listing how) {
    switch (how) {
    case Listing::AsStatGives: return "listed as stat() gives the objects";
    case Listing::UnderAnotherDevice: return "listed under another device than stat() gives (btrfs)";
    case Listing::UnderNoNumberFound: return "listed under numbers no lookup finds";
    }
    return "";
}

class ListedLocks {
public:
    // Every object of the file system that `onFileSystem` lies on listed `how`; for
    // UnderAnotherDevice, each `other` of `sameNumber` (of that file system too) listed under the
    // inode number of its `first`, as two subvolumes' objects may be.
    ListedLocks(Listing how, const std::filesystem::path& onFileSystem,
                const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& sameNumber = {}) {
        if (how == Listing::AsStatGives) return;
        struct stat info {};
        ::stat(onFileSystem.c_str(), &info);
        auto numbers = std::make_shared<std::vector<std::pair<unsigned long, unsigned long>>>();
        for (const auto& [first, other] : sameNumber) {
            struct stat a {}, b {};
            ::stat(first.c_str(), &a);
            ::stat(other.c_str(), &b);
            numbers->emplace_back(b.st_ino, a.st_ino);
        }
        const unsigned major = ::major(info.st_dev), minor = ::minor(info.st_dev);
        detail::setListingView([how, major, minor, numbers](unsigned& ma, unsigned& mi, unsigned long& inode, bool inList) {
            if (ma != major || mi != minor) return;
            if (how == Listing::UnderNoNumberFound) {
                if (inList) inode += 1ul << 40;
                return;
            }
            ma = 0;
            mi = 0xffff0;
            for (const auto& [from, to] : *numbers)
                if (inode == from) inode = to;
        });
    }
    ~ListedLocks() { detail::setListingView({}); }
    ListedLocks(const ListedLocks&) = delete;
    ListedLocks& operator=(const ListedLocks&) = delete;
};

}  // namespace platform::test_support
