#pragma once
// Another user who may write a folder swaps one of its entries, while a step of the test runs,
// with a symbolic link to a file outside (renameat2 RENAME_EXCHANGE in a loop, as fast as it
// can), or puts a FIFO where a file goes; and a step that must not hang runs bounded.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "as_other_user.h"

namespace platform::test_support {

// While it lives, `user` exchanges `entry` with a link to `target` (made beside it as
// ".swap-<name>") again and again. started() waits until the first exchange is done.
class EntrySwapper {
public:
    EntrySwapper(const OtherUser& user, const std::filesystem::path& entry, const std::filesystem::path& target) {
        void* shared = ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) return;
        m_swaps = new (shared) std::atomic<long>(0);
        const std::string folder = entry.parent_path().string(), name = entry.filename().string(),
                          link = ".swap-" + name, to = target.string();
        const pid_t parent = ::getpid();
        m_child = ::fork();
        if (m_child != 0) return;
        const gid_t groups[] = {user.gid};
        if (::setgroups(1, groups) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) ::_exit(125);
        // Never left spinning by a test that died (set after the change of user, which clears it).
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        if (dir < 0 || ::symlinkat(to.c_str(), dir, link.c_str()) != 0) ::_exit(1);
        for (;;) {
            if (::renameat2(dir, name.c_str(), dir, link.c_str(), RENAME_EXCHANGE) == 0) m_swaps->fetch_add(1);
        }
    }
    ~EntrySwapper() {
        if (m_child > 0) {
            ::kill(m_child, SIGKILL);
            int status = 0;
            ::waitpid(m_child, &status, 0);
        }
        if (m_swaps) ::munmap(m_swaps, sizeof(std::atomic<long>));
    }
    EntrySwapper(const EntrySwapper&) = delete;
    EntrySwapper& operator=(const EntrySwapper&) = delete;

    // True once it has exchanged the entry (false when it could not start within a generous bound).
    bool started() const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (m_swaps && m_swaps->load() == 0 && std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(m_child, &status, WNOHANG) == m_child) return false;
            std::this_thread::yield();
        }
        return m_swaps && m_swaps->load() > 0;
    }
    long swaps() const { return m_swaps ? m_swaps->load() : 0; }

private:
    pid_t m_child = -1;
    std::atomic<long>* m_swaps = nullptr;
};

// Runs `step` in a forked child of this process; its exit code, or -1 when it has not ended
// within a generous bound (it is killed then): a step that waits on a FIFO never ends.
inline int runBounded(const std::function<int()>& step, std::chrono::seconds bound = std::chrono::seconds(120)) {
    std::fflush(nullptr);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) return -2;
    if (child == 0) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
        ::_exit(step());
    }
    const auto until = std::chrono::steady_clock::now() + bound;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0 && errno != EINTR) return -2;
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A file's mode, owner and bytes, to tell it was not touched.
struct FileFace {
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string bytes;
    bool operator==(const FileFace&) const = default;
};

inline void PrintTo(const FileFace& face, std::ostream* out) {
    *out << "mode " << std::oct << face.mode << std::dec << ", uid " << face.uid << ", gid " << face.gid << ", "
         << face.bytes.size() << " bytes";
}

inline FileFace faceOf(const std::filesystem::path& file) {
    FileFace face;
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) return face;
    face.mode = info.st_mode;
    face.uid = info.st_uid;
    face.gid = info.st_gid;
    if (S_ISREG(info.st_mode)) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        char buffer[4096];
        for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;) face.bytes.append(buffer, std::size_t(n));
        if (fd >= 0) ::close(fd);
    }
    return face;
}

}  // namespace platform::test_support
