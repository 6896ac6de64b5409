/*
 * Turns a bridge record into a link message and back, and runs the commands it carries. Both
 * directions copy the record's bytes as they lie in memory, without conversion, so the two ends
 * must share one layout. A received message goes through readBridgeRecord first; bridgeText and
 * runBridgeCommands then work on the resulting copy, which handlers may change before it is
 * echoed.
 */
#include "handler/bridge/bridge_record_io.h"

#include <algorithm>
#include <cstring>

#include "platform/window_messages.h"

platform::LinkMessage bridgeMessage(const TBridgeRecord& record) {
    platform::LinkMessage message;
    message.message = WM_COPYDATA;
    message.param = std::int64_t(TBridgeRecord::kSize);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
    message.data.assign(bytes, bytes + TBridgeRecord::kSize);
    return message;
}

std::optional<TBridgeRecord> readBridgeRecord(const platform::LinkMessage& message, std::string* problem) {
    auto refuse = [&](std::string why) -> std::optional<TBridgeRecord> {
        if (problem) *problem = std::move(why);
        return std::nullopt;
    };
    if (message.message != WM_COPYDATA) return refuse("not a copy-data message");
    if (message.param != std::int64_t(TBridgeRecord::kSize))
        return refuse("data kind " + std::to_string(message.param) + " is no bridge record");
    // The param is only the sender's word for the size; the copy below reads kSize bytes, so the
    // data itself must have that length.
    if (message.data.size() != TBridgeRecord::kSize)
        return refuse("record of " + std::to_string(message.data.size()) + " bytes");
    TBridgeRecord record;
    std::memcpy(&record, message.data.data(), TBridgeRecord::kSize);
    if (record.command() == kBridgeLoadConfig &&
        std::find(std::begin(record.body), std::end(record.body), 0) == std::end(record.body)) {
        return refuse("configuration file name without its end");
    }
    return record;
}

std::string bridgeText(const TBridgeRecord& record, std::size_t n) {
    if (n >= 4) return {};
    const std::uint8_t* text = record.body + n * TBridgeRecord::kTextSize;
    // A text that fills its field without a zero is returned whole, kTextSize characters long, and
    // never runs into the next field.
    const std::uint8_t* end = std::find(text, text + TBridgeRecord::kTextSize, 0);
    return std::string(reinterpret_cast<const char*>(text), std::size_t(end - text));
}

bool runBridgeCommands(const std::vector<TBridgeCommandEntry>& table, TBridgeRecord& record, int depth,
                       const std::function<void(const TBridgeRecord&)>& echo) {
    bool matched = false;
    for (const TBridgeCommandEntry& entry : table) {
        if (entry.code != record.command() || !entry.handler) continue;
        // Set before the handler runs, so a handler that returns false still counts as a match.
        // The loop goes on, and entries with the same code run too.
        matched = true;
        if (entry.handler(record) && record.echoRequest == 1 && depth == 0 && echo) echo(record);
    }
    return matched;
}
