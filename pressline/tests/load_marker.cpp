// A library whose start-up code writes down the environment it finds, into
// $CORVANE_RUNTIME_DIR/load-marker: linked by a test into an installed program, it shows what
// the program kept before any library it links has started, and whether such code ran at all.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

[[gnu::constructor]] void writeWhatItFinds() {
    const char* folder = std::getenv("CORVANE_RUNTIME_DIR");
    if (folder == nullptr) return;
    char path[4096];
    if (std::strlen(folder) + 16 >= sizeof path) return;
    std::strcpy(path, folder);
    std::strcat(path, "/load-marker");
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    for (char** at = environ; at != nullptr && *at != nullptr; ++at) {
        [[maybe_unused]] const auto written = ::write(fd, *at, std::strlen(*at));
        [[maybe_unused]] const auto ended = ::write(fd, "\n", 1);
    }
    ::close(fd);
}

}  // namespace
