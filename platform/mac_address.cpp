/*
 * Finds the network adapter whose hardware address stands for this PC and renders that address as
 * text. Adapters are read from the sysfs class folder, or through getifaddrs when that folder
 * cannot be opened; the list is then filtered and ordered, and the winner's bytes are printed as
 * hexadecimal. Nothing is cached, so each call reads the system again. The one shared state is the
 * class folder override, guarded by a mutex.
 */
#include "platform/mac_address.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <system_error>

namespace platform {

namespace {

constexpr int kLoopbackType = 772;  // ARPHRD_LOOPBACK

std::mutex folderMutex;
std::filesystem::path classFolder;  // empty: /sys/class/net

// Returns a copy, so the folder is scanned without holding the mutex.
std::filesystem::path networkClassFolder() {
    std::lock_guard lock(folderMutex);
    return classFolder.empty() ? std::filesystem::path("/sys/class/net") : classFolder;
}

std::optional<std::string> firstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

// A missing file, an empty line and text that is no number or overflows long all give nullopt.
// With base 16, stol also takes a leading 0x, as sysfs writes the flags.
std::optional<long> numberIn(const std::filesystem::path& file, int base) {
    const auto text = firstLine(file);
    if (!text || text->empty()) return std::nullopt;
    try {
        std::size_t used = 0;
        const long value = std::stol(*text, &used, base);
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "aa:bb:cc:dd:ee:ff" -> bytes; empty for anything else.
std::vector<std::uint8_t> parseAddress(const std::string& text) {
    // One pair of digits per round, then a colon or the end: "00:1a" gives 0 and 1 * 16 + 10 = 26.
    // The number of bytes is not checked here; identifies() demands six.
    std::vector<std::uint8_t> bytes;
    std::size_t i = 0;
    while (i < text.size()) {
        if (i + 1 >= text.size()) return {};
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) return {};
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
        i += 2;
        if (i == text.size()) break;
        if (text[i] != ':') return {};
        ++i;
    }
    return bytes;
}

std::optional<std::vector<NetworkAdapter>> adaptersFromSysfs(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::vector<NetworkAdapter> adapters;
    for (const auto& entry : it) {
        const auto dir = entry.path();
        NetworkAdapter adapter;
        adapter.name = dir.filename().string();
        const auto address = firstLine(dir / "address");
        // An entry without a readable address file is not listed, which also passes over plain
        // files in the class folder.
        if (!address) continue;
        adapter.address = parseAddress(*address);
        adapter.index = static_cast<int>(numberIn(dir / "ifindex", 10).value_or(0));
        const long flags = numberIn(dir / "flags", 16).value_or(0);
        const long type = numberIn(dir / "type", 10).value_or(0);
        // Either sign is enough, so an unreadable flags or type file, read as 0, leaves the other
        // to decide.
        adapter.loopback = (flags & IFF_LOOPBACK) != 0 || type == kLoopbackType;
        adapter.physical = std::filesystem::exists(dir / "device", ec);
        adapters.push_back(std::move(adapter));
    }
    return adapters;
}

std::vector<NetworkAdapter> adaptersFromGetifaddrs() {
    std::vector<NetworkAdapter> adapters;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return adapters;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        // ifa_addr may be null, and an interface is listed once per address family; only its
        // AF_PACKET entry holds a sockaddr_ll with the hardware address.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
        const auto* link = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        NetworkAdapter adapter;
        adapter.name = a->ifa_name ? a->ifa_name : "";
        adapter.index = link->sll_ifindex;
        adapter.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
        // sll_halen can state a length beyond the eight bytes of sll_addr, so the copy is cut to
        // the array.
        const std::size_t length = std::min<std::size_t>(link->sll_halen, sizeof link->sll_addr);
        adapter.address.assign(link->sll_addr, link->sll_addr + length);
        adapters.push_back(std::move(adapter));
    }
    ::freeifaddrs(list);
    return adapters;
}

bool identifies(const NetworkAdapter& adapter) {
    return !adapter.loopback && adapter.address.size() == 6 &&
           std::any_of(adapter.address.begin(), adapter.address.end(), [](std::uint8_t b) { return b != 0; });
}

}  // namespace

std::vector<NetworkAdapter> listNetworkAdapters() {
    // A folder that opens but lists no adapters still counts as an answer: getifaddrs is asked
    // only on nullopt.
    if (auto adapters = adaptersFromSysfs(networkClassFolder())) return std::move(*adapters);
    return adaptersFromGetifaddrs();
}

std::optional<NetworkAdapter> firstNetworkAdapter(std::vector<NetworkAdapter> adapters) {
    // Dropped before the ordering, so an adapter that identifies nothing cannot win by a low
    // index.
    std::erase_if(adapters, [](const NetworkAdapter& a) { return !identifies(a); });
    if (adapters.empty()) return std::nullopt;
    // A physical adapter with index 5 comes before a virtual one with index 2; between two
    // physical ones, index 2 comes before 5.
    const auto first = std::min_element(adapters.begin(), adapters.end(), [](const auto& a, const auto& b) {
        if (a.physical != b.physical) return a.physical;
        if (a.index != b.index) return a.index < b.index;
        return a.name < b.name;
    });
    return *first;
}

std::optional<std::string> firstAdapterMacText() {
    const auto adapter = firstNetworkAdapter(listNetworkAdapters());
    if (!adapter) return std::nullopt;
    std::string text;
    for (const std::uint8_t byte : adapter->address) {
        // Two digits and the terminating null. The zero padding keeps six bytes at twelve digits:
        // byte 10 becomes "0A".
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned>(byte));
        text += pair;
    }
    return text;
}

void setNetworkClassFolder(const std::filesystem::path& folder) {
    std::lock_guard lock(folderMutex);
    classFolder = folder;
}

}  // namespace platform
