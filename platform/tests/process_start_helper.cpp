// Started by process_start_test to show what a started program receives.
//   exit <n>              exit with status n
//   args <file> <args...> write every argument to <file>, each followed by a NUL
//   sleep <ms>            sleep, then exit 0
//   stdio <file>          write "<dev>:<ino>" of stdin and stdout, one per line
//   isopen <fd>           exit 0 when descriptor fd is open, 1 when it is not
//   raise                 end by SIGTERM
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace {
std::string identity(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return "closed";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}
}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "exit" && argc == 3) return std::stoi(argv[2]);
    if (mode == "args" && argc >= 3) {
        std::ofstream out(argv[2], std::ios::binary);
        for (int i = 3; i < argc; ++i) out << argv[i] << '\0';
        return out ? 0 : 1;
    }
    if (mode == "sleep" && argc == 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argv[2])));
        return 0;
    }
    if (mode == "stdio" && argc == 3) {
        std::ofstream(argv[2]) << identity(0) << '\n' << identity(1) << '\n';
        return 0;
    }
    if (mode == "isopen" && argc == 3) return ::fcntl(std::stoi(argv[2]), F_GETFD) == -1 ? 1 : 0;
    if (mode == "raise") {
        ::raise(SIGTERM);
        return 0;
    }
    std::fprintf(stderr, "bad arguments\n");
    return 2;
}
