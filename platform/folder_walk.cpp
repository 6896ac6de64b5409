#include "platform/folder_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "platform/lock_holder.h"

namespace platform {
namespace {

constexpr int kMaxLinks = 40;  // as the system bounds a chain of links

// The names of `path` in the order they are walked, as a stack (the next on top).
void pushNames(const std::filesystem::path& path, std::vector<std::string>& names) {
    std::vector<std::string> forward;
    for (const auto& name : path.relative_path()) {
        if (!name.empty() && name != ".") forward.push_back(name.string());
    }
    names.insert(names.end(), forward.rbegin(), forward.rend());
}

}  // namespace

bool linkFollowed(uid_t owner) { return owner == ::geteuid() || owner == 0; }

ReachedFolder reachFolder(const std::filesystem::path& folder) {
    ReachedFolder reached;
    const auto fail = [&reached](int error, const std::string& why = {}) {
        if (reached.fd >= 0) ::close(reached.fd);
        reached.fd = -1;
        reached.error = error;
        reached.why = why;
        return reached;
    };
    std::error_code ec;
    const std::filesystem::path start =
        folder.empty() ? std::filesystem::current_path(ec) : std::filesystem::absolute(folder, ec);
    if (ec) return fail(ec.value());
    std::vector<std::string> names;
    pushNames(start, names);
    reached.real = "/";
    reached.fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (reached.fd < 0) return fail(errno);
    int links = 0;
    while (!names.empty()) {
        const std::string name = names.back();
        names.pop_back();
        const std::filesystem::path at = name == ".." ? reached.real.parent_path() : reached.real / name;
        const int next = ::openat(reached.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return fail(errno, ": " + at.string());
        struct stat info {};
        if (::fstat(next, &info) != 0) {
            const int error = errno;
            ::close(next);
            return fail(error);
        }
        if (S_ISLNK(info.st_mode)) {
            char target[PATH_MAX];
            const bool followed = linkFollowed(info.st_uid);
            const ssize_t length = followed ? ::readlinkat(next, "", target, sizeof target) : -1;
            ::close(next);
            if (!followed)
                return fail(ELOOP, ": " + at.string() + " is a symbolic link of user " + describeUser(info.st_uid) +
                                       ", which is not followed: only this user's and root's are; put the folder itself "
                                       "there, or such a link");
            if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target || ++links > kMaxLinks)
                return fail(ELOOP, ": " + at.string());
            const std::filesystem::path leadsTo(std::string(target, static_cast<std::size_t>(length)));
            pushNames(leadsTo, names);
            if (leadsTo.is_absolute()) {
                const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (root < 0) return fail(errno);
                ::close(reached.fd);
                reached.fd = root;
                reached.real = "/";
            }
            continue;
        }
        if (!S_ISDIR(info.st_mode)) {
            ::close(next);
            return fail(ENOTDIR, ": " + at.string());
        }
        ::close(reached.fd);
        reached.fd = next;
        reached.real = at;
    }
    return reached;
}

}  // namespace platform
