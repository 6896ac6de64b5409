#pragma once
// The seam under TScsiIo::passThrough: one SCSI command carried to a device.
// Backends: SG_IO on a Linux SCSI generic node, and in-process devices named "sim:<name>".
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace platform {

enum class DataDirection { None, In, Out };

struct ScsiCommand {
    const std::uint8_t* cdb = nullptr;
    std::size_t cdbLength = 0;
    DataDirection direction = DataDirection::None;
    std::uint8_t* data = nullptr;  // In: filled by the device; Out: sent to it
    std::size_t dataLength = 0;
    unsigned timeoutMs = 5000;
};

enum class TransportStatus {
    Accepted,          // the command reached the device and came back (any SCSI status)
    NotOpen,           // no device behind the handle
    PermissionDenied,  // the node exists but vendor commands need root or CAP_SYS_RAWIO
    TimedOut,
    Gone,              // the device disappeared (unplugged)
    Failed,            // any other transport error
};

constexpr std::uint8_t kScsiGood = 0x00;
constexpr std::uint8_t kScsiCheckCondition = 0x02;

struct ScsiResult {
    TransportStatus status = TransportStatus::Failed;
    std::uint8_t scsiStatus = kScsiGood;
    std::array<std::uint8_t, 32> sense{};
    std::size_t senseLength = 0;
    std::size_t residual = 0;  // bytes of the data phase not transferred
    std::string error;         // human-readable text for the log when not accepted

    bool accepted() const { return status == TransportStatus::Accepted; }
    bool checkCondition() const { return accepted() && scsiStatus == kScsiCheckCondition; }
};

// Something that answers SCSI commands: a simulated device, a scripted test device.
class ScsiTarget {
public:
    virtual ~ScsiTarget() = default;
    virtual ScsiResult execute(const ScsiCommand& command) = 0;
    // The folder the device keeps its state in, which every process that reaches the device
    // shares (its locks belong there); empty for a device that lives in this process only.
    virtual std::filesystem::path homeFolder() const { return {}; }
};

// An open handle on one device.
class ScsiTransport {
public:
    virtual ~ScsiTransport() = default;
    virtual ScsiResult execute(const ScsiCommand& command) = 0;
    virtual const std::string& path() const = 0;
};

// Opens "/dev/sgN", a disk node such as "/dev/sdc" (mapped to its sg node) or "sim:<name>".
// Returns null and fills *error when the device cannot be opened.
std::unique_ptr<ScsiTransport> openScsiTransport(const std::string& path, std::string* error = nullptr);
// The same, also telling why an open failed (NotOpen, PermissionDenied, Gone or Failed).
std::unique_ptr<ScsiTransport> openScsiTransport(const std::string& path, std::string* error,
                                                 TransportStatus* status);

// Text for a node that may not be used: vendor commands need root or CAP_SYS_RAWIO and
// read/write access to the sg node.
std::string permissionDeniedMessage(const std::string& node);
// Text for a node this user may not open: "cannot open NODE: Permission denied (...)", with what
// to grant.
std::string openDeniedMessage(const std::string& node);

// Name of the drive behind an open transport: the disk's kernel name ("sdc") for a real
// device, found through sysfs by the whole device identity; the registered name for a
// simulated device. Empty when the device has no drive (no disk, unplugged).
std::string driveNameOf(const ScsiTransport& transport);
// Path that opens a drive by name: "sim:<name>" for a registered simulated device, otherwise
// "/dev/<name>". Empty for a text that is no plain name.
std::string pathForDriveName(const std::string& driveName);

// Process-wide registry of in-process devices behind "sim:<name>" paths. It lives in the
// platform library so that every module of a process sees one device per name.
namespace sim_registry {
void add(const std::string& name, std::shared_ptr<ScsiTarget> device);
void remove(const std::string& name);
// Why a name gave no device, as an open of its path answers: Gone (no such device on the line
// now), PermissionDenied (this process may not open the device's files), Failed (they do not
// open), with the text that says so; an empty text: no device of that name.
struct Miss {
    TransportStatus status = TransportStatus::Gone;
    std::string text;
};
std::shared_ptr<ScsiTarget> find(const std::string& name, Miss* miss = nullptr);
// Only a device registered now; the resolver is not asked.
std::shared_ptr<ScsiTarget> findRegistered(const std::string& name);
// Called for a name not registered yet (the simulator opens a persisted device); may return
// null, saying why in `miss` (which may be null).
using Resolver = std::function<std::shared_ptr<ScsiTarget>(const std::string& name, Miss* miss)>;
void setResolver(Resolver resolver);
}  // namespace sim_registry

}  // namespace platform
