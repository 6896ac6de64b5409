#pragma once
// One lock of /proc/locks or of a descriptor's fdinfo, as the system lists it.
#include <sys/stat.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace platform::detail {

// "FLOCK  ADVISORY  WRITE 8090 fe:00:11044421 0 EOF", after its number; an OFD lock's pid is -1.
// A waiter's line ("->") is no lock held.
struct LockLine {
    std::string kind;    // FLOCK, POSIX, OFDLCK, ...
    std::string access;  // READ, WRITE
    long pid = 0;
    unsigned major = 0, minor = 0;
    unsigned long inode = 0;
    std::string start;
    std::string end;  // a number, or EOF
};

bool parseLockLine(std::istringstream& fields, LockLine& line);
// Every lock /proc/locks lists on the object `info` stands for (waiters' lines left out).
std::vector<LockLine> locksOn(const struct stat& info);
bool sameObject(const LockLine& line, const struct stat& info);
// Whether the lock's range holds byte `place`.
bool covers(const LockLine& line, std::int64_t place);

}  // namespace platform::detail
