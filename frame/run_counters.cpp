#include "frame/run_counters.h"

TRunCounters& TRunCounters::instance() {
    static TRunCounters counters;
    return counters;
}

std::uint32_t TRunCounters::countPass() {
    m_pass.fetch_add(1);
    return m_total.fetch_add(1) + 1;
}

std::uint32_t TRunCounters::countFail() {
    m_fail.fetch_add(1);
    return m_total.fetch_add(1) + 1;
}

std::atomic<int>& runTypeOverride() {
    static std::atomic<int> value{kNoOverride};
    return value;
}
