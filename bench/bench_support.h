#pragma once
// What the side-by-side benchmarks share: on a shared machine one run of each contender decides
// nothing, so each runs several rounds, the contenders in turn within a round (alternating who
// goes first), and reports medians and the load the machine carried meanwhile.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include <time.h>

namespace bench {

inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The one-minute load average (0 when the system does not tell).
inline double loadAverage() {
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : 0;
}

// CPU seconds of the calling thread so far: a contender's own work, without the time the
// machine's other load took its processor away.
inline double threadCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Rounds from the environment (CORVANE_BENCH_ROUNDS), else `fallback`; at least 1.
inline int rounds(int fallback) {
    const char* text = std::getenv("CORVANE_BENCH_ROUNDS");
    const int n = text ? std::atoi(text) : fallback;
    return n > 0 ? n : fallback;
}

}  // namespace bench
