#pragma once
// The device scan of the production page: which mass-storage devices are plugged in, which
// production port (slot) each one's hub port is mapped to, the device path each slot gets (or
// that its device is gone), and the mappings written back to the port-map file.
//
// A device on a hub port the map does not know makes the scan number the ports again from
// scratch, once; the operator's port-map file is never deleted (only the ports the new
// numbering uses are written). Nothing here waits for a person: what the operator must be told
// goes to the target's notice, which shows it without blocking.
#include <atomic>
#include <mutex>
#include <string>

class TUsbDeviceEnumerator;
class THubPortMapper;
class TCorvaneConfigPortMapping;

// Where the scan found a slot's device: the hub and the port on it (an empty hub: nowhere).
struct TDevicePlace {
    std::string hubPath;
    int hubPort = 0;
};

class IScanTarget {
public:
    virtual ~IScanTarget() = default;
    // 8 or 16.
    virtual int slotCount() const = 0;
    // Hands slot `slot` (0 to 15) a device path ("" = its device is gone) and where it was found.
    virtual void setSlotDevice(int slot, const std::string& devicePath, const TDevicePlace& place) = 0;
    // The number of devices found.
    virtual void setDeviceCount(int count) = 0;
    // No device at all: the current-setting texts and the Part No list are emptied.
    virtual void clearCurrentSetting() = 0;
    // A notice for the operator (MB_ICON* style), shown without waiting for an answer.
    virtual void notice(const std::string& caption, const std::string& text, unsigned icon) = 0;
};

class TDeviceScan {
public:
    enum class Outcome {
        Mapped,       // every device found its slot; slots without a device were told so
        NoDevice,     // nothing plugged in: every slot was told its device is gone
        TooMany,      // more devices than production ports: nothing changed
        OutOfRange,   // a device stayed outside the production ports after renumbering
        DoubleClaim,  // two hub ports claimed one production port
    };
    struct Result {
        Outcome outcome = Outcome::Mapped;
        int devices = 0;
        bool renumbered = false;
    };

    TDeviceScan(TUsbDeviceEnumerator& enumerator, THubPortMapper& mapper, TCorvaneConfigPortMapping& portMapping);

    Result scan(IScanTarget& target);
    // While held, a scan maps and hands over as ever but writes no mapping to the port-map file:
    // a map whose hub is missing is not touched before the question about it is answered.
    void holdMapWrites(bool held) { m_mapWritesHeld = held; }

private:
    TUsbDeviceEnumerator& m_enumerator;
    THubPortMapper& m_mapper;
    TCorvaneConfigPortMapping& m_portMapping;
    std::mutex m_mutex;  // one scan at a time
    std::atomic<bool> m_mapWritesHeld{false};
};
