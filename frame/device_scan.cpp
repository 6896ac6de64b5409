/*
 * Matches the devices found on the bus to production slots and tells the target what each slot
 * holds. A device's hub port goes through the mapper to a port number, which is the slot index;
 * that slot gets the device path, and the mapping is saved unless writes are held. The mapper
 * gathers claimed-port flags along the way; after the loop they show which slots to empty, and are
 * then reset for the next scan.
 */
#include "frame/device_scan.h"

#include <cstring>

#include "base/hub_port_mapper.h"
#include "base/message_box.h"
#include "base/usb_device_enumerator.h"
#include "config/corvane_config_port_mapping.h"

namespace {

constexpr int kProductionPorts = THubPortMapper::kProductionPorts;

// A field filled to its last byte may have no terminator, so the length is bounded by the field
// size.
std::string text(const char* field, std::size_t size) { return std::string(field, ::strnlen(field, size)); }

}  // namespace

TDeviceScan::TDeviceScan(TUsbDeviceEnumerator& enumerator, THubPortMapper& mapper,
                         TCorvaneConfigPortMapping& portMapping)
    : m_enumerator(enumerator), m_mapper(mapper), m_portMapping(portMapping) {}

TDeviceScan::Result TDeviceScan::scan(IScanTarget& target) {
    std::lock_guard lock(m_mutex);
    Result result;
    m_enumerator.enumerateDevices();
    const int count = m_enumerator.getDeviceCount();
    result.devices = count;
    target.setDeviceCount(count);

    if (count == 0) {
        target.clearCurrentSetting();
        for (int slot = 0; slot < kProductionPorts; ++slot) target.setSlotDevice(slot, "", {});
        result.outcome = Outcome::NoDevice;
        return result;
    }
    if (count > kProductionPorts) {
        target.notice("Please plug-out some UFD", "Too many Mass Storage Device", MB_ICONINFORMATION);
        result.outcome = Outcome::TooMany;
        return result;
    }

    // Hubs plugged in since the last look are named in the mappings too.
    m_enumerator.enumerateHubs();
    const int slots = target.slotCount();
    // One renumbering per scan: a device still out of range after it ends the scan instead of
    // looping forever.
    int renumberings = 1;
    for (int j = 0; j < count; ++j) {
        TUsbDeviceRecord device{};
        if (!m_enumerator.getDevice(j, &device)) continue;
        THubPort hubPort;
        hubPort.setHubPath(text(device.hubPath, sizeof device.hubPath));
        hubPort.setPort(device.hubPort);
        const int port = m_mapper.getProductionPort(hubPort);
        if (port == THubPortMapper::kDoubleClaim) {
            target.notice("Double port occupied",
                          "There are too many UFD occupy the same production port\nPlease reset your \"Port Mapping\"",
                          MB_ICONERROR);
            result.outcome = Outcome::DoubleClaim;
            return result;
        }
        // With slotCount() at 8, port 9 is refused here even though it is below kProductionPorts.
        if (port < 0 || port >= kProductionPorts || port >= slots) {
            if (renumberings > 0) {
                // Number every present device again by the mapper's own rules; the flags of the
                // ports claimed under the old numbering go with it.
                --renumberings;
                m_mapper.clear();
                m_mapper.resetUsedPorts();
                result.renumbered = true;
                // The loop's increment turns -1 into 0, so devices already placed are mapped again
                // under the new numbering; a slot they leave is emptied after the loop.
                j = -1;
                continue;
            }
            target.notice("Out of range of production port",
                          "There are some UFD occupy out of USB HUB\nPlease reset your \"Port Mapping\"", MB_ICONERROR);
            result.outcome = Outcome::OutOfRange;
            return result;
        }
        target.setSlotDevice(port, text(device.devicePath, sizeof device.devicePath), {hubPort.getHubPath(), device.hubPort});
        if (m_mapWritesHeld) continue;
        TUsbHubRecord hub{};
        const std::string hubName = m_enumerator.findHub(device.hubPath, &hub) ? text(hub.hubName, sizeof hub.hubName) : "";
        const TCorvanePortMapping mapping(hubName, hubPort.getHubPath(), std::uint16_t(device.hubPort));
        m_portMapping.setMapping(port, &mapping, true);
    }

    unsigned char used[kProductionPorts] = {};
    m_mapper.getUsedPorts(used, kProductionPorts);
    // With only port 3 claimed, every slot but 3 gets an empty path, which also clears devices
    // unplugged since the last scan.
    for (int slot = 0; slot < kProductionPorts; ++slot)
        if (used[slot] != 1) target.setSlotDevice(slot, "", {});
    m_mapper.resetUsedPorts();
    return result;
}
