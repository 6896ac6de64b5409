#pragma once
// How "sim:<name>" paths reach simulated devices in a process.
//
// attachLine(folder) installs the platform::sim_registry resolver over a line folder: the
// name of a device that sits on a port of the line opens its device folder (once per process;
// every module then shares that one state). The line is watched, so a change made by any
// process takes effect here: an unplug removes the name from the registry (new opens fail)
// and makes open handles fail with Gone; a plug powers the device on and lets the name
// resolve again; a rewritten faults.ini is reloaded. A fault rule that unplugs a device
// unplugs it on the line, so every process (and `corvane-sim list`) sees it gone until a plug.
//
// The line folder: env CORVANE_SIM_DIR when set, else <runtime folder>/sim-line (see
// platform::runtimeFolder()).
#include <filesystem>
#include <memory>
#include <string>

#include "sim/sim_device.h"
#include "sim/usb_line.h"

namespace sim {

std::filesystem::path defaultLineFolder();

// The one device object of a device folder in this process (opened on first use); see
// SimDevice::open for accessDenied.
std::shared_ptr<SimDevice> openDevice(const std::filesystem::path& deviceFolder, std::string* error,
                                      bool* accessDenied = nullptr);

// Empty folder: defaultLineFolder(). Replaces an earlier attachment.
bool attachLine(const std::filesystem::path& lineFolder, std::string* error);
void detachLine();
// The attached line, or null.
std::shared_ptr<UsbLine> attachedLine();

// Saves every device open in this process (devices also save when unplugged and when released).
bool flushAllDevices(std::string* error = nullptr);

}  // namespace sim
