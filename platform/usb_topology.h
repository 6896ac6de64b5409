#pragma once
// The USB topology source: which hubs, hub ports and mass-storage devices the PC has, and a
// device-change event whenever that may have changed. It stands in for the outside hub and
// device enumeration functions (their 808- and 1180-byte records stay as the programs read
// them) and for the device notifications of the main window.
//
// Backends: SysfsUsbTopology reads a sysfs tree (the real /sys, or a fake tree in tests) and
// watches the kernel through a libudev monitor; the simulator's line has its own backend in
// sim/. The serial-port listing at the end serves the RS-232 handler transport.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {

constexpr int kMaxUsbRecords = 16;  // records the enumeration functions fill at most
constexpr std::uint8_t kUsbClassMassStorage = 8;
constexpr std::uint8_t kUsbClassHub = 9;

// Which interface of a device a record stands for (the outside library told this by the
// interface class GUID in the device path; a Linux device path carries no GUID).
enum UsbInterfaceKind : std::uint8_t {
    kUsbInterfaceNone = 0,
    kUsbInterfaceDisk = 1,
    kUsbInterfaceCdRom = 2,
    kUsbInterfaceOtherStorage = 3,
};

// Device record of the enumeration (808 bytes; texts zero-terminated).
struct UsbDeviceRecord {
    char hubPath[264];      // path of the hub the device hangs on (as in UsbHubRecord)
    char description[260];  // device description
    char devicePath[260];   // the slot's device path: "/dev/sdc" or "sim:<name>"
    std::int32_t hubPort;   // 1-based port number on that hub
    std::uint8_t reserved1[8];
    std::uint8_t classCode;      // USB class of the device (8 = mass storage)
    std::uint8_t interfaceKind;  // UsbInterfaceKind
    std::uint8_t reserved2[10];
};
static_assert(sizeof(UsbDeviceRecord) == 808);
static_assert(offsetof(UsbDeviceRecord, description) == 264);
static_assert(offsetof(UsbDeviceRecord, devicePath) == 524);
static_assert(offsetof(UsbDeviceRecord, hubPort) == 784);
static_assert(offsetof(UsbDeviceRecord, classCode) == 796);

// Hub record of the enumeration (1180 bytes; texts zero-terminated).
struct UsbHubRecord {
    char sysName[260];  // kernel name of the hub ("1-1"), for the log
    char hubName[260];  // name fit to show, stored with the port map
    char hubPath[260];  // stable path of the hub
    std::int32_t portCount;
    std::uint8_t reserved[396];
};
static_assert(sizeof(UsbHubRecord) == 1180);
static_assert(offsetof(UsbHubRecord, hubName) == 260);
static_assert(offsetof(UsbHubRecord, hubPath) == 520);

// One hub. The USB 2 and the SuperSpeed half of one physical hub are one hub, under the path
// of the USB 2 half: a device keeps its production port whichever speed it runs at.
struct UsbHub {
    std::string path;     // "<controller>-usb-<port chain>", e.g. "0000:00:14.0-usb-1.4"
    std::string name;     // manufacturer and product
    std::string sysName;  // kernel name, e.g. "1-1.4" ("usb1" for a root hub)
    int portCount = 0;
};

// One mass-storage device on a hub port.
struct UsbStorageDevice {
    std::string hubPath;
    int hubPort = 0;  // 1-based, on the USB 2 half when the device runs on the SuperSpeed twin
    std::string description;
    std::string devicePath;  // what the slot opens: the whole-disk node, or "sim:<name>"
    std::string diskNode;    // "/dev/sdc" (empty for a simulated device)
    std::string sgNode;      // "/dev/sg2" (empty for a simulated device)
    std::string sysName;     // kernel name of the USB device, or the simulator's name
    std::uint8_t classCode = kUsbClassMassStorage;
    std::uint8_t interfaceKind = kUsbInterfaceDisk;
};

// A device that the source will not offer as a production target, and why.
struct UsbRefusal {
    std::string devicePath;
    std::string hubPath;
    int hubPort = 0;
    std::string reason;
};

struct UsbTopology {
    std::vector<UsbHub> hubs;
    std::vector<UsbStorageDevice> devices;  // ordered by hub path, then port
    std::vector<UsbRefusal> refused;
};

// Event codes of a device change, as the main window knows them. A drive's arrival is told
// twice, as a device-nodes change and as an arrival; its removal as a removal.
constexpr std::uint32_t kDeviceNodesChanged = 0x0007;
constexpr std::uint32_t kDeviceArrival = 0x8000;
constexpr std::uint32_t kDeviceRemoveComplete = 0x8004;

struct DeviceChange {
    std::uint32_t code = kDeviceNodesChanged;
    std::string devicePath;  // device node or "sim:<name>" when known
    std::string sysName;
};

using DeviceChangeHandler = std::function<void(const DeviceChange&)>;

class UsbTopologySource {
public:
    UsbTopologySource() = default;
    UsbTopologySource(const UsbTopologySource&) = delete;
    UsbTopologySource& operator=(const UsbTopologySource&) = delete;
    virtual ~UsbTopologySource();

    // What is plugged in now. Never throws; unreadable parts are left out.
    virtual UsbTopology snapshot() = 0;
    // Downstream ports of the hub with this path; 0 when unknown.
    virtual int hubPortCount(const std::string& hubPath);

    // Device changes: the monitor runs from start to stop (or destruction).
    virtual bool startMonitor(std::string* error = nullptr) = 0;
    virtual void stopMonitor() = 0;
    // Empty when the device path may be handed to a slot; otherwise why not (see
    // SysfsUsbTopology). The base accepts every path.
    virtual std::string checkProductionTarget(const std::string& devicePath) const;
    // Handlers run on the monitor's thread and must not block for long. After
    // removeChangeHandler returns, that handler is not running and is never called again.
    int addChangeHandler(DeviceChangeHandler handler);
    void removeChangeHandler(int id);

    // The outside enumeration functions, answered from snapshot(). At most kMaxUsbRecords
    // records are written; *count tells how many devices or hubs are present (it may be more).
    // `refused`, when given, receives the devices the source will not offer.
    virtual bool enumerateDevicesInformation(UsbDeviceRecord* records, std::int32_t* count,
                                             std::vector<UsbRefusal>* refused = nullptr);
    virtual bool enumerateHubInfo(UsbHubRecord* records, std::int32_t* count);
    std::int32_t getUsbHubPorts(const char* hubPath);

protected:
    void notifyChange(const DeviceChange& change);

private:
    struct Handler {
        int id;
        DeviceChangeHandler fn;
    };
    std::mutex m_handlersMutex;
    std::vector<Handler> m_handlers;
    int m_nextId = 1;
    std::recursive_mutex m_dispatchMutex;  // held while handlers run
};

// Production targets: whole USB disks that hold no file system mounted on this PC.
struct SysfsLocation {
    std::string sysRoot = "/sys";
    std::string devRoot = "/dev";
    std::string mountInfo = "/proc/self/mountinfo";
};

class SysfsUsbTopology : public UsbTopologySource {
public:
    explicit SysfsUsbTopology(SysfsLocation location = {});
    ~SysfsUsbTopology() override;

    UsbTopology snapshot() override;
    int hubPortCount(const std::string& hubPath) override;
    bool startMonitor(std::string* error = nullptr) override;
    void stopMonitor() override;

    // "sim:" paths pass. Refused: a node that is no block or SCSI generic device under the
    // dev root, a partition, a device that is not on USB, a disk with a file system mounted
    // on this PC.
    std::string checkProductionTarget(const std::string& devicePath) const override;

    const SysfsLocation& location() const { return m_location; }

private:
    void monitorLoop(void* monitor, int stopFd);

    SysfsLocation m_location;
    std::mutex m_monitorMutex;
    std::thread m_monitorThread;
    void* m_udev = nullptr;
    void* m_monitor = nullptr;
    int m_stopPipe[2] = {-1, -1};
};

// A kernel event (action, subsystem, device type, device node) as the device changes it
// tells, in order; none for events that change nothing a scan would see. The USB device's
// own events are device-nodes changes; its disk's arrival is one too, then an arrival, and
// its disk's removal is the removal.
std::vector<DeviceChange> deviceChangesFromUevent(const std::string& action, const std::string& subsystem,
                                                  const std::string& devtype, const std::string& devnode);

// Whether a device path names its drive for as long as the drive exists, on whatever port it is
// plugged into (the simulator's "sim:NAME"), so that a drive plugged in again is known again. A
// kernel node ("/dev/sdc") does not: it goes to the next drive plugged in.
bool devicePathNamesDrive(const std::string& devicePath);

// Process-wide source used by the enumerator and the port mapper. Until one is set, the
// first call creates a SysfsUsbTopology on the real /sys. Setting null leaves the
// enumeration unbound (as when the outside library is missing).
std::shared_ptr<UsbTopologySource> usbTopologySource();
void setUsbTopologySource(std::shared_ptr<UsbTopologySource> source);

// Serial ports -------------------------------------------------------------------------------
// COM numbers are fixed per device name, so a stored COM number always means the same node:
// ttyS0..ttyS31 are COM1..COM32, ttyUSB0..ttyUSB31 COM33..COM64, ttyACM0..ttyACM31
// COM65..COM96. Other names have no COM number.
enum class SerialPortKind : std::uint8_t { Builtin = 0, UsbSerial = 1, UsbModem = 2 };

struct SerialPortEntry {
    int comNumber = 0;
    std::string ttyName;  // "ttyUSB0"
    std::string node;     // "<dev root>/ttyUSB0"
    SerialPortKind kind = SerialPortKind::Builtin;
    std::string description;  // product of the USB adapter, or "Serial port"
};

int comNumberForTtyName(const std::string& ttyName);  // 0 when none
std::string ttyNameForComNumber(int comNumber);       // empty when none

// Serial nodes present under devRoot, by COM number. A ttyS node is left out when sysfs
// says no UART sits behind it (class tty "type" 0).
std::vector<SerialPortEntry> listSerialPorts(const std::string& devRoot = "/dev",
                                             const std::string& sysRoot = "/sys");

}  // namespace platform
