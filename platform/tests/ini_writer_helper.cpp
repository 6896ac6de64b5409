// Test helper: waits until its standard input closes (the start signal), then writes
// <count> keys "<prefix>_<i>" = "v_<prefix>_<i>" into one section of one INI file.
// Usage: ini_writer_helper <file> <section> <prefix> <count>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/ini_profile.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <file> <section> <prefix> <count>\n", argv[0]);
        return 64;
    }
    const std::string file = argv[1];
    const std::string section = argv[2];
    const std::string prefix = argv[3];
    const int count = std::atoi(argv[4]);

    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }

    for (int i = 0; i < count; ++i) {
        const auto key = prefix + "_" + std::to_string(i);
        if (!platform::writeProfileString(section, key, "v_" + key, file)) {
            std::fprintf(stderr, "write of %s failed\n", key.c_str());
            return 2;
        }
    }
    return 0;
}
