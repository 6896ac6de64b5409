/*
 * Compares and names drives by the serial number and port held in a TDeviceIdentity, and reads
 * that identity from a device. ControllerIdentitySource::identify calls readSettingsBlock for
 * information block 1 and the capacity, cuts the serial number and part name out of the block, and
 * passes each text through boundedDeviceText before it is stored. isDriveOf and fileKey then work
 * on the stored fields alone, without touching the device.
 */
#include "mendline/device_identity.h"

#include <cstdint>
#include <cstdio>

#include "controller/cv2311.h"
#include "mendline/failure.h"

namespace mendline {

std::string TDeviceIdentity::describe() const { return "serial " + usbSerial + " on port " + portPath; }

// The port takes no part here. An unknown part name or capacity on either side passes; only two
// known values that differ refuse the drive.
bool TDeviceIdentity::isDriveOf(const TDeviceIdentity& recorded, std::string* why) const {
    if (usbSerial != recorded.usbSerial) return fail(why, "its serial number is " + usbSerial);
    if (!serialTellsDrivesApart(why)) return false;
    if (!partName.empty() && !recorded.partName.empty() && partName != recorded.partName)
        return fail(why, "it holds the part name " + partName + ", not " + recorded.partName);
    if (capacity != 0 && recorded.capacity != 0 && capacity != recorded.capacity)
        return fail(why, "it holds " + std::to_string(capacity) + " sectors, not " + std::to_string(recorded.capacity));
    return true;
}

bool TDeviceIdentity::serialTellsDrivesApart(std::string* why) const {
    // The empty test must come first, as front() needs at least one character. "0000" is refused
    // because nothing in it differs from its first '0'; "0001" passes, and a serial number of a
    // single character is refused.
    if (usbSerial.empty() || usbSerial.find_first_not_of(usbSerial.front()) == std::string::npos)
        return fail(why, "its serial number " + usbSerial + " tells no drive from another");
    return true;
}

std::string TDeviceIdentity::fileKey() const {
    auto encode = [](const std::string& text) {
        std::string out;
        // Bytes are taken unsigned so that one above 0x7F prints as two hex digits: '%', two
        // digits and the NUL just fill hex[4]. Serial "A 1" on port "hub:3" gives "A%201+hub%3A3".
        for (unsigned char c : text) {
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                c == '_') {
                out += char(c);
            } else {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", c);
                out += hex;
            }
        }
        return out;
    };
    // '+' never appears in an encoded part, so it separates them unambiguously.
    return encode(usbSerial) + "+" + encode(portPath);
}

std::string boundedDeviceText(std::string_view raw, std::size_t maxLength) {
    std::string out;
    for (char c : raw.substr(0, maxLength)) {
        const auto u = static_cast<unsigned char>(c);
        // A NUL becomes a blank, so NUL padding falls to the trimming below, while one between
        // other characters stays as a blank.
        out += (u >= 0x20 && u < 0x7F) ? c : (u == 0 ? ' ' : '?');
    }
    const auto first = out.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

std::string fileNamePart(std::string_view text, std::size_t maxLength) {
    std::string out;
    for (char c : text.substr(0, maxLength)) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_';
        out += keep ? c : '_';
    }
    return out.empty() ? std::string("none") : out;
}

bool readSettingsBlock(const std::string& devicePath, std::uint8_t (&block)[TCorvane::kInfoBlockSize], bool* opened,
                       std::uint64_t* sectors) {
    if (sectors) *sectors = 0;
    TCv2311 device;
    const bool open = device.openByPath(devicePath);
    if (opened) *opened = open;
    if (!open) return false;
    const bool read = device.readInfoBlock(1, block) && device.lastCommandGood();
    std::uint32_t lastLba = 0, blockLength = 0;
    // Sectors are told only for 512-byte blocks. The sum is widened first, so a last address of
    // 0xFFFFFFFF gives 4294967296 and not 0. A failed capacity query leaves 0 and does not change
    // the result.
    if (read && sectors && device.readCapacity(&lastLba, &blockLength) && blockLength == 512 && lastLba != 0)
        *sectors = std::uint64_t(lastLba) + 1;
    device.close();
    return read;
}

ControllerIdentitySource::ControllerIdentitySource(std::string devicePath, std::string portPath)
    : m_devicePath(std::move(devicePath)), m_portPath(std::move(portPath)) {}

std::optional<TDeviceIdentity> ControllerIdentitySource::identify(std::string* error) {
    std::uint8_t block[TCorvane::kInfoBlockSize] = {};
    bool opened = false;
    std::uint64_t sectors = 0;
    if (!readSettingsBlock(m_devicePath, block, &opened, &sectors)) {
        if (error)
            *error = "the drive " + m_devicePath + (opened ? " does not give its serial number" : " cannot be opened");
        return std::nullopt;
    }
    TDeviceIdentity identity;
    identity.usbSerial = boundedDeviceText(
        std::string_view(reinterpret_cast<const char*>(block) + kSerialOffset, kSerialLength), kSerialLength);
    identity.portPath = boundedDeviceText(m_portPath, 128);
    identity.partName = boundedDeviceText(
        std::string_view(reinterpret_cast<const char*>(block) + kPartNameOffset, kPartNameLength), kPartNameLength);
    identity.capacity = sectors;
    // Checked after trimming, so a serial number of blanks or NULs counts as missing.
    if (!identity.complete()) {
        if (error) *error = "the drive " + m_devicePath + " has no serial number or no port";
        return std::nullopt;
    }
    return identity;
}

}  // namespace mendline
