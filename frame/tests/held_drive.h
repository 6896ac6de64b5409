// A drive as the slots reach it whose commands wait at a gate until the test opens it (or, so
// that a test that waits for the wrong thing fails instead of hanging, until a bound passes):
// every command, or only the one with a given number among them (from 0).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/scsi_transport.h"

class THeldDrive : public platform::ScsiTarget {
public:
    explicit THeldDrive(std::shared_ptr<platform::ScsiTarget> drive, std::optional<std::size_t> only = std::nullopt)
        : m_drive(std::move(drive)), m_only(only) {}

    platform::ScsiResult execute(const platform::ScsiCommand& command) override {
        const std::size_t number = m_sent++;
        if (!m_only || *m_only == number) {
            std::unique_lock lock(m_mutex);
            m_entered = true;
            m_changed.notify_all();
            m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_open; });
        }
        return m_drive->execute(command);
    }
    // Waits until a command waits at the gate.
    bool waitEntered() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_entered; });
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::shared_ptr<platform::ScsiTarget> m_drive;
    const std::optional<std::size_t> m_only;
    std::atomic<std::size_t> m_sent{0};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false, m_open = false;
};
