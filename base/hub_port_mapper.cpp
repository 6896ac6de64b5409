/*
 * Places hub ports on the 16 production ports and records which hub port claimed which. A lookup
 * tries the port map first and then numbers the port from its hub's base in the hub list, adding a
 * hub it has not met. The map, hub list, used flags and claims share one mutex, taken by the
 * public methods; helpers ending in "Locked" expect it to be held already. Claims last until
 * resetUsedPorts or clear, so a new round of claiming starts with one of these.
 */
#include "base/hub_port_mapper.h"

#include <algorithm>

#include "base/system_logger.h"

std::string THubPort::key() const {
    if (m_hubPath.empty()) return {};
    return m_hubPath + " : " + std::to_string(m_port);
}

THubPortMapper& THubPortMapper::instance() {
    // Never deleted: slots and pages may still ask while the program ends.
    static THubPortMapper* mapper = new THubPortMapper(platform::usbTopologySource());
    return *mapper;
}

THubPortMapper::THubPortMapper(std::shared_ptr<platform::UsbTopologySource> source)
    : m_source(std::move(source)) {}

void THubPortMapper::setLogSink(LogSink sink) {
    std::lock_guard lock(m_mutex);
    m_logSink = std::move(sink);
}

// Reads m_logSink without locking, so the caller must hold m_mutex. The sink therefore runs under
// that lock and must not call back into the mapper, which would deadlock on the non-recursive
// mutex.
void THubPortMapper::log(std::int32_t level, const std::string& text) const {
    if (m_logSink) m_logSink(level, text);
    else TSystemLogger::instance().log(level, "THubPortMapper", __LINE__, text.c_str());
}

// A hub with count 0 takes up no numbers, so it does not move the base of hubs added after it.
int THubPortMapper::hubPortsLocked(const std::string& hubPath) {
    if (!m_source) return 0;  // no topology: the port count cannot be learned
    // A count from outside never numbers more ports than there are production ports.
    return std::clamp<std::int32_t>(m_source->getUsbHubPorts(hubPath.c_str()), 0, kProductionPorts);
}

// Equality covers path, base and count together. Lookups by path take the first matching record.
void THubPortMapper::appendHubLocked(const THubRecord& record) {
    if (std::find(m_hubs.begin(), m_hubs.end(), record) == m_hubs.end()) m_hubs.push_back(record);
}

void THubPortMapper::loadFromRecords(const std::vector<TConfiguredPort>& ports) {
    std::lock_guard lock(m_mutex);
    std::size_t n = std::min<std::size_t>(ports.size(), kProductionPorts);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& configured = ports[i];
        // A skipped record still uses up its index, so the records after it keep their own
        // production ports.
        if (configured.hubPath.empty() || configured.port == 0) continue;
        m_portMap[THubPort(configured.hubPath, configured.port).key()] = static_cast<int>(i);
        THubRecord hub{configured.hubPath, 0, hubPortsLocked(configured.hubPath)};
        // The base is the sum of the other hubs' port counts: with one 4-port hub listed, the next
        // hub gets base 4. The hub's own record is left out, so a second port of the same hub
        // yields an equal record and is not added twice.
        for (const auto& listed : m_hubs)
            if (listed.path != hub.path) hub.base += listed.portCount;
        appendHubLocked(hub);
    }
}

int THubPortMapper::getProductionPort(const THubPort& hubPort) {
    std::lock_guard lock(m_mutex);
    const std::string key = hubPort.key();
    int production;
    // A map entry wins over the numbering. Its value needs no range check, since loadFromRecords
    // and assign store only 0 to 15.
    if (auto it = m_portMap.find(key); it != m_portMap.end()) {
        production = it->second;
    } else {
        if (hubPort.getPort() < 1) {
            // Port 0 or below would land on a port of the hub numbered before this one.
            log(1, "Hub port \"" + key + "\" has no port number: no production port");
            return kOutOfRange;
        }
        std::int64_t base = 0;
        auto listed = std::find_if(m_hubs.begin(), m_hubs.end(),
                                   [&](const THubRecord& h) { return h.path == hubPort.getHubPath(); });
        if (listed != m_hubs.end()) {
            base = listed->base;
        } else {
            bool matched = false;
            if (!m_portMap.empty()) {
                for (const auto& [entryKey, port] : m_portMap) {
                    // The entry's hub path: its key cut before the " :" of its last ':'.
                    std::size_t colon = entryKey.rfind(':');
                    // The key "1-2 : 3" has its last colon at index 4, so the first 3 characters,
                    // "1-2", are the path. Searching from the end keeps colons inside the path
                    // intact.
                    std::string path = entryKey.substr(0, colon == std::string::npos || colon == 0 ? 0 : colon - 1);
                    if (path == hubPort.getHubPath()) {
                        base = port;
                        matched = true;
                        break;
                    }
                }
                if (!matched)
                    for (const auto& h : m_hubs) base += h.base + h.portCount;
            }
            if (!matched)
                for (const auto& h : m_hubs)
                    if (h.path != hubPort.getHubPath()) base += h.portCount;
            // The hub is listed before the range and claim checks below, so its numbering stays
            // even when this call returns an error.
            appendHubLocked({hubPort.getHubPath(), static_cast<std::int32_t>(std::min<std::int64_t>(base, INT32_MAX)),
                             hubPortsLocked(hubPort.getHubPath())});
        }
        // Hub ports count from 1 and production ports from 0: base 4 and hub port 2 give 5. The
        // 64-bit sum cannot overflow, however large the port number.
        std::int64_t p = base + hubPort.getPort() - 1;
        if (p >= kProductionPorts) {
            log(1, "Hub port \"" + key + "\" lies beyond production port 16");
            return kOutOfRange;
        }
        production = static_cast<int>(p);
    }
    const std::string& holder = m_claimedBy[production];
    // The same hub port may claim again, and a used flag whose holder was cleared blocks nobody.
    if (m_usedPorts[production] && !holder.empty() && holder != key) {
        log(3, "Production port " + std::to_string(production + 1) + " is taken by \"" +
                   holder + "\" and claimed again by \"" + key + "\"");
        return kDoubleClaim;
    }
    m_usedPorts[production] = 1;
    m_claimedBy[production] = key;
    return production;
}

// Adds no hub and sets no flag, so asking does not influence later numbering.
std::optional<int> THubPortMapper::knownProductionPort(const THubPort& hubPort) const {
    std::lock_guard lock(m_mutex);
    if (auto it = m_portMap.find(hubPort.key()); it != m_portMap.end()) return it->second;
    if (hubPort.getPort() < 1) return std::nullopt;
    auto listed = std::find_if(m_hubs.begin(), m_hubs.end(), [&](const THubRecord& h) { return h.path == hubPort.getHubPath(); });
    if (listed == m_hubs.end()) return std::nullopt;
    const std::int64_t p = std::int64_t(listed->base) + hubPort.getPort() - 1;
    if (p >= kProductionPorts) return std::nullopt;
    return int(p);
}

// Changes the map only; a claim already made by this hub port stays where it is.
void THubPortMapper::assign(const THubPort& hubPort, int productionPort) {
    if (productionPort < 0 || productionPort >= kProductionPorts) return;
    std::string key = hubPort.key();
    if (key.empty()) return;  // a hub port without a hub maps nothing
    std::lock_guard lock(m_mutex);
    m_portMap[key] = productionPort;
}

// Later lookups of this hub port fall back to the numbering.
void THubPortMapper::unassign(const THubPort& hubPort) {
    std::lock_guard lock(m_mutex);
    m_portMap.erase(hubPort.key());
}

void THubPortMapper::clear() {
    std::lock_guard lock(m_mutex);
    m_portMap.clear();
    m_hubs.clear();
    // The used flags stay; claims made under the old map no longer hold a port.
    for (auto& claim : m_claimedBy) claim.clear();
}

void THubPortMapper::resetUsedPorts() {
    std::lock_guard lock(m_mutex);
    m_usedPorts.fill(0);
    for (auto& claim : m_claimedBy) claim.clear();
}

// With a count above 16, the bytes past the 16th are left untouched.
void THubPortMapper::getUsedPorts(unsigned char* buffer, int count) const {
    if (!buffer || count <= 0) return;
    std::lock_guard lock(m_mutex);
    std::copy_n(m_usedPorts.begin(), std::min(count, kProductionPorts), buffer);
}

std::vector<THubPortMapper::THubRecord> THubPortMapper::getHubList() const {
    std::lock_guard lock(m_mutex);
    return m_hubs;
}

std::map<std::string, int> THubPortMapper::getPortMap() const {
    std::lock_guard lock(m_mutex);
    return m_portMap;
}
