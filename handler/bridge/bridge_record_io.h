#pragma once
// TBridgeRecord on the local link, as both ends of the bridge read and answer it: a record
// travels as a WM_COPYDATA message whose number parameter (the data kind) and data length are
// both 516. A record is checked before any of it is used.
//
// The echo rule of both ends: a command handler that answers true sends the record back to its
// sender at once when byte 2 (echo request) is 1, so the sender sees what the handler wrote. A
// record that is itself such an answer (its sender sent it while handling one of ours: link
// depth above 0) is never sent back again, so two ends cannot bounce one record between them. A
// command the peer sent of its own accord is echoed wherever it is taken, also while this end
// waits in a send of its own (a second stop queued behind the first one's echo).
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "contracts/card_contracts.h"
#include "platform/local_link.h"

// The message that carries the record.
platform::LinkMessage bridgeMessage(const TBridgeRecord& record);

// The record a message carries, or none (with the reason): not a WM_COPYDATA, a data kind or
// length other than 516, or a record whose texts do not end within their fields (command 16:
// the file name within its 512 bytes).
std::optional<TBridgeRecord> readBridgeRecord(const platform::LinkMessage& message, std::string* problem = nullptr);

// Text n (0 to 3) of command 80: at most its 32 bytes, up to the first zero.
std::string bridgeText(const TBridgeRecord& record, std::size_t n);

// One entry of an end's command table.
struct TBridgeCommandEntry {
    std::uint16_t code;
    std::function<bool(TBridgeRecord& record)> handler;
};

// Runs every entry whose code is the record's, in table order (the loop does not stop at a
// match); after each handler that answers true, `echo` gets the record as the handler left it
// when byte 2 is 1 and `depth` (the sender's, as the link gives it) is 0. Answers whether any
// entry matched.
bool runBridgeCommands(const std::vector<TBridgeCommandEntry>& table, TBridgeRecord& record, int depth,
                       const std::function<void(const TBridgeRecord&)>& echo);
