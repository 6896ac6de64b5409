#pragma once
// The Unix-domain sockets under the local link: their addresses, the credentials of the program
// on the other end, and connecting. A listener whose queue of connections is full (its program
// hangs and accepts nothing) takes no connection at once; only a connect made off the owner
// thread waits for it to take one, with a bound.
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace platform::link_socket {

// A link's name: 1 to 64 letters, digits, '_' and '-', so it stays in the runtime folder.
bool validName(const std::string& name);

std::string errnoText(const std::string& what);

// True when the program on the other end of `fd` runs under our user id; *pid is its process.
bool sameUser(int fd, pid_t* pid);

// Connects without waiting: a non-blocking descriptor, or -1 with *error. *busy (when given)
// tells that an endpoint listens at `path` but takes no connection now.
int connectNow(const std::filesystem::path& path, std::string* error, bool* busy = nullptr);

// Connects, waiting at most `bound` for a busy listener to take the connection; the wait is
// cut short once `stop` answers true (asked every tenth of a second). A non-blocking
// descriptor, or -1 with *error.
int connectWaiting(const std::filesystem::path& path, std::chrono::milliseconds bound,
                   const std::function<bool()>& stop, std::string* error);

// An endpoint listens at `path` now, whether it takes a connection at once or not (a socket
// left by a program that died does not).
bool answersAt(const std::filesystem::path& path);

// The address of the socket at `path`; false (with *error) when the path does not fit.
bool socketAddress(const std::filesystem::path& path, sockaddr_un& address, std::string* error);

}  // namespace platform::link_socket
