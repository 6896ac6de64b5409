// Feeds arbitrary dictionaries and received byte streams to the handler link's text work: the
// framing of blocks into texts, the taking apart of each text, and the replies built from it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "handler/host/auto_handler_dictionary.h"
#include "handler/host/received_framer.h"

namespace {

// The trap ends the process at once, in a build without asserts too, so libFuzzer keeps the input
// that led here.
void check(bool condition) {
    if (!condition) __builtin_trap();
}

// A value that stays on its INI line.
std::string lineValue(FuzzedDataProvider& input, std::size_t maxLength) {
    std::string value = input.ConsumeRandomLengthString(maxLength);
    for (char& c : value) {
        if (c == '\r' || c == '\n' || c == '\0') c = '_';
    }
    return value;
}

// A number key: mostly a number, so the dictionary is whole often enough to reach the text work;
// now and then any text, so a broken entry is refused.
std::string numberValue(FuzzedDataProvider& input, int low, int high) {
    if (input.ConsumeIntegralInRange(0, 7) == 0) return lineValue(input, 4);
    return std::to_string(input.ConsumeIntegralInRange(low, high));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // Prefix and suffix may both come out empty; the checks on each text below allow for that.
    std::string ini = "[COMMAND]\nPREFIX=" + lineValue(input, 4) + "\nSUFFIX=" + lineValue(input, 4) +
                      "\nHELLO=" + lineValue(input, 8);
    const int commands = input.ConsumeIntegralInRange(0, 4);
    // The count agrees with the entries written only when the flag is true; otherwise it may
    // promise more or fewer, such as COUNT=6 over two entries, or be no number.
    ini += "\nCOUNT=" + (input.ConsumeBool() ? std::to_string(commands) : numberValue(input, 0, 6)) + "\n";
    for (int i = 0; i < commands; ++i) {
        // One leading zero gives the two-digit key only because there are at most four commands: 3
        // becomes CONTEXT_03.
        const std::string n = "0" + std::to_string(i);
        ini += "CONTEXT_" + n + "=" + lineValue(input, 4) + "\nRESPONSE_" + n + "=" + lineValue(input, 6) +
               "\nHAS_SPACE_" + n + "=" + numberValue(input, 0, 1) + "\nFEED_BACK_" + n + "=" +
               numberValue(input, 0, 2) + "\nACTION_CODE_" + n + "=" + numberValue(input, 0, 9) + "\n";
    }
    ini += "[STATUS]\nCOUNT=" + numberValue(input, 0, 1) + "\nSEPARATE_BY_SPACE=" + numberValue(input, 0, 1) +
           "\nLENGTH=" + numberValue(input, 0, 40) + "\nBASE=" + numberValue(input, 2, 16) + "\nERROR_CODE_00=" +
           numberValue(input, 0, 0xFFFF) + "\nSTATUS_CODE_00=" + lineValue(input, 8) + "\n";

    TAutoHandlerDictionary dictionary;
    dictionary.loadText(ini);
    // The framing comes from the dictionary, not from the text built above, so the checks compare
    // with what the load really kept, even after a broken entry.
    const std::string& prefix = dictionary.getPrefix();
    const std::string& suffix = dictionary.getSuffix();
    TReceivedFramer framer;
    framer.setFraming(prefix, suffix);

    // The framer outlives each block, so a text may begin in one and end in a later one.
    while (input.remaining_bytes() > 0) {
        const std::string block = input.ConsumeRandomLengthString(600);
        for (const std::string& text : framer.feed(block)) {
            if (!prefix.empty()) check(text.compare(0, prefix.size(), prefix) == 0);
            if (!suffix.empty()) {
                // Prefix and suffix may not share bytes: with "AB" and "BC", the text "ABC" passes
                // both comparisons but is shorter than 4. This also keeps the subtraction in the
                // next check from wrapping.
                check(text.size() >= prefix.size() + suffix.size());
                check(text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0);
                check(text.size() <= TReceivedFramer::kMaxPending);
            }
            TAutoHandlerCommand command;
            std::string argument;
            if (!dictionary.parseCommand(text, command, argument)) continue;
            check(argument.size() <= TAutoHandlerDictionary::kTextMax);
            check(argument.find(' ') == std::string::npos);
            std::uint16_t codes[16];
            // Sixteen consecutive codes follow from the argument's length and use up no input. The
            // cast wraps them: 16 characters give 65584, so the codes run from 48 to 63.
            for (std::size_t i = 0; i < 16; ++i) codes[i] = static_cast<std::uint16_t>(argument.size() * 4099u + i);
            const std::string status = dictionary.formatStatusReply(codes, 16);
            std::string reply;
            if (dictionary.buildResponse(command, status, reply)) {
                check(reply.compare(0, prefix.size(), prefix) == 0);
            }
        }
        // Checked after each block, since a stream that never completes a text must not let the
        // leftover grow.
        check(framer.pending() <= TReceivedFramer::kMaxPending);
    }
    std::string text;
    // Runs even when no command was parsed; the limit must hold whether or not the code is listed.
    dictionary.statusText(static_cast<std::uint16_t>(size), text);
    check(text.size() <= TAutoHandlerDictionary::kTextMax);
    return 0;
}
