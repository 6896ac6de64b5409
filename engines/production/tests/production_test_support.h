#pragma once
// A CV4416A device on the simulator with the generated host files (flash list, code bank,
// directory.ini), and a session identified from configured values: the slots' open refuses this
// controller, so the tests build the session the phases are given. Also a window that records
// the phase messages and a virtual clock.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "controller/corvane.h"
#include "controller/device_session.h"
#include "controller/tests/session_fixtures.h"
#include "engines/production/production.h"

namespace production_test {

class C16Line {
public:
    explicit C16Line(const std::string& fixture = "c16-tiny");
    ~C16Line();

    sim::SimDevice& device() { return part_->device(); }
    TDeviceSession& session() { return *session_; }
    TCorvane& controller() { return *session_->getController(); }
    const sim::Profile& profile() const { return part_->profile(); }
    std::string codeBank() const { return part_->codeBankRoot() + "/" + part_->folderName(); }
    // A flash parameter block of the device: page step and pages per block.
    std::vector<std::uint8_t> parameters() const;
    // Erase and low-level format under the ERASE image, as the phases drive them.
    void format();
    // The C0/C1 commands logged from `from` on: (opcode, address, value or space byte).
    struct RegisterCommand {
        std::uint8_t opcode;
        std::uint16_t address;
        std::uint8_t value;  // C1: the value; C0: the space
        std::uint8_t space;  // C1 only
        bool operator==(const RegisterCommand&) const = default;
    };
    std::vector<RegisterCommand> registerCommands(std::size_t from = 0);
    std::size_t logSize() { return device().log().size(); }

private:
    session_test::SafeTempFolder tmp_;
    std::unique_ptr<session_test::SimPart> part_;
    std::unique_ptr<TDeviceSession> session_;
};

struct Message {
    unsigned number;
    std::uintptr_t wParam;
    std::intptr_t lParam;
};

// Records the posted messages; answers the stop query with 1 from the nth query on (0: never).
class RecordingWindow {
public:
    MessageTarget target();
    std::vector<Message> posted;
    int stopAtQuery = 0;
    int queries = 0;
};

class FakeClock : public production::TPhaseClock {
public:
    std::uint32_t tick() override { return now; }
    void sleepMs(std::uint32_t ms) override { now += ms; }
    std::uint32_t now = 5000;
};

}  // namespace production_test
