#include "libs/keffle/keffle_commands.h"

#include "libs/keffle/disk_list.h"

namespace keffle {
namespace {
using platform::DataDirection;

TKeffleRequest request(std::initializer_list<std::uint8_t> head, std::uint8_t cdbLength, DataDirection direction,
                       std::uint32_t length) {
    TKeffleRequest r;
    std::size_t i = 0;
    for (std::uint8_t b : head) r.cdb[i++] = b;
    r.cdbLength = cdbLength;
    r.direction = direction;
    r.length = length;
    return r;
}
}  // namespace

TKeffleRequest controllerIdRequest() { return request({0xCA}, 10, DataDirection::In, kBlockSize); }
TKeffleRequest passwordStateRequest() { return request({0xD8, 0x02}, 10, DataDirection::In, 16); }
TKeffleRequest switchRequest() { return request({0xD8, 0x04}, 10, DataDirection::Out, 0); }
TKeffleRequest readInfoBlockRequest() { return request({0xD4, 0, 0, 0, 0, 1}, 10, DataDirection::In, kBlockSize); }
TKeffleRequest writeInfoBlockRequest() { return request({0xD3, 0, 0, 0, 0, 1}, 10, DataDirection::Out, kBlockSize); }

TKeffleRequest disableDiskRequest(int n) {
    static constexpr std::uint8_t kRegisters[3] = {0xB4, 0xC4, 0xD4};
    return request({0xC1, 0x01, 0x00, 0xF6, 0x23, kRegisters[n % 3], 0, 0, 0, 0x40}, 16, DataDirection::Out, 0);
}

bool send(platform::ScsiTransport& handle, const TKeffleRequest& r, void* buffer) {
    platform::ScsiCommand command;
    command.cdb = r.cdb.data();
    command.cdbLength = r.cdbLength;
    command.direction = r.length ? r.direction : DataDirection::None;
    command.data = static_cast<std::uint8_t*>(buffer);
    command.dataLength = r.length;
    command.timeoutMs = kTimeoutSeconds * 1000;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        platform::ScsiResult result = handle.execute(command);
        if (!result.accepted()) continue;
        return result.scsiStatus == platform::kScsiGood && result.residual == 0;
    }
    return false;
}

std::unique_ptr<platform::ScsiTransport> openDrive(const std::string& name) {
    for (const TKeffleDisk& disk : currentDisks())
        if (disk.name == name) return platform::openScsiTransport(disk.path);
    return nullptr;
}

}  // namespace keffle
