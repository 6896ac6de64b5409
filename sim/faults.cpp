/*
 * Turns fault rules from their one-line text form into FaultRule values and back. The parser
 * splits the line at white space into key=value words, in any order, and stops at the first bad
 * one with a reason. Keys left out keep the defaults of FaultRule, and a repeated key takes its
 * last value. The formatter writes all the keys in the spelling the parser takes and leaves out
 * the running count of attempts.
 */
#include "sim/faults.h"

#include <cstdio>
#include <sstream>

#include "sim/ini_file.h"

namespace sim {

std::optional<FaultRule> parseFaultRule(const std::string& text, std::string* error) {
    FaultRule r;
    std::istringstream in(text);
    std::string token;
    bool haveAction = false;
    auto fail = [&](const std::string& why) -> std::optional<FaultRule> {
        if (error) *error = "fault rule '" + text + "': " + why;
        return std::nullopt;
    };
    while (in >> token) {
        auto eq = token.find('=');
        if (eq == std::string::npos) return fail("'" + token + "' is not key=value");
        std::string key = token.substr(0, eq), value = token.substr(eq + 1);
        // Tried for every value, words included; a word such as "any" is matched by its key before
        // the number matters.
        auto number = parseUInt(value);
        if (key == "op" || key == "sub") {
            int& field = key == "op" ? r.opcode : r.subCode;
            if (value == "any") field = -1;
            else if (number && *number <= 0xFF) field = int(*number);
            else return fail(key + " must be a byte or 'any'");
        } else if (key == "nth") {
            // With nth=0 and count=1, fires() would compare seen, already 1, with 0 + 1 and never
            // be true.
            if (!number || *number == 0) return fail("nth counts from 1");
            r.nth = *number;
        } else if (key == "count") {
            if (value == "sticky" || value == "all") r.count = 0;
            else if (number) r.count = *number;
            else return fail("count must be a number or 'sticky'");
        } else if (key == "action") {
            haveAction = true;
            if (value == "fail") r.action = FaultAction::Fail;
            else if (value == "timeout") r.action = FaultAction::Timeout;
            else if (value == "check") r.action = FaultAction::Check;
            else if (value == "unplug") r.action = FaultAction::Unplug;
            else if (value == "delay") r.action = FaultAction::Delay;
            else return fail("unknown action '" + value + "'");
        } else if (key == "phase") {
            if (value == "before") r.phase = FaultPhase::Before;
            else if (value == "after") r.phase = FaultPhase::After;
            else return fail("phase must be before or after");
        } else if (key == "sense") {
            unsigned k, a, q;
            char extra;
            // The trailing %c catches leftovers: 03/11/00 converts 3 items, 03/11/00x converts 4
            // and 03/11 only 2, so the last two are refused.
            if (std::sscanf(value.c_str(), "%x/%x/%x%c", &k, &a, &q, &extra) != 3 || k > 0xF || a > 0xFF || q > 0xFF)
                return fail("sense must be key/asc/ascq in hexadecimal");
            r.senseKey = std::uint8_t(k);
            r.asc = std::uint8_t(a);
            r.ascq = std::uint8_t(q);
        } else if (key == "delay_ms" || key == "ms_per_mib") {
            if (!number || *number > 3600000) return fail(key + " must be 0-3600000");
            (key == "delay_ms" ? r.delayMs : r.msPerMiB) = std::uint32_t(*number);
        } else {
            return fail("unknown key '" + key + "'");
        }
    }
    // FaultRule starts with Fail, so a line without an action would otherwise pass as one.
    if (!haveAction) return fail("no action");
    return r;
}

std::string formatFaultRule(const FaultRule& r) {
    // Indexed by the enum's value, so the order must follow FaultAction.
    static const char* actions[] = {"fail", "timeout", "check", "unplug", "delay"};
    char buf[256];
    auto byteText = [](int v) {
        if (v < 0) return std::string("any");
        char b[16];
        std::snprintf(b, sizeof b, "0x%02X", unsigned(v) & 0xFF);
        return std::string(b);
    };
    // The temporary strings behind c_str() live until the call is done. A count of 0 is written as
    // "sticky", which the parser reads back as 0.
    std::snprintf(buf, sizeof buf, "op=%s sub=%s nth=%llu count=%s action=%s phase=%s sense=%02X/%02X/%02X delay_ms=%u ms_per_mib=%u",
                  byteText(r.opcode).c_str(), byteText(r.subCode).c_str(), static_cast<unsigned long long>(r.nth),
                  r.count == 0 ? "sticky" : std::to_string(r.count).c_str(), actions[int(r.action)],
                  r.phase == FaultPhase::Before ? "before" : "after", r.senseKey, r.asc, r.ascq, r.delayMs, r.msPerMiB);
    return buf;
}

}  // namespace sim
