#pragma once
// Keffle's own pass-through requests: the commands it sends, built here and carried by the
// platform's SCSI transport (target id 1, 15 s, up to 10 attempts). A command counts as done
// only when the device answered GOOD with all its data: a refused command (CHECK CONDITION) or
// a short reply is a failure, so nothing is taken from a reply that did not come.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/scsi_transport.h"

namespace keffle {

constexpr int kAttempts = 10;
constexpr unsigned kTimeoutSeconds = 15;
constexpr std::uint8_t kTargetId = 1;
constexpr std::size_t kBlockSize = 512;

struct TKeffleRequest {
    std::array<std::uint8_t, 16> cdb{};
    std::uint8_t cdbLength = 10;
    platform::DataDirection direction = platform::DataDirection::None;
    std::uint32_t length = 0;
};

TKeffleRequest controllerIdRequest();                 // CA, 512 in
TKeffleRequest passwordStateRequest();                // D8 02, 16 in
TKeffleRequest switchRequest();                       // D8 04, out, no data
TKeffleRequest readInfoBlockRequest();                // D4 byte 5 = 1, 512 in
TKeffleRequest writeInfoBlockRequest();               // D3 byte 5 = 1, 512 out
TKeffleRequest disableDiskRequest(int n);             // C1 01 00 F6 23 B4/C4/D4 00 00 00 40, 16 bytes

// Up to kAttempts tries; true at the first one the device answered GOOD with all its data.
bool send(platform::ScsiTransport& handle, const TKeffleRequest& request, void* buffer);

// Information block 1: a 16-byte password and a 32-byte hint per area; D8 02 byte 1 picks the
// set (0: the first).
struct TPasswordSet {
    std::size_t password;
    std::size_t hint;
};
constexpr std::size_t kPasswordWidth = 16;
constexpr std::size_t kHintWidth = 32;
constexpr TPasswordSet passwordSetFor(std::uint8_t stateByte1) {
    return stateByte1 == 0 ? TPasswordSet{129, 145} : TPasswordSet{177, 193};
}

// Opens a drive by its name from the disk list; null when the name is no drive there.
std::unique_ptr<platform::ScsiTransport> openDrive(const std::string& name);

}  // namespace keffle
