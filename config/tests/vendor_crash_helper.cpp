// Draws serial numbers from one configuration file without end and "writes" each into a
// device by appending it to a device file, until it dies at a random moment: the tests run it
// many times to see what a crash does to the counter.
//   config_vendor_crash_helper <cfg file> <device file> <moment, 0 to 999>
// After its first draw the process sets a timer for <moment>/1000 of one draw's time (the
// first draw measured), so it dies anywhere in its next draw or so, however fast the
// machine. It ends by SIGALRM (default action: an abrupt end, no clean-up, like a kill).
// Exit 3 when a draw fails, 2 on bad arguments.
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/corvane_config_vendor.h"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string file = argv[1];
    const int device = ::open(argv[2], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (device < 0) return 2;
    const long moment = std::atol(argv[3]);

    TCorvaneConfigVendor vendor;
    vendor.load(file);
    const auto take = [device](const std::string& serialNo) {
        const std::string line = serialNo + "\n";
        return ::write(device, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    };

    // Bounded, in case the timer never fires.
    for (int i = 0; i < 100000; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const TSerialNoDraw draw = vendor.drawSerialNo(0, take);
        if (!draw.accepted()) {
            std::fprintf(stderr, "draw failed: %s\n", draw.error.c_str());
            return 3;
        }
        if (i == 0) {
            const auto drawUs =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
            const long long dieAfter = std::max<long long>(1, drawUs * moment / 1000);
            itimerval timer{};
            timer.it_value.tv_sec = dieAfter / 1000000;
            timer.it_value.tv_usec = dieAfter % 1000000;
            ::setitimer(ITIMER_REAL, &timer, nullptr);
        }
    }
    return 0;
}
