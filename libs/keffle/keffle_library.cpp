// The entry points of libKeffle.so. Each opens its drives, sends its commands and closes them
// before it returns; no handle outlives a call.
#include <algorithm>
#include <cstring>
#include <vector>

#include "libs/keffle/disk_list.h"
#include "libs/keffle/keffle.h"
#include "libs/keffle/keffle_commands.h"

using namespace keffle;

namespace {

// A field of the block up to its first NUL, at most `width` bytes.
std::size_t fieldLength(const std::uint8_t* field, std::size_t width) {
    return std::size_t(std::find(field, field + width, 0) - field);
}

bool answersControllerId(platform::ScsiTransport& handle) {
    std::uint8_t reply[kBlockSize] = {};
    return send(handle, controllerIdRequest(), reply);
}

// D8 02 and D4 1; false unless both came whole.
bool readState(platform::ScsiTransport& handle, std::uint8_t (&state)[16], std::uint8_t (&block)[kBlockSize]) {
    return send(handle, passwordStateRequest(), state) && send(handle, readInfoBlockRequest(), block);
}

}  // namespace

bool fnCvGetDriveLetter(char* names, std::uint32_t capacity, std::uint32_t* count) {
    try {
        if (!names || capacity == 0 || !count) return false;
        *count = 0;
        names[0] = '\0';
        std::size_t used = 0;
        bool fits = true;
        for (const TKeffleDisk& disk : currentDisks()) {
            auto handle = platform::openScsiTransport(disk.path);
            if (!handle || !answersControllerId(*handle)) continue;
            // The name, its terminator and the list's final terminator must fit.
            if (used + disk.name.size() + 2 > capacity) {
                fits = false;
                continue;
            }
            std::memcpy(names + used, disk.name.c_str(), disk.name.size() + 1);
            used += disk.name.size() + 1;
            names[used] = '\0';
            ++*count;
        }
        return fits;
    } catch (...) {
        return false;
    }
}

bool fnCvSwitchPublicPrivate(const char* drive) {
    try {
        if (!drive) return false;
        auto handle = openDrive(drive);
        return handle && send(*handle, switchRequest(), nullptr);
    } catch (...) {
        return false;
    }
}

bool fnCvGetPasswordHint(const char* drive, char* password, std::uint32_t passwordCapacity, char* hint,
                         std::uint32_t hintCapacity) {
    try {
        if (!drive || !password || !hint) return false;
        auto handle = openDrive(drive);
        std::uint8_t state[16] = {}, block[kBlockSize] = {};
        if (!handle || !readState(*handle, state, block)) return false;
        const TPasswordSet set = passwordSetFor(state[1]);
        const std::size_t pn = fieldLength(block + set.password, kPasswordWidth);
        const std::size_t hn = fieldLength(block + set.hint, kHintWidth);
        if (pn + 1 > passwordCapacity || hn + 1 > hintCapacity) return false;
        std::memcpy(password, block + set.password, pn);
        password[pn] = '\0';
        std::memcpy(hint, block + set.hint, hn);
        hint[hn] = '\0';
        return true;
    } catch (...) {
        return false;
    }
}

bool fnCvSetPasswordHint(const char* drive, const char* password, const char* hint) {
    try {
        if (!drive || !password || !hint) return false;
        const std::size_t pn = strnlen(password, kPasswordWidth + 1), hn = strnlen(hint, kHintWidth + 1);
        if (pn > kPasswordWidth || hn > kHintWidth) return false;
        auto handle = openDrive(drive);
        std::uint8_t state[16] = {}, block[kBlockSize] = {};
        // A block that was not read whole is never written back.
        if (!handle || !readState(*handle, state, block)) return false;
        const TPasswordSet set = passwordSetFor(state[1]);
        std::memset(block + set.password, 0, kPasswordWidth);
        std::memcpy(block + set.password, password, pn);
        std::memset(block + set.hint, 0, kHintWidth);
        std::memcpy(block + set.hint, hint, hn);
        return send(*handle, writeInfoBlockRequest(), block);
    } catch (...) {
        return false;
    }
}

bool fnCvDisableDisk() {
    try {
        bool allTaken = true;
        for (const TKeffleDisk& disk : currentDisks()) {
            if (!disk.usbStorage) continue;
            auto handle = platform::openScsiTransport(disk.path);
            // A disk that does not answer the controller id command gets no register write.
            if (!handle || !answersControllerId(*handle)) continue;
            for (int n = 0; n < 3; ++n) {
                if (!send(*handle, disableDiskRequest(n), nullptr)) {
                    allTaken = false;
                    break;
                }
            }
        }
        return allTaken;
    } catch (...) {
        return false;
    }
}
