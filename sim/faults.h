#pragma once
// Fault rules of the transport layer. A rule selects attempts by opcode (and sub-code in
// CDB byte 1) and by their number among the attempts it matches, and acts on each:
//   fail     the attempt is not carried (phase before: not executed; after: executed, then lost)
//   timeout  as fail, after the command's time-out has passed (virtual time)
//   check    CHECK CONDITION with the rule's sense, not executed
//   unplug   the device is unplugged during the command (phase says whether it took effect)
//   delay    the attempt takes delay_ms plus ms_per_mib for every MiB of data; a delay that
//            reaches the command's time-out turns into a time-out
// Text form (the corvane-sim command and the device folder's faults.ini use it):
//   "op=0x28 sub=any nth=3 count=1 action=fail phase=after sense=03/11/00 delay_ms=0 ms_per_mib=0"
// nth counts from 1; count=0 means every matching attempt from the nth on.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

enum class FaultAction { Fail, Timeout, Check, Unplug, Delay };
enum class FaultPhase { Before, After };

struct FaultRule {
    int opcode = -1;   // -1: any
    int subCode = -1;  // -1: any; else CDB byte 1
    std::uint64_t nth = 1;
    std::uint64_t count = 1;  // 0: sticky
    FaultAction action = FaultAction::Fail;
    FaultPhase phase = FaultPhase::Before;
    std::uint8_t senseKey = 0x03, asc = 0x11, ascq = 0x00;
    std::uint32_t delayMs = 0;
    std::uint32_t msPerMiB = 0;

    std::uint64_t seen = 0;  // matching attempts so far (not part of the text form)

    bool matches(std::uint8_t op, std::uint8_t sub) const {
        return (opcode < 0 || opcode == op) && (subCode < 0 || subCode == sub);
    }
    // Counts one matching attempt; true when this attempt falls in the rule's window.
    bool fires() {
        ++seen;
        return seen >= nth && (count == 0 || seen < nth + count);
    }
};

std::optional<FaultRule> parseFaultRule(const std::string& text, std::string* error);
std::string formatFaultRule(const FaultRule& rule);

}  // namespace sim
