#pragma once
// Hub port -> production port (slot index 0..15): from the configured port map, or, for a
// port the map does not name, by numbering the ports of the hubs seen so far.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/usb_topology.h"

// One port of one hub; its key text names it in the port map.
class THubPort {
public:
    THubPort() = default;
    THubPort(std::string hubPath, std::int32_t port) : m_hubPath(std::move(hubPath)), m_port(port) {}

    void setHubPath(std::string hubPath) { m_hubPath = std::move(hubPath); }
    const std::string& getHubPath() const { return m_hubPath; }
    void setPort(std::int32_t port) { m_port = port; }
    std::int32_t getPort() const { return m_port; }
    // "<hub path> : <port>"; empty for an empty hub path.
    std::string key() const;

private:
    std::string m_hubPath;
    std::int32_t m_port = 0;
};

class THubPortMapper {
public:
    static constexpr int kProductionPorts = 16;
    static constexpr int kOutOfRange = -2;  // the numbered port lies beyond production port 16
    static constexpr int kDoubleClaim = -3;  // another hub port holds this production port

    struct THubRecord {
        std::string path;
        std::int32_t base = 0;
        std::int32_t portCount = 0;
        bool operator==(const THubRecord&) const = default;
    };
    // One configured production port: its hub path and hub port (0: nothing mapped).
    struct TConfiguredPort {
        std::string hubPath;
        std::uint16_t port = 0;
    };
    using LogSink = std::function<void(std::int32_t level, const std::string& text)>;

    // The process's mapper, bound to the process-wide topology source when first used.
    static THubPortMapper& instance();

    explicit THubPortMapper(std::shared_ptr<platform::UsbTopologySource> source);
    THubPortMapper(const THubPortMapper&) = delete;
    THubPortMapper& operator=(const THubPortMapper&) = delete;

    // Builds the map and the hub list from the 16 records of the PORT_MAPPING section
    // (TCorvaneConfigPortMapping). A template so that this library does not depend on the
    // configuration library: getMapping(i) may give a record or a (smart) pointer to one.
    template <class PortMappingSection>
    void loadFromConfig(const PortMappingSection& section) {
        std::vector<TConfiguredPort> ports(kProductionPorts);
        for (int i = 0; i < kProductionPorts; ++i) {
            const auto& held = section.getMapping(i);
            if constexpr (requires { held.getHubPath(); }) {
                ports[i] = {std::string(held.getHubPath()), static_cast<std::uint16_t>(held.getPort())};
            } else {
                if (!held) continue;
                ports[i] = {std::string(held->getHubPath()), static_cast<std::uint16_t>(held->getPort())};
            }
        }
        loadFromRecords(ports);
    }
    // Record i stands for production port i; records past the 16th are ignored.
    void loadFromRecords(const std::vector<TConfiguredPort>& ports);

    // 0..15, kOutOfRange, or kDoubleClaim when another hub port already took that production
    // port since the last resetUsedPorts or clear.
    int getProductionPort(const THubPort& hubPort);
    // The production port the map or the numbering of a hub seen so far gives `hubPort`, without
    // claiming it; none for a hub port it cannot place yet (or beyond production port 16).
    std::optional<int> knownProductionPort(const THubPort& hubPort) const;
    void assign(const THubPort& hubPort, int productionPort);
    void unassign(const THubPort& hubPort);
    void clear();
    void resetUsedPorts();
    // Copies the first `count` used-port flags (at most 16).
    void getUsedPorts(unsigned char* buffer, int count) const;

    std::vector<THubRecord> getHubList() const;
    std::map<std::string, int> getPortMap() const;
    // Lines go to the system log unless a sink is set (tests).
    void setLogSink(LogSink sink);

private:
    int hubPortsLocked(const std::string& hubPath);
    void appendHubLocked(const THubRecord& record);
    void log(std::int32_t level, const std::string& text) const;

    std::shared_ptr<platform::UsbTopologySource> m_source;
    mutable std::mutex m_mutex;
    std::array<unsigned char, kProductionPorts> m_usedPorts{};
    std::array<std::string, kProductionPorts> m_claimedBy;  // key that set each used flag
    std::vector<THubRecord> m_hubs;
    std::map<std::string, int> m_portMap;
    LogSink m_logSink;
};
