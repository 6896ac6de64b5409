// The serial ports of this PC, ttyS, ttyUSB and ttyACM, with the COM numbers the programs
// know them by.
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "platform/sysfs_read.h"
#include "platform/usb_topology.h"

namespace fs = std::filesystem;

namespace platform {

using namespace sysfs;

namespace {
struct SerialFamily {
    const char* prefix;
    int firstCom;
    SerialPortKind kind;
};
constexpr int kComBlock = 32;
// No prefix begins another one, so a name fits one row at most and the order of the rows does not
// matter.
constexpr SerialFamily kSerialFamilies[] = {
    {"ttyS", 1, SerialPortKind::Builtin},
    {"ttyUSB", 1 + kComBlock, SerialPortKind::UsbSerial},
    {"ttyACM", 1 + 2 * kComBlock, SerialPortKind::UsbModem},
};

// Splits a name into its family and number: "ttyUSB5" gives the ttyUSB row and 5. "ttyS" has no
// number and "ttyS32" lies past its block, so both give null. *index is written only on success.
const SerialFamily* familyOf(const std::string& ttyName, int* index) {
    for (const auto& family : kSerialFamilies) {
        std::size_t n = std::strlen(family.prefix);
        if (ttyName.compare(0, n, family.prefix) != 0) continue;
        std::string digits = ttyName.substr(n);
        // Without this, "ttyS01" and "ttyS1" would both be COM2, and the way back through
        // ttyNameForComNumber would not be unique.
        if (digits.size() > 1 && digits[0] == '0') return nullptr;
        auto number = parseNumber(digits);
        if (!number || *number >= kComBlock) return nullptr;
        *index = *number;
        return &family;
    }
    return nullptr;
}
}  // namespace

// "ttyUSB5" gives 33 + 5 = 38.
int comNumberForTtyName(const std::string& ttyName) {
    int index = 0;
    const SerialFamily* family = familyOf(ttyName, &index);
    return family ? family->firstCom + index : 0;
}

// The inverse of comNumberForTtyName: 38 falls in the block from 33 to 64 and gives "ttyUSB5".
// Zero, negative numbers and those above 96 fit no block.
std::string ttyNameForComNumber(int comNumber) {
    for (const auto& family : kSerialFamilies)
        if (comNumber >= family.firstCom && comNumber < family.firstCom + kComBlock)
            return family.prefix + std::to_string(comNumber - family.firstCom);
    return {};
}

std::vector<SerialPortEntry> listSerialPorts(const std::string& devRoot, const std::string& sysRoot) {
    std::vector<SerialPortEntry> ports;
    fs::path ttyClass = fs::path(sysRoot) / "class/tty";
    for (const auto& name : directoryNames(devRoot)) {
        int index = 0;
        const SerialFamily* family = familyOf(name, &index);
        if (!family) continue;
        SerialPortEntry entry;
        entry.comNumber = family->firstCom + index;
        entry.ttyName = name;
        entry.node = (fs::path(devRoot) / name).string();
        entry.kind = family->kind;
        if (family->kind == SerialPortKind::Builtin) {
            // The kernel keeps ttyS nodes for UARTs that are not there; their type is 0.
            std::string type = readAttribute(ttyClass / name / "type");
            // Only an explicit 0 drops the port. A missing or unreadable attribute reads as empty
            // and keeps it.
            if (type == "0") continue;
            entry.description = "Serial port";
        } else {
            // Name of the USB adapter: the nearest parent with a product string.
            if (auto dev = resolvedPath(ttyClass / name / "device")) {
                // The product string belongs to the USB device, above the directory that the link
                // leads to. The walk ends at the file system root, where no relative path is left.
                for (fs::path p = *dev; p.has_relative_path() && p != p.parent_path(); p = p.parent_path()) {
                    if (pathExists(p / "product")) {
                        entry.description = joinName(readAttribute(p / "manufacturer"),
                                                     readAttribute(p / "product"));
                        break;
                    }
                }
            }
            if (entry.description.empty())
                entry.description = family->kind == SerialPortKind::UsbSerial ? "USB serial port"
                                                                              : "USB modem";
        }
        ports.push_back(std::move(entry));
    }
    // Names arrive in text order, with ttyS10 before ttyS2, so the numbers need a sort of their
    // own.
    std::sort(ports.begin(), ports.end(),
              [](const SerialPortEntry& a, const SerialPortEntry& b) { return a.comNumber < b.comNumber; });
    return ports;
}

}  // namespace platform
