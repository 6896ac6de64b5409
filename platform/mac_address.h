#pragma once
// The hardware address that identifies this PC: the MAC of its first network adapter.
//
// "First" must not change from one run to the next, nor when a virtual adapter (a bridge, a
// container link, a VPN) comes and goes: adapters backed by a device come before virtual ones,
// then lower interface index, then name. Loopback adapters, adapters without a 6-byte address
// and adapters whose address is all zeros identify nothing and are skipped.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct NetworkAdapter {
    std::string name;
    int index = 0;               // interface index
    bool loopback = false;
    bool physical = false;       // backed by a device (not a virtual interface)
    std::vector<std::uint8_t> address;  // hardware address
};

// The adapters of this machine, read from the network class folder of sysfs; when that folder
// cannot be listed, from getifaddrs (then no adapter counts as physical).
std::vector<NetworkAdapter> listNetworkAdapters();

// The adapter whose address identifies the PC (rules above); none when no adapter qualifies.
std::optional<NetworkAdapter> firstNetworkAdapter(std::vector<NetworkAdapter> adapters);

// 12 upper-case hexadecimal digits of the first adapter's address; none without an adapter.
std::optional<std::string> firstAdapterMacText();

// Tests point the sysfs network class folder (default /sys/class/net) at a fake tree; an empty
// path restores the default.
void setNetworkClassFolder(const std::filesystem::path& folder);

}  // namespace platform
