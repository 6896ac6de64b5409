// The other process of the serial-number test: 16 slots of its own on the program folder given
// as argument (settings, card libraries, runtime folder and serial log of the test), each with a
// simulated device, all run to their end with serial numbers. Exits 0 when all 16 ran.
#include <dlfcn.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/run_settings.h"
#include "config/config_manager.h"
#include "frame/tests/counting_host.h"
#include "frame/usb_slot.h"
#include "platform/program_folder.h"
#include "platform/scsi_transport.h"
#include "sim/sim_device.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::filesystem::path folder = argv[1];
    platform::setProgramFolder(folder);
    std::filesystem::current_path(folder);
    // Kept loaded for the whole run, as the test keeps its copy: the scripted library then
    // counts across the slots' own loads and frees.
    void* cards = ::dlopen((folder / "libArvolt.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!cards) return 7;
    TConfigManager config;
    TRunSettings::instance().setMpOption(0);
    CountingHost host{std::chrono::seconds(60)};
    std::vector<std::shared_ptr<sim::SimDevice>> devices;
    std::vector<std::unique_ptr<TUsbSlot>> slots;
    const std::string prefix = "p" + std::to_string(::getpid()) + "-";
    for (int i = 0; i < 16; ++i) {
        devices.push_back(sim::SimDevice::createInMemory(sim::Profile::forFamily(sim::Family::U3)));
        const std::string name = prefix + std::to_string(i);
        platform::sim_registry::add(name, devices.back()->connect());
        slots.push_back(std::make_unique<TUsbSlot>(&config));
        slots.back()->setHost(&host);
        slots.back()->setSlotIndex(i);
        if (!slots.back()->setDevicePath("sim:" + name)) return 3;
    }
    for (auto& slot : slots)
        if (slot->start() != TStartResult::Started) return 4;
    if (!host.waitEnded(16)) return 5;
    for (auto& slot : slots)
        if (slot->getState() != TUsbSlot::kFinished) return 6;
    slots.clear();
    ::dlclose(cards);
    return 0;
}
