#pragma once
// A page for the main window's tests: 16 slots whose state the test sets, a busy flag, and a
// run thread per started slot that ends when the test lets it (or when the page shuts down).
#include <QPointer>
#include <QWidget>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "handler/host/handler_page.h"
#include "mainwindow/main_page.h"

class TFakeMainPage : public IMainPage, public IHandlerPage {
public:
    TFakeMainPage() : m_widget(new QWidget) {}
    ~TFakeMainPage() override {
        shutDown();
        delete m_widget.data();
    }

    // IMainPage
    QWidget* pageWidget() override { return m_widget; }
    IHandlerPage& handlerPage() override { return *this; }
    void setLinks(TMainPageLinks links) override {
        std::lock_guard lock(m_mutex);
        m_links = std::move(links);
    }
    bool isBusy() const override {
        std::lock_guard lock(m_mutex);
        for (bool r : running) if (r) return true;
        return busy;
    }
    // A scan hands every slot what its port holds: no change is left unscanned.
    void scanDevices() override {
        for (auto& c : changed) c = false;
        ++scans;
    }
    void deviceRemoved(const std::string& devicePath) override { removed.push_back(devicePath); }
    void rescanSlots() override { ++rescans; }
    void applyLanguage() override { ++languageRuns; }
    void setVidText(const std::string& text) override { vid = text; }
    void setPidText(const std::string& text) override { pid = text; }
    void setSerialNoText(const std::string& text) override { serial = text; }
    void startAll() override {
        for (int n = 0; n < count; ++n)
            if (slotHasDevice(n)) startSlot(n);
    }
    void stopAll() override { ++stops; }
    void stopRuns() override {
        held = true;
        ++runStops;
    }
    void holdStarts(bool hold) override { held = hold; }
    bool startsHeld() const override { return held; }
    // Every run is let go with its outcome and joined; the slots keep their states.
    void endRuns() override {
        held = true;
        {
            std::lock_guard lock(m_mutex);
            m_release = true;
        }
        m_changed.notify_all();
        for (std::thread& run : m_runs) run.join();
        m_runs.clear();
    }
    void shutDown() override {
        {
            std::lock_guard lock(m_mutex);
            if (m_shutDown) return;
            m_shutDown = true;
            m_release = true;
        }
        m_changed.notify_all();
        for (std::thread& run : m_runs) run.join();
        m_runs.clear();
        shutDownCalls++;
    }

    // IHandlerPage
    int slotCount() const override { return count; }
    bool slotSelectable(int) const override { return true; }
    bool slotHasDevice(int slot) const override { return state[std::size_t(slot)] != -1; }
    bool slotChangedSinceScan(int slot) const override { return changed[std::size_t(slot)].load(); }
    bool slotBusy(int slot) const override {
        std::lock_guard lock(m_mutex);
        return running[std::size_t(slot)];
    }
    int slotState(int slot) const override { return state[std::size_t(slot)].load(); }
    std::uint32_t slotErrorCode(int) const override { return 0; }
    void setHandlerStarted(int, bool) override {}
    // A run on its own thread, ending with the outcome the test chose when it is let go.
    bool startSlot(int slot) override {
        std::lock_guard lock(m_mutex);
        if (m_shutDown || held || running[std::size_t(slot)]) return false;
        running[std::size_t(slot)] = true;
        started.push_back(slot);
        // Said before the run can end, as a slot says it.
        if (m_links.runStarted) m_links.runStarted(slot);
        m_runs.emplace_back([this, slot] {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] { return m_release || m_endSlots[std::size_t(slot)]; });
            m_endSlots[std::size_t(slot)] = false;
            running[std::size_t(slot)] = false;
            state[std::size_t(slot)] = outcome[std::size_t(slot)];
            const THandlerSlotOutcome end{outcome[std::size_t(slot)], 0, {}};
            auto ended = m_links.runEnded;
            lock.unlock();
            if (ended) ended(slot, end);
        });
        return true;
    }
    void ejectAll() override { ++ejects; }
    void handlerBatchReported() override {
        std::function<void()> reported;
        {
            std::lock_guard lock(m_mutex);
            reported = m_links.batchReported;
        }
        if (reported) reported();
    }

    // Test side.
    void endRun(int slot) {
        {
            std::lock_guard lock(m_mutex);
            m_endSlots[std::size_t(slot)] = true;
        }
        m_changed.notify_all();
    }
    TMainPageLinks links() {
        std::lock_guard lock(m_mutex);
        return m_links;
    }
    std::vector<int> startedSlots() {
        std::lock_guard lock(m_mutex);
        return started;
    }

    int count = 16;
    bool busy = false;
    std::atomic<bool> held{false};
    std::atomic<int> state[16] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    int outcome[16] = {100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100};
    bool running[16] = {};
    std::atomic<bool> changed[16] = {};  // the slot's port changed since the last scan
    std::atomic<int> scans{0};
    std::vector<std::string> removed;  // the paths removal events named
    int rescans = 0;
    int stops = 0;     // stopAll calls
    int runStops = 0;  // stopRuns calls
    int languageRuns = 0;
    int ejects = 0;
    int shutDownCalls = 0;
    std::string vid, pid, serial;
    std::vector<int> started;

private:
    QPointer<QWidget> m_widget;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    TMainPageLinks m_links;
    bool m_endSlots[16] = {};
    bool m_release = false;
    bool m_shutDown = false;
    std::vector<std::thread> m_runs;
};
