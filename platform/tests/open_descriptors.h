#pragma once
// How many descriptors of this process have a file open: a lock's holder's, and a waiter's while
// it polls, so a test can tell when a waiter has begun to wait.
#include <filesystem>

namespace platform::test_support {

inline int descriptorsOpenOn(const std::filesystem::path& file) {
    int open = 0;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link;
        if (std::filesystem::read_symlink(fd.path(), link) == file) ++open;
    }
    return open;
}

}  // namespace platform::test_support
