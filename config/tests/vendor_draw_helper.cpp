// Draws serial numbers from one configuration file with several threads, for the tests that
// run it beside themselves in another process.
//   config_vendor_draw_helper <cfg file> <threads> <draws per thread> <output file> [<runtime folder>]
// With a runtime folder it runs under that one, as another user's program (or another run of
// one user's) does.
// Writes one line per serial number given, then "exhausted <n>" for draws refused because the
// counter ran out. Exit 0, or 2 on bad arguments, 3 when a draw failed otherwise.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/corvane_config_vendor.h"

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) return 2;
    if (argc == 6) ::setenv("CORVANE_RUNTIME_DIR", argv[5], 1);
    const std::string file = argv[1];
    const int threads = std::atoi(argv[2]);
    const int draws = std::atoi(argv[3]);
    TCorvaneConfigVendor vendor;
    vendor.load(file);

    std::mutex mutex;
    std::vector<std::string> numbers;
    int exhausted = 0;
    bool failed = false;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < draws; ++i) {
                const TSerialNoDraw draw = vendor.drawSerialNo(t);
                std::lock_guard lock(mutex);
                if (draw.accepted()) {
                    numbers.push_back(draw.serialNo);
                } else if (draw.status == TSerialNoDraw::Status::CounterExhausted) {
                    ++exhausted;
                } else {
                    std::fprintf(stderr, "draw failed: %s\n", draw.error.c_str());
                    failed = true;
                }
            }
        });
    }
    for (auto& worker : workers) worker.join();

    std::ofstream out(argv[4]);
    for (const auto& number : numbers) out << number << "\n";
    out << "exhausted " << exhausted << "\n";
    return failed ? 3 : 0;
}
