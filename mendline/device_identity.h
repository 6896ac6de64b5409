#pragma once
// Who a drive is: the serial number the device reports and the hub port it sits on. Both are
// read again just before the erase and after the recovery, so a drive swapped on the port or
// moved to another one is never taken for the drive whose files were saved.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "controller/corvane.h"

namespace mendline {

struct TDeviceIdentity {
    std::string usbSerial;
    std::string portPath;  // hub path and port, "sim-hub-1:3"
    // What else the drive holds that tells it from another, wherever it sits; not part of
    // the identity itself (empty or 0: not known): the flash part name the card engine stored,
    // and the capacity in sectors.
    std::string partName{};
    std::uint64_t capacity = 0;

    bool complete() const { return !usbSerial.empty() && !portPath.empty(); }
    // The same drive on the same port.
    bool operator==(const TDeviceIdentity& other) const {
        return usbSerial == other.usbSerial && portPath == other.portPath;
    }
    // Whether this drive, on whichever port, is the one `recorded` names: the same serial
    // number, which must tell drives apart, and the same part name and capacity where both
    // are known. *why says what fails.
    bool isDriveOf(const TDeviceIdentity& recorded, std::string* why = nullptr) const;
    // The serial number can tell one drive from another: not empty, not one character over
    // and over (what drives without a number of their own carry).
    bool serialTellsDrivesApart(std::string* why = nullptr) const;
    // "serial <s> on port <p>", for messages.
    std::string describe() const;
    // A name for files and folders made of this identity: letters, digits, '.', '-' and '_'
    // kept, every other byte as %XX, so two identities never share a name.
    std::string fileKey() const;
};

// Text from a device, cut to `maxLength` and reduced to printable ASCII (anything else
// becomes '?'); leading and trailing blanks and NULs go. It is safe in a label or a log line.
std::string boundedDeviceText(std::string_view raw, std::size_t maxLength);
// A component of a file name: only letters, digits, '-' and '_' stay, others become '_';
// never empty ("none"), at most `maxLength` characters.
std::string fileNamePart(std::string_view text, std::size_t maxLength);

// Reads a device's identity. Implementations may talk to the device each time.
class IIdentitySource {
public:
    virtual ~IIdentitySource() = default;
    virtual std::optional<TDeviceIdentity> identify(std::string* error) = 0;
};

// Information block 1 of the device at `devicePath` (the USB identity and serial number the
// engine wrote, and the partition layout); false when the device cannot be opened (`opened`
// says which) or the read is not answered good. `sectors`, when given, receives the drive's
// capacity (0 when it does not tell it).
bool readSettingsBlock(const std::string& devicePath, std::uint8_t (&block)[TCorvane::kInfoBlockSize],
                       bool* opened = nullptr, std::uint64_t* sectors = nullptr);

// The controller's own serial-number field (information block 1, bytes 18-42) of the device
// at `devicePath`, with the port path the caller found it on; the part name the engine stored
// there (bytes 388-419) and the drive's capacity beside.
class ControllerIdentitySource : public IIdentitySource {
public:
    ControllerIdentitySource(std::string devicePath, std::string portPath);
    std::optional<TDeviceIdentity> identify(std::string* error) override;

    static constexpr std::size_t kSerialOffset = 18;
    static constexpr std::size_t kSerialLength = 25;
    static constexpr std::size_t kPartNameOffset = 388;
    static constexpr std::size_t kPartNameLength = 32;

private:
    std::string m_devicePath;
    std::string m_portPath;
};

}  // namespace mendline
