// Started by named_lock_test as another process that takes the same named locks.
//   try   <runtime dir> <name>                      exit 0 when the lock was free, 3 when held
//   hold  <runtime dir> <name> <marker>             take it, create <marker>, then wait to be killed
//   count <runtime dir> <name> <file> <iterations>  add 1 to the number in <file> under the lock
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "platform/named_lock.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s try|hold|count <runtime dir> <name> ...\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    ::setenv("CORVANE_RUNTIME_DIR", argv[2], 1);
    platform::NamedLock lock(argv[3]);

    if (mode == "try") return lock.try_lock() ? 0 : 3;

    if (mode == "hold" && argc == 5) {
        lock.lock();
        std::ofstream(argv[4]) << "held\n";
        // Bounded, so a helper whose test died does not linger.
        std::this_thread::sleep_for(std::chrono::seconds(60));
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
    std::fprintf(stderr, "bad arguments\n");
    return 2;
}
