#pragma once
// The front end of a family: one handler per opcode, or per opcode and sub-code (CDB byte 1)
// for the opcodes that carry one (D8, DA ...). An opcode without a handler is answered by the
// device with CHECK CONDITION 05/20/00 and the event "unexpected command".
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/scsi_transport.h"
#include "sim/bytes.h"
#include "sim/profile.h"

namespace sim {

class SimDevice;

// One command as a handler sees it, and the handler's answer.
class Exchange {
public:
    Exchange(SimDevice& device, const platform::ScsiCommand& command, std::uint8_t* inBuffer)
        : device_(device), command_(command), in_(inBuffer) {}

    SimDevice& device() { return device_; }
    std::uint8_t opcode() const { return byte(0); }
    std::uint8_t subCode() const { return byte(1); }
    // CDB bytes beyond the CDB's length read as 0.
    std::uint8_t byte(std::size_t i) const { return i < command_.cdbLength ? command_.cdb[i] : 0; }
    std::uint16_t be16(std::size_t i) const { return std::uint16_t(byte(i) << 8 | byte(i + 1)); }
    std::uint32_t be32(std::size_t i) const {
        return std::uint32_t(byte(i)) << 24 | std::uint32_t(byte(i + 1)) << 16 | std::uint32_t(byte(i + 2)) << 8 | byte(i + 3);
    }
    std::size_t cdbLength() const { return command_.cdbLength; }
    platform::DataDirection direction() const { return command_.direction; }
    std::size_t transferLength() const { return command_.data ? command_.dataLength : 0; }

    // Data in: delivers min(transfer length, natural length) bytes; host bytes beyond stay as
    // they were. Returns the number delivered.
    std::size_t reply(const void* bytes, std::size_t naturalLength);
    // Data in written in place: a buffer of `length` bytes (at most the transfer length) that
    // the handler fills; call delivered() with what it produced.
    std::uint8_t* replyBuffer() { return in_; }
    void delivered(std::size_t n) { transferred_ = n; }
    // Data out: the bytes the host sent.
    const std::uint8_t* outData() const { return command_.data; }
    std::size_t outLength() const { return transferLength(); }

    // Checks the direction of a command that moves `length` bytes; a wrong one answers
    // 05/24/00 with an event and returns false.
    bool expect(platform::DataDirection direction);
    // Raises "length mismatch" when the transfer length differs from the CDB's count.
    void noteLength(std::size_t cdbBytes);

    void checkCondition(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq, std::uint32_t information = 0);
    void unsupported();  // 05/20/00 and "unexpected command"
    void invalidField(const std::string& why);  // 05/24/00 and an event
    // The attempt is not carried (a code that has run out, a refused mode); nothing executes.
    void notCarried(const std::string& why) {
        notCarried_ = true;
        why_ = why;
    }

    bool checkConditionSet() const { return check_; }
    bool notCarriedSet() const { return notCarried_; }
    const std::string& notCarriedReason() const { return why_; }
    std::uint8_t senseKey() const { return key_; }
    std::uint8_t asc() const { return asc_; }
    std::uint8_t ascq() const { return ascq_; }
    std::uint32_t information() const { return info_; }
    std::size_t transferred() const { return transferred_; }

private:
    SimDevice& device_;
    const platform::ScsiCommand& command_;
    std::uint8_t* in_;
    std::size_t transferred_ = 0;
    bool check_ = false;
    bool notCarried_ = false;
    std::string why_;
    std::uint8_t key_ = 0, asc_ = 0, ascq_ = 0;
    std::uint32_t info_ = 0;
};

using Handler = std::function<void(SimDevice&, Exchange&)>;

class CommandTable {
public:
    void on(std::uint8_t opcode, Handler handler) { direct_[opcode] = std::move(handler); }
    void onSub(std::uint8_t opcode, std::uint8_t sub, Handler handler) {
        bySub_[std::uint16_t(opcode << 8 | sub)] = std::move(handler);
    }
    void remove(std::uint8_t opcode) { direct_[opcode] = nullptr; }
    // The sub-code handler when one exists, else the opcode's.
    const Handler* find(std::uint8_t opcode, std::uint8_t sub) const {
        if (auto it = bySub_.find(std::uint16_t(opcode << 8 | sub)); it != bySub_.end()) return &it->second;
        return direct_[opcode] ? &direct_[opcode] : nullptr;
    }

private:
    std::array<Handler, 256> direct_{};
    std::map<std::uint16_t, Handler> bySub_;
};

// Command groups: each installs its handlers into a family's table.
namespace groups {
// 00 01 03 12 1B 1E 25 28 2A 2B 2E 2F A8 AA; 25 is READ CAPACITY with 8 bytes in and the
// capacity marker with 512 (same first 8 bytes), decoded by the data length.
void standardScsi(CommandTable& table);
void identification(CommandTable& table, Family f); // CA CB C8 C7 (D8 01 on C16/C26)
void registers32(CommandTable& table);              // C0/C1 with 32-bit addresses (any CDB length)
void registersC16(CommandTable& table);             // C0/C1: 16-byte = 32-bit layout, 10-byte = 16-bit layout
void registers32Only16Byte(CommandTable& table);    // C26: C0/C1 16-byte forms only
void informationBlocks(CommandTable& table, Family f);  // D3/D4
}  // namespace groups

// The sectors the standard commands serve: [first, first + count) of the logical store.
struct PresentedArea {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};

// The family front ends: the command table and the power-on of each family.
struct FamilyFrontEnd {
    Family family;
    CommandTable table;
    void (*powerOn)(SimDevice& device);  // reset values and register hooks
    // The presented area; null: the whole store.
    PresentedArea (*presented)(SimDevice& device) = nullptr;
    // What a new device's flash holds besides erased pages (the tables a part comes with);
    // null: nothing.
    void (*factoryFlash)(SimDevice& device) = nullptr;
};
const FamilyFrontEnd& frontEnd(Family family);

}  // namespace sim

namespace sim {
// The 12 flash-ID bytes of a U3/C21 CE (the profile's ID, zero-padded), or the 5 of C16/C26.
std::vector<std::uint8_t> flashIdBytes(const Profile& profile);
// The 512-byte C8 reply for the profile's CEs or groups.
std::vector<std::uint8_t> flashIdTable(const Profile& profile);
}  // namespace sim
