#pragma once
// A CV4416A device on the simulator with the generated host files (flash list, code bank,
// directory.ini), and a session identified from configured values: the slots' open refuses this
// controller, so the tests build the session the phases are given. Also a window that records
// the phase messages and a virtual clock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config_manager.h"
#include "controller/corvane.h"
#include "controller/device_session.h"
#include "controller/tests/session_fixtures.h"
#include "engines/production/production.h"
#include "sim/faults.h"

namespace production_test {

class C16Line {
public:
    // `tweak` changes the device's profile (knobs of its firmware), not the generated files.
    explicit C16Line(const std::string& fixture = "c16-tiny",
                     const std::function<void(sim::Profile&)>& tweak = nullptr);
    ~C16Line();

    // A configuration whose CODE_BASE entries 0 to 2 name the generated folders.
    TConfigManager& config();
    // The user firmware booted from the FDM blocks of the last format, as the FDM phase leaves
    // it (each block gets a stamped FDM image), then a restart.
    void bootUserFirmware();
    // Today's system-log lines that contain `text`.
    int logLines(const std::string& text) const;
    // Where logLines reads: the process's system log, a loaded library's lines included.
    std::filesystem::path logFolder() const { return tmp_.path() / "log"; }
    std::string name() const { return part_->path().substr(4); }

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
    std::unique_ptr<TConfigManager> config_;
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
    // Called with the query's number (from 1) before it is answered: a test changes the device
    // between two steps here.
    std::function<void(int)> onQuery;
    // Called with each posted message before it is recorded: a test changes the device as a
    // phase of a pipeline starts here.
    std::function<void(const Message&)> onPost;
};

class FakeClock : public production::TPhaseClock {
public:
    std::uint32_t tick() override { return now; }
    void sleepMs(std::uint32_t ms) override { now += ms; }
    std::uint32_t now = 5000;
};

// A phase bound to the line's session and configuration, a recording window and a virtual clock.
struct PhaseRig {
    RecordingWindow window;
    FakeClock clock;
    void bind(production::TProduction& phase, C16Line& line);
    // The (status, progress) pairs of the WM_PHASE_PROGRESS messages posted so far.
    std::vector<std::pair<unsigned, long>> progress() const;
    bool posted(unsigned message) const;
};

// The erasing and low-level-format phases on the line's device, one after the other as the
// pipeline runs them (the drive released after), then the user firmware booted: the drive the
// file-system and verifying phases find. False when a phase failed.
bool eraseFormatAndBoot(C16Line& line);

// A fault rule on an opcode from its nth attempt for `count` attempts (0: every later one); the
// default takes every retry of one command.
void addFault(sim::SimDevice& device, std::uint8_t opcode, std::uint64_t nth, std::uint64_t count = 10,
              sim::FaultAction action = sim::FaultAction::Fail);

}  // namespace production_test
