#pragma once
// Fixtures of the slot tests: a program folder of its own (settings, the host files generated for
// the simulated parts, copies of the scripted card libraries, log folders, the runtime folder of
// the named locks) and simulated devices registered under "sim:<name>".
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config_manager.h"
#include "frame/slot_host.h"
#include "frame/usb_slot.h"
#include "platform/tests/temp_folder.h"
#include "sim/profile.h"
#include "sim/sim_device.h"
#include "sim/usb_line.h"
#include "platform/usb_topology.h"

namespace frametest {

namespace fs = std::filesystem;

// The scripted card library of a program folder (see tests/libs/fake_card.cpp), reached through a
// handle of the test's own, which also keeps its state while the slots load and free it.
class TFakeCards {
public:
    explicit TFakeCards(const fs::path& file);
    ~TFakeCards();
    TFakeCards(const TFakeCards&) = delete;
    TFakeCards& operator=(const TFakeCards&) = delete;

    bool loaded() const { return m_handle != nullptr; }
    void script(const char* exportName, const std::string& devicePath, const std::string& script);
    int calls(const char* exportName, const std::string& devicePath);
    void openGate(int gate);
    // Waits until a script reached "signal=<n>", at most `bound`.
    bool waitSignal(int signal, std::chrono::milliseconds bound = std::chrono::seconds(20));
    void plan(int* planType, int* low, int* high);
    std::vector<std::string> serials();
    // What the device's last flow call was given.
    struct Seen {
        int slotIndex = 0, expectedCeCount = 0, dateCode = 0, usbVendorId = 0, clearChipTable = 0, wrapperCe = 0,
            rangeHigh = 0, planType = 0;
        std::string partName, versionText;
    };
    bool seen(const std::string& devicePath, Seen* out);
    int maxActive();

private:
    void* m_handle = nullptr;
};

enum class Cards { Full, Partial, None };

class TProgramFolder {
public:
    // `defaultIni` lines are added to [CONFIG_FILE] of default.ini ("UsbSlotx8=1\r\n").
    explicit TProgramFolder(Cards cards = Cards::Full, const std::string& defaultIni = "");
    ~TProgramFolder();
    TProgramFolder(const TProgramFolder&) = delete;
    TProgramFolder& operator=(const TProgramFolder&) = delete;

    const fs::path& path() const { return m_folder->path(); }
    TConfigManager& config() { return *m_config; }
    TFakeCards& arvolt() { return *m_arvolt; }
    TFakeCards& brisel() { return *m_brisel; }

    // A simulated device registered as "sim:<name>", with the host files of its part; answers
    // its device path.
    std::string addDevice(const std::string& name, sim::Profile profile = sim::Profile::forFamily(sim::Family::U3),
                          bool writeHostFiles = true);
    sim::SimDevice& device(const std::string& name) { return *m_devices.at(name); }
    void removeDevice(const std::string& name);

    // The results the open-card object of file Production reports.
    void setPhaseResults(const std::array<std::int32_t, 6>& sorting, std::uint32_t fileSystemSectors,
                         std::uint32_t sortingMs, std::uint32_t productionMs);

    // The production and system log lines, over every day the test ran.
    std::vector<std::string> productionLog() const;
    std::vector<std::string> systemLog() const;

private:
    std::unique_ptr<platform::test_support::TempFolder> m_folder;
    fs::path m_previousFolder;
    std::unique_ptr<TConfigManager> m_config;
    std::unique_ptr<TFakeCards> m_arvolt;
    std::unique_ptr<TFakeCards> m_brisel;
    void* m_production = nullptr;
    std::map<std::string, std::shared_ptr<sim::SimDevice>> m_devices;
};

// A simulated line in the program folder, attached to this process: devices "d01".."dNN" on
// hubs of `portsPerHub` ports, device i on hub i / portsPerHub + 1, port i % portsPerHub + 1.
class TSimulatedLine {
public:
    TSimulatedLine(TProgramFolder& folder, int devices, int hubs = 2, int portsPerHub = 8);
    ~TSimulatedLine();
    TSimulatedLine(const TSimulatedLine&) = delete;
    TSimulatedLine& operator=(const TSimulatedLine&) = delete;

    const std::shared_ptr<sim::UsbLine>& line() const { return m_line; }
    const std::shared_ptr<platform::UsbTopologySource>& topology() const { return m_topology; }
    static std::string name(int i);  // "d01" for 0
    static std::string path(int i) { return "sim:" + name(i); }
    void unplug(int i);
    void plug(int i, int hub, int port);
    void add(int i, int hub, int port);

private:
    fs::path m_folder;
    std::shared_ptr<sim::UsbLine> m_line;
    std::shared_ptr<platform::UsbTopologySource> m_topology;
};

// A host that records what slots ask of it.
class TRecordingHost : public ISlotHost {
public:
    std::string versionText() const override { return version; }
    void showPartNumbers(const std::vector<std::string>& parts) override;
    void setControllerText(const std::string& text) override;
    void setProductText(const std::string& text) override;
    void runStarted(int slotIndex, bool handlerStarted) override;
    void runEnded(int slotIndex, bool handlerStarted, const THandlerSlotOutcome& outcome) override;
    void serialNumberCounterChanged() override;

    int started() const;
    int ended() const;
    std::vector<std::string> partNumbers() const;
    std::string controllerText() const;
    std::string productText() const;
    // Waits until `n` runs have ended, at most `bound`.
    bool waitEnded(int n, std::chrono::milliseconds bound = std::chrono::seconds(20));

    std::string version = "Pressline 2012-10-19";

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_started = 0;
    int m_ended = 0;
    std::vector<std::string> m_parts;
    std::string m_controller;
    std::string m_product;
};

// A slot of the program folder with a recording host, index `index`.
std::unique_ptr<TUsbSlot> makeSlot(TProgramFolder& folder, TRecordingHost& host, int index = 0);

// Waits until `done` holds for the slot's panel, at most `bound` (the panel's changes wake it).
bool waitForPanel(TUsbSlot& slot, const std::function<bool(const TSlotPanelState&)>& done,
                  std::chrono::milliseconds bound = std::chrono::seconds(20));

// Runs `start` on the slot and waits for the run's end.
bool runToEnd(TUsbSlot& slot, TRecordingHost& host, std::chrono::milliseconds bound = std::chrono::seconds(20));

}  // namespace frametest
