#include "platform/folder_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <system_error>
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

std::system_error refusal(int error, const std::filesystem::path& folder, const std::string& why) {
    return std::system_error(error, std::generic_category(), "cannot reach the folder " + folder.string() + why);
}

}  // namespace

bool linkFollowed(uid_t owner) { return owner == ::geteuid() || owner == 0; }

ReachedFolder reachFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::path start = folder.empty() ? std::filesystem::current_path(ec) : std::filesystem::absolute(folder, ec);
    if (ec) throw refusal(ec.value(), folder, "");
    std::vector<std::string> names;
    pushNames(start, names);
    ReachedFolder reached;
    reached.real = "/";
    reached.fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (reached.fd < 0) throw refusal(errno, folder, "");
    int links = 0;
    const auto fail = [&](int error, const std::string& why) {
        ::close(reached.fd);
        return refusal(error, folder, why);
    };
    while (!names.empty()) {
        const std::string name = names.back();
        names.pop_back();
        const std::filesystem::path at = name == ".." ? reached.real.parent_path() : reached.real / name;
        const int next = ::openat(reached.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) throw fail(errno, name == ".." ? "" : ": " + at.string());
        struct stat info {};
        if (::fstat(next, &info) != 0) {
            const int error = errno;
            ::close(next);
            throw fail(error, "");
        }
        if (S_ISLNK(info.st_mode)) {
            char target[PATH_MAX];
            const ssize_t length = linkFollowed(info.st_uid) ? ::readlinkat(next, "", target, sizeof target) : -1;
            ::close(next);
            if (!linkFollowed(info.st_uid))
                throw fail(ELOOP, ": " + at.string() + " is a symbolic link of user " + describeUser(info.st_uid) +
                                      ", which is not followed: only this user's and root's are");
            if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target || ++links > kMaxLinks)
                throw fail(ELOOP, ": " + at.string());
            const std::filesystem::path leadsTo(std::string(target, static_cast<std::size_t>(length)));
            pushNames(leadsTo, names);
            if (leadsTo.is_absolute()) {
                const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (root < 0) throw fail(errno, "");
                ::close(reached.fd);
                reached.fd = root;
                reached.real = "/";
            }
            continue;
        }
        if (!S_ISDIR(info.st_mode)) {
            ::close(next);
            throw fail(ENOTDIR, ": " + at.string());
        }
        ::close(reached.fd);
        reached.fd = next;
        reached.real = at;
    }
    return reached;
}

}  // namespace platform
