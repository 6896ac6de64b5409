#pragma once
// Runs one step of a test (which runs as root) as another user, in a forked child: that user, of
// that one group, with that umask. The step's answer is the child's exit code (125: the user
// could not be taken; 128 + n: killed by signal n). The folders such a step works in are made
// under folderOtherUsersReach().
#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <system_error>

namespace platform::test_support {

struct OtherUser {
    uid_t uid;
    gid_t gid;
    mode_t umask = 022;
};

// Where a test makes the folders of its steps as other users: the system's temporary folder when
// every user may pass through it and every folder above it, else /tmp. A TMPDIR of its user's
// alone (mode 0700, as pam_tmpdir and many CI runners set it) would keep the other users out.
inline std::filesystem::path folderOtherUsersReach() {
    std::error_code ec;
    const std::filesystem::path temp = std::filesystem::absolute(std::filesystem::temp_directory_path(ec), ec);
    if (ec) return "/tmp";
    for (std::filesystem::path at = temp;; at = at.parent_path()) {
        struct stat info {};
        if (::stat(at.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) return "/tmp";
        if (at == at.parent_path()) return temp;
    }
}

// Starts the step in its child and answers the child's pid (-1: no child). Children that are to
// run at once are started from one thread: a fork beside another thread that holds an allocator's
// lock leaves the child waiting on it for ever.
inline pid_t startAs(const OtherUser& user, const std::function<int()>& step) {
    const pid_t child = ::fork();
    if (child == 0) {
        const gid_t groups[] = {user.gid};
        ::umask(user.umask);
        if (::setgroups(1, groups) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) ::_exit(125);
        ::_exit(step());
    }
    return child;
}

// The step's answer once its child has ended.
inline int answerOf(pid_t child) {
    if (child < 0) return -1;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline int runAs(const OtherUser& user, const std::function<int()>& step) { return answerOf(startAs(user, step)); }

}  // namespace platform::test_support
