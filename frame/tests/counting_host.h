// A slot host for line tests: counts ended runs and lets the test wait, bounded, for a number.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "frame/slot_host.h"

class CountingHost : public ISlotHost {
public:
    explicit CountingHost(std::chrono::seconds bound = std::chrono::seconds(120)) : m_bound(bound) {}

    // The program's version text, as the production page hands it to the runs.
    std::string versionText() const override { return version; }
    void runEnded(int, bool, const THandlerSlotOutcome&) override {
        std::lock_guard lock(m_mutex);
        ++m_ended;
        m_changed.notify_all();
    }
    bool waitEnded(int n) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, m_bound, [&] { return m_ended >= n; });
    }

    std::string version;

private:
    const std::chrono::seconds m_bound;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_ended = 0;
};
