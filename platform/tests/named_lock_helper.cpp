// Started by named_lock_test as another process that takes the same named locks.
//   try   <runtime dir> <name>                      exit 0 when the lock was free, 3 when held
//   hold  <runtime dir> <name> <heldSign>           take it, create <heldSign>, then wait to be killed
//   count <runtime dir> <name> <file> <iterations>  add 1 to the number in <file> under the lock
//   turns <runtime dir> <name> <heldSign> <n> <ms>  take it n times, each for ms, one after another;
//                                                   create <heldSign> once it holds it the first time
//   paced <runtime dir> <name> <heldSign> <n> <go> <done>  take it n times one after another, each
//                                                   turn ended by a byte read from FIFO <go>; a byte
//                                                   to FIFO <done> once the next turn is taken (or
//                                                   the last let go): the test sets the pace
//   repeat <runtime dir> <name> <n> <report>        try it n times, letting go each time; writes to <report>
//                                                   how many were "taken" and "refused" (the lock file
//                                                   unusable), and the first refusal
// A lock that cannot be taken at all ends it with 4 and the reason on stderr. Options before the
// mode: --beside <file>: the lock kept beside that file, not the runtime folder's; --writers: that
// lock for those who may write the file alone; --pinned <file>: a line's lock on that file;
// --as <uid>:<gid> (started as root): first become that user, of that one group, with umask 077.
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/named_lock.h"

namespace {

bool becomeUser(const char* ids) {
    unsigned uid = 0, gid = 0;
    if (std::sscanf(ids, "%u:%u", &uid, &gid) != 2) return false;
    const gid_t groups[] = {gid};
    ::umask(077);
    return ::setgroups(1, groups) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* beside = nullptr;
    const char* pinned = nullptr;
    auto access = platform::LockAccess::Readers;
    while (argc >= 2 && argv[1][0] == '-') {
        const std::string option = argv[1];
        if (option == "--writers") {
            access = platform::LockAccess::Writers;
            --argc;
            ++argv;
            continue;
        }
        if (argc < 3) break;
        if (option == "--beside") {
            beside = argv[2];
        } else if (option == "--pinned") {
            pinned = argv[2];
        } else if (option != "--as" || !becomeUser(argv[2])) {
            std::perror(option.c_str());
            return 2;
        }
        argc -= 2;
        argv += 2;
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: [--beside FILE [--writers]] [--pinned FILE] [--as UID:GID] try|hold|count|turns|paced|repeat <runtime dir> <name> ...\n");
        return 2;
    }
    const std::string mode = argv[1];
    ::setenv("CORVANE_RUNTIME_DIR", argv[2], 1);
    std::unique_ptr<platform::NamedLock> held =
        pinned   ? platform::NamedLock::pinned(argv[3], pinned)
        : beside ? platform::NamedLock::beside(beside, argv[3], access)
                 : std::make_unique<platform::NamedLock>(argv[3]);
    platform::NamedLock& lock = *held;

    try {
        if (mode == "try") return lock.try_lock() ? 0 : 3;

        if (mode == "hold" && argc == 5) {
            lock.lock();
            std::ofstream(argv[4]) << "held\n";
            // Bounded, so a helper whose test died does not linger.
            std::this_thread::sleep_for(std::chrono::seconds(60));
            return 0;
        }

        if (mode == "turns" && argc == 7) {
            const int turns = std::stoi(argv[5]);
            const std::chrono::milliseconds holding(std::stoi(argv[6]));
            for (int i = 0; i < turns; ++i) {
                std::lock_guard guard(lock);
                if (i == 0) std::ofstream(argv[4]) << "held\n";
                std::this_thread::sleep_for(holding);
            }
            return 0;
        }

        if (mode == "paced" && argc == 8) {
            const int turns = std::stoi(argv[5]);
            const int go = ::open(argv[6], O_RDONLY | O_CLOEXEC);
            const int done = ::open(argv[7], O_WRONLY | O_CLOEXEC);
            if (go < 0 || done < 0) return 5;
            lock.lock();
            std::ofstream(argv[4]) << "held\n";
            for (int turn = 1;; ++turn) {
                char byte = 0;
                if (::read(go, &byte, 1) != 1) return 5;
                lock.unlock();
                if (turn < turns) lock.lock();
                if (::write(done, &byte, 1) != 1) return 5;
                if (turn == turns) return 0;
            }
        }

        if (mode == "repeat" && argc == 6) {
            const int tries = std::stoi(argv[4]);
            int taken = 0, refused = 0;
            std::string first;
            for (int i = 0; i < tries; ++i) {
                try {
                    if (lock.try_lock()) {
                        ++taken;
                        lock.unlock();
                    }
                } catch (const std::exception& e) {
                    if (refused++ == 0) first = e.what();
                }
            }
            std::ofstream(argv[5]) << "taken " << taken << " refused " << refused << "\n" << first << "\n";
            return 0;
        }

        if (mode == "count" && argc == 6) {
            const int iterations = std::stoi(argv[5]);
            for (int i = 0; i < iterations; ++i) {
                std::lock_guard guard(lock);
                long value = 0;
                std::ifstream(argv[4]) >> value;
                std::ofstream(argv[4], std::ios::trunc) << value + 1 << '\n';
            }
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 4;
    }
    std::fprintf(stderr, "bad arguments\n");
    return 2;
}
