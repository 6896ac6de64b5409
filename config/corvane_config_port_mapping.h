#pragma once
// Section PORT_MAPPING of the fixed port-map file: which hub port each of the 16 production
// ports (slots) is tied to.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "config/corvane_config.h"

// One production port's hub: name, device path and port number (from 1). A record with an
// empty path or port 0 maps nothing.
class TCorvanePortMapping {
public:
    TCorvanePortMapping() = default;
    TCorvanePortMapping(std::string hubName, std::string hubPath, std::uint16_t port)
        : m_hubName(std::move(hubName)), m_hubPath(std::move(hubPath)), m_port(port) {}
    TCorvanePortMapping(const TCorvanePortMapping&) = default;
    TCorvanePortMapping& operator=(const TCorvanePortMapping&) = default;
    virtual ~TCorvanePortMapping() = default;

    std::string getHubName() const { return m_hubName; }
    void setHubName(std::string name) { m_hubName = std::move(name); }
    std::string getHubPath() const { return m_hubPath; }
    void setHubPath(std::string path) { m_hubPath = std::move(path); }
    std::uint16_t getPort() const { return m_port; }
    void setPort(std::uint16_t port) { m_port = port; }

private:
    std::string m_hubName;
    std::string m_hubPath;
    std::uint16_t m_port = 0;
};

class TCorvaneConfigPortMapping : public TCorvaneConfig {
public:
    static constexpr const char* kSection = "PORT_MAPPING";
    static constexpr int kPortCount = 16;

    TCorvaneConfigPortMapping();

    bool load(std::string fileName) override;
    bool save(std::string fileName) override;
    std::string summary() const override;

    // The record of production port 0 to 15 (null outside). Records are never changed once
    // handed out: a setMapping or a reload puts a new record in place, so a reader's record
    // stays valid and whole for as long as it holds it.
    std::shared_ptr<const TCorvanePortMapping> getMapping(int index) const;
    // writeNow false: `record` (copied; null means an empty record) replaces the held one and
    // the section is marked modified; the file is not touched.
    // writeNow true: the three keys of the port are written to the file at once from `record`
    // (null writes an empty record); memory and the modified flag stay as they are. Passing
    // the held record itself (getMapping(index).get()) writes nothing.
    void setMapping(int index, const TCorvanePortMapping* record, bool writeNow);
    // Empties every record and writes its keys at once; the modified flag is left alone. False
    // when the file could not be written (memory is emptied all the same).
    bool resetAll();

private:
    void writeRecord(TIniWriter& out, int index, const TCorvanePortMapping& record) const;

    std::array<std::shared_ptr<const TCorvanePortMapping>, kPortCount> m_records;
};
